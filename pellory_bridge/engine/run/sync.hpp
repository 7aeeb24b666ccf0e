#pragma once
// One sync pass: lock, parse, load state, list, plan; then stop (preview or conflicts)
// or execute the plan with retries and save the new state.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pellory_bridge/engine/plan/models.hpp"
#include "pellory_bridge/engine/state/state_journal.hpp"
#include "pellory_bridge/engine/store/remote_store.hpp"
#include "pellory_bridge/errors.hpp"
#include "pellory_bridge/platform/cancel.hpp"

namespace pellory_bridge {

// Progress of an executing plan: `index` (1-based) of its `total` actions have been carried
// out, the last of them the one named here. Reported once per action, after it completed (a
// write once the server took it, after its retries), every kind included, in plan order when
// writes go one after another and in the order they complete when they go side by side; an
// action that fails is not reported.
struct SyncProgress {
    std::size_t index = 0;
    std::size_t total = 0;
    ActionKind kind = ActionKind::NOOP;
    std::string source_id;
    // Of the plan's writes to the server (unchanged and kept tasks are none), how many are
    // done and how many there are in all.
    std::size_t written = 0;
    std::size_t writes = 0;
};

// A single retry wait never exceeds this many seconds. The settings accept any positive delay,
// infinity included, and the delay doubles per attempt; an hour is already far beyond any
// useful pause between two writes, and it keeps the conversion to a sleep duration defined.
inline constexpr double MAX_RETRY_WAIT_SECONDS = 3600.0;

// Seams for tests: how retry waits are slept, and the clock for iCalendar time stamps. The
// sleep seam receives the bounded wait. Every hook is called from the run's own thread.
struct SyncHooks {
    // Default: a write's retry wait is a time at which it goes out again while the other writes
    // go on, and a read's is slept. With the seam, every wait is the seam's call.
    std::function<void(std::chrono::duration<double>)> sleep;
    std::function<std::chrono::system_clock::time_point()> now;  // default: system clock
    std::function<void(const SyncProgress&)> progress;           // default: nothing
    // The action whose execution failed, called before its failure passes on, so that a front
    // end can name the task beside a store message that knows only the UID.
    std::function<void(const SyncAction&)> failed;               // default: nothing
    // A step that failed without changing the run's outcome, one line for the user
    // ("Warning: …"); the run goes on or ends as it would have.
    std::function<void(const std::string&)> warning;             // default: nothing
    // Runs after the edited task file's temporary copy is written and synced, right before it
    // is exchanged with the file (complete_local, reopen_local; file_replace.hpp).
    std::function<void()> before_task_file_replace;  // default: nothing
    // How many connections the writes may use: called when writes start going out side by
    // side, and again each time the server's 429 or 503 halves them.
    std::function<void(std::size_t)> write_connections;  // default: nothing
};

struct SyncOptions {
    bool dry_run = false;
    // The tasks whose file version wins over a server copy changed since the last sync.
    ResolveLocal resolve_local;
    // What the run does when its plan holds conflicts: stop before writing, or write
    // everything else and leave the conflicting tasks untouched (they stay listed in the
    // plan). `on_conflict` when set (a front end's flag), else the configuration's
    // AppConfig::on_conflict, else `default_on_conflict` (a single sync stops, a watch writes
    // the others).
    std::optional<ConflictPolicy> on_conflict;
    ConflictPolicy default_on_conflict = ConflictPolicy::STOP;
    // Without a state file, start a new state even where the collection holds this file's tasks
    // under other bridge IDs (another task file sharing the collection): their objects stay
    // foreign, never written, cancelled or counted missing. No effect once a state file exists.
    bool new_state = false;
    // Raised to stop the run soon: the transfer in progress is aborted, retry waits end, and
    // the run raises CancelledError with every completed write recorded.
    std::shared_ptr<const CancelToken> cancel;
    SyncHooks hooks;
};

// The conflict policy a run with these settings applies (SyncOptions::on_conflict).
ConflictPolicy conflict_policy(const AppConfig& config, const SyncOptions& options);

// What a run planned, in plan order; the faces render it (planner.hpp has the text form).
struct SyncOutcome {
    std::vector<SyncAction> plan;
};

// The plan holds conflicts and the run stopped before writing. Carries the plan, so that a
// front end can show it and explain each conflict.
class PlanConflictError : public ConflictError {
  public:
    PlanConflictError(const std::string& message, SyncOutcome outcome)
        : ConflictError(message), outcome_(std::make_shared<const SyncOutcome>(std::move(outcome))) {}
    const SyncOutcome& outcome() const noexcept { return *outcome_; }

  private:
    std::shared_ptr<const SyncOutcome> outcome_;  // shared: exceptions are copied
};

// One pass under the state lock ("{state_path}.lock"), in this order: lock, task file, state
// file (a broken one fails before any request), write journal left by an earlier run,
// listing, plan. Raises StateError when another run, in this process or another, holds the
// lock, CollectionMismatchError (lost_state.hpp) before any listing when the state records
// another collection, and LostStateError when a first sync would duplicate the objects of a
// lost state (unless options.new_state); ParseError,
// StateError, RemoteError from the parts it calls; PlanConflictError when the plan holds
// conflicts (unless dry_run, or conflict_policy() is SKIP: then the conflict actions are left
// out and their tasks and entries stay as they were) and ConflictError when a write meets a changed object;
// CancelledError when options.cancel was raised. With config.take_remote_completion, complete_local
// and reopen_local actions set their lines' checkboxes in the task file (checkbox_edit.hpp,
// task_file_write.hpp) before any server write, and are then delivered as updates of the file's
// new version; a task file changed since it was read stops the run with ConflictError before
// anything is written, and one that cannot be replaced safely (hard links, extended attributes,
// no write permission, another user's file or folder) turns those actions into conflicts of kind
// UNWRITABLE_FILE, kept in the outcome's plan, while every other action runs (even without
// skip_conflicts). I/O
// failures while saving state pass through unchanged. A preview writes nothing. Every server write
// is journalled as it happens (state_journal.hpp): a run that fails or is interrupted leaves the
// state holding exactly the writes the server took, without the counters only a successful run
// advances; "{state_path}.bak" holds the state of before.
SyncOutcome run_sync(const AppConfig& config, RemoteStore& store, const SyncOptions& options = {});


// Executes the actions in plan order on a deep copy of `state` and returns the new state with
// successful_syncs one higher; `state` itself is never changed. Server writes run under the
// retry rule (a RemoteError that retry_advice deems worth it retried with doubling waits, at
// least the server's Retry-After; a 4xx refusal and ConflictError never); a write that met
// a transport failure and then 412 is read back and taken as done when the server holds
// exactly what was sent. What the writes left is read back in batches (read_written_all) of up
// to 100. With config.max_connections above 1 and a store that offers more than one write
// slot (RemoteStore::write_slots), writes are under way side by side, all driven by the
// calling thread (at most one connection per two writes); a 429 or 503 halves the
// connections for the rest of the run, and the first failure stops further writes while those
// under way complete. A conflict action raises ConflictError "Conflict for source ID
// {source_id}: {reason}". With a journal, each write is recorded before and after it; with a
// cancel token, a raised token aborts the transfers under way, ends retry waits and raises
// CancelledError "Sync cancelled" once the completed writes are recorded. `unanswered` holds
// the writes an earlier run's journal left unsettled: a write of this plan that meets 412 and
// is one of them (same UID, same content) is read back, and taken as done when the server
// holds exactly that. An action lacking what its kind needs is a caller bug and raises
// std::logic_error.
BridgeState execute_plan(const std::vector<SyncAction>& plan, const BridgeState& state,
                         RemoteStore& store, const AppConfig& config, const SyncHooks& hooks = {},
                         const CancelToken* cancel = nullptr, StateJournal* journal = nullptr,
                         const std::vector<JournalRecord>& unanswered = {});

struct RebuiltState {
    BridgeState state;
    // Objects carrying the markers of a task taken over, under another UID than the one taken
    // (copies another client made, markers included); left foreign.
    std::vector<RemoteTask> copies;
    // Objects of the bridge ID whose source ID no task of this file has (another task file's,
    // or tasks that left this one); left foreign, never cancelled or counted missing.
    std::size_t not_in_file = 0;
};

// Builds the state of the task file from the collection's objects carrying `bridge_id`, for
// when the state file was lost: only objects whose source ID is a task of this file are taken
// over, each by the object whose UID uid_for derives (else the first by UID). The entries are
// marked rebuilt: until a task is next delivered, a file that differs from the server's copy
// is a conflict, since nobody knows which side changed. The state records the collection. Runs
// under the state lock and writes the state file; raises ParseError from the task file,
// StateError when a state file exists or when the collection holds no object of that bridge
// ID (or none of this file's tasks), RemoteError from the listing.
RebuiltState rebuild_state(const AppConfig& config, RemoteStore& store,
                           const std::string& bridge_id);

// "{state_path}.lock"
std::filesystem::path lock_path_for(const std::filesystem::path& state_path);

}  // namespace pellory_bridge

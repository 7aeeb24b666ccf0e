#pragma once
// One sync pass: lock, parse, load state, list, plan, render; then stop (preview or conflicts)
// or execute the plan with retries and save the new state.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pellory_bridge/engine/models.hpp"
#include "pellory_bridge/errors.hpp"
#include "pellory_bridge/platform/cancel.hpp"

namespace pellory_bridge {

// The engine's only way to the server.
class RemoteStore {
  public:
    virtual ~RemoteStore() = default;
    // Every readable VTODO of the collection, by UID. Raises RemoteError.
    virtual std::map<std::string, RemoteTask> list_tasks() = 0;
    // Adds a new object; returns the server's record of it. Raises RemoteError.
    virtual RemoteTask create(const std::string& ics) = 0;
    // Replaces the listed object while its ETag is unchanged; returns the server's record.
    // Raises ConflictError when it vanished or changed, RemoteError otherwise.
    virtual RemoteTask update(const RemoteTask& remote, const std::string& ics) = 0;
    // The server's current record of one object, nullopt when it has none. Used to learn
    // whether a write whose answer was lost was taken. The default lists the whole collection;
    // a store that can fetch one object should. Raises RemoteError.
    virtual std::optional<RemoteTask> read_back(const std::string& uid);
    // The bridge ID of the saved state the next listing is for. A store that keeps data per
    // state (the CalDAV store's listing cache) may take it instead of reading the state again.
    virtual void use_state(const std::string& /*bridge_id*/) {}
};

// Progress of an executing plan: action `index` (1-based) of `total` has been carried out.
// Reported once per action, after it completed (a write after its retries), every kind
// included; an action that fails is not reported.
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
// sleep seam receives the bounded wait.
struct SyncHooks {
    std::function<void(std::chrono::duration<double>)> sleep;    // default: this thread sleeps
    std::function<std::chrono::system_clock::time_point()> now;  // default: system clock
    std::function<void(const SyncProgress&)> progress;           // default: nothing
    // The action whose execution failed, called before its failure passes on, so that a front
    // end can name the task beside a store message that knows only the UID.
    std::function<void(const SyncAction&)> failed;               // default: nothing
};

struct SyncOptions {
    bool dry_run = false;
    bool resolve_local = false;
    // When not empty, resolve_local applies to these source IDs only.
    std::set<std::string> resolve_local_ids;
    // Write everything else and leave conflicting tasks untouched (they stay listed in the plan).
    bool skip_conflicts = false;
    bool as_json = false;
    // Raised to stop the run soon: the transfer in progress is aborted, retry waits end, and
    // the run raises CancelledError with every completed write recorded.
    std::shared_ptr<const CancelToken> cancel;
    SyncHooks hooks;
};

struct SyncOutcome {
    std::vector<SyncAction> plan;
    std::string rendering;
};

// The plan holds conflicts and the run stopped before writing. Carries the plan and its
// rendering, so that a front end can show them and explain each conflict.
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
// lock, and LostStateError (lost_state.hpp) when a first sync would duplicate the objects of a
// lost state; ParseError,
// StateError, RemoteError from the parts it calls; PlanConflictError when the plan holds
// conflicts (unless dry_run or skip_conflicts: then the conflict actions are left out and their
// tasks and entries stay as they were) and ConflictError when a write meets a changed object; CancelledError when options.cancel was
// raised. I/O failures while saving state pass through unchanged. A preview writes nothing.
// Every server write is journalled as it happens (state_journal.hpp): a run that fails or is
// interrupted leaves the state holding exactly the writes the server took, without the
// counters only a successful run advances; "{state_path}.bak" holds the state of before.
SyncOutcome run_sync(const AppConfig& config, RemoteStore& store, const SyncOptions& options = {});

class StateJournal;

// Executes the actions in plan order on a deep copy of `state` and returns the new state with
// successful_syncs one higher; `state` itself is never changed. Server writes run under the
// retry rule (a RemoteError that retry_advice deems worth it retried with doubling waits, at
// least the server's Retry-After; a 4xx refusal and ConflictError never); a write that met
// a transport failure and then 412 is read back and taken as done when the server holds
// exactly what was sent. A conflict action raises ConflictError "Conflict for source ID
// {source_id}: {reason}". With a journal, each write is recorded before and after it; with a
// cancel token, a raised token ends retry waits and raises CancelledError "Sync cancelled"
// before the next action. An action lacking what its kind needs is a caller bug and raises
// std::logic_error.
BridgeState execute_plan(const std::vector<SyncAction>& plan, const BridgeState& state,
                         RemoteStore& store, const AppConfig& config, const SyncHooks& hooks = {},
                         const CancelToken* cancel = nullptr, StateJournal* journal = nullptr);

// Builds the state of the task file from the collection's objects carrying `bridge_id`, for
// when the state file was lost: each object is adopted as delivered. Runs under the state
// lock and writes the state file; raises StateError when one exists or when the collection
// holds no object of that bridge ID, RemoteError from the listing. Returns the new state.
BridgeState rebuild_state(const AppConfig& config, RemoteStore& store,
                          const std::string& bridge_id);

// "{state_path}.lock"
std::filesystem::path lock_path_for(const std::filesystem::path& state_path);

}  // namespace pellory_bridge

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
};

// Progress of an executing plan: action `index` (1-based) of `total` has been carried out.
// Reported once per action, after it completed (a write after its retries), every kind
// included; an action that fails is not reported.
struct SyncProgress {
    std::size_t index = 0;
    std::size_t total = 0;
    ActionKind kind = ActionKind::NOOP;
    std::string source_id;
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

// One pass under the state lock ("{state_path}.lock"). Raises StateError when another run, in
// this process or another, holds the lock; ParseError, StateError, RemoteError from the parts
// it calls; PlanConflictError when the plan holds conflicts (unless dry_run or skip_conflicts)
// and ConflictError when a write meets a changed object. With skip_conflicts the conflict
// actions are left out of the execution: their tasks and entries stay as they were. I/O failures while saving state pass through unchanged. A preview writes
// nothing; a failed run saves nothing beyond the initial state of a first sync.
SyncOutcome run_sync(const AppConfig& config, RemoteStore& store, const SyncOptions& options = {});

// Executes the actions in plan order on a deep copy of `state` and returns the new state with
// successful_syncs one higher; `state` itself is never changed. Server writes run under the
// retry rule (RemoteError retried with doubling waits, ConflictError never). A conflict action
// raises ConflictError "Conflict for source ID {source_id}: {reason}". An action lacking what
// its kind needs is a caller bug and raises std::logic_error.
BridgeState execute_plan(const std::vector<SyncAction>& plan, const BridgeState& state,
                         RemoteStore& store, const AppConfig& config, const SyncHooks& hooks = {});

// "{state_path}.lock"
std::filesystem::path lock_path_for(const std::filesystem::path& state_path);

}  // namespace pellory_bridge

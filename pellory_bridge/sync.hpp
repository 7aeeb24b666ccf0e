#pragma once
// One sync pass: lock, parse, load state, list, plan, render; then stop (preview or conflicts)
// or execute the plan with retries and save the new state.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pellory_bridge/models.hpp"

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

// Progress of an executing plan: action `index` (1-based) of `total`.
struct SyncProgress {
    std::size_t index = 0;
    std::size_t total = 0;
    ActionKind kind = ActionKind::NOOP;
    std::string source_id;
};

// Seams for tests: how retry waits are slept, and the clock for iCalendar time stamps.
struct SyncHooks {
    std::function<void(std::chrono::duration<double>)> sleep;  // default: this thread sleeps
    std::function<std::chrono::system_clock::time_point()> now;  // default: system clock
    std::function<void(const SyncProgress&)> progress;            // default: nothing
};

struct SyncOptions {
    bool dry_run = false;
    bool resolve_local = false;
    bool as_json = false;
    SyncHooks hooks;
};

struct SyncOutcome {
    std::vector<SyncAction> plan;
    std::string rendering;
};

SyncOutcome run_sync(const AppConfig& config, RemoteStore& store, const SyncOptions& options = {});

// Executes on a deep copy of `state` and returns the new state.
BridgeState execute_plan(const std::vector<SyncAction>& plan, const BridgeState& state,
                         RemoteStore& store, const AppConfig& config, const SyncHooks& hooks = {});

// "{state_path}.lock"
std::filesystem::path lock_path_for(const std::filesystem::path& state_path);

}  // namespace pellory_bridge

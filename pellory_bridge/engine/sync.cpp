#include "pellory_bridge/engine/sync.hpp"

#include <cmath>
#include <exception>
#include <future>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "pellory_bridge/errors.hpp"
#include "pellory_bridge/taskfile/parser.hpp"
#include "pellory_bridge/engine/planner.hpp"
#include "pellory_bridge/platform/file_lock.hpp"
#include "pellory_bridge/engine/state.hpp"
#include "pellory_bridge/ical/vtodo.hpp"

namespace pellory_bridge {

namespace {

using Seconds = std::chrono::duration<double>;

// Replaces the entry: a delivered task starts over with no missing observations and is no
// longer cancelled.
void _update_entry(BridgeState& state, const std::string& source_id, const std::string& uid,
                   const RemoteTask& remote, const std::string& desired_hash) {
    StateEntry entry;
    entry.source_id = source_id;
    entry.uid = uid;
    entry.href = remote.href;
    entry.etag = remote.etag;
    entry.last_payload_hash = desired_hash;
    entry.missing_observations = 0;
    entry.cancelled = false;
    state.entries.insert_or_assign(source_id, std::move(entry));
}

// NaN and non-positive delays wait nothing; huge ones (infinity included) wait the maximum.
Seconds _bounded_wait(double seconds) {
    if (!(seconds > 0.0)) {
        return Seconds(0.0);
    }
    return Seconds(std::fmin(seconds, MAX_RETRY_WAIT_SECONDS));
}

void _sleep(const SyncHooks& hooks, Seconds wait) {
    if (hooks.sleep) {
        hooks.sleep(wait);
    } else {
        std::this_thread::sleep_for(wait);
    }
}

// Runs one server write: RemoteError is tried again after a doubling wait, up to
// retry_max_attempts attempts in all; ConflictError and anything else pass on at once.
template <typename Operation>
RemoteTask _retry(const AppConfig& config, const SyncHooks& hooks, Operation&& operation) {
    double delay = config.retry_initial_seconds;
    for (int attempt = 1; attempt <= config.retry_max_attempts; ++attempt) {
        try {
            return operation();
        } catch (const ConflictError&) {
            throw;  // another client changed the object: trying again cannot help
        } catch (const RemoteError&) {
            if (attempt == config.retry_max_attempts) {
                throw;
            }
        }
        _sleep(hooks, _bounded_wait(delay));
        delay *= 2.0;
    }
    throw std::logic_error("retry loop exited unexpectedly");
}

std::optional<TimePoint> _now(const SyncHooks& hooks) {
    return hooks.now ? hooks.now() : std::chrono::system_clock::now();
}

[[noreturn]] void _malformed(const SyncAction& action, const char* missing) {
    throw std::logic_error(std::string(to_string(action.kind)) + " action for source ID " +
                           action.source_id + " lacks " + missing);
}

StateEntry& _existing_entry(BridgeState& state, const SyncAction& action) {
    const auto it = state.entries.find(action.source_id);
    if (it == state.entries.end()) {
        _malformed(action, "a state entry");
    }
    return it->second;
}

void _execute_action(const SyncAction& action, const BridgeState& given, BridgeState& next,
                     RemoteStore& store, const AppConfig& config, const SyncHooks& hooks) {
    switch (action.kind) {
        case ActionKind::CREATE: {
            if (!action.task || !action.desired_hash) {
                _malformed(action, "its task or desired hash");
            }
            // Built once, so every attempt sends the same text with the same time stamps.
            const std::string ics =
                build_ics(*action.task, action.uid, given.bridge_id, _now(hooks));
            const RemoteTask written = _retry(config, hooks, [&] { return store.create(ics); });
            _update_entry(next, action.source_id, action.uid, written, *action.desired_hash);
            return;
        }
        case ActionKind::UPDATE: {
            if (!action.task || !action.remote || !action.desired_hash) {
                _malformed(action, "its task, remote or desired hash");
            }
            const std::string ics =
                build_ics(*action.task, action.uid, given.bridge_id, _now(hooks));
            const RemoteTask written =
                _retry(config, hooks, [&] { return store.update(*action.remote, ics); });
            _update_entry(next, action.source_id, action.uid, written, *action.desired_hash);
            return;
        }
        case ActionKind::ADOPT:
        case ActionKind::NOOP:
            if (!action.remote || !action.desired_hash) {
                _malformed(action, "its remote or desired hash");
            }
            _update_entry(next, action.source_id, action.uid, *action.remote, *action.desired_hash);
            return;
        case ActionKind::MARK_MISSING:
            _existing_entry(next, action).missing_observations += 1;
            return;
        case ActionKind::KEEP_MISSING:
            return;
        case ActionKind::CANCEL: {
            if (!action.remote) {
                _malformed(action, "its remote");
            }
            StateEntry& entry = _existing_entry(next, action);
            // Outside the retries: a codec failure is not a server failure.
            const std::string ics = cancel_ics(action.remote->raw_data, _now(hooks));
            const RemoteTask written =
                _retry(config, hooks, [&] { return store.update(*action.remote, ics); });
            entry.href = written.href;
            entry.etag = written.etag;
            entry.last_payload_hash = written.canonical_hash;
            entry.missing_observations += 1;
            entry.cancelled = true;
            return;
        }
        case ActionKind::CONFLICT:
            throw ConflictError("Conflict for source ID " + action.source_id + ": " +
                                action.reason);
    }
    throw std::logic_error("unknown action kind");
}

}  // namespace

std::filesystem::path lock_path_for(const std::filesystem::path& state_path) {
    std::filesystem::path lock_path = state_path;
    lock_path += ".lock";
    return lock_path;
}

BridgeState execute_plan(const std::vector<SyncAction>& plan, const BridgeState& state,
                         RemoteStore& store, const AppConfig& config, const SyncHooks& hooks) {
    BridgeState next = state;  // entries are values: this copy shares nothing with `state`
    const std::size_t total = plan.size();
    for (std::size_t i = 0; i < total; ++i) {
        const SyncAction& action = plan[i];
        try {
            _execute_action(action, state, next, store, config, hooks);
        } catch (...) {
            if (hooks.failed)
                hooks.failed(action);
            throw;
        }
        if (hooks.progress) {
            hooks.progress(SyncProgress{i + 1, total, action.kind, action.source_id});
        }
    }
    next.successful_syncs += 1;
    return next;
}

SyncOutcome run_sync(const AppConfig& config, RemoteStore& store, const SyncOptions& options) {
    const std::filesystem::path lock_path = lock_path_for(config.state_path);
    if (const auto directory = lock_path.parent_path(); !directory.empty()) {
        std::filesystem::create_directories(directory);
    }
    std::optional<FileLock> lock = FileLock::try_acquire(lock_path);
    if (!lock) {
        throw StateError("Another Pellory process holds the lock: " + lock_path.string());
    }
    // From here on `lock` is released on every way out, by its destructor.

    std::vector<LocalTask> tasks = parse_file(config.source_path);
    // The state is read while the server prepares the listing, which is most of a run's time.
    // Both are only reads, and their outcomes are taken in order: a state that fails to load
    // is reported even when the listing failed too, exactly as if it had been read first.
    std::future<BridgeState> state_reading;
    try {
        state_reading = std::async(std::launch::async, [&config] {
            return load_state(config.state_path, config.source_path);
        });
    } catch (const std::system_error&) {
        // No thread to spare: read it here, first.
        std::promise<BridgeState> read_here;
        read_here.set_value(load_state(config.state_path, config.source_path));
        state_reading = read_here.get_future();
    }
    std::map<std::string, RemoteTask> remotes;
    std::exception_ptr listing_error;
    try {
        remotes = store.list_tasks();
    } catch (...) {
        listing_error = std::current_exception();
    }
    const BridgeState state = state_reading.get();
    if (listing_error)
        std::rethrow_exception(listing_error);

    PlanOptions plan_options;
    plan_options.missing_policy = config.missing_policy;
    plan_options.missing_grace_observations = config.missing_grace_observations;
    plan_options.resolve_local = options.resolve_local;
    plan_options.resolve_local_ids = options.resolve_local_ids;
    SyncOutcome outcome;
    // Neither list is needed after planning: the plan takes them over instead of copying.
    outcome.plan = build_plan(std::move(tasks), state, std::move(remotes), plan_options);
    outcome.rendering = format_plan(outcome.plan, options.as_json);

    // Every conflict action is listed, in plan order, also a source ID that occurs twice.
    std::string conflict_ids;
    bool has_conflicts = false;
    for (const SyncAction& action : outcome.plan) {
        if (action.kind == ActionKind::CONFLICT) {
            conflict_ids += (has_conflicts ? ", " : "") + action.source_id;
            has_conflicts = true;
        }
    }

    if (options.dry_run) {
        return outcome;
    }
    if (has_conflicts && !options.skip_conflicts) {
        throw PlanConflictError("Sync stopped before changes because of conflicts: " + conflict_ids,
                                std::move(outcome));
    }
    // The bridge ID reaches the disk before any object carries it, so a run that dies while
    // writing is followed by one that expects the same UIDs and adopts what was written.
    if (!std::filesystem::exists(config.state_path)) {
        save_state(config.state_path, state);
    }
    std::vector<SyncAction> skipping_conflicts;
    if (has_conflicts) {
        for (const SyncAction& action : outcome.plan) {
            if (action.kind != ActionKind::CONFLICT)
                skipping_conflicts.push_back(action);
        }
    }
    const BridgeState next = execute_plan(has_conflicts ? skipping_conflicts : outcome.plan, state,
                                          store, config, options.hooks);
    save_state(config.state_path, next);
    return outcome;
}

}  // namespace pellory_bridge

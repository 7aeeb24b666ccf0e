#include "pellory_bridge/engine/sync.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "pellory_bridge/caldav/client.hpp"
#include "pellory_bridge/engine/failure.hpp"
#include "pellory_bridge/engine/lost_state.hpp"
#include "pellory_bridge/engine/planner.hpp"
#include "pellory_bridge/engine/state.hpp"
#include "pellory_bridge/engine/state_journal.hpp"
#include "pellory_bridge/errors.hpp"
#include "pellory_bridge/ical/vtodo.hpp"
#include "pellory_bridge/platform/atomic_file.hpp"
#include "pellory_bridge/platform/file_lock.hpp"
#include "pellory_bridge/taskfile/parser.hpp"

namespace pellory_bridge {

namespace {

using Seconds = std::chrono::duration<double>;

// A delivered task starts over with no missing observations and is no longer cancelled.
StateEntry _delivered_entry(const std::string& source_id, const std::string& uid,
                            const std::string& desired_hash) {
    StateEntry entry;
    entry.source_id = source_id;
    entry.uid = uid;
    entry.last_payload_hash = desired_hash;
    return entry;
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

void _stop_if_cancelled(const CancelToken* cancel) {
    if (cancel && cancel->cancelled())
        throw CancelledError("Sync cancelled");
}

// The hooks of a run with a cancel token: a retry wait is slept in short slices so that a
// raised token ends it within a fraction of a second, and then stops the run.
SyncHooks _cancellable(const SyncHooks& hooks, const CancelToken* cancel) {
    if (!cancel)
        return hooks;
    SyncHooks out = hooks;
    out.sleep = [hooks, cancel](Seconds wait) {
        if (hooks.sleep) {
            _stop_if_cancelled(cancel);
            hooks.sleep(wait);
        } else {
            constexpr Seconds SLICE(0.05);
            for (Seconds left = wait; left > Seconds(0) && !cancel->cancelled(); left -= SLICE)
                std::this_thread::sleep_for(std::min(left, SLICE));
        }
        _stop_if_cancelled(cancel);
    };
    return out;
}

// Runs one server write: a RemoteError worth another attempt (retry_advice: a transport
// failure, 5xx, 408, 425, 429) is tried again after a doubling wait, or after the server's
// Retry-After when that is longer, up to retry_max_attempts attempts in all; a refusal such as
// 403 or 413, ConflictError and anything else pass on at once.
template <typename Operation>
RemoteTask _retry(const AppConfig& config, const SyncHooks& hooks, Operation&& operation) {
    double delay = config.retry_initial_seconds;
    for (int attempt = 1; attempt <= config.retry_max_attempts; ++attempt) {
        double wait = delay;
        try {
            return operation();
        } catch (const ConflictError&) {
            throw;  // another client changed the object: trying again cannot help
        } catch (const RemoteError& error) {
            const RetryAdvice advice = retry_advice(error);
            if (!advice.retry || attempt == config.retry_max_attempts) {
                throw;
            }
            wait = std::fmax(wait, static_cast<double>(advice.at_least.count()));
        }
        _sleep(hooks, _bounded_wait(wait));
        delay *= 2.0;
    }
    throw std::logic_error("retry loop exited unexpectedly");
}

// Whether the failure's chain holds the server's 412 (If-None-Match or If-Match not met).
bool _precondition_failed(const std::exception& failure) {
    return find_in_chain<caldav::PreconditionFailed>(failure) != nullptr;
}

// Whether the server holds exactly what an unanswered write sent, and it is ours.
std::optional<RemoteTask> _taken(RemoteStore& store, const std::string& bridge_id,
                                 const StateEntry& sent) {
    std::optional<RemoteTask> found;
    try {
        found = store.read_back(sent.uid);
    } catch (const RemoteError&) {
        return std::nullopt;  // nothing learnt: the write's own failure is what the run met
    }
    if (found && found->bridge_id == bridge_id && found->source_id == sent.source_id &&
        sent.last_payload_hash && found->canonical_hash == *sent.last_payload_hash) {
        return found;
    }
    return std::nullopt;
}

// A write under the retry rule. When an attempt failed in transport, its answer may have been
// lost after the server took the write, and every later attempt then meets 412 (If-None-Match
// for a create, If-Match for an update): the object is read back, and if it is ours with
// exactly the content sent, that is the write's outcome.
template <typename Operation>
RemoteTask _write(const AppConfig& config, const SyncHooks& hooks, RemoteStore& store,
                  const std::string& bridge_id, const StateEntry& sent, Operation&& operation) {
    int transport_failures = 0;
    auto attempt = [&]() -> RemoteTask {
        try {
            return operation();
        } catch (const ConflictError&) {
            throw;
        } catch (const RemoteError& error) {
            if (!_precondition_failed(error))
                ++transport_failures;
            throw;
        }
    };
    try {
        return _retry(config, hooks, attempt);
    } catch (const ConflictError&) {
        if (transport_failures == 0)
            throw;
        if (std::optional<RemoteTask> taken = _taken(store, bridge_id, sent))
            return std::move(*taken);
        throw;
    } catch (const RemoteError& error) {
        // A create's 412 arrives as a RemoteError with the precondition failure nested.
        if (transport_failures == 0 || !_precondition_failed(error))
            throw;
        if (std::optional<RemoteTask> taken = _taken(store, bridge_id, sent))
            return std::move(*taken);
        throw;
    }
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

// Carries out one server write: journalled before (what will be sent) and after (what the
// server answered), the entry then replaced in `next`.
template <typename Operation>
void _journalled_write(StateEntry entry, BridgeState& next, const AppConfig& config,
                       const SyncHooks& hooks, RemoteStore& store, StateJournal* journal,
                       Operation&& operation) {
    if (journal)
        journal->sent(next.bridge_id, entry);
    const RemoteTask written =
        _write(config, hooks, store, next.bridge_id, entry, std::forward<Operation>(operation));
    entry.href = written.href;
    entry.etag = written.etag;
    if (journal)
        journal->done(next.bridge_id, entry);
    const std::string source_id = entry.source_id;
    next.entries.insert_or_assign(source_id, std::move(entry));
}

struct ExecutionContext {
    const BridgeState& given;
    BridgeState& next;
    RemoteStore& store;
    const AppConfig& config;
    const SyncHooks& hooks;
    StateJournal* journal;
};

void _execute_action(const SyncAction& action, ExecutionContext& run) {
    switch (action.kind) {
        case ActionKind::CREATE: {
            if (!action.task || !action.desired_hash) {
                _malformed(action, "its task or desired hash");
            }
            // Built once, so every attempt sends the same text with the same time stamps.
            const std::string ics =
                build_ics(*action.task, action.uid, run.given.bridge_id, _now(run.hooks));
            _journalled_write(_delivered_entry(action.source_id, action.uid, *action.desired_hash),
                              run.next, run.config, run.hooks, run.store, run.journal,
                              [&] { return run.store.create(ics); });
            return;
        }
        case ActionKind::UPDATE: {
            if (!action.task || !action.remote || !action.desired_hash) {
                _malformed(action, "its task, remote or desired hash");
            }
            const std::string ics =
                build_ics(*action.task, action.uid, run.given.bridge_id, _now(run.hooks));
            _journalled_write(_delivered_entry(action.source_id, action.uid, *action.desired_hash),
                              run.next, run.config, run.hooks, run.store, run.journal,
                              [&] { return run.store.update(*action.remote, ics); });
            return;
        }
        case ActionKind::ADOPT:
        case ActionKind::NOOP: {
            if (!action.remote || !action.desired_hash) {
                _malformed(action, "its remote or desired hash");
            }
            StateEntry entry = _delivered_entry(action.source_id, action.uid, *action.desired_hash);
            entry.href = action.remote->href;
            entry.etag = action.remote->etag;
            run.next.entries.insert_or_assign(action.source_id, std::move(entry));
            return;
        }
        case ActionKind::MARK_MISSING:
            _existing_entry(run.next, action).missing_observations += 1;
            return;
        case ActionKind::KEEP_MISSING:
            return;
        case ActionKind::CANCEL: {
            if (!action.remote) {
                _malformed(action, "its remote");
            }
            StateEntry entry = _existing_entry(run.next, action);
            // Outside the retries: a codec failure is not a server failure.
            const std::string ics = cancel_ics(action.remote->raw_data, _now(run.hooks));
            entry.last_payload_hash = canonical_hash_from_ics(ics);
            entry.missing_observations += 1;
            entry.cancelled = true;
            _journalled_write(std::move(entry), run.next, run.config, run.hooks, run.store,
                              run.journal,
                              [&] { return run.store.update(*action.remote, ics); });
            return;
        }
        case ActionKind::CONFLICT:
            throw ConflictError("Conflict for source ID " + action.source_id + ": " +
                                action.reason);
    }
    throw std::logic_error("unknown action kind");
}

// --- the steps of a run ----------------------------------------------------------------------

FileLock _lock_state(const std::filesystem::path& state_path) {
    const std::filesystem::path lock_path = lock_path_for(state_path);
    if (const auto directory = lock_path.parent_path(); !directory.empty()) {
        std::filesystem::create_directories(directory);
    }
    std::optional<FileLock> lock = FileLock::try_acquire(lock_path);
    if (!lock) {
        throw StateError("Another Pellory process holds the lock: " + lock_path.string());
    }
    return std::move(*lock);
}

// A first sync whose collection already holds this file's tasks under another bridge ID is
// what deleting a state file gives: writing would put every task there a second time.
void _refuse_lost_state(const std::vector<LocalTask>& tasks, const BridgeState& state,
                        const std::map<std::string, RemoteTask>& remotes,
                        const std::filesystem::path& state_path) {
    std::set<std::string> source_ids;
    for (const LocalTask& task : tasks)
        source_ids.insert(task.source_id);
    std::map<std::string, std::size_t> bridges;
    for (const auto& [uid, remote] : remotes) {
        if (!remote.bridge_id.empty() && remote.bridge_id != state.bridge_id &&
            source_ids.count(remote.source_id) > 0) {
            ++bridges[remote.bridge_id];
        }
    }
    if (bridges.empty())
        return;
    std::string listed;
    for (const auto& [id, count] : bridges)
        listed += (listed.empty() ? "" : ", ") + id;
    std::filesystem::path backup = state_path;
    backup += ".bak";
    std::error_code ec;
    const bool has_backup = std::filesystem::is_regular_file(backup, ec);
    std::string message =
        "No state file at " + state_path.string() +
        ", but the collection already holds tasks of this file under bridge ID " + listed +
        "; nothing was written. " +
        (has_backup ? "Restore the backup (copy " + backup.string() + " to " +
                          state_path.string() + "), or rebuild"
                    : std::string("Rebuild")) +
        " the state from the server with `pellory rebuild-state --bridge-id " +
        bridges.begin()->first + "`";
    throw LostStateError(message, std::move(bridges));
}

// After a failed run: the writes the journal shows taken go into the state file; writes whose
// answer never came stay in the journal for the next run, which settles them against its
// listing. A failure here leaves the journal as it was, for the next run to fold.
void _fold_after_failure(const BridgeState& state, const std::filesystem::path& state_path,
                         const std::filesystem::path& journal_path) noexcept {
    try {
        const std::vector<JournalRecord> records = read_journal(journal_path);
        if (records.empty())
            return;
        BridgeState folded = state;
        const std::vector<JournalRecord> unsettled = apply_journal(folded, records, nullptr);
        if (folded != state)
            save_state(state_path, folded);  // else the state file and its backup stay as they are
        if (unsettled.empty()) {
            std::filesystem::remove(journal_path);
        } else {
            std::string text;
            for (const JournalRecord& record : unsettled)
                text += journal_line(record);
            atomic_write(journal_path, text);
        }
    } catch (...) {
    }
}

}  // namespace

std::optional<RemoteTask> RemoteStore::read_back(const std::string& uid) {
    std::map<std::string, RemoteTask> listing = list_tasks();
    const auto it = listing.find(uid);
    if (it == listing.end())
        return std::nullopt;
    return std::move(it->second);
}

std::filesystem::path lock_path_for(const std::filesystem::path& state_path) {
    std::filesystem::path lock_path = state_path;
    lock_path += ".lock";
    return lock_path;
}

BridgeState execute_plan(const std::vector<SyncAction>& plan, const BridgeState& state,
                         RemoteStore& store, const AppConfig& config, const SyncHooks& hooks,
                         const CancelToken* cancel, StateJournal* journal) {
    BridgeState next = state;  // entries are values: this copy shares nothing with `state`
    const SyncHooks run_hooks = _cancellable(hooks, cancel);
    ExecutionContext run{state, next, store, config, run_hooks, journal};
    const std::size_t total = plan.size();
    const std::size_t writes = count_plan(plan).writes();
    std::size_t written = 0;
    for (std::size_t i = 0; i < total; ++i) {
        _stop_if_cancelled(cancel);
        const SyncAction& action = plan[i];
        try {
            _execute_action(action, run);
        } catch (...) {
            if (hooks.failed)
                hooks.failed(action);
            throw;
        }
        if (writes_remote(action.kind))
            ++written;
        if (hooks.progress) {
            hooks.progress(
                SyncProgress{i + 1, total, action.kind, action.source_id, written, writes});
        }
    }
    next.successful_syncs += 1;
    return next;
}

SyncOutcome run_sync(const AppConfig& config, RemoteStore& store, const SyncOptions& options) {
    const CancelToken* cancel = options.cancel.get();
    const FileLock lock = _lock_state(config.state_path);  // released on every way out

    std::vector<LocalTask> tasks = parse_file(config.source_path);
    const bool state_existed = std::filesystem::exists(config.state_path);
    BridgeState state = load_state(config.state_path, config.source_path);
    const std::filesystem::path journal_path = journal_path_for(config.state_path);
    const std::vector<JournalRecord> left_over = read_journal(journal_path);
    _stop_if_cancelled(cancel);

    if (state_existed)
        store.use_state(state.bridge_id);
    std::map<std::string, RemoteTask> remotes = store.list_tasks();
    apply_journal(state, left_over, &remotes);
    if (!state_existed)
        _refuse_lost_state(tasks, state, remotes, config.state_path);

    PlanOptions plan_options;
    plan_options.missing_policy = config.missing_policy;
    plan_options.missing_grace_observations = config.missing_grace_observations;
    plan_options.resolve_local = options.resolve_local;
    plan_options.resolve_local_ids = options.resolve_local_ids;
    SyncOutcome outcome;
    // Neither list is needed after planning: the plan takes them over instead of copying.
    outcome.plan = build_plan(std::move(tasks), state, std::move(remotes), plan_options);
    outcome.rendering = format_plan(outcome.plan, options.as_json);
    if (options.dry_run)
        return outcome;

    // What an earlier run left in its journal reaches the state file first. The bridge ID of a
    // first sync reaches the disk before any object carries it, so a run that dies while
    // writing is followed by one that expects the same UIDs.
    if (!state_existed || !left_over.empty()) {
        save_state(config.state_path, state);
        std::filesystem::remove(journal_path);
    }
    const std::vector<std::string> conflicts = conflict_ids(outcome.plan);
    if (!conflicts.empty() && !options.skip_conflicts) {
        std::string listed;
        for (const std::string& id : conflicts)
            listed += (listed.empty() ? "" : ", ") + id;
        throw PlanConflictError("Sync stopped before changes because of conflicts: " + listed,
                                std::move(outcome));
    }
    // Skipping conflicts: every other action runs; the conflicting tasks and their entries stay
    // as they were.
    std::vector<SyncAction> without_conflicts;
    if (!conflicts.empty()) {
        for (const SyncAction& action : outcome.plan) {
            if (action.kind != ActionKind::CONFLICT)
                without_conflicts.push_back(action);
        }
    }
    const std::vector<SyncAction>& to_run = conflicts.empty() ? outcome.plan : without_conflicts;

    StateJournal journal(journal_path);
    BridgeState next;
    try {
        next = execute_plan(to_run, state, store, config, options.hooks, cancel, &journal);
    } catch (...) {
        _fold_after_failure(state, config.state_path, journal_path);
        throw;
    }
    save_state(config.state_path, next);
    std::filesystem::remove(journal_path);
    return outcome;
}

BridgeState rebuild_state(const AppConfig& config, RemoteStore& store,
                          const std::string& bridge_id) {
    const FileLock lock = _lock_state(config.state_path);
    std::error_code ec;
    if (std::filesystem::symlink_status(config.state_path, ec).type() !=
        std::filesystem::file_type::not_found) {
        throw StateError("A state file already exists: " + config.state_path.string() +
                         "; move it aside before rebuilding");
    }
    BridgeState state = new_state(config.source_path);
    state.bridge_id = bridge_id;
    for (const auto& [uid, remote] : store.list_tasks()) {
        if (remote.bridge_id != bridge_id || remote.source_id.empty())
            continue;
        StateEntry entry;
        entry.source_id = remote.source_id;
        entry.uid = uid;
        entry.href = remote.href;
        entry.etag = remote.etag;
        entry.last_payload_hash = remote.canonical_hash;
        try {
            entry.cancelled = canonical_from_ics(remote.raw_data).status == "CANCELLED";
        } catch (const PelloryError&) {
            // listed objects decode; an odd one simply counts as not cancelled
        }
        state.entries.insert_or_assign(entry.source_id, std::move(entry));
    }
    if (state.entries.empty()) {
        throw StateError("The collection holds no task of bridge ID " + bridge_id);
    }
    save_state(config.state_path, state);
    std::filesystem::remove(journal_path_for(config.state_path));
    return state;
}

}  // namespace pellory_bridge

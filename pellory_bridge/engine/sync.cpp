#include "pellory_bridge/engine/sync.hpp"

#include <algorithm>
#include <cerrno>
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
#include "pellory_bridge/engine/checkbox_edit.hpp"
#include "pellory_bridge/caldav/url.hpp"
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

const char* const CREATE_MISSING = "Server did not return created task ";
const char* const UPDATE_MISSING = "Server did not return updated task ";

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
// 403 or 413, ConflictError and anything else pass on at once. The failure that ends the
// attempts passes on inside a RetriedError that counts them.
template <typename Operation>
auto _retry(const AppConfig& config, const SyncHooks& hooks, Operation&& operation)
    -> decltype(operation()) {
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
                // The same failure, counting the attempts; its causes stay below it.
                try {
                    std::rethrow_if_nested(error);
                } catch (...) {
                    std::throw_with_nested(RetriedError(error.what(), attempt));
                }
                throw RetriedError(error.what(), attempt);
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
    } catch (const CalendarDataError&) {
        return std::nullopt;  // nothing learnt: the write's own failure is what the run met
    }
    if (found && found->bridge_id == bridge_id && found->source_id == sent.source_id &&
        sent.last_payload_hash && found->canonical_hash == *sent.last_payload_hash) {
        return found;
    }
    return std::nullopt;
}

SentWrite _settled(RemoteTask record) {
    SentWrite sent{record.uid, record.href, record.etag, {}, {}};
    sent.record = std::move(record);
    return sent;
}

// A write under the retry rule. When an attempt's answer was lost (the request went out, the
// connection ended), the server may have taken the write: the object is read before the write
// is sent again, and if it is ours with exactly the content sent, that is the write's outcome.
// After any other transport failure a later attempt may meet 412 (If-None-Match for a create,
// If-Match for an update) because the earlier one was taken after all: the object is read
// back the same way.
template <typename Operation>
SentWrite _write(const AppConfig& config, const SyncHooks& hooks, RemoteStore& store,
                 const std::string& bridge_id, const StateEntry& sent, Operation&& operation) {
    int transport_failures = 0;
    auto attempt = [&]() -> SentWrite {
        try {
            return operation();
        } catch (const ConflictError&) {
            throw;
        } catch (const RemoteError& error) {
            if (_precondition_failed(error))
                throw;
            ++transport_failures;
            if (answer_lost(error)) {
                if (std::optional<RemoteTask> taken = _taken(store, bridge_id, sent))
                    return _settled(std::move(*taken));
            }
            throw;
        }
    };
    try {
        return _retry(config, hooks, attempt);
    } catch (const ConflictError&) {
        if (transport_failures == 0)
            throw;
        if (std::optional<RemoteTask> taken = _taken(store, bridge_id, sent))
            return _settled(std::move(*taken));
        throw;
    } catch (const RemoteError& error) {
        // A create's 412 arrives as a RemoteError with the precondition failure nested.
        if (transport_failures == 0 || !_precondition_failed(error))
            throw;
        if (std::optional<RemoteTask> taken = _taken(store, bridge_id, sent))
            return _settled(std::move(*taken));
        throw;
    }
}

// The server's record of a write it took. Reading it back is a read, retried on its own under
// the same rule as a write; when it still cannot be read, the write stands as sent (where it
// went, the ETag of its answer if any) and the next listing shows what the server holds. The
// write is never sent again for it.
RemoteTask _read_written(const AppConfig& config, const SyncHooks& hooks, RemoteStore& store,
                         const std::string& bridge_id, const StateEntry& entry,
                         const SentWrite& sent, const char* missing_message) {
    if (sent.record)
        return *sent.record;
    double delay = config.retry_initial_seconds;
    for (int attempt = 1;; ++attempt) {
        double wait = delay;
        std::optional<RemoteTask> record;
        try {
            record = store.read_written(sent);
        } catch (const RemoteError& error) {
            const RetryAdvice advice = retry_advice(error);
            if (!advice.retry || attempt >= config.retry_max_attempts) {
                RemoteTask standing;
                standing.uid = sent.uid;
                standing.source_id = entry.source_id;
                standing.bridge_id = bridge_id;
                standing.href = sent.href;
                standing.etag = sent.etag;
                standing.canonical_hash = entry.last_payload_hash.value_or(std::string());
                return standing;
            }
            wait = std::fmax(wait, static_cast<double>(advice.at_least.count()));
            _sleep(hooks, _bounded_wait(wait));
            delay *= 2.0;
            continue;
        }
        if (!record)
            throw RemoteError(missing_message + sent.uid);
        return std::move(*record);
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
                       const char* missing_message, Operation&& operation) {
    if (journal)
        journal->sent(next.bridge_id, entry);
    const SentWrite sent =
        _write(config, hooks, store, next.bridge_id, entry, std::forward<Operation>(operation));
    // A step of its own: what the server stored is read after the write is settled.
    const RemoteTask written =
        _read_written(config, hooks, store, next.bridge_id, entry, sent, missing_message);
    entry.href = written.href;
    entry.etag = written.etag;
    if (journal)
        journal->done(next.bridge_id, entry);
    const std::string source_id = entry.source_id;
    next.entries.insert_or_assign(source_id, std::move(entry));
}

// The server's copy edited to hold the task, so that what other clients added to it (alarms,
// locations, their own properties) stays. A copy that cannot be edited into exactly the task's
// content is replaced by a new object.
std::string updated_ics(const SyncAction& action, const std::string& bridge_id,
                        std::optional<TimePoint> now) {
    if (!action.remote->raw_data.empty()) {
        try {
            std::string edited = update_ics(action.remote->raw_data, *action.task, bridge_id, now);
            if (canonical_hash_from_ics(edited) == *action.desired_hash)
                return edited;
        } catch (const PelloryError&) {
            // falls through to a new object
        }
    }
    return build_ics(*action.task, action.uid, bridge_id, now);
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
                              CREATE_MISSING, [&] { return run.store.send_create(ics); });
            return;
        }
        case ActionKind::UPDATE:
        case ActionKind::COMPLETE_LOCAL:
        case ActionKind::REOPEN_LOCAL: {
            if (!action.task || !action.remote || !action.desired_hash) {
                _malformed(action, "its task, remote or desired hash");
            }
            const std::string ics = updated_ics(action, run.given.bridge_id, _now(run.hooks));
            _journalled_write(_delivered_entry(action.source_id, action.uid, *action.desired_hash),
                              run.next, run.config, run.hooks, run.store, run.journal,
                              UPDATE_MISSING,
                              [&] { return run.store.send_update(*action.remote, ics); });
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
                              run.journal, UPDATE_MISSING,
                              [&] { return run.store.send_update(*action.remote, ics); });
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
    std::optional<FileLock> lock;
    try {
        lock = FileLock::try_acquire(lock_path);
    } catch (const std::system_error& e) {
        if (e.code().value() == ELOOP)
            throw StateError(planted_link_message("The lock file", lock_path));
        throw;
    }
    if (!lock) {
        throw StateError("Another Pellory process holds the lock: " + lock_path.string());
    }
    return std::move(*lock);
}

// A first sync whose collection already holds this file's tasks under another bridge ID is
// what deleting a state file gives: writing would put every task there a second time. It is
// also what a second task file sharing the collection meets when the two have tasks of the
// same source ID; the front end names both ways out.
void _refuse_lost_state(const std::vector<LocalTask>& tasks, const BridgeState& state,
                        const std::map<std::string, RemoteTask>& remotes,
                        const std::filesystem::path& state_path) {
    std::set<std::string> source_ids;
    for (const LocalTask& task : tasks)
        source_ids.insert(task.source_id);
    LostStateError::Facts facts;
    for (const auto& [uid, remote] : remotes) {
        if (!remote.bridge_id.empty() && remote.bridge_id != state.bridge_id &&
            source_ids.count(remote.source_id) > 0) {
            ++facts.bridges[remote.bridge_id];
        }
    }
    if (facts.bridges.empty())
        return;
    for (const auto& [uid, remote] : remotes) {
        if (facts.bridges.count(remote.bridge_id) > 0 && source_ids.count(remote.source_id) == 0)
            ++facts.unmatched[remote.bridge_id];
    }
    facts.state_path = state_path;
    std::filesystem::path backup = state_path;
    backup += ".bak";
    std::error_code ec;
    if (std::filesystem::is_regular_file(backup, ec))
        facts.backup_path = backup;

    const auto counted = [](const std::string& id, std::size_t count) {
        return id + " (" + std::to_string(count) + (count == 1 ? " task)" : " tasks)");
    };
    const LostStateError ranking("", facts.bridges);
    const std::string likeliest = ranking.likeliest_bridge();
    std::string message = "No state file at " + state_path.string() +
                          ", but the collection already holds tasks of this file under bridge "
                          "ID " +
                          counted(likeliest, facts.bridges.at(likeliest));
    const auto others = ranking.other_bridges();
    for (std::size_t i = 0; i < others.size(); ++i)
        message += (i == 0 ? "; also under " : ", ") + counted(others[i].first, others[i].second);
    message += "; nothing was written";
    throw LostStateError(message, std::move(facts));
}

// Whether the state was made for the collection this run reaches: the configured URL or the
// one the server answered at (a redirect within its origin), in any equivalent spelling. A
// state that records none yet belongs to whichever it meets.
void _check_collection(const BridgeState& state, const AppConfig& config,
                       const RemoteStore& store) {
    if (state.collection_url.empty())
        return;
    const std::string recorded = caldav::comparable_url(state.collection_url);
    if (recorded == caldav::comparable_url(config.collection_url))
        return;
    const std::string answered = store.collection_url();
    if (!answered.empty() && recorded == caldav::comparable_url(answered))
        return;
    throw CollectionMismatchError(caldav::redact_url(state.collection_url),
                                  caldav::redact_url(config.collection_url), config.state_path,
                                  config.source_path);
}

// What a state records as its collection: where the server answered, never with user info.
std::string _delivered_collection(const AppConfig& config, const RemoteStore& store) {
    const std::string answered = store.collection_url();
    return caldav::redact_url(answered.empty() ? config.collection_url : answered);
}

// After a failed run: the writes the journal shows taken go into the state file; writes whose
// answer never came stay in the journal for the next run, which settles them against its
// listing. A failure here leaves the journal as it was, for the next run to fold.
void _fold_after_failure(const BridgeState& state, const std::filesystem::path& state_path,
                         const std::filesystem::path& journal_path,
                         const SyncHooks& hooks) noexcept {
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
    } catch (const std::exception& e) {
        // The journal stays as it was; the next run folds it before it plans.
        if (hooks.warning) {
            try {
                hooks.warning("Warning: could not record this run's writes in " +
                              state_path.string() + " yet (" + chain_message(e) +
                              "); the next sync records them from " + journal_path.string());
            } catch (...) {
            }
        }
    } catch (...) {
    }
}

// Sets the checkboxes the plan's complete_local and reopen_local actions ask for, then points
// those actions at the file's new version of their tasks, which they deliver as updates.
void take_completions(const AppConfig& config, const std::string& source_text,
                      const SyncHooks& hooks, std::vector<SyncAction>& plan) {
    std::vector<CheckboxEdit> edits;
    for (const SyncAction& action : plan) {
        if ((action.kind == ActionKind::COMPLETE_LOCAL ||
             action.kind == ActionKind::REOPEN_LOCAL) &&
            action.task) {
            edits.push_back({action.task->line_number, action.kind == ActionKind::COMPLETE_LOCAL});
        }
    }
    if (edits.empty())
        return;
    const std::string edited =
        write_checkboxes(config.source_path, source_text, edits, hooks.before_task_file_replace);
    auto tasks = std::make_shared<const std::vector<LocalTask>>(parse_text(edited));
    for (SyncAction& action : plan) {
        if (action.kind != ActionKind::COMPLETE_LOCAL && action.kind != ActionKind::REOPEN_LOCAL)
            continue;
        for (const LocalTask& task : *tasks) {
            if (task.line_number == action.task->line_number) {
                action.task = std::shared_ptr<const LocalTask>(tasks, &task);
                action.desired_hash = task_payload_hash(task);
                break;
            }
        }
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

SentWrite RemoteStore::send_create(const std::string& ics) {
    return _settled(create(ics));
}

SentWrite RemoteStore::send_update(const RemoteTask& remote, const std::string& ics) {
    return _settled(update(remote, ics));
}

std::optional<RemoteTask> RemoteStore::read_written(const SentWrite& sent) {
    if (sent.record)
        return sent.record;
    return read_back(sent.uid);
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

    // The file's bytes are kept when its checkboxes may be set: the edit starts from exactly
    // what was planned from.
    std::string source_text;
    std::vector<LocalTask> tasks;
    if (config.take_remote_completion) {
        source_text = read_source(config.source_path);
        tasks = parse_text(source_text);
    } else {
        tasks = parse_file(config.source_path);
    }
    const bool state_existed = std::filesystem::exists(config.state_path);
    BridgeState state = load_state(config.state_path, config.source_path);
    _check_collection(state, config, store);
    // A first sync records the collection at once, with its bridge ID; an older state takes it
    // at the end of its next successful run.
    const bool record_collection = state.collection_url.empty();
    if (!state_existed)
        state.collection_url = _delivered_collection(config, store);
    const std::filesystem::path journal_path = journal_path_for(config.state_path);
    const std::vector<JournalRecord> left_over = read_journal(journal_path);
    _stop_if_cancelled(cancel);

    if (state_existed)
        store.use_state(state.bridge_id);
    std::map<std::string, RemoteTask> remotes = store.list_tasks();
    apply_journal(state, left_over, &remotes);
    if (!state_existed && !options.new_state)
        _refuse_lost_state(tasks, state, remotes, config.state_path);

    PlanOptions plan_options;
    plan_options.missing_policy = config.missing_policy;
    plan_options.missing_grace_observations = config.missing_grace_observations;
    plan_options.resolve_local = options.resolve_local;
    plan_options.resolve_local_ids = options.resolve_local_ids;
    plan_options.take_remote_completion = config.take_remote_completion;
    SyncOutcome outcome;
    // Neither list is needed after planning: the plan takes them over instead of copying.
    outcome.plan = build_plan(std::move(tasks), state, std::move(remotes), plan_options);
    outcome.rendering = format_plan(outcome.plan, options.as_json, options.skip_conflicts);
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
    std::vector<SyncAction>& to_run = conflicts.empty() ? outcome.plan : without_conflicts;
    // Checkboxes first: when the file changed meanwhile, nothing at all is written.
    take_completions(config, source_text, options.hooks, to_run);

    StateJournal journal(journal_path);
    BridgeState next;
    try {
        next = execute_plan(to_run, state, store, config, options.hooks, cancel, &journal);
    } catch (...) {
        _fold_after_failure(state, config.state_path, journal_path, options.hooks);
        throw;
    }
    if (record_collection)
        next.collection_url = _delivered_collection(config, store);
    // The state file holds `state` by now: a later run that changed nothing but the count of
    // runs leaves it and its backup as they are. A first sync always leaves its first state
    // as the backup.
    if (state_existed)
        save_state_after_run(config.state_path, state, next);
    else
        save_state(config.state_path, next);
    std::filesystem::remove(journal_path);
    return outcome;
}

RebuiltState rebuild_state(const AppConfig& config, RemoteStore& store,
                           const std::string& bridge_id) {
    const FileLock lock = _lock_state(config.state_path);
    std::error_code ec;
    if (std::filesystem::symlink_status(config.state_path, ec).type() !=
        std::filesystem::file_type::not_found) {
        throw StateError("A state file already exists: " + config.state_path.string() +
                         "; move it aside before rebuilding");
    }
    std::set<std::string> source_ids;
    for (const LocalTask& task : parse_file(config.source_path))
        source_ids.insert(task.source_id);

    RebuiltState rebuilt;
    BridgeState& state = rebuilt.state;
    state = new_state(config.source_path);
    state.bridge_id = bridge_id;
    state.collection_url = _delivered_collection(config, store);
    // Per source ID, the objects carrying it; the one whose UID Pellory derives for it is the
    // original, any other a copy another client made with every property (markers included).
    std::map<std::string, std::vector<RemoteTask>> by_source;
    bool any = false;
    for (auto& [uid, remote] : store.list_tasks()) {
        if (remote.bridge_id != bridge_id || remote.source_id.empty())
            continue;
        any = true;
        if (source_ids.count(remote.source_id) == 0) {
            // Another task file's task, or one that left this file: never this state's to
            // cancel or count missing.
            ++rebuilt.not_in_file;
            continue;
        }
        by_source[remote.source_id].push_back(std::move(remote));
    }
    if (!any)
        throw StateError("The collection holds no task of bridge ID " + bridge_id);
    for (auto& [source_id, candidates] : by_source) {
        const std::string derived = uid_for(bridge_id, source_id);
        // Listed by UID: without the derived one, the first in UID order is taken.
        std::size_t chosen = 0;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            if (candidates[i].uid == derived)
                chosen = i;
        }
        const RemoteTask& remote = candidates[chosen];
        StateEntry entry;
        entry.source_id = source_id;
        entry.uid = remote.uid;
        entry.href = remote.href;
        entry.etag = remote.etag;
        entry.last_payload_hash = remote.canonical_hash;
        entry.rebuilt = true;
        try {
            entry.cancelled = canonical_from_ics(remote.raw_data).status == "CANCELLED";
        } catch (const PelloryError&) {
            // listed objects decode; an odd one simply counts as not cancelled
        }
        state.entries.insert_or_assign(source_id, std::move(entry));
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            if (i != chosen)
                rebuilt.copies.push_back(std::move(candidates[i]));
        }
    }
    if (state.entries.empty()) {
        throw StateError("The collection holds no task of this file under bridge ID " +
                         bridge_id + " (" + std::to_string(rebuilt.not_in_file) +
                         " objects of other tasks)");
    }
    save_state(config.state_path, state);
    std::filesystem::remove(journal_path_for(config.state_path));
    return rebuilt;
}

}  // namespace pellory_bridge

#include "pellory_bridge/engine/run/sync.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "pellory_bridge/caldav/client.hpp"
#include "pellory_bridge/caldav/url.hpp"
#include "pellory_bridge/engine/plan/planner.hpp"
#include "pellory_bridge/engine/run/checkbox_edit.hpp"
#include "pellory_bridge/engine/run/failure.hpp"
#include "pellory_bridge/engine/state/lost_state.hpp"
#include "pellory_bridge/engine/state/state.hpp"
#include "pellory_bridge/engine/state/state_journal.hpp"
#include "pellory_bridge/errors.hpp"
#include "pellory_bridge/ical/vtodo.hpp"
#include "pellory_bridge/platform/atomic_file.hpp"
#include "pellory_bridge/platform/file_lock.hpp"
#include "pellory_bridge/taskfile/parser.hpp"

namespace pellory_bridge {

namespace {

FileLock lock_state(const std::filesystem::path& state_path) {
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
void refuse_lost_state(const std::vector<LocalTask>& tasks, const BridgeState& state,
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
void check_collection(const BridgeState& state, const AppConfig& config,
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
std::string delivered_collection(const AppConfig& config, const RemoteStore& store) {
    const std::string answered = store.collection_url();
    return caldav::redact_url(answered.empty() ? config.collection_url : answered);
}

// After a failed run: the writes the journal shows taken go into the state file; writes whose
// answer never came stay in the journal for the next run, which settles them against its
// listing. A failure here leaves the journal as it was, for the next run to fold.
void fold_after_failure(const BridgeState& state, const std::filesystem::path& state_path,
                        const std::filesystem::path& journal_path,
                        const SyncHooks& hooks) noexcept {
    // The journal stays as it was; the next run folds it before it plans.
    const auto warn = [&](const std::exception* failure) noexcept {
        if (!hooks.warning)
            return;
        try {
            const std::string why = failure ? chain_message(*failure) : "an unknown failure";
            hooks.warning("Warning: could not record this run's writes in " + state_path.string() +
                          " yet (" + why + "); the next sync records them from " +
                          journal_path.string());
        } catch (...) {
            // The run's own failure passes on; a failing warning must not replace it.
        }
    };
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
        warn(&e);
    } catch (...) {
        warn(nullptr);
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

std::filesystem::path lock_path_for(const std::filesystem::path& state_path) {
    std::filesystem::path lock_path = state_path;
    lock_path += ".lock";
    return lock_path;
}
ConflictPolicy conflict_policy(const AppConfig& config, const SyncOptions& options) {
    return options.on_conflict.value_or(config.on_conflict.value_or(options.default_on_conflict));
}

SyncOutcome run_sync(const AppConfig& config, RemoteStore& store, const SyncOptions& options) {
    const CancelToken* cancel = options.cancel.get();
    const FileLock lock = lock_state(config.state_path);  // released on every way out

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
    check_collection(state, config, store);
    // A first sync records the collection at once, with its bridge ID; an older state takes it
    // at the end of its next successful run.
    const bool record_collection = state.collection_url.empty();
    if (!state_existed)
        state.collection_url = delivered_collection(config, store);
    const std::filesystem::path journal_path = journal_path_for(config.state_path);
    const std::vector<JournalRecord> left_over = read_journal(journal_path);
    if (cancel && cancel->cancelled())
        throw CancelledError("Sync cancelled");

    if (state_existed)
        store.use_cache_of(state.bridge_id);
    std::map<std::string, RemoteTask> remotes = store.list_tasks();
    apply_journal(state, left_over, &remotes);
    if (!state_existed && !options.new_state)
        refuse_lost_state(tasks, state, remotes, config.state_path);

    PlanOptions plan_options;
    plan_options.missing_policy = config.missing_policy;
    plan_options.missing_grace_observations = config.missing_grace_observations;
    plan_options.resolve_local = options.resolve_local;
    plan_options.take_remote_completion = config.take_remote_completion;
    SyncOutcome outcome;
    // Neither list is needed after planning: the plan takes them over instead of copying.
    outcome.plan = build_plan(std::move(tasks), state, std::move(remotes), plan_options);
    if (options.dry_run)
        return outcome;

    // What an earlier run left in its journal reaches the state file first. The bridge ID of a
    // first sync reaches the disk before any object carries it, so a run that dies while
    // writing is followed by one that expects the same UIDs.
    if (!state_existed || !left_over.empty()) {
        save_state(config.state_path, state);
        std::filesystem::remove(journal_path);
    }
    if (!state_existed)
        store.use_cache_of(state.bridge_id);  // what this run learns serves the next
    const std::vector<std::string> conflicts = conflict_ids(outcome.plan);
    if (!conflicts.empty() && conflict_policy(config, options) == ConflictPolicy::STOP) {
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
        fold_after_failure(state, config.state_path, journal_path, options.hooks);
        throw;
    }
    if (record_collection)
        next.collection_url = delivered_collection(config, store);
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
    const FileLock lock = lock_state(config.state_path);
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
    state.collection_url = delivered_collection(config, store);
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
    store.use_cache_of(bridge_id);
    return rebuilt;
}

}  // namespace pellory_bridge

#include "pellory_bridge/engine/run/sync.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "pellory_bridge/caldav/client.hpp"
#include "pellory_bridge/caldav/url.hpp"
#include "pellory_bridge/engine/plan/planner.hpp"
#include "pellory_bridge/engine/run/checkbox_edit.hpp"
#include "pellory_bridge/engine/run/failure.hpp"
#include "pellory_bridge/engine/run/task_file_write.hpp"
#include "pellory_bridge/engine/state/lost_state.hpp"
#include "pellory_bridge/engine/state/state.hpp"
#include "pellory_bridge/engine/state/state_journal.hpp"
#include "pellory_bridge/errors.hpp"
#include "pellory_bridge/ical/vtodo.hpp"
#include "pellory_bridge/platform/atomic_file.hpp"
#include "pellory_bridge/platform/file_lock.hpp"
#include "pellory_bridge/taskfile/markers.hpp"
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

// Where an advance moves its line: ticked in the file, to the repeat's next occurrence; moved
// on by another client (the line still open), to the due and start of the server's copy.
std::optional<AdvanceEdit> advance_of(const SyncAction& action) {
    const LocalTask& task = *action.task;
    if (task.completed) {
        const std::optional<NextOccurrence> next = next_occurrence_of(task);
        if (!next)
            return std::nullopt;
        return AdvanceEdit{task.line_number, next->due, next->start};
    }
    if (!action.remote)
        return std::nullopt;
    const CanonicalTask server = canonical_from_ics(action.remote->raw_data);
    return AdvanceEdit{task.line_number, task.due ? server.due : std::nullopt,
                       task.start ? server.start : std::nullopt};
}

// What an action writes into its line: for a take_remote, the fields the server changed and the
// file did not, with the server's values; for complete_local and reopen_local, the box; for an
// advance, the box cleared and the repeat's dates moved on.
LineChange line_change_of(const SyncAction& action) {
    if (action.kind == ActionKind::ADVANCE) {
        const std::optional<AdvanceEdit> edit = advance_of(action);
        if (!edit)
            throw ConflictError("The repeat has no next occurrence to move on to");
        return advance_change(*edit);
    }
    if (action.kind == ActionKind::TAKE_REMOTE) {
        const CanonicalTask server = canonical_from_ics(action.remote->raw_data);
        return LineChange{
            action.task->line_number,
            compare_sides(*action.delivered, canonical_task(*action.task), server).server_only,
            server};
    }
    LineChange change{action.task->line_number, {TaskField::STATUS}, {}};
    change.values.status = action.kind == ActionKind::COMPLETE_LOCAL ? "COMPLETED" : "NEEDS-ACTION";
    return change;
}

bool can_take(const SyncAction& action) {
    return edits_task_file(action.kind) && action.task &&
           (action.kind != ActionKind::TAKE_REMOTE || (action.remote && action.delivered));
}

// The task file with what the plan's actions write into their lines (nothing is written to disk
// here). An action whose change the file cannot take, read as a whole (a title
// whose @id would clash with another line's derived ID), becomes a conflict instead.
std::string with_taken_changes(const std::string& source_text, std::vector<SyncAction>& plan) {
    std::vector<LineChange> changes;
    for (SyncAction& action : plan) {
        if (!can_take(action))
            continue;
        try {
            changes.push_back(line_change_of(action));
        } catch (const PelloryError&) {
            action.kind = ActionKind::CONFLICT;
            action.conflict = ConflictKind::UNWRITABLE;
            action.reason = REASON_NOT_WRITABLE;
        }
    }
    if (changes.empty())
        return source_text;
    try {
        return with_line_changes(source_text, changes);
    } catch (const ConflictError&) {
        // One by one, to learn which: the others still come home.
    }
    std::string text = source_text;
    for (SyncAction& action : plan) {
        if (!can_take(action))
            continue;
        try {
            text = with_line_changes(text, {line_change_of(action)});
        } catch (const ConflictError&) {
            action.kind = ActionKind::CONFLICT;
            action.conflict = ConflictKind::UNWRITABLE;
            action.reason = REASON_NOT_WRITABLE;
        }
    }
    return text;
}

// Why a change from another device did not come home, as the plan's reason says it.
std::string unwritable_reason(const SyncAction& action) {
    return action.reason + "; the task file cannot be written safely";
}

// Writes `edited` (with_taken_changes: checkboxes set, other clients' changes, repeats moved
// on) over the task file, then points the actions that edit it at the file's new version of
// their tasks, which they deliver as updates. A file that
// changed meanwhile stops the run (nothing at all is written); one that cannot be replaced
// safely turns those actions into conflicts (UNWRITABLE_FILE) and the rest of the plan goes on.
void take_into_file(const AppConfig& config, const std::string& source_text,
                    const std::string& edited, const BridgeState& state, const SyncHooks& hooks,
                    std::vector<SyncAction>& plan) {
    if (std::none_of(plan.begin(), plan.end(),
                     [&](const SyncAction& action) { return edits_task_file(action.kind); }))
        return;
    if (edited != source_text) {
        const ReplaceResult written = write_task_file(config.source_path, source_text, edited,
                                                      hooks.before_task_file_replace);
        if (!written.replaced()) {
            for (SyncAction& action : plan) {
                if (!edits_task_file(action.kind))
                    continue;
                action.reason = unwritable_reason(action);
                action.kind = ActionKind::CONFLICT;
                action.conflict = ConflictKind::UNWRITABLE_FILE;
                action.file_refusal = written;
            }
            return;
        }
    }
    std::vector<LocalTask> parsed = parse_text(edited);
    auto tasks =
        std::make_shared<const std::vector<LocalTask>>(std::move(with_parent_uids(parsed, state)));
    for (SyncAction& action : plan) {
        if (!edits_task_file(action.kind))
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
    if (brings_changes_home(config)) {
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
    // The writes an earlier run sent and never heard back about, settled or not by this listing.
    BridgeState unfolded = state;
    const std::vector<JournalRecord> unanswered = apply_journal(unfolded, left_over, nullptr);
    apply_journal(state, left_over, &remotes);
    if (!state_existed && !options.new_state)
        refuse_lost_state(tasks, state, remotes, config.state_path);

    PlanOptions plan_options;
    plan_options.missing_policy = config.missing_policy;
    plan_options.missing_grace_observations = config.missing_grace_observations;
    plan_options.resolve_local = options.resolve_local;
    plan_options.take_remote_completion = config.take_remote_completion;
    plan_options.take_remote_changes = config.take_remote_changes;
    SyncOutcome outcome;
    // Neither list is needed after planning: the plan takes them over instead of copying.
    outcome.plan = build_plan(std::move(tasks), state, std::move(remotes), plan_options);
    const std::string edited_text = with_taken_changes(source_text, outcome.plan);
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
    // What comes home is written into the task file first: when the file changed meanwhile,
    // nothing at all is written; when it cannot be replaced safely, those tasks become
    // conflicts and everything else goes on.
    take_into_file(config, source_text, edited_text, state, options.hooks, outcome.plan);
    // Every action but the conflicts runs; the conflicting tasks and their entries stay as
    // they were.
    std::vector<SyncAction> without_conflicts;
    const bool any_conflict = !conflict_ids(outcome.plan).empty();
    if (any_conflict) {
        for (const SyncAction& action : outcome.plan) {
            if (action.kind != ActionKind::CONFLICT)
                without_conflicts.push_back(action);
        }
    }
    std::vector<SyncAction>& to_run = any_conflict ? without_conflicts : outcome.plan;

    StateJournal journal(journal_path);
    BridgeState next;
    try {
        next = execute_plan(to_run, state, store, config, options.hooks, cancel, &journal,
                            unanswered);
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
    // Per source ID, the file's task (the first, should two share one).
    std::map<std::string, LocalTask> file_tasks;
    for (LocalTask& task : parse_file(config.source_path)) {
        const std::string source_id = task.source_id;
        file_tasks.try_emplace(source_id, std::move(task));
    }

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
        if (file_tasks.count(remote.source_id) == 0) {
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
        // Where file and server agree, that content is what was delivered; elsewhere nobody
        // knows which side changed.
        const LocalTask& task = file_tasks.at(source_id);
        if (task_payload_hash(task) == remote.canonical_hash)
            entry.delivered = canonical_task(task);
        else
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

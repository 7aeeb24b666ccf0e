#include "pellory_bridge/engine/plan/planner.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "pellory_bridge/crypto/uuid.hpp"
#include "pellory_bridge/errors.hpp"
#include "pellory_bridge/ical/vtodo.hpp"
#include "pellory_bridge/taskfile/markers.hpp"
#include "pellory_bridge/taskfile/line_edit.hpp"
#include "pellory_bridge/taskfile/parser.hpp"
#include "pellory_bridge/text/printable.hpp"

namespace pellory_bridge {

namespace {

const std::string KIND_SPACES(12, ' ');

bool etag_recorded(const StateEntry& entry) {
    return entry.etag && !entry.etag->empty();
}

// A recorded ETag that the server's object no longer carries (an absent remote ETag differs).
bool etag_moved(const StateEntry& entry, const RemoteTask& remote) {
    return etag_recorded(entry) && remote.etag != entry.etag;
}

bool is_foreign(const RemoteTask& remote, const std::string& bridge_id,
                const std::string& source_id) {
    return remote.bridge_id != bridge_id || remote.source_id != source_id;
}

const RemoteTask* find_remote(const std::map<std::string, RemoteTask>& remotes,
                              const std::string& uid) {
    const auto it = remotes.find(uid);
    return it == remotes.end() ? nullptr : &it->second;
}

void set_action(SyncAction& action, ActionKind kind, const std::string& source_id, std::string uid,
                std::string reason) {
    action.kind = kind;
    action.source_id = source_id;
    action.uid = std::move(uid);
    action.reason = std::move(reason);
}

// A counter read from a hand-edited state can be anything an int64 holds, so the count of the
// coming observation is computed without overflowing.
std::string next_count_text(std::int64_t missing_observations) {
    if (missing_observations == std::numeric_limits<std::int64_t>::max()) {
        return std::to_string(static_cast<std::uint64_t>(missing_observations) + 1U);
    }
    return std::to_string(missing_observations + 1);
}

bool next_count_below(std::int64_t missing_observations, std::int64_t grace) {
    // missing_observations + 1 < grace, rearranged so neither side overflows.
    if (grace == std::numeric_limits<std::int64_t>::min())
        return false;
    return missing_observations < grace - 1;
}

// A remote object for an action: a reference into the listing when the plan owns one (no copy,
// no allocation), else a copy of its own.
std::shared_ptr<const RemoteTask> shared_remote(
    const RemoteTask* remote,
    const std::shared_ptr<const std::map<std::string, RemoteTask>>& remotes_owner) {
    if (remotes_owner)
        return std::shared_ptr<const RemoteTask>(remotes_owner, remote);
    return std::make_shared<const RemoteTask>(*remote);
}

std::optional<CanonicalTask> decoded(const RemoteTask& remote) {
    try {
        return canonical_from_ics(remote.raw_data);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// How a server copy that another client changed relates to the file's task.
struct RemoteEdit {
    ActionKind kind = ActionKind::CONFLICT;
    const char* reason = nullptr;  // null: the caller's conflict reason stands
    std::string advance;           // the reason of an advance
};

// "repeats every week: next due 2025-03-21" (or "next start" for a task without a due).
std::string advance_words(const std::string& rule, const std::optional<std::string>& due,
                          const std::optional<std::string>& start) {
    return "repeats " + repeat_words(rule) +
           (due ? ": next due " + *due : ": next start " + start.value_or(""));
}

// A phone that completes an occurrence of a repeating task by moving DUE (and DTSTART) on, as
// common task apps do: the server's copy differs from the untouched file only in the due and
// start the line has.
bool moved_on(const std::vector<TaskField>& differing, const CanonicalTask& server,
              const LocalTask& task) {
    if (differing.empty() || task.completed || !task.repeat)
        return false;
    for (const TaskField field : differing) {
        const bool due = field == TaskField::DUE && task.due && server.due;
        const bool start = field == TaskField::START && task.start && server.start;
        if (!due && !start)
            return false;
    }
    return true;
}

// The other client's change is in the file already when the two agree on every field another
// client edits; the update then brings Pellory's own fields (the line kept in DESCRIPTION)
// along. With take_remote_completion, a task the file has not touched since its delivery and
// whose copy differs only in being completed or reopened gets its checkbox set in the file.
RemoteEdit remote_edit(const LocalTask& task, const RemoteTask& remote, const StateEntry* entry,
                       const std::string& hash, const PlanOptions& options) {
    CanonicalTask server;
    try {
        server = canonical_from_ics(remote.raw_data);
    } catch (const std::exception&) {
        return {};
    }
    const std::vector<TaskField> differing = differing_client_fields(server, canonical_task(task));
    if (differing.empty())
        return {ActionKind::UPDATE, REASON_ALREADY_IN_FILE};
    const bool untouched_in_file = entry && entry->last_payload_hash == hash;
    if (options.take_remote_changes && untouched_in_file && moved_on(differing, server, task) &&
        checkbox_offset(task.raw_line, 1)) {
        return {ActionKind::ADVANCE, nullptr,
                advance_words(*task.repeat, server.due, task.start ? server.start : std::nullopt)};
    }
    if (!options.take_remote_completion || !untouched_in_file ||
        differing != std::vector<TaskField>{TaskField::STATUS} ||
        !checkbox_offset(task.raw_line, 1)) {
        return {};
    }
    if (server.status == "COMPLETED" && !task.completed)
        return {ActionKind::COMPLETE_LOCAL, REASON_COMPLETED_ELSEWHERE};
    if (server.status == "NEEDS-ACTION" && task.completed)
        return {ActionKind::REOPEN_LOCAL, REASON_REOPENED_ELSEWHERE};
    return {};
}

// What changed in the file since the server's copy was delivered: "ticked" or "unticked" when
// the checkbox is all that differs in what a client shows.
const char* local_change(const LocalTask& task, const RemoteTask& remote) {
    CanonicalTask server;
    try {
        server = canonical_from_ics(remote.raw_data);
    } catch (const std::exception&) {
        return "local task changed";
    }
    if (differing_client_fields(server, canonical_task(task)) !=
        std::vector<TaskField>{TaskField::STATUS})
        return "local task changed";
    if (task.completed && server.status == "NEEDS-ACTION")
        return REASON_TICKED;
    if (!task.completed && server.status == "COMPLETED")
        return REASON_UNTICKED;
    return "local task changed";
}

// With take_remote_changes, a repeating task the file ticked since the server's copy was
// delivered moves on to its next occurrence, as task apps do: "repeats every week: next due
// 2025-03-21". Empty when the task is not such a task.
std::string advance_reason(const LocalTask& task, const RemoteTask& remote,
                           const PlanOptions& options) {
    if (!options.take_remote_changes || !task.repeat || !task.completed ||
        !checkbox_offset(task.raw_line, 1))
        return {};
    try {
        if (canonical_from_ics(remote.raw_data).status == "COMPLETED")
            return {};
    } catch (const std::exception&) {
        return {};
    }
    const std::optional<NextOccurrence> next = next_occurrence_of(task);
    if (!next)
        return {};
    return advance_words(*task.repeat, next->due, next->start);
}

// A server copy whose ETag moved, decided from three sides: what was delivered, the file's task
// and the server's copy. Only a field changed on both sides to different values is a
// collision; a field changed on the server alone comes home (with the settings) or is a
// conflict; a copy whose owned fields are as delivered changed only in what Pellory does not
// write, and the file's version goes out over it (keeping those additions) or is adopted.
struct ThreeSidedEdit {
    ActionKind kind = ActionKind::CONFLICT;
    ConflictKind conflict = ConflictKind::EDITED;
    std::string reason;
};

ThreeSidedEdit three_sided_edit(const LocalTask& task, const CanonicalTask& delivered,
                                const CanonicalTask& server, const StateEntry& entry,
                                const std::string& hash, const PlanOptions& options) {
    const ThreeSides sides = compare_sides(delivered, canonical_task(task), server);
    if (!sides.both.empty())
        return {ActionKind::CONFLICT, ConflictKind::COLLIDED,
                REASON_CHANGED_ON_BOTH + field_names(sides.both)};
    if (sides.server_only.empty()) {
        if (entry.last_payload_hash == hash)
            return {ActionKind::ADOPT, ConflictKind::NONE, REASON_OTHERS_ADDITIONS};
        return {ActionKind::UPDATE, ConflictKind::NONE, ""};
    }
    const bool status_only = sides.server_only == std::vector<TaskField>{TaskField::STATUS};
    // The completions setting alone keeps its narrower rule: the line untouched since.
    const bool take_status = options.take_remote_changes ||
                             (options.take_remote_completion && entry.last_payload_hash == hash);
    if (status_only && take_status && checkbox_offset(task.raw_line, 1)) {
        if (server.status == "COMPLETED" && !task.completed)
            return {ActionKind::COMPLETE_LOCAL, ConflictKind::NONE, REASON_COMPLETED_ELSEWHERE};
        if (server.status == "NEEDS-ACTION" && task.completed)
            return {ActionKind::REOPEN_LOCAL, ConflictKind::NONE, REASON_REOPENED_ELSEWHERE};
    }
    if (!options.take_remote_changes)
        return {ActionKind::CONFLICT, ConflictKind::EDITED,
                "remote ETag changed since the last successful sync"};
    // A phone that completed an occurrence by moving the repeat's due (and start) on: the line
    // follows as for a repeat ticked in the file.
    if (moved_on(sides.server_only, server, task) && checkbox_offset(task.raw_line, 1))
        return {ActionKind::ADVANCE, ConflictKind::NONE,
                advance_words(*task.repeat, server.due, task.start ? server.start : std::nullopt)};
    // A start another device moved (other than a repeat's move on) stays a conflict, as do the
    // fields the line's editor never writes (repeat, reminders, parent).
    if (std::find(sides.server_only.begin(), sides.server_only.end(), TaskField::START) !=
        sides.server_only.end())
        return {ActionKind::CONFLICT, ConflictKind::UNWRITABLE, REASON_NOT_WRITABLE};
    // The line alone tells whether it can hold the values; the whole file is checked again
    // when the change is written.
    try {
        LineChange change{1, sides.server_only, server};
        with_line_changes(task.raw_line, {change});
    } catch (const ConflictError&) {
        return {ActionKind::CONFLICT, ConflictKind::UNWRITABLE, REASON_NOT_WRITABLE};
    } catch (const ParseError&) {
        return {ActionKind::CONFLICT, ConflictKind::UNWRITABLE, REASON_NOT_WRITABLE};
    }
    return {ActionKind::TAKE_REMOTE, ConflictKind::NONE,
            REASON_CHANGED_ELSEWHERE + field_names(sides.server_only)};
}

// `task` is an element of the vector that `tasks` owns; the action shares that vector.
void plan_task(const LocalTask& task, const std::shared_ptr<const std::vector<LocalTask>>& tasks,
               const BridgeState& state, const std::map<std::string, RemoteTask>& remotes,
               const std::shared_ptr<const std::map<std::string, RemoteTask>>& remotes_owner,
               const PlanOptions& options, std::vector<const StateEntry*>& seen,
               SyncAction& action) {
    // The desired hash: what the server's copy must hash to for the task to count as delivered.
    std::string hash = task_payload_hash(task);

    const auto entry_it = state.entries.find(task.source_id);
    const StateEntry* entry = entry_it == state.entries.end() ? nullptr : &entry_it->second;
    // Recorded before any test: a task that ends in a conflict still keeps its entry out of
    // the second pass.
    if (entry)
        seen.push_back(entry);
    std::string uid = entry ? entry->uid : uid_for(state.bridge_id, task.source_id);
    const RemoteTask* remote = find_remote(remotes, uid);

    const bool resolve_local = options.resolve_local.applies_to(task.source_id);
    ActionKind kind;
    const char* reason;
    std::string advance;  // the reason of an advance
    std::string reason_text;  // a reason that names fields; `reason` points into it
    std::shared_ptr<const CanonicalTask> delivered;
    ConflictKind conflict = ConflictKind::NONE;  // read when kind ends as a conflict
    if (remote && is_foreign(*remote, state.bridge_id, task.source_id)) {
        kind = ActionKind::CONFLICT;
        conflict = ConflictKind::FOREIGN;
        reason = "UID belongs to a different bridge or source task";
    } else if (!entry && !remote) {
        kind = ActionKind::CREATE;
        reason = "new local task";
    } else if (!entry && remote->canonical_hash == hash) {
        kind = ActionKind::ADOPT;
        reason = "matching bridge-owned remote task";
    } else if (!entry && resolve_local) {
        kind = ActionKind::UPDATE;
        reason = "explicit local conflict resolution";
    } else if (!entry) {
        const RemoteEdit edit = remote_edit(task, *remote, entry, hash, options);
        kind = edit.kind;
        conflict = ConflictKind::UNRECORDED;
        reason = edit.reason ? edit.reason : "unexpected remote task with deterministic UID";
    } else if (!remote && entry->cancelled) {
        kind = ActionKind::CREATE;
        reason = "cancelled task returned after its remote task was deleted";
    } else if (!remote) {
        kind = ActionKind::CONFLICT;
        conflict = ConflictKind::DELETED;
        reason = "known remote task is missing";
    } else if (remote->canonical_hash == hash) {
        // Plain inequality here, not the recorded-ETag test: an entry without an ETag against
        // a remote with one is adopted so that execution records the server's ETag.
        kind = remote->etag != entry->etag ? ActionKind::ADOPT : ActionKind::NOOP;
        reason = "remote content already matches local task";
    } else if (entry->rebuilt) {
        // The entry records the server's copy, not a delivery: either side may have changed.
        kind = resolve_local ? ActionKind::UPDATE : ActionKind::CONFLICT;
        conflict = ConflictKind::REBUILT;
        reason = resolve_local ? "explicit local conflict resolution" : REBUILT_DIFFERS;
    } else if (etag_recorded(*entry) && remote->etag == entry->etag &&
               entry->last_payload_hash == hash) {
        // Untouched since we delivered this very content: the server's copy is its own form of
        // it (a server that rewrites what it stores, e.g. unescaping "\\n"), delivered.
        kind = ActionKind::NOOP;
        reason = "remote content already matches local task";
    } else if (etag_moved(*entry, *remote) && resolve_local) {
        kind = ActionKind::UPDATE;
        reason = "explicit local conflict resolution";
    } else if (std::optional<CanonicalTask> server;
               etag_moved(*entry, *remote) && entry->delivered && (server = decoded(*remote))) {
        delivered = std::make_shared<const CanonicalTask>(*entry->delivered);
        ThreeSidedEdit edit = three_sided_edit(task, *delivered, *server, *entry, hash, options);
        kind = edit.kind;
        conflict = edit.conflict;
        reason_text = std::move(edit.reason);
        reason = reason_text.c_str();
        if (kind == ActionKind::UPDATE &&
            !(advance = advance_reason(task, *remote, options)).empty()) {
            // Ticked in the file while another app added to the copy: the repeat still moves on.
            kind = ActionKind::ADVANCE;
            reason = advance.c_str();
        } else if (kind == ActionKind::UPDATE) {
            reason = differing_client_fields(*server, canonical_task(task)).empty()
                         ? REASON_ALREADY_IN_FILE
                         : local_change(task, *remote);
        }
    } else if (etag_moved(*entry, *remote)) {
        RemoteEdit edit = remote_edit(task, *remote, entry, hash, options);
        kind = edit.kind;
        conflict = ConflictKind::EDITED;
        advance = std::move(edit.advance);
        reason = edit.reason ? edit.reason
                 : !advance.empty() ? advance.c_str()
                                    : "remote ETag changed since the last successful sync";
    } else if (advance = advance_reason(task, *remote, options); !advance.empty()) {
        kind = ActionKind::ADVANCE;
        reason = advance.c_str();
    } else {
        kind = ActionKind::UPDATE;
        reason = local_change(task, *remote);
    }

    set_action(action, kind, task.source_id, std::move(uid), reason);
    if (kind == ActionKind::CONFLICT)
        action.conflict = conflict;
    if (kind == ActionKind::CONFLICT || kind == ActionKind::TAKE_REMOTE)
        action.delivered = std::move(delivered);
    action.task = std::shared_ptr<const LocalTask>(tasks, &task);  // aliasing: no allocation
    if (remote)
        action.remote = shared_remote(remote, remotes_owner);
    action.desired_hash = std::move(hash);
}

void plan_missing(const std::string& source_id, const StateEntry& entry, const BridgeState& state,
                  const std::map<std::string, RemoteTask>& remotes,
                  const std::shared_ptr<const std::map<std::string, RemoteTask>>& remotes_owner,
                  const PlanOptions& options, std::vector<SyncAction>& plan) {
    const RemoteTask* remote = find_remote(remotes, entry.uid);
    const std::int64_t grace = options.missing_grace_observations;

    ActionKind kind;
    std::string reason;
    ConflictKind conflict = ConflictKind::NONE;
    // The keep policy and the grace period are decided without looking at the server copy.
    if (options.missing_policy == MissingPolicy::KEEP) {
        kind = ActionKind::KEEP_MISSING;
        reason = "local task missing and safe keep policy is active";
    } else if (entry.cancelled && !remote) {
        // Cancelled once already and since deleted by another client: nothing left to do.
        kind = ActionKind::KEEP_MISSING;
        reason = "cancelled remote task no longer exists";
    } else if (entry.cancelled && !is_foreign(*remote, state.bridge_id, source_id) &&
               !etag_moved(entry, *remote)) {
        // Cancelling again would be a write per run, forever, for every other client to fetch.
        kind = ActionKind::KEEP_MISSING;
        reason = "remote task already cancelled";
    } else if (next_count_below(entry.missing_observations, grace)) {
        kind = ActionKind::MARK_MISSING;
        reason = "missing observation " + next_count_text(entry.missing_observations) + " of " +
                 std::to_string(grace);
    } else if (!remote) {
        kind = ActionKind::CONFLICT;
        conflict = ConflictKind::DELETED_BEFORE_CANCEL;
        reason = "known remote task is missing before cancellation";
    } else if (is_foreign(*remote, state.bridge_id, source_id)) {
        kind = ActionKind::CONFLICT;
        conflict = ConflictKind::FOREIGN_BEFORE_CANCEL;
        reason = "remote ownership marker does not match before cancellation";
    } else if (etag_moved(entry, *remote) && !options.resolve_local.applies_to(source_id)) {
        kind = ActionKind::CONFLICT;
        conflict = ConflictKind::EDITED_BEFORE_CANCEL;
        reason = "remote ETag changed before cancellation";
    } else {
        kind = ActionKind::CANCEL;
        reason = "missing for " + next_count_text(entry.missing_observations) +
                 " successful observations";
    }

    SyncAction& action = plan.emplace_back();
    set_action(action, kind, source_id, entry.uid, std::move(reason));
    action.conflict = conflict;
    if (remote)
        action.remote = shared_remote(remote, remotes_owner);
}

// The plan's actions refer to their tasks inside one shared list: a task costs the plan no
// copy and no allocation of its own.
std::vector<SyncAction> plan_actions(
    const std::shared_ptr<const std::vector<LocalTask>>& tasks, const BridgeState& state,
    const std::map<std::string, RemoteTask>& remotes,
    const std::shared_ptr<const std::map<std::string, RemoteTask>>& remotes_owner,
    const PlanOptions& options) {
    const std::size_t count = tasks->size();
    std::vector<SyncAction> plan;
    plan.reserve(count + state.entries.size());
    plan.resize(count);

    // A state entry is "seen" exactly when some task's source ID finds it in the first pass, so
    // the entries found there are remembered instead of every task's source ID.
    std::vector<const StateEntry*> seen;
    seen.reserve(std::min(count, state.entries.size()));
    for (std::size_t k = 0; k < count; ++k)
        plan_task((*tasks)[k], tasks, state, remotes, remotes_owner, options, seen, plan[k]);
    std::sort(seen.begin(), seen.end());

    // std::map orders its keys by bytes, which for UTF-8 is code-point order.
    for (const auto& [source_id, entry] : state.entries) {
        if (std::binary_search(seen.begin(), seen.end(), &entry))
            continue;
        plan_missing(source_id, entry, state, remotes, remotes_owner, options, plan);
    }
    return plan;
}

}  // namespace

ThreeSides compare_sides(const CanonicalTask& delivered, const CanonicalTask& file,
                         const CanonicalTask& server) {
    const std::vector<TaskField> in_file = differing_client_fields(delivered, file);
    const std::vector<TaskField> file_vs_server = differing_client_fields(file, server);
    const auto has = [](const std::vector<TaskField>& fields, TaskField field) {
        return std::find(fields.begin(), fields.end(), field) != fields.end();
    };
    ThreeSides sides;
    for (const TaskField field : differing_client_fields(delivered, server)) {
        if (!has(in_file, field))
            sides.server_only.push_back(field);
        else if (has(file_vs_server, field))
            sides.both.push_back(field);
    }
    const std::vector<TaskField> on_server = differing_client_fields(delivered, server);
    for (const TaskField field : in_file) {
        if (!has(on_server, field))
            sides.file_only.push_back(field);
    }
    return sides;
}

std::string field_names(const std::vector<TaskField>& fields) {
    std::string out;
    for (const TaskField field : fields) {
        if (!out.empty())
            out += ", ";
        out += to_string(field);
    }
    return out;
}

std::string uid_for(const std::string& bridge_id, const std::string& source_id) {
    thread_local std::string name;
    name.clear();
    name.append("pellory:").append(bridge_id).append(":").append(source_id);
    std::string uid;
    uid.reserve(50);
    uid.append("pellory-");
    append_uuid5(uid, NAMESPACE_URL, name);
    uid.append("@local");
    return uid;
}

std::vector<LocalTask>& with_parent_uids(std::vector<LocalTask>& tasks, const BridgeState& state) {
    for (LocalTask& task : tasks) {
        if (!task.parent)
            continue;
        const auto entry = state.entries.find(*task.parent);
        task.parent_uid = entry != state.entries.end() ? entry->second.uid
                                                       : uid_for(state.bridge_id, *task.parent);
    }
    return tasks;
}

std::vector<SyncAction> build_plan(const std::vector<LocalTask>& tasks, const BridgeState& state,
                                   const std::map<std::string, RemoteTask>& remotes,
                                   const PlanOptions& options) {
    std::vector<LocalTask> copy = tasks;
    return plan_actions(
        std::make_shared<const std::vector<LocalTask>>(std::move(with_parent_uids(copy, state))),
        state, remotes, nullptr, options);
}

std::vector<SyncAction> build_plan(std::vector<LocalTask>&& tasks, const BridgeState& state,
                                   const std::map<std::string, RemoteTask>& remotes,
                                   const PlanOptions& options) {
    return plan_actions(
        std::make_shared<const std::vector<LocalTask>>(std::move(with_parent_uids(tasks, state))),
        state, remotes, nullptr, options);
}

std::vector<SyncAction> build_plan(std::vector<LocalTask>&& tasks, const BridgeState& state,
                                   std::map<std::string, RemoteTask>&& remotes,
                                   const PlanOptions& options) {
    const auto listing =
        std::make_shared<const std::map<std::string, RemoteTask>>(std::move(remotes));
    return plan_actions(
        std::make_shared<const std::vector<LocalTask>>(std::move(with_parent_uids(tasks, state))),
        state, *listing, listing, options);
}

namespace {

void append_plan_line(std::string& out, const SyncAction& action, std::string_view before_kind,
                      std::string_view after_kind) {
    const std::string_view kind = to_string(action.kind);
    if (kind.size() < KIND_SPACES.size())
        out.append(KIND_SPACES, 0, KIND_SPACES.size() - kind.size());
    out.append(before_kind).append(kind).append(after_kind);
    out.append("  ").append(action.source_id).append("  ").append(action.reason);
    // The title last, so the leading columns read as they always have.
    if (action.task)
        out.append("  \"").append(printable(action.task->title)).append("\"");
}

}  // namespace

std::string plan_line(const SyncAction& action, std::string_view before_kind,
                      std::string_view after_kind) {
    std::string out;
    append_plan_line(out, action, before_kind, after_kind);
    return out;
}

std::string format_plan(const std::vector<SyncAction>& actions) {
    if (actions.empty())
        return "No tasks found and no prior state entries.";
    std::string out;
    for (const SyncAction& action : actions) {
        if (!out.empty())
            out += '\n';
        append_plan_line(out, action, {}, {});
    }
    return out;
}

}  // namespace pellory_bridge

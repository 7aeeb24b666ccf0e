#pragma once
// The planner: what one sync has to do, decided without touching anything. Pure functions.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pellory_bridge/engine/plan/models.hpp"

namespace pellory_bridge {

// The reason of a conflict between a rebuilt state entry and a task file that differs from the
// server's copy.
inline constexpr const char* REBUILT_DIFFERS =
    "state was rebuilt; the task file and the server differ";

// "pellory-{uuid5(URL namespace, "pellory:{bridge_id}:{source_id}")}@local"
std::string uid_for(const std::string& bridge_id, const std::string& source_id);

// Each subtask learns its parent's UID (LocalTask::parent_uid): the one the state records for
// the parent, else the one a new object of the parent gets. RELATED-TO names the parent by UID
// (RFC 5545 3.8.4.5). build_plan does this itself; a caller that parses the file again after
// planning does it for the new tasks. Returns `tasks`.
std::vector<LocalTask>& with_parent_uids(std::vector<LocalTask>& tasks, const BridgeState& state);

struct PlanOptions {
    MissingPolicy missing_policy = MissingPolicy::KEEP;
    std::int64_t missing_grace_observations = 3;
    ResolveLocal resolve_local;
    // A server copy that another client completed or reopened, of a task the file has not
    // changed since it was delivered, is planned as complete_local or reopen_local (when the
    // task's line has a checkbox) instead of a conflict.
    bool take_remote_completion = false;
    // A repeating task ticked in the file since its delivery is planned as advance: its next
    // occurrence, instead of the completed series.
    // Where the state records what was delivered: a field that another client changed and the
    // file did not is planned as take_remote (written into the task's line, then delivered)
    // instead of a conflict, when the line can hold it.
    bool take_remote_changes = false;
};

// A task's three sides, field by field over the fields other clients edit: what was last
// delivered, what the file says, what the server holds.
struct ThreeSides {
    std::vector<TaskField> server_only;  // changed on the server and not in the file
    std::vector<TaskField> both;         // changed on both sides, to different values
    std::vector<TaskField> file_only;    // changed in the file and not on the server
};
ThreeSides compare_sides(const CanonicalTask& delivered, const CanonicalTask& file,
                         const CanonicalTask& server);

// "title, due": the fields' names, joined.
std::string field_names(const std::vector<TaskField>& fields);

// The reasons of the plans that settle an edit made on another client without a conflict.
inline constexpr const char* REASON_ALREADY_IN_FILE = "remote change already in the task file";
inline constexpr const char* REASON_COMPLETED_ELSEWHERE = "completed on another device";
inline constexpr const char* REASON_REOPENED_ELSEWHERE = "reopened on another device";
// Followed by the fields: "changed on another device: title, due".
inline constexpr const char* REASON_CHANGED_ELSEWHERE = "changed on another device: ";
// Followed by the fields: "changed in the file and on another device: due".
inline constexpr const char* REASON_CHANGED_ON_BOTH = "changed in the file and on another device: ";
// Another client's change that the task's line cannot hold.
inline constexpr const char* REASON_NOT_WRITABLE =
    "another device's change cannot be written into the task's line";
// Another client changed only what Pellory does not write (a reminder, a location).
inline constexpr const char* REASON_OTHERS_ADDITIONS =
    "another device changed only what Pellory does not write";
// The reasons of an update whose only change in the file is the task's checkbox.
inline constexpr const char* REASON_TICKED = "ticked";
inline constexpr const char* REASON_UNTICKED = "unticked";

// First pass: one action per task in file order; second pass: one per state entry whose
// source ID no task has, in code-point order of source ID. The actions share one copy of the
// task list; the overloads taking the list by rvalue move it there instead of copying, which a
// caller that has no further use for its tasks should prefer. Given the listing by rvalue too,
// the actions share it as well; otherwise each action copies the remote object it refers to.
std::vector<SyncAction> build_plan(const std::vector<LocalTask>& tasks, const BridgeState& state,
                                   const std::map<std::string, RemoteTask>& remotes,
                                   const PlanOptions& options);
std::vector<SyncAction> build_plan(std::vector<LocalTask>&& tasks, const BridgeState& state,
                                   const std::map<std::string, RemoteTask>& remotes,
                                   const PlanOptions& options);
std::vector<SyncAction> build_plan(std::vector<LocalTask>&& tasks, const BridgeState& state,
                                   std::map<std::string, RemoteTask>&& remotes,
                                   const PlanOptions& options);

// One line of the plan's text form: the kind right-aligned in 12 columns, two spaces, source
// ID, two spaces, reason, and for an action with a task two spaces and its title in double
// quotes (control characters shown, never sent). `before_kind` and `after_kind` enclose the kind
// (a terminal colour), outside the 12 columns.
std::string plan_line(const SyncAction& action, std::string_view before_kind = {},
                      std::string_view after_kind = {});

// One plan_line per action, joined by newlines; a plan without actions says so.
std::string format_plan(const std::vector<SyncAction>& actions);

}  // namespace pellory_bridge

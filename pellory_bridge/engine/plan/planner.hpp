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
    bool take_remote_changes = false;
};

// The reasons of the plans that settle an edit made on another client without a conflict.
inline constexpr const char* REASON_ALREADY_IN_FILE = "remote change already in the task file";
inline constexpr const char* REASON_COMPLETED_ELSEWHERE = "completed on another device";
inline constexpr const char* REASON_REOPENED_ELSEWHERE = "reopened on another device";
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

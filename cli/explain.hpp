#pragma once
// The command line's words for a plan and its conflicts: the JSON plan, the task named the way
// its user knows it, what differs, and the ways out, naming `pellory sync` flags.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pellory_bridge/engine/plan/explain.hpp"
#include "pellory_bridge/engine/plan/models.hpp"

namespace pellory_cli {

// `passport (line 2, "Renew passport")`; only the source ID when the action has no task.
std::string describe_task(const pellory_bridge::SyncAction& action);

// "status: completed on the server, open in the file", or where the delivered value is known
// "due: delivered 2024-05-01; file 2024-05-08; server 2024-05-03"; values as a user writes them
// ("2025-03-14", "#admin #work", "none").
std::string describe_difference(const pellory_bridge::FieldDifference& difference);

// One sentence per way out of the conflict action (engine ways_out, `conflicts_skipped` as
// there).
std::vector<std::string> way_out_sentences(const pellory_bridge::SyncAction& action,
                                           bool conflicts_skipped = false);

// One JSON array per difference list: [{"field", "server", "file"}, ...].
nlohmann::ordered_json difference_records(
    const std::vector<pellory_bridge::FieldDifference>& differences);

// Every conflict of the plan explained, in plan order: a heading line per conflict naming the
// task and the reason, the UID, the differing fields and the ways out, indented below it.
// Empty when the plan holds no conflict. `conflicts_skipped` as for ways_out.
std::string explain_conflicts(const std::vector<pellory_bridge::SyncAction>& plan,
                              bool conflicts_skipped = false);

// One record per action: members "action", "source_id", "uid", "reason", "title" and
// "line_number" (null for an action without a task) in that order; a conflict also has
// "differences" (difference_records) and "ways_out" (way_out_sentences).
nlohmann::ordered_json action_records(const std::vector<pellory_bridge::SyncAction>& actions,
                                      bool conflicts_skipped = false);

// The plan as `--json` prints it: action_records as a two-space indented array, non-ASCII kept.
std::string plan_json(const std::vector<pellory_bridge::SyncAction>& actions,
                      bool conflicts_skipped = false);

}  // namespace pellory_cli

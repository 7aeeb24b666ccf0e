#pragma once
// What a person needs to act on a conflict, as data: which fields of the server's copy differ
// from the task as the file has it, and the ways out of that kind of conflict. The faces word
// them. Pure functions over plan actions; nothing here talks to a server.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pellory_bridge/engine/plan/models.hpp"
#include "pellory_bridge/engine/plan/way_out.hpp"

namespace pellory_bridge {

// One field whose value on the server differs from the file's.
struct FieldDifference {
    std::string field;  // "title", "due", "priority", "tags" or "status"
    // The values: strings, integers, null for an absent due or priority, tags as an array,
    // status as the iCalendar value ("COMPLETED").
    nlohmann::ordered_json server_value;
    nlohmann::ordered_json file_value;
    // What was last delivered, where the plan knew it (SyncAction::delivered).
    std::optional<nlohmann::ordered_json> delivered_value;
};

// The server copy's fields against the task's, in the order title, due, priority, tags, status.
// Where the action knows what was delivered, only the fields the server changed since, each
// with its delivered value. Empty when the action lacks a task or a server copy, or when the
// copy cannot be decoded.
std::vector<FieldDifference> field_differences(const SyncAction& action);

// The ways out of a conflict action, the likeliest first and SKIP_CONFLICTS last; empty for
// other kinds. With `conflicts_skipped` (a run that was asked to leave conflicts aside) that
// way is not offered again.
std::vector<WayOut> ways_out(const SyncAction& action, bool conflicts_skipped = false);

}  // namespace pellory_bridge

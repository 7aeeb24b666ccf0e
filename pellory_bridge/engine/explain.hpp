#pragma once
// What a person needs to act on one step of a plan: the task named the way they know it (its
// source ID, line and title; the UID only as a detail) and, for a conflict, what differs
// between the server's copy and the task as the file has it, and the ways out of that kind of
// conflict. Pure functions over plan actions; nothing here talks to a server.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pellory_bridge/engine/models.hpp"

namespace pellory_bridge {

// One field whose value on the server differs from the file's. Values are shown as a user
// writes them ("completed", "2025-03-14", "#admin #work", "none").
struct FieldDifference {
    std::string field;  // "title", "due", "priority", "tags" or "status"
    std::string server;
    std::string file;
    // The values as JSON data: strings, integers, null for an absent due or priority, tags as
    // an array, status as the iCalendar value ("COMPLETED").
    nlohmann::ordered_json server_value;
    nlohmann::ordered_json file_value;
};

// `text` with C0 controls and DEL shown as Unicode control pictures (U+2400 + c, U+2421), so
// a title holding ESC cannot drive the terminal it is printed on.
std::string printable(std::string_view text);

// `passport (line 2, "Renew passport")`; only the source ID when the action has no task.
std::string describe_task(const SyncAction& action);

// The server copy's fields against the task's, in the order title, due, priority, tags, status.
// Empty when the action lacks a task or a server copy, or when the copy cannot be decoded.
std::vector<FieldDifference> field_differences(const SyncAction& action);

// "status: completed on the server, open in the file"
std::string describe_difference(const FieldDifference& difference);

// The ways out of a conflict action, one sentence each; empty for other kinds. With
// `conflicts_skipped` (a run that was asked to leave conflicts aside) that way is not offered
// again.
std::vector<std::string> ways_out(const SyncAction& action, bool conflicts_skipped = false);

// One JSON array per difference list: [{"field", "server", "file"}, ...].
nlohmann::ordered_json difference_records(const std::vector<FieldDifference>& differences);

// Every conflict of the plan explained, in plan order: a heading line per conflict naming the
// task and the reason, the UID, the differing fields and the ways out, indented below it.
// Empty when the plan holds no conflict. `conflicts_skipped` as for ways_out.
std::string explain_conflicts(const std::vector<SyncAction>& plan, bool conflicts_skipped = false);

}  // namespace pellory_bridge

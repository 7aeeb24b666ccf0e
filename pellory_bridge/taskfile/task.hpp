#pragma once
// A task as read from the task file, and its canonical form with the payload hash: the one way
// local and remote content are compared.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace pellory_bridge {

// One task read from the task file.
struct LocalTask {
    std::string source_id;
    std::string title;
    bool completed = false;
    int line_number = 0;
    std::string raw_line;
    std::optional<std::string> due;
    std::optional<int> priority;
    std::vector<std::string> tags;
    bool explicit_id = false;
    // @remind, @start and @every in their normalised texts (markers.hpp).
    std::vector<std::string> reminders;
    std::optional<std::string> start;
    std::optional<std::string> repeat;
    // The source ID of the task line this one is indented under, if any.
    std::optional<std::string> parent;
    // The parent's UID on the server: set by the planner (the file cannot know it), read by
    // the codec for RELATED-TO.
    std::string parent_uid;

    bool operator==(const LocalTask&) const = default;
};

// The comparable form of a task, from a LocalTask or from a VTODO.
struct CanonicalTask {
    std::string source_id;
    std::string title;
    std::string status;
    std::optional<std::string> due;
    std::optional<std::int64_t> priority;
    std::vector<std::string> tags;
    std::string description;
    // Reminders sorted; start, repeat and parent as in LocalTask.
    std::vector<std::string> reminders;
    std::optional<std::string> start;
    std::optional<std::string> repeat;
    std::optional<std::string> parent;

    bool operator==(const CanonicalTask&) const = default;

    // The seven-member mapping: absent due and priority as null, tags as an array; "reminders",
    // "start", "repeat" and "parent" are members only when the task has them, so a task without
    // them hashes as it always has.
    nlohmann::json as_dict() const;
};

// The fields of a canonical task, in the order they are listed when they differ.
enum class TaskField {
    TITLE,
    DUE,
    PRIORITY,
    TAGS,
    START,
    REPEAT,
    REMINDERS,
    PARENT,
    STATUS,
    DESCRIPTION,
    SOURCE_ID
};

// "title", "due", "priority", "tags", "start", "repeat", "reminders", "parent", "status",
// "description", "source ID".
std::string_view to_string(TaskField field);

// The fields that other clients edit: title, due, priority, tags (CATEGORIES), start (DTSTART),
// repeat (RRULE), reminders (Pellory's own VALARMs), parent (RELATED-TO) and status (with
// completion). The description and the source ID are Pellory's own: the description holds the
// task file's line as written, which only the file changes.
bool edited_by_other_clients(TaskField field);

// The fields whose values differ between `a` and `b`, in TaskField order. Every comparison of
// two versions of a task goes through here, so the planner, the conflict explanations and the
// desktop agree on what differs.
std::vector<TaskField> differing_fields(const CanonicalTask& a, const CanonicalTask& b);

// differing_fields() without the fields only Pellory writes.
std::vector<TaskField> differing_client_fields(const CanonicalTask& a, const CanonicalTask& b);

// Canonical form of a parsed task; a non-empty status_override replaces the status.
CanonicalTask canonical_task(const LocalTask& task,
                             std::optional<std::string> status_override = {});

// 64 lower-case hex digits of SHA-256 over the canonical JSON of the value.
std::string payload_hash(const CanonicalTask& value);
// payload_hash(canonical_task(task)), computed without building the canonical record.
std::string task_payload_hash(const LocalTask& task);

// The canonical JSON text of value.as_dict(): sorted keys, no white space, non-ASCII as itself.
std::string canonical_json(const CanonicalTask& value);

}  // namespace pellory_bridge

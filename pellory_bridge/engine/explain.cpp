/*
 * Turns the conflict actions of a sync plan into text and JSON for the person who has to settle
 * them. The reason string of an action is matched to a conflict kind, and that kind picks both the
 * sentence of explanation and the ways out. The field comparison decodes the server's raw copy,
 * sets it against the file's task and keeps each value twice: as display text for the report and
 * as JSON data for the records. explain_conflicts joins these pieces into one indented block per
 * conflict.
 */
#include "pellory_bridge/engine/explain.hpp"

#include <optional>
#include <utility>

#include "pellory_bridge/engine/planner.hpp"
#include "pellory_bridge/ical/vtodo.hpp"
#include "pellory_bridge/taskfile/parser.hpp"
#include "pellory_bridge/text/utf8.hpp"

namespace pellory_bridge {

namespace {

// The planner's conflict reasons, as it writes them; each kind has its own ways out.
enum class ConflictKind {
    EDITED,               // the object's ETag moved since the last sync
    UNRECORDED,           // an object under the task's UID that the state does not record
    REBUILT,              // a rebuilt entry whose task differs from the server's copy
    DELETED,              // the recorded object is gone
    FOREIGN,              // the object under the UID belongs to someone else
    EDITED_BEFORE_CANCEL, // the task left the file; its object was edited meanwhile
    // the task left the file and its recorded object is gone as well
    DELETED_BEFORE_CANCEL,
    // the task left the file and the object's ownership marker does not match
    FOREIGN_BEFORE_CANCEL,
    // any reason not matched below; it gets no sentence of its own and only the skip as a way out
    OTHER,
};

// The match is on the exact text, so these literals must change together with the reasons in the
// plan. A reworded reason still compiles, but it falls through to OTHER and loses its explanation
// and its specific ways out.
ConflictKind _conflict_kind(const SyncAction& action) {
    const std::string& r = action.reason;
    if (r == "remote ETag changed since the last successful sync")
        return ConflictKind::EDITED;
    if (r == "unexpected remote task with deterministic UID")
        return ConflictKind::UNRECORDED;
    if (r == REBUILT_DIFFERS)
        return ConflictKind::REBUILT;
    if (r == "known remote task is missing")
        return ConflictKind::DELETED;
    if (r == "UID belongs to a different bridge or source task")
        return ConflictKind::FOREIGN;
    if (r == "remote ETag changed before cancellation")
        return ConflictKind::EDITED_BEFORE_CANCEL;
    if (r == "known remote task is missing before cancellation")
        return ConflictKind::DELETED_BEFORE_CANCEL;
    if (r == "remote ownership marker does not match before cancellation")
        return ConflictKind::FOREIGN_BEFORE_CANCEL;
    return ConflictKind::OTHER;
}

// Words for display only: the JSON side of a difference keeps the iCalendar value, so "COMPLETED"
// there stands beside "completed" here.
std::string _status_word(const std::string& status) {
    if (status == "COMPLETED")
        return "completed";
    if (status == "NEEDS-ACTION")
        return "open";
    if (status == "CANCELLED")
        return "cancelled";
    if (status == "IN-PROCESS")
        return "in progress";
    return status.empty() ? "none" : status;
}

// The marks show where a title begins and ends, so an empty title reads as "" and not as a gap in
// the sentence.
std::string _quoted(const std::string& text) {
    std::string out(1, '"');
    out += printable(text);
    out += '"';
    return out;
}

std::string _tags_text(const std::vector<std::string>& tags) {
    if (tags.empty())
        return "none";
    std::string out;
    // The first tag leaves at least its "#" in `out`, so the empty test is true only once and each
    // later tag gets a separating space.
    for (const std::string& tag : tags)
        out += (out.empty() ? "#" : " #") + printable(tag);
    return out;
}

// Both branches are wrapped so that the conditional has one type. An absent value becomes null,
// while an empty string stays "" and can be told apart from it.
nlohmann::ordered_json _optional_json(const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json _optional_json(const std::optional<std::int64_t>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

std::string _line_ref(const SyncAction& action) {
    return action.task ? "line " + std::to_string(action.task->line_number) : "its line";
}

}  // namespace

std::string printable(std::string_view text) {
    std::string out;
    // Only a starting size: a replaced control byte grows to three bytes of UTF-8.
    out.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, the bytes of a multi-byte UTF-8 character are negative and would
        // pass the test below as controls. As unsigned values they are 0x80 or more and are copied
        // unchanged.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20) {
            // ESC (0x1B) becomes U+241B and a newline (0x0A) becomes U+240A, so a title cannot
            // break the line it is shown on.
            append_utf8(out, 0x2400 + byte);
        } else if (byte == 0x7F) {
            // DEL lies outside the block of 0x2400 + byte: that sum would give U+247F, so its
            // picture is named directly.
            append_utf8(out, 0x2421);
        } else {
            out += c;
        }
    }
    return out;
}

std::string describe_task(const SyncAction& action) {
    std::string out = printable(action.source_id);
    if (action.task) {
        out += " (line " + std::to_string(action.task->line_number) + ", " +
               _quoted(action.task->title) + ")";
    }
    return out;
}

std::vector<FieldDifference> field_differences(const SyncAction& action) {
    std::vector<FieldDifference> out;
    if (!action.task || !action.remote)
        return out;
    // Declared outside the try block because the comparison below still needs it after decoding.
    CanonicalTask server;
    try {
        server = canonical_from_ics(action.remote->raw_data);
    } catch (...) {
        // A copy that does not decode has no fields to compare; the reason still stands.
        return out;
    }
    const CanonicalTask file = canonical_task(*action.task);
    // The order of the result is the order in which this call returns the fields. The server's
    // copy goes first here and in every entry below: display text for server then file, then the
    // JSON values in the same order. Text and text, or JSON and JSON, swapped by mistake would
    // still compile and name the wrong side.
    for (const TaskField field : differing_client_fields(server, file)) {
        switch (field) {
            case TaskField::TITLE:
                out.push_back({"title", _quoted(server.title), _quoted(file.title), server.title,
                               file.title});
                break;
            case TaskField::DUE:
                out.push_back({"due", server.due ? printable(*server.due) : "none",
                               file.due ? printable(*file.due) : "none", _optional_json(server.due),
                               _optional_json(file.due)});
                break;
            case TaskField::PRIORITY:
                out.push_back({"priority",
                               server.priority ? std::to_string(*server.priority) : "none",
                               file.priority ? std::to_string(*file.priority) : "none",
                               _optional_json(server.priority), _optional_json(file.priority)});
                break;
            case TaskField::TAGS:
                out.push_back({"tags", _tags_text(server.tags), _tags_text(file.tags), server.tags,
                               file.tags});
                break;
            case TaskField::STATUS:
                out.push_back({"status", _status_word(server.status), _status_word(file.status),
                               server.status, file.status});
                break;
            case TaskField::DESCRIPTION:
            case TaskField::SOURCE_ID:
                break;  // Pellory's own: the file's line and ID, never another client's edit
        }
    }
    return out;
}

std::string describe_difference(const FieldDifference& difference) {
    return difference.field + ": " + difference.server + " on the server, " + difference.file +
           " in the file";
}

namespace {

// Every way out of a conflict, the skip last.
std::vector<std::string> all_ways_out(const SyncAction& action) {
    const std::string id = printable(action.source_id);
    const std::string line = _line_ref(action);
    // This sentence must stay the last element of every list returned below, since ways_out
    // removes it by position and not by its text.
    const std::string skip =
        "Or sync the other tasks and leave this one as it is: `pellory sync --skip-conflicts`.";
    switch (_conflict_kind(action)) {
        case ConflictKind::EDITED:
        case ConflictKind::UNRECORDED:
        case ConflictKind::REBUILT:
            // These three kinds share their ways out because in each the file and the server both
            // hold a version, and the user picks one.
            return {"Take the server's change into the task file (" + line +
                        "), then sync again.",
                    "Or keep the file's version and overwrite the server's copy: `pellory sync "
                    "--resolve-local-id " +
                        id + "` (`--resolve-local` does so for every such task).",
                    skip};
        case ConflictKind::DELETED:
            return {"Accept the deletion: remove " + line + " from the task file.",
                    "Or create the task again: give it a new `@id(...)` on " + line + ".", skip};
        case ConflictKind::FOREIGN:
            return {"Rename the task's `@id` on " + line +
                        " (or give it one), so that it gets a UID of its own; Pellory never "
                        "writes over another program's object.",
                    skip};
        case ConflictKind::EDITED_BEFORE_CANCEL:
            return {"Keep the task: put its line back into the task file.",
                    "Or cancel it anyway: `pellory sync --resolve-local-id " + id + "`.", skip};
        case ConflictKind::DELETED_BEFORE_CANCEL:
        case ConflictKind::FOREIGN_BEFORE_CANCEL:
            return {"Nothing is left for Pellory to cancel: set `sync.missing_policy = \"keep\"` "
                    "to leave tasks that left the file alone.",
                    skip};
        case ConflictKind::OTHER:
            break;
    }
    // With the skip removed as well, this kind is left with an empty list, and explain_conflicts
    // then prints no "Ways out" heading.
    return {skip};
}

}  // namespace

std::vector<std::string> ways_out(const SyncAction& action, bool conflicts_skipped) {
    if (action.kind != ActionKind::CONFLICT)
        return {};
    std::vector<std::string> ways = all_ways_out(action);
    // Every list from all_ways_out holds at least the skip, so there is always an element to
    // remove.
    if (conflicts_skipped)
        ways.pop_back();  // the run already left the conflicts aside
    return ways;
}

nlohmann::ordered_json difference_records(const std::vector<FieldDifference>& differences) {
    // Starting from an explicit array makes an empty list of differences come out as [] and not as
    // null.
    nlohmann::ordered_json records = nlohmann::ordered_json::array();
    for (const FieldDifference& difference : differences) {
        nlohmann::ordered_json record = nlohmann::ordered_json::object();
        // ordered_json keeps the order of insertion, so these assignments fix the order of the
        // keys in the output.
        record["field"] = difference.field;
        // Takes the data and not the display text: an absent due date is null here, where the
        // report says "none".
        record["server"] = difference.server_value;
        record["file"] = difference.file_value;
        records.push_back(std::move(record));
    }
    return records;
}

std::string explain_conflicts(const std::vector<SyncAction>& plan, bool conflicts_skipped) {
    std::string out;
    for (const SyncAction& action : plan) {
        if (action.kind != ActionKind::CONFLICT)
            continue;
        // `out` is still empty at the first conflict, so the blank line falls only between blocks,
        // even when other actions come first in the plan.
        if (!out.empty())
            out += '\n';
        out += "Conflict: " + describe_task(action) + ": " + action.reason + "\n";
        // ways_out sorts the action by the same function, so the sentence here and the advice
        // below always belong to the same kind.
        switch (_conflict_kind(action)) {
            case ConflictKind::EDITED:
                out += "  Another client changed the server's copy since the last sync.\n";
                break;
            case ConflictKind::UNRECORDED:
                out += "  The server holds an object under this task's UID that the state file "
                       "does not record (a run that did not finish, or a replaced state file), "
                       "and it differs from the file.\n";
                break;
            case ConflictKind::REBUILT:
                out +=
                    "  The state file was rebuilt from the server, so nobody knows whether "
                    "the file or the server's copy changed since the last sync.\n";
                break;
            case ConflictKind::DELETED:
                out += "  The server no longer holds this task: another client deleted it.\n";
                break;
            case ConflictKind::FOREIGN:
            case ConflictKind::FOREIGN_BEFORE_CANCEL:
                out += "  The object under this task's UID belongs to another program, another "
                       "Pellory state or another task.\n";
                break;
            case ConflictKind::EDITED_BEFORE_CANCEL:
                out += "  The task left the file, and another client changed its server copy "
                       "since the last sync, so Pellory does not cancel it.\n";
                break;
            case ConflictKind::DELETED_BEFORE_CANCEL:
                out += "  The task left the file and the server no longer holds it.\n";
                break;
            case ConflictKind::OTHER:
                break;
        }
        out += "  UID: " + printable(action.uid) + "\n";
        const std::vector<FieldDifference> differences = field_differences(action);
        // The hint is given only when the status is the sole difference. The size is tested before
        // the first element is read, and "status" must match the name that field_differences
        // writes.
        if (differences.size() == 1 && differences[0].field == "status" && action.task &&
            !checkbox_offset(action.task->raw_line, 1)) {
            out +=
                "  The task's line has no checkbox (\"- [ ] ...\"), so a completion on "
                "another device cannot be ticked in the file.\n";
        }
        // The list is also empty when there is no server copy or it cannot be decoded, and the
        // heading is then left out.
        if (!differences.empty()) {
            out += "  What differs:\n";
            for (const FieldDifference& difference : differences)
                out += "    " + describe_difference(difference) + "\n";
        }
        const std::vector<std::string> ways = ways_out(action, conflicts_skipped);
        if (!ways.empty())
            out += "  Ways out:\n";
        for (const std::string& way : ways)
            out += "    - " + way + "\n";
    }
    return out;
}

}  // namespace pellory_bridge

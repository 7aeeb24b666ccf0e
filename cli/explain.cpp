/*
 * Turns a finished sync plan into words for a person and into JSON for a program. Both forms take
 * their facts from the same sources, field_differences and ways_out, so they agree on what differs
 * and what can be done. The text form sends titles, ids and field values through wording helpers,
 * while the JSON form keeps the values as they are. plan_json writes ordinary actions by hand and
 * leaves conflicts to action_records, so the two must keep the same members in the same order.
 * Nothing here changes the plan or holds state between calls.
 */
#include "cli/explain.hpp"

#include <system_error>
#include <utility>

#include "pellory_bridge/taskfile/markers.hpp"
#include "pellory_bridge/taskfile/parser.hpp"
#include "pellory_bridge/text/json_string.hpp"
#include "pellory_bridge/text/printable.hpp"

namespace pellory_cli {

using pellory_bridge::ActionKind;
using pellory_bridge::ConflictKind;
using pellory_bridge::FieldDifference;
using pellory_bridge::printable;
using pellory_bridge::SyncAction;
using pellory_bridge::WayOut;

namespace {

// The text passes through printable before the quotes are put around it. An inner quote gets no
// escape of its own here, so this is for messages and not for JSON.
std::string quoted(const std::string& text) {
    std::string out(1, '"');
    out += printable(text);
    out += '"';
    return out;
}

// Turns the iCalendar STATUS values into everyday words. A value not listed is shown as it stands,
// and an empty one reads "none".
std::string status_word(const std::string& status) {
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

// A field's value as a user writes it.
std::string value_text(const std::string& field, const nlohmann::ordered_json& value) {
    // Comes first, because the typed reads below throw when the value is null. They also expect
    // the type that belongs to the field: a string for title, status and repeat, an integer for
    // priority, and lists of strings for tags and reminders.
    if (value.is_null())
        return "none";
    if (field == "title")
        return quoted(value.get<std::string>());
    if (field == "status")
        return status_word(value.get<std::string>());
    if (field == "priority")
        return std::to_string(value.get<std::int64_t>());
    if (field == "tags") {
        if (value.empty())
            return "none";
        // The list home, errand becomes "#home #errand", the way tags are written in a task line.
        std::string out;
        for (const auto& tag : value)
            out += (out.empty() ? "#" : " #") + printable(tag.get<std::string>());
        return out;
    }
    if (field == "reminders") {
        if (value.empty())
            return "none";
        // Joined with a comma here, as a reminder may itself contain a space.
        std::string out;
        for (const auto& reminder : value)
            out += (out.empty() ? "" : ", ") + printable(reminder.get<std::string>());
        return out;
    }
    if (field == "repeat")
        return pellory_bridge::repeat_words(value.get<std::string>());
    // Fields without a rule of their own: a string is shown bare, and anything else as compact
    // JSON, so that a number 3 reads "3".
    return value.is_string() ? printable(value.get<std::string>()) : value.dump();
}

// An action may have no task, for instance when the task has left the file. "its line" still fits
// into the sentences that take this text.
std::string line_ref(const SyncAction& action) {
    return action.task ? "line " + std::to_string(action.task->line_number) : "its line";
}

// Gives one sentence for one way out. Several begin with "Or" because they follow another in the
// list, so they depend on the order in which ways_out returns them. The option and setting names
// are meant to be copied by the user and must match the real ones.
std::string sentence(WayOut way, const SyncAction& action) {
    // Made printable because it is placed inside a command shown on the terminal.
    const std::string id = printable(action.source_id);
    const std::string line = line_ref(action);
    switch (way) {
        case WayOut::TAKE_SERVER_CHANGE:
            return "Take the server's change into the task file (" + line + "), then sync again.";
        case WayOut::RESOLVE_LOCAL:
            return "Or keep the file's version and overwrite the server's copy: `pellory sync "
                   "--resolve-local-id " +
                   id + "` (`--resolve-local` does so for every such task).";
        case WayOut::TAKE_REMOTE_CHANGES:
            return "Or let the other device's changes come home: set `sync.take_remote_changes "
                   "= true`; they are written into " +
                   line + " and the file's own edits stay.";
        case WayOut::CHOOSE_IN_FILE:
            return "Write the value you want into " + line +
                   ", then keep the file's version: `pellory sync --resolve-local-id " + id + "`.";
        case WayOut::ACCEPT_DELETION:
            return "Accept the deletion: remove " + line + " from the task file.";
        case WayOut::CREATE_AGAIN:
            return "Or create the task again: give it a new `@id(...)` on " + line + ".";
        case WayOut::RENAME_ID:
            return "Rename the task's `@id` on " + line +
                   " (or give it one), so that it gets a UID of its own; Pellory never "
                   "writes over another program's object.";
        case WayOut::RESTORE_LINE:
            return "Keep the task: put its line back into the task file.";
        case WayOut::CANCEL_ANYWAY:
            return "Or cancel it anyway: `pellory sync --resolve-local-id " + id + "`.";
        case WayOut::KEEP_MISSING:
            return "Nothing is left for Pellory to cancel: set `sync.missing_policy = \"keep\"` "
                   "to leave tasks that left the file alone.";
        case WayOut::SKIP_CONFLICTS:
            return "Or sync the other tasks and leave this one as it is: `pellory sync "
                   "--skip-conflicts`.";
        case WayOut::EDIT_FILE_YOURSELF:
            return "Make the change in the task file yourself (" + line + "), then sync again.";
        case WayOut::STOP_TAKING_CHANGES:
            return "Or turn `sync.take_remote_completion` off: Pellory then leaves the task file "
                   "alone and reports such changes as conflicts.";
        default:
            return {};  // a failure's way out; failure_words.hpp
    }
}

// Why the task file could not be replaced, for a person.
std::string refusal_text(const pellory_bridge::ReplaceResult& refusal) {
    using pellory_bridge::ReplaceOutcome;
    // Each answer starts or ends with the path and carries no full stop, since explain_conflicts
    // may add the system's error text before it closes the sentence.
    const std::string file = refusal.path.string();
    switch (refusal.outcome) {
        case ReplaceOutcome::HARD_LINKS:
            return file + " has other hard links, which would keep the old text";
        case ReplaceOutcome::EXTENDED_ATTRIBUTES:
            return file + " has extended attributes or an ACL, which a new file would lose";
        case ReplaceOutcome::READ_ONLY:
            return file + " is read-only";
        case ReplaceOutcome::OTHER_OWNER:
            return file + " belongs to another user or group";
        case ReplaceOutcome::FOLDER_NOT_WRITABLE:
            return "no file can be made in the folder of " + file;
        case ReplaceOutcome::NOT_REGULAR:
            return file + " is not a regular file";
        case ReplaceOutcome::NO_EXCHANGE:
            return "the file system of " + file + " cannot exchange two files in one step";
        // These have no more exact explanation than the general sentence below. For IO_FAILED the
        // cause can still appear, through the error number that explain_conflicts adds.
        case ReplaceOutcome::IO_FAILED:
        case ReplaceOutcome::CHANGED:
        case ReplaceOutcome::REPLACED:
            break;
    }
    return file + " could not be written";
}

// Returns a whole line, with its indent and its newline, or an empty string for NONE.
// explain_conflicts can therefore append it without a test.
const char* conflict_story(ConflictKind kind) {
    switch (kind) {
        case ConflictKind::EDITED:
            return "  Another client changed the server's copy since the last sync.\n";
        case ConflictKind::COLLIDED:
            return "  The same field was changed in the file and on another device since the "
                   "last sync, to different values.\n";
        case ConflictKind::UNWRITABLE:
            return "  Another device changed the task, and the task's line cannot hold that "
                   "change as it is written.\n";
        case ConflictKind::UNRECORDED:
            return "  The server holds an object under this task's UID that the state file "
                   "does not record (a run that did not finish, or a replaced state file), "
                   "and it differs from the file.\n";
        case ConflictKind::REBUILT:
            return "  The state file was rebuilt from the server, so nobody knows whether "
                   "the file or the server's copy changed since the last sync.\n";
        case ConflictKind::DELETED:
            return "  The server no longer holds this task: another client deleted it.\n";
        case ConflictKind::FOREIGN:
        case ConflictKind::FOREIGN_BEFORE_CANCEL:
            return "  The object under this task's UID belongs to another program, another "
                   "Pellory state or another task.\n";
        case ConflictKind::EDITED_BEFORE_CANCEL:
            return "  The task left the file, and another client changed its server copy "
                   "since the last sync, so Pellory does not cancel it.\n";
        case ConflictKind::DELETED_BEFORE_CANCEL:
            return "  The task left the file and the server no longer holds it.\n";
        case ConflictKind::UNWRITABLE_FILE:
            return "  Another device changed this task, and Pellory would bring the change into "
                   "the task file, but it cannot replace the file safely; the file was left as "
                   "it is and the other tasks were synced.\n";
        case ConflictKind::NONE:
            break;
    }
    return "";
}

}  // namespace

std::string describe_task(const SyncAction& action) {
    std::string out = printable(action.source_id);
    if (action.task) {
        out += " (line " + std::to_string(action.task->line_number) + ", " +
               quoted(action.task->title) + ")";
    }
    return out;
}

std::string describe_difference(const FieldDifference& difference) {
    // The last delivered value is the common starting point that shows which side moved. With it
    // the text reads "priority: delivered 5; file 1; server 3"; without it, "priority: 3 on the
    // server, 1 in the file".
    if (difference.delivered_value) {
        return difference.field + ": delivered " +
               value_text(difference.field, *difference.delivered_value) + "; file " +
               value_text(difference.field, difference.file_value) + "; server " +
               value_text(difference.field, difference.server_value);
    }
    return difference.field + ": " + value_text(difference.field, difference.server_value) +
           " on the server, " + value_text(difference.field, difference.file_value) +
           " in the file";
}

// Used by both the text and the JSON form, so a person and a script are given the same sentences.
// The order of ways_out is kept, which the "Or" sentences need.
std::vector<std::string> way_out_sentences(const SyncAction& action, bool conflicts_skipped) {
    std::vector<std::string> out;
    for (const WayOut way : pellory_bridge::ways_out(action, conflicts_skipped))
        out.push_back(sentence(way, action));
    return out;
}

// The values go in unchanged and not through value_text: a program gets the list of tags and not
// "#home #errand".
nlohmann::ordered_json difference_records(const std::vector<FieldDifference>& differences) {
    nlohmann::ordered_json records = nlohmann::ordered_json::array();
    for (const FieldDifference& difference : differences) {
        nlohmann::ordered_json record = nlohmann::ordered_json::object();
        record["field"] = difference.field;
        record["server"] = difference.server_value;
        record["file"] = difference.file_value;
        // The member is left out when the delivered value is not known. A null there means
        // something else: the field was delivered as null.
        if (difference.delivered_value)
            record["delivered"] = *difference.delivered_value;
        records.push_back(std::move(record));
    }
    return records;
}

// Gives one block per conflict and leaves out the other actions, so a plan without conflicts
// yields an empty string.
std::string explain_conflicts(const std::vector<SyncAction>& plan, bool conflicts_skipped) {
    std::string out;
    for (const SyncAction& action : plan) {
        if (action.kind != ActionKind::CONFLICT)
            continue;
        // A blank line goes between blocks, and none before the first.
        if (!out.empty())
            out += '\n';
        out += "Conflict: " + describe_task(action) + ": " + action.reason + "\n";
        out += conflict_story(action.conflict);
        if (action.file_refusal) {
            std::string why = refusal_text(*action.file_refusal);
            // An error of 0 means that no system call failed and the refusal came from a check, so
            // there is no system message to add.
            if (action.file_refusal->error != 0)
                why += " (" + std::generic_category().message(action.file_refusal->error) + ")";
            out += "  Why: " + why + ".\n";
        }
        out += "  UID: " + printable(action.uid) + "\n";
        // Computed once and used twice, for the checkbox hint and for the list below.
        const std::vector<FieldDifference> differences = field_differences(action);
        // The hint is given only when the status is the sole difference, because the missing
        // checkbox then explains the whole conflict. The size is tested first, which keeps
        // differences[0] within bounds, and the task is tested before its line is read.
        if (differences.size() == 1 && differences[0].field == "status" && action.task &&
            !pellory_bridge::checkbox_offset(action.task->raw_line, 1)) {
            out +=
                "  The task's line has no checkbox (\"- [ ] ...\"), so a completion on "
                "another device cannot be ticked in the file.\n";
        }
        if (!differences.empty()) {
            out += "  What differs:\n";
            for (const FieldDifference& difference : differences)
                out += "    " + describe_difference(difference) + "\n";
        }
        const std::vector<std::string> ways = way_out_sentences(action, conflicts_skipped);
        // The heading is written only when something follows it; the same holds for "What differs"
        // above.
        if (!ways.empty())
            out += "  Ways out:\n";
        for (const std::string& way : ways)
            out += "    - " + way + "\n";
    }
    return out;
}

// Builds the records as a JSON tree. plan_json uses it for its conflicts and copies its layout by
// hand for all other actions, so a member added, renamed or moved here has to be changed there
// too.
nlohmann::ordered_json action_records(const std::vector<SyncAction>& actions,
                                      bool conflicts_skipped) {
    nlohmann::ordered_json records = nlohmann::ordered_json::array();
    for (const SyncAction& action : actions) {
        nlohmann::ordered_json record = nlohmann::ordered_json::object();
        record["action"] = pellory_bridge::to_string(action.kind);
        record["source_id"] = action.source_id;
        record["uid"] = action.uid;
        record["reason"] = action.reason;
        if (action.task) {
            record["title"] = action.task->title;
            record["line_number"] = action.task->line_number;
        } else {
            // Written as null and not left out, so each record has both members and a reader need
            // not test for them.
            record["title"] = nullptr;
            record["line_number"] = nullptr;
        }
        // Actions of other kinds do not carry these two members at all, so a reader should look at
        // "action" first.
        if (action.kind == ActionKind::CONFLICT) {
            record["differences"] = difference_records(field_differences(action));
            record["ways_out"] = way_out_sentences(action, conflicts_skipped);
        }
        records.push_back(std::move(record));
    }
    return records;
}

std::string plan_json(const std::vector<SyncAction>& actions, bool conflicts_skipped) {
    // The layout of action_records(actions).dump(2) with non-ASCII kept, written directly: a
    // large plan would otherwise build a JSON tree of four members per action first.
    using pellory_bridge::append_json_string;
    // Matches what dump(2) gives for an empty array; the code below would put a line break between
    // the brackets.
    if (actions.empty())
        return "[]";
    std::string out = "[\n";
    for (const SyncAction& action : actions) {
        // The opening "[\n" is two characters long, so a greater size means that a record has
        // already been written and a comma is due.
        if (out.size() > 2)
            out += ",\n";
        // The single action is wrapped in a list, turned into a record and taken out again at
        // index 0. The dump keeps non-ASCII text and replaces invalid UTF-8, where the default
        // settings would throw.
        if (action.kind == ActionKind::CONFLICT) {
            // Rare, and with nested members: laid out by nlohmann one level deeper.
            const std::string record = action_records({action}, conflicts_skipped)[0].dump(
                2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
            out += "  ";
            // Each line of the record moves two spaces to the right to sit inside the outer array.
            // This cannot alter a string value, because JSON writes a newline inside a string as
            // an escape, so the raw newlines here belong to the layout.
            for (const char c : record) {
                out += c;
                if (c == '\n')
                    out += "  ";
            }
            continue;
        }
        // From here the members follow the order of action_records: action, source_id, uid,
        // reason, title, line_number. The action word is written between quotes without escaping,
        // so to_string must give plain words; the other strings go through append_json_string.
        out += "  {\n    \"action\": \"";
        out += pellory_bridge::to_string(action.kind);
        out += "\",\n    \"source_id\": ";
        append_json_string(out, action.source_id);
        out += ",\n    \"uid\": ";
        append_json_string(out, action.uid);
        out += ",\n    \"reason\": ";
        append_json_string(out, action.reason);
        out += ",\n    \"title\": ";
        if (action.task) {
            append_json_string(out, action.task->title);
            out += ",\n    \"line_number\": ";
            out += std::to_string(action.task->line_number);
        } else {
            // The "title" label is already written, so this first supplies its null and then the
            // whole line_number member.
            out += "null,\n    \"line_number\": null";
        }
        out += "\n  }";
    }
    // The text ends without a newline, as dump's does; a caller that prints it adds its own.
    out += "\n]";
    return out;
}

}  // namespace pellory_cli

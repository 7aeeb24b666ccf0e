#include "pellory_bridge/taskfile/task.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <stdexcept>

#include "pellory_bridge/crypto/digest.hpp"
#include "pellory_bridge/text/json_string.hpp"
#include "pellory_bridge/text/whitespace.hpp"

namespace pellory_bridge {

nlohmann::json CanonicalTask::as_dict() const {
    nlohmann::json out = nlohmann::json::object();
    out["source_id"] = source_id;
    out["title"] = title;
    out["status"] = status;
    out["due"] = due ? nlohmann::json(*due) : nlohmann::json(nullptr);
    out["priority"] = priority ? nlohmann::json(*priority) : nlohmann::json(nullptr);
    out["tags"] = nlohmann::json::array();
    for (const auto& tag : tags)
        out["tags"].push_back(tag);
    out["description"] = description;
    if (!reminders.empty())
        out["reminders"] = reminders;
    if (start)
        out["start"] = *start;
    if (repeat)
        out["repeat"] = *repeat;
    if (parent)
        out["parent"] = *parent;
    return out;
}

std::string_view to_string(TaskField field) {
    switch (field) {
        case TaskField::TITLE:
            return "title";
        case TaskField::DUE:
            return "due";
        case TaskField::PRIORITY:
            return "priority";
        case TaskField::TAGS:
            return "tags";
        case TaskField::START:
            return "start";
        case TaskField::REPEAT:
            return "repeat";
        case TaskField::REMINDERS:
            return "reminders";
        case TaskField::PARENT:
            return "parent";
        case TaskField::STATUS:
            return "status";
        case TaskField::DESCRIPTION:
            return "description";
        case TaskField::SOURCE_ID:
            return "source ID";
    }
    return "field";
}

bool edited_by_other_clients(TaskField field) {
    return field != TaskField::DESCRIPTION && field != TaskField::SOURCE_ID;
}

std::vector<TaskField> differing_fields(const CanonicalTask& a, const CanonicalTask& b) {
    std::vector<TaskField> out;
    if (a.title != b.title)
        out.push_back(TaskField::TITLE);
    if (a.due != b.due)
        out.push_back(TaskField::DUE);
    if (a.priority != b.priority)
        out.push_back(TaskField::PRIORITY);
    if (a.tags != b.tags)
        out.push_back(TaskField::TAGS);
    if (a.start != b.start)
        out.push_back(TaskField::START);
    if (a.repeat != b.repeat)
        out.push_back(TaskField::REPEAT);
    if (a.reminders != b.reminders)
        out.push_back(TaskField::REMINDERS);
    if (a.parent != b.parent)
        out.push_back(TaskField::PARENT);
    if (a.status != b.status)
        out.push_back(TaskField::STATUS);
    if (a.description != b.description)
        out.push_back(TaskField::DESCRIPTION);
    if (a.source_id != b.source_id)
        out.push_back(TaskField::SOURCE_ID);
    return out;
}

std::vector<TaskField> differing_client_fields(const CanonicalTask& a, const CanonicalTask& b) {
    std::vector<TaskField> out = differing_fields(a, b);
    std::erase_if(out, [](TaskField field) { return !edited_by_other_clients(field); });
    return out;
}

CanonicalTask canonical_task(const LocalTask& task, std::optional<std::string> status_override) {
    CanonicalTask out;
    if (status_override && !status_override->empty()) {
        out.status = *status_override;
    } else {
        out.status = task.completed ? "COMPLETED" : "NEEDS-ACTION";
    }
    out.source_id = task.source_id;
    out.title = task.title;
    out.due = task.due;
    if (task.priority)
        out.priority = *task.priority;
    out.tags = task.tags;
    std::sort(out.tags.begin(), out.tags.end());  // byte order of UTF-8 is code-point order
    out.description = trim(task.raw_line);
    out.reminders = task.reminders;
    std::sort(out.reminders.begin(), out.reminders.end());
    out.start = task.start;
    out.repeat = task.repeat;
    out.parent = task.parent;
    return out;
}

namespace {

// The members a task has only when it uses the markers that make them: absent, they are not
// written at all, so the hashes of tasks without them are the ones they always were.
struct Optional {
    const std::optional<std::string>& parent;
    const std::vector<std::string_view>& reminders;  // sorted
    const std::optional<std::string>& repeat;
    const std::optional<std::string>& start;
};

std::vector<std::string_view> sorted_views(const std::vector<std::string>& texts) {
    std::vector<std::string_view> out(texts.begin(), texts.end());
    std::sort(out.begin(), out.end());
    return out;
}

// ,"name":"text" for a member the task has.
void append_member(std::string& out, std::string_view name, const std::optional<std::string>& text) {
    if (!text)
        return;
    out += ",\"";
    out += name;
    out += "\":";
    append_json_string(out, *text);
}

// The canonical JSON of a CanonicalTask's as_dict(): members in byte order of their names
// (code-point order for UTF-8), no white space, short escapes for \b \f \n \r \t, other
// controls as lower-case \u00xx, everything else (DEL, U+2028, non-ASCII) as itself, and text
// that is not UTF-8 repaired. Written member by member: every task of the file is hashed on
// every run, so no JSON tree is built. `tags` are written in the order given.
template <class Tags>
void write_canonical(std::string& out, std::string_view description,
                     const std::optional<std::string>& due, const std::int64_t* priority,
                     std::string_view source_id, std::string_view status, const Tags& tags,
                     std::string_view title, const Optional& more) {
    using namespace std::string_view_literals;
    out += "{\"description\":"sv;
    append_json_string(out, description);
    out += ",\"due\":"sv;
    if (due) {
        append_json_string(out, *due);
    } else {
        out += "null"sv;
    }
    append_member(out, "parent", more.parent);
    out += ",\"priority\":"sv;
    if (priority) {
        char digits[24];
        const auto end = std::to_chars(std::begin(digits), std::end(digits), *priority).ptr;
        out.append(digits, end);
    } else {
        out += "null"sv;
    }
    if (!more.reminders.empty()) {
        out += ",\"reminders\":["sv;
        for (std::size_t k = 0; k < more.reminders.size(); ++k) {
            if (k > 0)
                out += ',';
            append_json_string(out, more.reminders[k]);
        }
        out += ']';
    }
    append_member(out, "repeat", more.repeat);
    out += ",\"source_id\":"sv;
    append_json_string(out, source_id);
    append_member(out, "start", more.start);
    out += ",\"status\":"sv;
    append_json_string(out, status);
    out += ",\"tags\":["sv;
    bool first = true;
    for (const auto& tag : tags) {
        if (!first)
            out += ',';
        first = false;
        append_json_string(out, tag);
    }
    out += "],\"title\":"sv;
    append_json_string(out, title);
    out += '}';
}

// SHA-256 of the canonical JSON, written into a buffer each thread keeps.
template <class Tags>
std::string hash_canonical(std::string_view description, const std::optional<std::string>& due,
                           const std::int64_t* priority, std::string_view source_id,
                           std::string_view status, const Tags& tags, std::string_view title,
                           const Optional& more) {
    thread_local std::string out;
    out.clear();
    write_canonical(out, description, due, priority, source_id, status, tags, title, more);
    return sha256_hex(out);
}

}  // namespace

std::string canonical_json(const CanonicalTask& value) {
    std::string out;
    const std::vector<std::string_view> reminders = sorted_views(value.reminders);
    write_canonical(out, value.description, value.due, value.priority ? &*value.priority : nullptr,
                    value.source_id, value.status, value.tags, value.title,
                    Optional{value.parent, reminders, value.repeat, value.start});
    return out;
}

std::string payload_hash(const CanonicalTask& value) {
    const std::vector<std::string_view> reminders = sorted_views(value.reminders);
    return hash_canonical(value.description, value.due,
                          value.priority ? &*value.priority : nullptr, value.source_id,
                          value.status, value.tags, value.title,
                          Optional{value.parent, reminders, value.repeat, value.start});
}

std::string task_payload_hash(const LocalTask& task) {
    // canonical_task(task) read in place: the description is a view of the trimmed raw line
    // (trim_view keeps bytes that are not UTF-8, which the JSON writer then replaces exactly as
    // trim() would have), and the tags are sorted only when they are not sorted already.
    const std::string_view description = trim_view(task.raw_line);
    const std::int64_t priority_value = task.priority.value_or(0);
    const std::int64_t* priority = task.priority ? &priority_value : nullptr;
    const std::string_view status = task.completed ? "COMPLETED" : "NEEDS-ACTION";
    const std::vector<std::string_view> reminders = sorted_views(task.reminders);
    const Optional more{task.parent, reminders, task.repeat, task.start};
    if (std::is_sorted(task.tags.begin(), task.tags.end())) {
        return hash_canonical(description, task.due, priority, task.source_id, status, task.tags,
                              task.title, more);
    }
    std::vector<std::string_view> tags(task.tags.begin(), task.tags.end());
    std::sort(tags.begin(), tags.end());
    return hash_canonical(description, task.due, priority, task.source_id, status, tags,
                          task.title, more);
}

}  // namespace pellory_bridge

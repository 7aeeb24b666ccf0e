#include "pellory_bridge/ical/vtodo.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "pellory_bridge/errors.hpp"
#include "pellory_bridge/ical/content_lines.hpp"
#include "pellory_bridge/ical/task_parts.hpp"
#include "pellory_bridge/ical/zones.hpp"
#include "pellory_bridge/taskfile/due.hpp"
#include "pellory_bridge/text/ascii.hpp"
#include "pellory_bridge/text/casefold.hpp"
#include "pellory_bridge/text/utf8.hpp"
#include "pellory_bridge/text/whitespace.hpp"

// Writing: the object text is produced content line by content line (content_lines.hpp), so that
// every byte is under Pellory's control. libical's own writer adds VALUE=TEXT to X- properties
// without escaping their values, cannot put several categories into one CATEGORIES line and
// mangles control characters.
//
// Reading: libical decides whether a text is iCalendar at all and does the time-zone arithmetic
// of VTIMEZONE components (zones.hpp); the values themselves come from Pellory's own content-line
// scan of the text.
//
// cancel_ics edits the server's text in place: only the four properties it replaces change,
// and everything else, down to line folding, stays byte for byte.

namespace pellory_bridge {
namespace {

constexpr const char* MALFORMED_MESSAGE = "Server returned malformed iCalendar data";
constexpr const char* NO_VTODO_MESSAGE = "Calendar object does not contain a VTODO";

// As EXACT_TEXT_PARAM, for DUE: RFC 5545 date-times and UTC offsets are whole seconds, so a due
// with a fraction of a second is written truncated, with the exact due text in this parameter.
constexpr std::string_view EXACT_DUE_PARAM = "X-PELLORY-DUE";
// The same for DTSTART.
constexpr std::string_view EXACT_START_PARAM = "X-PELLORY-START";
// What X-PELLORY-OWNS says of DTSTART: the task's start, or its due written as a repeat's
// anchor (RFC 5545 3.8.5.3 anchors RRULE on DTSTART), which reads back as no start.
constexpr std::string_view OWN_START = "DTSTART";
constexpr std::string_view OWN_ANCHOR = "DTSTART-FROM-DUE";

[[noreturn]] void fail_object(CalendarDataError::Problem problem, const char* cause) {
    const char* message =
        problem == CalendarDataError::Problem::NOT_A_TASK ? NO_VTODO_MESSAGE : MALFORMED_MESSAGE;
    try {
        throw std::runtime_error(cause);
    } catch (...) {
        std::throw_with_nested(CalendarDataError(problem, message));
    }
}

// A TEXT property; text RFC 5545 cannot hold carries its exact form in a parameter.
void append_text(std::string& out, std::string_view name, std::string_view text) {
    const std::string shown = sanitize_text(text);
    std::vector<Param> params;
    if (shown != text)
        params.push_back({std::string(EXACT_TEXT_PARAM), percent_encode_param(text)});
    append_property(out, name, params, escape_text(shown));
}

// YYYYMMDDTHHMMSSZ of the instant, cut to whole seconds.
std::string utc_stamp(TimePoint when) {
    using namespace std::chrono;
    const auto seconds_ = floor<seconds>(when);
    const auto day = floor<days>(seconds_);
    const year_month_day date{day};
    const hh_mm_ss time{seconds_ - day};
    std::string out;
    append_digits(out, static_cast<int>(date.year()), 4);
    append_digits(out, static_cast<unsigned>(date.month()), 2);
    append_digits(out, static_cast<unsigned>(date.day()), 2);
    out += 'T';
    append_digits(out, time.hours().count(), 2);
    append_digits(out, time.minutes().count(), 2);
    append_digits(out, time.seconds().count(), 2);
    out += 'Z';
    return out;
}

// The name of the fixed-offset zone we define for a due: UTC+02:00, UTC-05:30, UTC+05:30:15.
std::string fixed_tzid(std::int64_t offset) {
    return "UTC" + format_utc_offset(offset);
}

// A UTC-OFFSET value (RFC 5545 3.3.14): +HHMM or +HHMMSS.
std::string utc_offset_value(std::int64_t offset) {
    std::string out(1, offset < 0 ? '-' : '+');
    const std::int64_t whole = (offset < 0 ? -offset : offset) / MICROS_PER_SECOND;
    append_digits(out, whole / 3600, 2);
    append_digits(out, whole / 60 % 60, 2);
    if (whole % 60 != 0)
        append_digits(out, whole % 60, 2);
    return out;
}

struct DueProperty {
    std::vector<Param> params;
    std::string value;
    std::optional<std::int64_t> fixed_offset;  // set when a VTIMEZONE must define the TZID
};

// The DUE property for a due text. A date becomes a DATE; a date-time at offset zero a UTC
// DATE-TIME; any other offset local time with a TZID naming a fixed-offset zone that the
// object defines, so that the value reads back with the same wall-clock time and offset
// (a UTC value would keep the instant but lose both). What whole seconds cannot hold goes
// into X-PELLORY-DUE.
DueProperty due_value(std::string_view text, std::string_view exact_param = EXACT_DUE_PARAM) {
    const std::optional<Due> parsed = read_normalised_due(text);
    if (!parsed) {
        throw std::invalid_argument("due value is neither a date nor a date-time with an offset");
    }
    const Due due = parsed->truncated();
    DueProperty property;
    std::string value;
    append_digits(value, due.year, 4);
    append_digits(value, due.month, 2);
    append_digits(value, due.day, 2);
    if (due.is_date) {
        property.params.push_back({"VALUE", "DATE"});
        property.value = value;
        return property;
    }
    value += 'T';
    append_digits(value, due.hour, 2);
    append_digits(value, due.minute, 2);
    append_digits(value, due.second, 2);
    if (due.offset == 0) {
        value += 'Z';
    } else {
        property.params.push_back({"TZID", fixed_tzid(due.offset)});
        property.fixed_offset = due.offset;
    }
    if (due.format() != text) {
        property.params.push_back({std::string(exact_param), percent_encode_param(text)});
    }
    property.value = value;
    return property;
}

void append_fixed_zone(std::string& out, std::int64_t offset) {
    const std::string tzid = fixed_tzid(offset);
    const std::string value = utc_offset_value(offset);
    append_content_line(out, "BEGIN:VTIMEZONE");
    append_property(out, "TZID", {}, escape_text(tzid));
    append_content_line(out, "BEGIN:STANDARD");
    append_content_line(out, "DTSTART:19700101T000000");
    append_property(out, "TZOFFSETFROM", {}, value);
    append_property(out, "TZOFFSETTO", {}, value);
    append_property(out, "TZNAME", {}, escape_text(tzid));
    append_content_line(out, "END:STANDARD");
    append_content_line(out, "END:VTIMEZONE");
}

struct ParsedObject {
    RawObject raw;
    std::size_t todo = 0;  // index of the first VTODO

    const RawComponent& vtodo() const { return raw.components[todo]; }
};

// Parses the text and picks its first VTODO in document order.
ParsedObject first_vtodo(const std::string& data) {
    if (data.find('\0') != std::string::npos) {
        fail_object(CalendarDataError::Problem::MALFORMED, "the text holds a NUL character");
    }
    // RFC 5545 3.1.4: the default charset is UTF-8; anything else cannot be read safely.
    if (!is_valid_utf8(data))
        fail_object(CalendarDataError::Problem::MALFORMED, "the text is not valid UTF-8");
    ParsedObject parsed{scan_content_lines(data), 0};
    if (!parsed.raw.plain && !libical_reads(data))
        fail_object(CalendarDataError::Problem::MALFORMED,
                    "libical found no iCalendar component in the text");
    for (std::size_t i = 0; i < parsed.raw.components.size(); ++i) {
        if (parsed.raw.components[i].name == "VTODO") {
            parsed.todo = i;
            return parsed;
        }
    }
    fail_object(CalendarDataError::Problem::NOT_A_TASK,
                "the calendar object holds no VTODO component");
}

// Splits a list value at the commas that are not escaped, escapes still in place.
std::vector<std::string> split_list(std::string_view value) {
    std::vector<std::string> pieces(1);
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
            pieces.back().append(value, i, 2);
            ++i;
        } else if (value[i] == ',') {
            pieces.emplace_back();
        } else {
            pieces.back() += value[i];
        }
    }
    return pieces;
}

// Every CATEGORIES property, split, trimmed, case-folded, without duplicates, sorted by code
// point (byte order of UTF-8 is code-point order).
std::vector<std::string> tags_of(const RawComponent& component) {
    std::vector<std::string> tags;
    for (const RawProperty& property : component.properties) {
        if (property.name != "CATEGORIES")
            continue;
        for (const std::string& piece : split_list(property.value)) {
            std::string tag = trim(unescape_text(piece));
            if (!tag.empty())
                tags.push_back(casefold(tag));
        }
    }
    std::sort(tags.begin(), tags.end());
    tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
    return tags;
}

// PRIORITY as an integer (read_ascii_integer, inside optional white space). Anything else
// makes the object unreadable, as undecodable text does: another client's object is then
// skipped by a listing instead of stopping it.
std::optional<std::int64_t> priority_of(const RawComponent& component) {
    const RawProperty* property = component.first("PRIORITY");
    if (!property)
        return std::nullopt;
    std::int64_t value = 0;
    const std::errc read = read_ascii_integer(trim(unescape_text(property->value)), value);
    if (read == std::errc::result_out_of_range)
        fail_object(CalendarDataError::Problem::MALFORMED, "PRIORITY value is out of range");
    if (read != std::errc())
        fail_object(CalendarDataError::Problem::MALFORMED, "PRIORITY value is not an integer");
    return value;
}

// DUE as due text: a date as YYYY-MM-DD; a date-time in the task parser's normalised form,
// with the offset of UTC or of its time zone, without one when floating. A TZID the object
// does not define leaves the value floating, as libical itself reads it. A value that does not
// decode is returned as written.
std::optional<std::string> decoded_due(const std::string& data, const ParsedObject& parsed,
                                       std::string_view name = "DUE",
                                       std::string_view exact_param = EXACT_DUE_PARAM) {
    const RawProperty* property = parsed.vtodo().first(name);
    if (!property)
        return std::nullopt;
    std::optional<Due> due = read_date_time_value(property->value, property->param("VALUE"));
    if (!due)
        return std::string(property->value);
    if (due->is_date)
        return due->format();
    if (!due->has_offset) {
        if (const std::string* tzid = property->param("TZID")) {
            if (const auto offset = zone_offset(data, parsed.raw, *tzid, *due)) {
                due->has_offset = true;
                due->offset = *offset * MICROS_PER_SECOND;
            }
        }
    }
    const std::string text = due->format();
    if (due->has_offset) {
        if (const std::string* exact = property->param(exact_param)) {
            const std::optional<std::string> decoded = percent_decode_param(*exact);
            const std::optional<Due> full = decoded ? read_normalised_due(*decoded) : std::nullopt;
            if (full && !full->is_date && full->format() == *decoded &&
                full->truncated().format() == text) {
                return *decoded;
            }
        }
    }
    return text;
}

// Reads PRIORITY first, then source ID, title, status, due, tags and description.
CanonicalTask canonical_of(const std::string& data, const ParsedObject& parsed) {
    const RawComponent& todo = parsed.vtodo();
    CanonicalTask task;
    task.priority = priority_of(todo);
    task.source_id = text_value(todo, "X-PELLORY-SOURCE-ID", "");
    task.title = text_value(todo, "SUMMARY", "");
    task.status = to_upper(text_value(todo, "STATUS", "NEEDS-ACTION"));
    task.due = decoded_due(data, parsed);
    task.tags = tags_of(todo);
    task.description = text_value(todo, "DESCRIPTION", "");
    task.reminders = reminders_of(parsed.raw, todo);
    const std::vector<std::string> owned = owned_parts(todo);
    if (std::find(owned.begin(), owned.end(), OWN_START) != owned.end())
        task.start = decoded_due(data, parsed, "DTSTART", EXACT_START_PARAM);
    task.repeat = repeat_of(todo, owned);
    task.parent = parent_of(todo, owned);
    return task;
}

// An object the readers accept: parsed, with a VTODO whose PRIORITY reads.
ParsedObject readable_object(const std::string& data) {
    ParsedObject parsed = first_vtodo(data);
    (void)priority_of(parsed.vtodo());
    return parsed;
}

IcsMetadata metadata_of(const ParsedObject& parsed) {
    const RawComponent& todo = parsed.vtodo();
    return IcsMetadata{text_value(todo, "UID", ""), text_value(todo, "X-PELLORY-SOURCE-ID", ""),
                       text_value(todo, "X-PELLORY-BRIDGE-ID", ""),
                       text_value(todo, "X-PELLORY-BRIDGE", "")};
}

// Every line end as CR LF (RFC 5545 3.1): a listing's XML may have turned the server's CR LF
// into LF (XML 1.0 section 2.11), and some servers store what they are sent. A bare CR is part
// of its line, as the scan reads it, and stays.
std::string with_crlf(std::string text) {
    std::size_t bare = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
        bare += text[i] == '\n' && (i == 0 || text[i - 1] != '\r') ? 1 : 0;
    if (bare == 0)
        return text;
    std::string out;
    out.reserve(text.size() + bare);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
            out += '\r';
        out += text[i];
    }
    return out;
}

}  // namespace

namespace {

// The properties of a task that Pellory writes, but for UID: the same lines in a new object and
// in an edit of the server's copy. `completed_stamp` empty: no COMPLETED line (a kept one
// stands).
void append_owned(std::string& out, const LocalTask& task, const std::string& bridge_id,
                  const std::string& stamp, const std::optional<DueProperty>& due,
                  const std::optional<DueProperty>& start, const std::string& completed_stamp,
                  const std::optional<std::int64_t>& sequence = std::nullopt) {
    const std::string status = task.completed ? "COMPLETED" : "NEEDS-ACTION";
    append_property(out, "DTSTAMP", {}, stamp);
    append_property(out, "LAST-MODIFIED", {}, stamp);
    if (sequence)
        append_property(out, "SEQUENCE", {}, std::to_string(*sequence));
    append_text(out, "SUMMARY", task.title);
    append_text(out, "DESCRIPTION", trim(task.raw_line));
    append_property(out, "STATUS", {}, status);
    append_property(out, "PERCENT-COMPLETE", {}, task.completed ? "100" : "0");
    if (!completed_stamp.empty())
        append_property(out, "COMPLETED", {}, completed_stamp);
    if (due)
        append_property(out, "DUE", due->params, due->value);
    if (start)
        append_property(out, "DTSTART", start->params, start->value);
    append_relations(out, task, !start ? "" : task.start ? OWN_START : OWN_ANCHOR);
    if (task.priority)
        append_property(out, "PRIORITY", {}, std::to_string(*task.priority));
    if (!task.tags.empty()) {
        std::string list;
        for (const std::string& tag : task.tags) {
            if (!list.empty())
                list += ',';
            list += escape_text(sanitize_text(tag));
        }
        append_property(out, "CATEGORIES", {}, list);
    }
    append_text(out, "X-PELLORY-BRIDGE", "1");
    append_text(out, "X-PELLORY-BRIDGE-ID", bridge_id);
    append_text(out, "X-PELLORY-SOURCE-ID", task.source_id);
}

std::optional<DueProperty> due_of(const LocalTask& task) {
    if (task.due && !task.due->empty())
        return due_value(*task.due);
    return std::nullopt;
}

// DTSTART: the task's start, or for a repeat without one its due, marked as such.
std::optional<DueProperty> start_of(const LocalTask& task) {
    if (task.start)
        return due_value(*task.start, EXACT_START_PARAM);
    if (task.repeat && task.due && !task.due->empty())
        return due_value(*task.due, EXACT_START_PARAM);
    return std::nullopt;
}

// The fixed-offset zones the DUE and DTSTART values name, each once.
std::vector<std::int64_t> fixed_zones(const std::optional<DueProperty>& due,
                                      const std::optional<DueProperty>& start) {
    std::vector<std::int64_t> out;
    for (const auto* property : {&due, &start}) {
        if (*property && (*property)->fixed_offset &&
            std::find(out.begin(), out.end(), *(*property)->fixed_offset) == out.end())
            out.push_back(*(*property)->fixed_offset);
    }
    return out;
}

// The properties an edit of the server's copy writes anew; every other line stays.
bool owned_property(std::string_view name) {
    static constexpr std::string_view OWNED[] = {"DTSTAMP",
                                                 "LAST-MODIFIED",
                                                 "SEQUENCE",
                                                 "SUMMARY",
                                                 "DESCRIPTION",
                                                 "STATUS",
                                                 "PERCENT-COMPLETE",
                                                 "COMPLETED",
                                                 "DUE",
                                                 "PRIORITY",
                                                 "CATEGORIES",
                                                 "X-PELLORY-OWNS",
                                                 "X-PELLORY-PARENT",
                                                 "X-PELLORY-BRIDGE",
                                                 "X-PELLORY-BRIDGE-ID",
                                                 "X-PELLORY-SOURCE-ID"};
    for (const std::string_view owned : OWNED) {
        if (name == owned)
            return true;
    }
    return false;
}

// Whether the object defines a time zone of this TZID.
bool defines_zone(const RawObject& raw, const std::string& tzid) {
    for (const RawComponent& component : raw.components) {
        if (component.name == "VTIMEZONE" && text_value(component, "TZID", "") == tzid)
            return true;
    }
    return false;
}

// The text edited as one: the ranges removed and the text inserted at one offset.
std::string edited_text(const std::string& data,
                        const std::vector<std::pair<std::size_t, std::size_t>>& removed,
                        std::size_t insert_at, const std::string& added) {
    std::string out;
    out.reserve(data.size() + added.size());
    std::size_t pos = 0;
    bool inserted = false;
    const auto insert_before = [&](std::size_t at) {
        if (inserted || insert_at > at)
            return;
        out.append(data, pos, insert_at - pos);
        out += added;
        pos = insert_at;
        inserted = true;
    };
    // Removed lines are whole property lines in document order; the insertion point is a line
    // start outside them, before, between or after them.
    for (const auto& [begin, end] : removed) {
        insert_before(begin);
        out.append(data, pos, begin - pos);
        pos = end;
    }
    insert_before(data.size());
    out.append(data, pos, std::string::npos);
    return out;
}

// Where lines added to the VTODO become its own properties. RFC 5545 3.6.2 puts a VTODO's
// properties before its components ("todoprop *alarmc"): before its first VALARM when it has
// one, else where its own lines end.
std::size_t property_insertion_point(const ParsedObject& parsed, std::size_t text_size) {
    const RawComponent& todo = parsed.vtodo();
    if (parsed.todo + 1 < parsed.raw.components.size()) {
        const RawComponent& next = parsed.raw.components[parsed.todo + 1];
        if (todo.end_line == std::string::npos || next.begin < todo.end_line)
            return next.begin;
    }
    return todo.insertion_point(text_size);
}

// What goes before lines inserted at `insert_at`: a line end for a last line without one.
std::string line_start_at(const std::string& data, std::size_t insert_at) {
    if (insert_at > 0 && data[insert_at - 1] == '\r')
        return "\n";  // a last line cut after its CR
    if (insert_at > 0 && data[insert_at - 1] != '\n')
        return "\r\n";
    return {};
}

// An edit of well-formed text stays well formed. Other text is read the way libical reads it,
// which can differ from our line scan (a bare CR, say), so the edit might make it unreadable:
// such an object is refused rather than written back broken.
void check_edit(const ParsedObject& parsed, const std::string& out) {
    if (parsed.raw.plain)
        return;
    try {
        (void)first_vtodo(out);
    } catch (const CalendarDataError&) {
        std::throw_with_nested(
            CalendarDataError(CalendarDataError::Problem::MALFORMED, MALFORMED_MESSAGE));
    }
}

}  // namespace

std::string build_ics(const LocalTask& task, const std::string& uid, const std::string& bridge_id,
                      std::optional<TimePoint> now) {
    const std::string stamp = utc_stamp(now.value_or(std::chrono::system_clock::now()));
    const std::optional<DueProperty> due = due_of(task);
    const std::optional<DueProperty> start = start_of(task);

    std::string out;
    append_content_line(out, "BEGIN:VCALENDAR");
    append_text(out, "PRODID", PRODID);
    append_content_line(out, "VERSION:2.0");
    for (const std::int64_t offset : fixed_zones(due, start))
        append_fixed_zone(out, offset);
    append_content_line(out, "BEGIN:VTODO");
    append_text(out, "UID", uid);
    append_owned(out, task, bridge_id, stamp, due, start, task.completed ? stamp : std::string());
    append_alarms(out, task);
    append_content_line(out, "END:VTODO");
    append_content_line(out, "END:VCALENDAR");
    return out;
}

std::string update_ics(const std::string& data, const LocalTask& task, const std::string& bridge_id,
                       std::optional<TimePoint> now) {
    const std::string stamp = utc_stamp(now.value_or(std::chrono::system_clock::now()));
    const std::optional<DueProperty> due = due_of(task);
    const std::optional<DueProperty> start = start_of(task);
    const ParsedObject parsed = first_vtodo(data);
    const RawComponent& todo = parsed.vtodo();

    // A completion time another client recorded stays while the task is still completed.
    const RawProperty* completed = todo.first("COMPLETED");
    const bool keep_completed = task.completed && completed &&
                                to_upper(text_value(todo, "STATUS", "NEEDS-ACTION")) == "COMPLETED";
    std::optional<std::int64_t> sequence;
    if (const RawProperty* written = todo.first("SEQUENCE")) {
        std::int64_t value = 0;
        if (read_ascii_integer(trim(std::string(written->value)), value) == std::errc() &&
            value >= 0 && value < INT64_MAX)
            sequence = value + 1;
    }

    std::vector<std::pair<std::size_t, std::size_t>> removed;
    // DTSTART, RRULE and the parent relation go when the task writes its own or Pellory wrote
    // the ones there; other clients' stay.
    const std::vector<std::string> owned = owned_parts(todo);
    const auto owns = [&](std::string_view name) {
        return std::find(owned.begin(), owned.end(), name) != owned.end();
    };
    const bool replace_start = start || owns(OWN_START) || owns(OWN_ANCHOR);
    const bool replace_rule = task.repeat || owns("RRULE");
    const bool replace_parent = (task.parent && !task.parent_uid.empty()) || owns("RELATED-TO");
    for (const RawProperty& property : todo.properties) {
        const bool replaced = owned_property(property.name) ||
                              (property.name == "DTSTART" && replace_start) ||
                              (property.name == "RRULE" && replace_rule) ||
                              (replace_parent && parent_relation(property));
        if (replaced && !(keep_completed && &property == completed))
            removed.emplace_back(property.begin, property.end);
    }
    // Pellory's own alarms are written anew; other clients' alarms stay.
    for (const RawComponent& component : parsed.raw.components) {
        if (component.begin > todo.begin && component.begin < todo.end &&
            component.end != std::string::npos && own_alarm(component))
            removed.emplace_back(component.begin, component.end);
    }
    std::sort(removed.begin(), removed.end());
    const std::size_t insert_at = property_insertion_point(parsed, data.size());
    std::string added = line_start_at(data, insert_at);
    append_owned(added, task, bridge_id, stamp, due, start,
                 task.completed && !keep_completed ? stamp : std::string(), sequence);
    append_alarms(added, task);

    std::string out = edited_text(data, removed, insert_at, added);
    // A value at a fixed offset needs its zone: added before the VTODO unless the object has it.
    for (const std::int64_t offset : fixed_zones(due, start)) {
        if (defines_zone(parsed.raw, fixed_tzid(offset)))
            continue;
        std::string zone;
        append_fixed_zone(zone, offset);
        out.insert(todo.begin, zone);
    }
    out = with_crlf(std::move(out));
    check_edit(parsed, out);
    return out;
}

std::string cancel_ics(const std::string& data, std::optional<TimePoint> now) {
    const std::string stamp = utc_stamp(now.value_or(std::chrono::system_clock::now()));
    const ParsedObject parsed = first_vtodo(data);
    const RawComponent& todo = parsed.vtodo();

    const std::size_t insert_at = todo.insertion_point(data.size());
    const std::string eol = "\r\n";
    std::string added = line_start_at(data, insert_at);
    added += "STATUS:CANCELLED" + eol;
    added += "PERCENT-COMPLETE:0" + eol;
    added += "LAST-MODIFIED:" + stamp + eol;

    std::vector<std::pair<std::size_t, std::size_t>> removed;
    for (const RawProperty& property : todo.properties) {
        if (property.name == "STATUS" || property.name == "PERCENT-COMPLETE" ||
            property.name == "COMPLETED" || property.name == "LAST-MODIFIED") {
            removed.emplace_back(property.begin, property.end);
        }
    }
    std::string out = with_crlf(edited_text(data, removed, insert_at, added));
    check_edit(parsed, out);
    return out;
}

CanonicalTask canonical_from_ics(const std::string& data) {
    return canonical_of(data, readable_object(data));
}

IcsMetadata metadata_from_ics(const std::string& data) {
    return metadata_of(readable_object(data));
}

std::string canonical_hash_from_ics(const std::string& data) {
    return payload_hash(canonical_from_ics(data));
}

struct IcsReading::Parsed {
    ParsedObject object;
};

IcsReading::IcsReading(const std::string& data)
    : data_(&data),
      parsed_(std::make_unique<const Parsed>(Parsed{readable_object(data)})),
      metadata_(metadata_of(parsed_->object)) {}

IcsReading::~IcsReading() = default;
IcsReading::IcsReading(IcsReading&&) noexcept = default;
IcsReading& IcsReading::operator=(IcsReading&&) noexcept = default;

std::string IcsReading::canonical_hash() const {
    return payload_hash(canonical_of(*data_, parsed_->object));
}

}  // namespace pellory_bridge

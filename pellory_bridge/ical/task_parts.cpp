/*
 * Turns a task's reminders, repeat rule and parent into iCalendar lines and reads them back from a
 * scanned VTODO. The append functions add lines to a caller's string, and build_ics and update_ics
 * both use them, so a new object and an edited one get the same lines. On reading, canonical_of
 * passes the result of owned_parts to repeat_of and parent_of, which return nothing for a property
 * that is not listed there. Alarms are marked one by one instead, by a property inside the VALARM.
 * The writer and the reader must agree on these marks, or Pellory's own lines would be taken for
 * another client's and kept beside the new ones.
 */
#include "pellory_bridge/ical/task_parts.hpp"

#include <algorithm>
#include <cstdint>

#include "pellory_bridge/taskfile/due.hpp"
#include "pellory_bridge/taskfile/markers.hpp"
#include "pellory_bridge/text/ascii.hpp"

namespace pellory_bridge {

namespace {

constexpr std::string_view OWN_ALARM = "X-PELLORY-ALARM";
// This name and the next are also spelled out in owned_property (vtodo.cpp); a rename here alone
// would leave the old lines in place when the server's copy is edited.
constexpr std::string_view OWNS = "X-PELLORY-OWNS";
constexpr std::string_view PARENT = "X-PELLORY-PARENT";

// An exact comparison: owned_parts has already put the names in upper case.
bool listed(const std::vector<std::string>& owned, std::string_view name) {
    return std::find(owned.begin(), owned.end(), name) != owned.end();
}

// A DURATION value (RFC 5545 3.3.6) of whole seconds: "PT0S", "-P1W", "-P1D", "-PT2H".
std::string duration_value(std::int64_t seconds) {
    // Zero is a multiple of a week too, and would come out as "P0W" below.
    if (seconds == 0)
        return "PT0S";
    std::string out = seconds < 0 ? "-P" : "P";
    std::int64_t left = seconds < 0 ? -seconds : seconds;
    // Weeks cannot be combined with other units in a DURATION, so they serve only for exact
    // multiples: 604800 gives "P1W", but 691200 gives "P8D".
    if (left % (7 * 86400) == 0)
        return out + std::to_string(left / (7 * 86400)) + "W";
    if (left >= 86400) {
        out += std::to_string(left / 86400) + "D";
        left %= 86400;
    }
    // Whole days end here, because a "T" must be followed by a time part.
    if (left == 0)
        return out;
    out += 'T';
    if (left >= 3600)
        out += std::to_string(left / 3600) + "H";
    // The remainder after whole hours decides, so a zero part is left out: 5400 gives "PT1H30M"
    // and 7200 gives "PT2H".
    if (left % 3600 >= 60)
        out += std::to_string(left % 3600 / 60) + "M";
    if (left % 60 != 0)
        out += std::to_string(left % 60) + "S";
    return out;
}

// A DURATION value as seconds; nullopt for anything else.
std::optional<std::int64_t> read_duration(std::string_view text) {
    std::int64_t sign = 1;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        sign = text[0] == '-' ? -1 : 1;
        text.remove_prefix(1);
    }
    if (text.empty() || text[0] != 'P')
        return std::nullopt;
    text.remove_prefix(1);
    std::int64_t total = 0;
    bool in_time = false;
    bool any = false;
    // -1 means that no digits are waiting for a unit, which keeps a missing number apart from a
    // written 0. For "-PT2H", T sets in_time, 2 is held here, H adds 7200 and the sign makes it
    // -7200.
    std::int64_t number = -1;
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            number = (number < 0 ? 0 : number) * 10 + (c - '0');
            // Checked after each digit, so neither the next multiplication by 10 nor the one by
            // the unit (at most 604800) can overflow.
            if (number > 100'000'000)
                return std::nullopt;
            continue;
        }
        if (c == 'T' && number < 0 && !in_time) {
            in_time = true;
            continue;
        }
        if (number < 0)
            return std::nullopt;
        // The side of the "T" decides which letters count: M is minutes after it and is refused
        // before it, as are H and S, while W and D are refused after it.
        std::int64_t unit = 0;
        if (!in_time && c == 'W') {
            unit = 7 * 86400;
        } else if (!in_time && c == 'D') {
            unit = 86400;
        } else if (in_time && c == 'H') {
            unit = 3600;
        } else if (in_time && c == 'M') {
            unit = 60;
        } else if (in_time && c == 'S') {
            unit = 1;
        } else {
            return std::nullopt;
        }
        total += number * unit;
        number = -1;
        any = true;
    }
    // Refuses a text without a single complete part ("P", "PT") and digits left without a unit
    // ("P1D5").
    if (!any || number >= 0)
        return std::nullopt;
    return sign * total;
}

// YYYYMMDDTHHMMSSZ of a date-time with an offset, moved to UTC and cut to whole seconds.
Due in_utc(const Due& when) {
    const Due whole = when.truncated();
    // Seconds from the local day's midnight to the instant in UTC; negative, or 86400 and more,
    // when the offset moves it to another day.
    const std::int64_t seconds =
        ((whole.hour * 60LL + whole.minute) * 60 + whole.second) - whole.offset / MICROS_PER_SECOND;
    // Division rounded down, since C++ rounds toward zero. 01:00 at +02:00 gives 3600 - 7200 =
    // -3600, hence one day back, and in_day becomes 82800, which is 23:00 of the day before.
    const std::int64_t days = day_number(whole) + (seconds >= 0 ? seconds / 86400
                                                                : -((-seconds + 86399) / 86400));
    const std::int64_t in_day = seconds - (days - day_number(whole)) * 86400;
    Due out = with_days(whole, days);
    out.hour = static_cast<int>(in_day / 3600);
    out.minute = static_cast<int>(in_day / 60 % 60);
    out.second = static_cast<int>(in_day % 60);
    out.microsecond = 0;
    out.has_offset = true;
    out.offset = 0;
    return out;
}

// Expects a result of in_utc: the "Z" is added without a look at the offset.
std::string utc_value(const Due& utc) {
    std::string value;
    append_digits(value, utc.year, 4);
    append_digits(value, utc.month, 2);
    append_digits(value, utc.day, 2);
    value += 'T';
    append_digits(value, utc.hour, 2);
    append_digits(value, utc.minute, 2);
    append_digits(value, utc.second, 2);
    value += 'Z';
    return value;
}

// A TEXT property, with the exact text beside a value RFC 5545 cannot hold (as vtodo.cpp does).
void append_text_property(std::string& out, std::string_view name, std::string_view text) {
    // The comparison comes before escaping, so a comma or line feed, which an escape holds
    // exactly, does not bring in the parameter.
    const std::string shown = sanitize_text(text);
    std::vector<Param> params;
    if (shown != text)
        params.push_back({std::string(EXACT_TEXT_PARAM), percent_encode_param(text)});
    append_property(out, name, params, escape_text(shown));
}

// The reminder one VALARM's TRIGGER says; nullopt when it says nothing readable. A date-time
// is UTC on the server (RFC 5545 3.8.6.3); the reminder as written, kept in X-PELLORY-ALARM,
// is taken while it still names the same instant.
std::optional<std::string> reminder_of(const RawComponent& alarm) {
    const RawProperty* trigger = alarm.first("TRIGGER");
    if (!trigger)
        return std::nullopt;
    const std::string* type = trigger->param("VALUE");
    if (type && ascii_iequals(*type, "DATE-TIME")) {
        const std::optional<Due> when = read_date_time_value(trigger->value, type);
        // Without the "Z" the value names no instant, so it cannot be compared or given back as a
        // reminder.
        if (!when || !when->has_offset)
            return std::nullopt;
        const std::string written = text_value(alarm, OWN_ALARM, "");
        const std::optional<Due> full = read_normalised_due(written);
        // The kept text must be in normalised form and give the same UTC second as the trigger. A
        // reminder at 01:00+02:00 thus comes back with its own offset, but once another client
        // moves the trigger, the new time wins.
        if (full && !full->is_date && full->has_offset && full->format() == written &&
            in_utc(*full).format() == when->format())
            return written;
        return when->format();
    }
    // A duration is the default type of TRIGGER. The kept reminder text is not consulted here, so
    // a changed duration takes effect at once.
    const std::optional<std::int64_t> seconds = read_duration(trigger->value);
    if (!seconds)
        return std::nullopt;
    const std::string* related = trigger->param("RELATED");
    const std::string offset = format_reminder_offset(*seconds);
    // RELATED=START (the default) counts from DTSTART, which @remind never writes.
    return related && ascii_iequals(*related, "END") ? offset : "start" + offset;
}

}  // namespace

void append_alarms(std::string& out, const LocalTask& task) {
    for (const std::string& reminder : task.reminders) {
        append_content_line(out, "BEGIN:VALARM");
        append_property(out, "ACTION", {}, "DISPLAY");
        append_text_property(out, "DESCRIPTION", task.title);
        if (const std::optional<std::int64_t> offset = reminder_offset(reminder)) {
            append_property(out, "TRIGGER", {{"RELATED", "END"}}, duration_value(*offset));
        } else if (const std::optional<Due> when = read_normalised_due(reminder)) {
            append_property(out, "TRIGGER", {{"VALUE", "DATE-TIME"}}, utc_value(in_utc(*when)));
        }
        // Written for offsets as well, because own_alarm knows the alarm by this property.
        append_text_property(out, OWN_ALARM, reminder);
        append_content_line(out, "END:VALARM");
    }
}

void append_relations(std::string& out, const LocalTask& task, std::string_view owned_start) {
    std::string owns(owned_start);
    if (task.repeat) {
        // The semicolons and commas of a rule are its syntax, so it goes in unescaped, unlike the
        // UID below.
        append_property(out, "RRULE", {}, *task.repeat);
        owns += owns.empty() ? "RRULE" : " RRULE";
    }
    // Without a UID there is nothing to relate to, so the parent is neither written nor claimed.
    if (task.parent && !task.parent_uid.empty()) {
        append_property(out, "RELATED-TO", {{"RELTYPE", "PARENT"}}, escape_text(task.parent_uid));
        append_text_property(out, PARENT, *task.parent);
        owns += owns.empty() ? "RELATED-TO" : " RELATED-TO";
    }
    // Comes last because the names are gathered above: "DTSTART" with a repeat and a parent gives
    // "DTSTART RRULE RELATED-TO".
    if (!owns.empty())
        append_property(out, OWNS, {}, owns);
}

std::vector<std::string> owned_parts(const RawComponent& todo) {
    std::vector<std::string> out;
    const RawProperty* owns = todo.first(OWNS);
    if (!owns)
        return out;
    // Names separated by spaces: Radicale keeps only the first of comma-separated values of a
    // property it does not know, and Xandikos escapes the commas (read here all the same).
    const std::string value = unescape_text(owns->value);
    std::string_view rest = value;
    while (!rest.empty()) {
        // Either separator ends a name, and an empty piece is dropped: "RRULE, RELATED-TO" gives
        // two names, not three.
        const std::size_t end = std::min(rest.find_first_of(", "), rest.size());
        if (end > 0)
            out.push_back(ascii_upper(rest.substr(0, end)));
        // Steps over the separator too; the bound covers the last name, which has none after it.
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    return out;
}

bool own_alarm(const RawComponent& component) {
    return component.name == "VALARM" && component.first(OWN_ALARM) != nullptr;
}

// Shared by parent_of and update_ics, so the relation that is read and the one that is replaced
// are chosen by the same test.
bool parent_relation(const RawProperty& property) {
    if (property.name != "RELATED-TO")
        return false;
    const std::string* type = property.param("RELTYPE");
    return !type || ascii_iequals(*type, "PARENT");
}

std::vector<std::string> reminders_of(const RawObject& raw, const RawComponent& todo) {
    std::vector<std::string> out;
    for (const RawComponent& component : raw.components) {
        // The scan gives a flat list, so nesting is told by byte offsets. An unterminated VTODO
        // has npos as its end and takes in whatever follows it.
        if (component.begin <= todo.begin || component.begin >= todo.end || !own_alarm(component))
            continue;
        if (std::optional<std::string> reminder = reminder_of(component))
            out.push_back(std::move(*reminder));
    }
    // The order of the alarms in the text and repeated reminders make no difference to the result;
    // unique drops only neighbours, so the sort must come first.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::optional<std::string> repeat_of(const RawComponent& todo,
                                     const std::vector<std::string>& owned) {
    const RawProperty* rule = todo.first("RRULE");
    // Another client's rule is not listed, and so does not become the task's repeat.
    if (!rule || !listed(owned, "RRULE"))
        return std::nullopt;
    return normalised_rule(rule->value);
}

std::optional<std::string> parent_of(const RawComponent& todo,
                                     const std::vector<std::string>& owned) {
    // The source ID alone is not enough: when a client removes the RELATED-TO but keeps
    // X-PELLORY-PARENT, the loop finds no relation and the task has no parent.
    if (!listed(owned, "RELATED-TO") || !todo.first(PARENT))
        return std::nullopt;
    for (const RawProperty& property : todo.properties) {
        if (parent_relation(property))
            return text_value(todo, PARENT, "");
    }
    return std::nullopt;
}

}  // namespace pellory_bridge

/*
 * Reads the text inside @remind, @start and @every into the normalised values a task stores, and
 * works out when a repeating task comes next. read_line_markers is the way in for a parsed line:
 * it expects task.due to be set already and checks the markers against it and each other. Repeats
 * are kept as RRULE text, which rule_parts splits again for normalised_rule, repeat_words and
 * next_occurrence. next_occurrence_of applies the rule to a whole task and moves its start and due
 * together. Bad marker text throws InvalidMarker, while a rule whose next date cannot be worked
 * out gives nullopt.
 */
#include "pellory_bridge/taskfile/markers.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <map>

#include "pellory_bridge/text/whitespace.hpp"

namespace pellory_bridge {

namespace {

constexpr std::int64_t MINUTE = 60;
constexpr std::int64_t HOUR = 60 * MINUTE;
constexpr std::int64_t DAY = 24 * HOUR;
constexpr std::int64_t WEEK = 7 * DAY;
// Far beyond any reminder, and far from overflowing the seconds of a due.
constexpr std::int64_t MAX_OFFSET = 1000 * WEEK;

// The table below runs from the largest unit to the smallest, and format_reminder_offset depends
// on that order to find the shortest spelling.
struct Unit {
    char letter;
    std::int64_t seconds;
};
constexpr std::array<Unit, 5> UNITS{
    {{'w', WEEK}, {'d', DAY}, {'h', HOUR}, {'m', MINUTE}, {'s', 1}}};

// A count of ASCII digits, 1 to 999999.
std::optional<std::int64_t> read_count(std::string_view text) {
    // Six digits at most keep the later products small: 999999 weeks in seconds is about 6 *
    // 10^11, far inside 64 bits.
    if (text.empty() || text.size() > 6)
        return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that is no digit, so the end is compared too, and
    // "2x" fails. It also accepts a minus sign, which the test for at least 1 turns away together
    // with zero.
    if (ec != std::errc() || end != text.data() + text.size() || value < 1)
        return std::nullopt;
    return value;
}

// "-1d", "+2h", "0": the seconds, or nullopt when the text is no offset at all.
std::optional<std::int64_t> read_offset_text(std::string_view text) {
    if (text == "0")
        return 0;
    // The shortest offset is a sign, one digit and a unit letter. Zero has the single spelling
    // "0"; "+0d" fails in read_count.
    if (text.size() < 3 || (text[0] != '-' && text[0] != '+'))
        return std::nullopt;
    const char letter = text.back();
    const auto unit = std::find_if(UNITS.begin(), UNITS.end(),
                                   [&](const Unit& u) { return u.letter == letter; });
    if (unit == UNITS.end())
        return std::nullopt;
    const std::optional<std::int64_t> count = read_count(text.substr(1, text.size() - 2));
    if (!count)
        return std::nullopt;
    const std::int64_t seconds = *count * unit->seconds;
    // The one case that throws: the text is a proper offset, but too far away. "-1000w" is still
    // accepted and "-1001w" is not.
    if (seconds > MAX_OFFSET)
        throw InvalidMarker("'" + std::string(text) + "' is more than 1000 weeks from the due");
    return text[0] == '-' ? -seconds : seconds;
}

std::string_view trimmed(std::string_view s) {
    return trim_view(s);
}

struct Frequency {
    std::string_view word;    // as @every writes it
    std::string_view plural;  // "weeks"
    std::string_view freq;    // RRULE FREQ
};
constexpr std::array<Frequency, 4> FREQUENCIES{{{"day", "days", "DAILY"},
                                                {"week", "weeks", "WEEKLY"},
                                                {"month", "months", "MONTHLY"},
                                                {"year", "years", "YEARLY"}}};
// Compared as text with a rule's BYDAY, so only the days in this very order count as the weekday
// repeat.
constexpr std::string_view WEEKDAYS = "MO,TU,WE,TH,FR";

// Changes ASCII letters only and does not depend on the locale.
std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// The parts of a rule by name; false when the text is no list of NAME=VALUE parts or names a
// part twice.
bool rule_parts(std::string_view rule, std::map<std::string, std::string>& parts) {
    std::size_t pos = 0;
    // `<=` lets the loop see an empty last part, so an empty rule and one that ends in ";" are
    // both refused. The names land in a sorted map, which is where normalised_rule gets its fixed
    // order from.
    while (pos <= rule.size()) {
        const std::size_t end = std::min(rule.find(';', pos), rule.size());
        const std::string_view part = rule.substr(pos, end - pos);
        const std::size_t eq = part.find('=');
        if (eq == std::string_view::npos || eq == 0)
            return false;
        if (!parts.emplace(upper(part.substr(0, eq)), upper(part.substr(eq + 1))).second)
            return false;
        pos = end + 1;
    }
    return parts.contains("FREQ");
}

// A part's value, empty when the rule has none (without adding it, as operator[] would).
std::string part(const std::map<std::string, std::string>& parts, const std::string& name) {
    const auto found = parts.find(name);
    return found == parts.end() ? std::string() : found->second;
}

}  // namespace

std::vector<std::string> read_reminders(std::string_view value) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    // `<=` makes a trailing comma or an empty value give an empty piece, which is refused below.
    // After the last piece `pos` is one past the size, and the loop ends.
    while (pos <= value.size()) {
        const std::size_t end = std::min(value.find(',', pos), value.size());
        const std::string_view piece = trimmed(value.substr(pos, end - pos));
        pos = end + 1;
        if (piece.empty())
            throw InvalidMarker("a reminder between commas is empty");
        std::string reminder;
        if (const std::optional<std::int64_t> offset = read_offset_text(piece)) {
            // Writing the offset anew gives equal offsets one spelling: "-60m" is read as -3600
            // seconds and written "-1h".
            reminder = format_reminder_offset(*offset);
        } else if (piece[0] == '-' || piece[0] == '+') {
            throw InvalidMarker("'" + std::string(piece) +
                                "' is no offset: write a sign, a count and w, d, h or m "
                                "(-1d, -2h, -30m)");
        } else {
            Due when;
            try {
                when = read_due(piece);
            } catch (const InvalidDue& refused) {
                throw InvalidMarker("'" + std::string(piece) + "': " + refused.what());
            }
            if (when.is_date)
                throw InvalidMarker("'" + std::string(piece) +
                                    "' is a date: a reminder needs a time and a UTC offset");
            reminder = when.format();
        }
        // Duplicates are found by their normalised text and the first one keeps its place. The
        // same moment written with two different UTC offsets stays as two reminders.
        if (std::find(out.begin(), out.end(), reminder) == out.end())
            out.push_back(std::move(reminder));
    }
    return out;
}

// Tells offset reminders from those with a date-time. The result must be tested as an optional:
// "0" is an offset whose value is zero.
std::optional<std::int64_t> reminder_offset(std::string_view reminder) {
    try {
        return read_offset_text(reminder);
    } catch (const InvalidMarker&) {
        return std::nullopt;
    }
}

std::string format_reminder_offset(std::int64_t seconds) {
    if (seconds == 0)
        return "0";
    const std::int64_t magnitude = seconds < 0 ? -seconds : seconds;
    // The first unit that divides evenly wins: 604800 seconds give "+1w", while 5400 are no whole
    // number of hours and give "+90m".
    for (const Unit& unit : UNITS) {
        if (magnitude % unit.seconds == 0) {
            return (seconds < 0 ? "-" : "+") + std::to_string(magnitude / unit.seconds) +
                   unit.letter;
        }
    }
    return std::to_string(seconds) + "s";  // not reached: every count divides by 1
}

std::string read_repeat(std::string_view value) {
    const std::string_view text = trimmed(value);
    if (text == "weekday")
        return "FREQ=WEEKLY;BYDAY=" + std::string(WEEKDAYS);
    std::int64_t count = 1;
    std::string_view word = text;
    // Without a space the whole text is the word and the count stays 1. With one, the part before
    // it has to be a count, so "every week" inside the marker is refused for its count.
    if (const std::size_t space = text.find(' '); space != std::string_view::npos) {
        const std::optional<std::int64_t> read = read_count(text.substr(0, space));
        if (!read)
            throw InvalidMarker("'" + std::string(text) + "': the count must be 1 to 999999");
        count = *read;
        word = trimmed(text.substr(space + 1));
        if (word == "weekday" || word == "weekdays")
            throw InvalidMarker("'" + std::string(text) +
                                "': weekday repeats take no count; write @every(weekday)");
    }
    for (const Frequency& f : FREQUENCIES) {
        // The plural needs a count before it: "weeks" alone is refused, because there `text` and
        // `word` are the same. The singular goes with either, so "2 week" and "2 weeks" both give
        // "FREQ=WEEKLY;INTERVAL=2".
        if (word == f.word || (word == f.plural && text != word)) {
            std::string rule = "FREQ=" + std::string(f.freq);
            if (count != 1)
                rule += ";INTERVAL=" + std::to_string(count);
            return rule;
        }
    }
    throw InvalidMarker("'" + std::string(text) +
                        "' is no repeat: write day, week, month, year, weekday or a count and "
                        "one of them (2 weeks)");
}

// Gives rules that differ only in case, in the order of their parts or in a needless INTERVAL=1
// the same text: "byday=mo;interval=1;freq=weekly" becomes "FREQ=WEEKLY;BYDAY=MO". Text that
// rule_parts cannot split is returned unchanged.
std::string normalised_rule(std::string_view rule) {
    std::map<std::string, std::string> parts;
    if (!rule_parts(rule, parts))
        return std::string(rule);
    std::string out = "FREQ=" + part(parts, "FREQ");
    // FREQ, and INTERVAL below, are taken out once written, or the loop over the remaining parts
    // would write them again.
    parts.erase("FREQ");
    if (const auto interval = parts.find("INTERVAL"); interval != parts.end()) {
        if (interval->second != "1")
            out += ";INTERVAL=" + interval->second;
        parts.erase(interval);
    }
    for (const auto& [name, part] : parts)
        out += ";" + name + "=" + part;
    return out;
}

std::string repeat_words(std::string_view rule) {
    std::map<std::string, std::string> parts;
    if (rule_parts(rule, parts)) {
        if (parts.size() == 2 && part(parts, "FREQ") == "WEEKLY" &&
            part(parts, "BYDAY") == WEEKDAYS)
            return "every weekday";
        const auto interval = parts.find("INTERVAL");
        // The number of parts a rule has when nothing but FREQ and perhaps INTERVAL is in it. Any
        // further part, such as COUNT, would be lost in plain words, so such a rule is shown as
        // RRULE text.
        const std::size_t plain = interval == parts.end() ? 1 : 2;
        for (const Frequency& f : FREQUENCIES) {
            if (parts.size() != plain || part(parts, "FREQ") != f.freq)
                continue;
            if (interval == parts.end())
                return "every " + std::string(f.word);
            return "every " + interval->second + " " + std::string(f.plural);
        }
    }
    return "RRULE " + std::string(rule);
}

namespace {

// Due::format writes the year in four digits and drops higher ones, so a later year has to be
// stopped here.
std::optional<Due> within_calendar(const Due& due) {
    if (due.year > 9999)
        return std::nullopt;
    return due;
}

}  // namespace

// Gives the first occurrence after the anchor, never the anchor itself, with its wall-clock time
// and UTC offset kept. Only FREQ with an optional INTERVAL and the plain weekday rule are worked
// out; others give nullopt.
std::optional<Due> next_occurrence(std::string_view rule, const Due& anchor) {
    std::map<std::string, std::string> parts;
    if (!rule_parts(rule, parts))
        return std::nullopt;
    std::int64_t interval = 1;
    if (const auto found = parts.find("INTERVAL"); found != parts.end()) {
        const std::optional<std::int64_t> read = read_count(found->second);
        if (!read)
            return std::nullopt;
        interval = *read;
    }
    const std::string freq = part(parts, "FREQ");
    const std::size_t known = 1 + (parts.contains("INTERVAL") ? 1 : 0);
    if (freq == "WEEKLY" && parts.size() == 2 && part(parts, "BYDAY") == WEEKDAYS) {
        // Starts from the next day and steps over Saturday (6) and Sunday (7), so a Friday leads
        // to the Monday after it.
        Due next = with_days(anchor, day_number(anchor) + 1);
        while (iso_weekday_of(next) > 5)
            next = with_days(next, day_number(next) + 1);
        return within_calendar(next);
    }
    if (parts.size() != known)
        return std::nullopt;
    if (freq == "DAILY")
        return within_calendar(with_days(anchor, day_number(anchor) + interval));
    if (freq == "WEEKLY")
        return within_calendar(with_days(anchor, day_number(anchor) + 7 * interval));
    const std::int64_t months = freq == "MONTHLY" ? interval : freq == "YEARLY" ? 12 * interval : 0;
    if (months == 0)
        return std::nullopt;
    // Occurrences on a day a month lacks (the 31st, 29 February) are skipped, not moved.
    for (std::int64_t step = 1; step <= 400 * 12; ++step) {
        // Months are counted from year 0 and always from the anchor, so a skipped month does not
        // shift the day. For 31 January 2024 monthly, step 1 gives 24289, which is February and
        // lacks the day; step 2 gives 31 March. A yearly 29 February 2024 is found at step 4, in
        // 2028.
        const std::int64_t index = anchor.year * 12LL + (anchor.month - 1) + step * months;
        const auto year = static_cast<int>(index / 12);
        const int month = static_cast<int>(index % 12) + 1;
        if (year > 9999)
            return std::nullopt;
        if (valid_date(year, month, anchor.day)) {
            Due next = anchor;
            next.year = year;
            next.month = month;
            return next;
        }
    }
    return std::nullopt;
}

namespace {

// Microseconds since the epoch of a date-time with an offset.
std::int64_t instant(const Due& due) {
    // The offset is east of UTC, so it is subtracted: 09:00+02:00 is 07:00 UTC. This lets a start
    // and a due with different offsets be compared as moments.
    return day_number(due) * MICROS_PER_DAY +
           ((due.hour * 60LL + due.minute) * 60 + due.second) * MICROS_PER_SECOND +
           due.microsecond - due.offset;
}

Due read_value(std::string_view marker, const std::string& value) {
    try {
        return read_due(value);
    } catch (const InvalidDue& refused) {
        throw InvalidMarker("invalid @" + std::string(marker) + " value '" + value +
                            "': " + refused.what());
    }
}

}  // namespace

// Fills reminders, start and repeat. The start comes before the repeat because @every accepts
// either a due or a start as its anchor. An exception can leave the task with the earlier markers
// already filled in.
void read_line_markers(const std::optional<std::string>& remind,
                       const std::optional<std::string>& start,
                       const std::optional<std::string>& every, LocalTask& task) {
    if (remind) {
        try {
            task.reminders = read_reminders(*remind);
        } catch (const InvalidMarker& refused) {
            throw InvalidMarker("invalid @remind value '" + *remind + "': " + refused.what());
        }
        for (const std::string& reminder : task.reminders) {
            if (!task.due && reminder_offset(reminder))
                throw InvalidMarker("the offset reminder '" + reminder + "' needs @due");
        }
    }
    if (start) {
        const Due begins = read_value("start", *start);
        if (task.due) {
            const std::optional<Due> due = read_normalised_due(*task.due);
            if (due && due->is_date != begins.is_date)
                throw InvalidMarker("@start and @due must both be dates or both date-times");
            // Dates are compared by day and date-times by moment; the test above has made sure
            // that both are of the same kind. A start equal to the due is allowed.
            if (due && (begins.is_date ? day_number(begins) > day_number(*due)
                                       : instant(begins) > instant(*due)))
                throw InvalidMarker("@start is after @due");
        }
        task.start = begins.format();
    }
    if (every) {
        try {
            task.repeat = read_repeat(*every);
        } catch (const InvalidMarker& refused) {
            throw InvalidMarker("invalid @every value '" + *every + "': " + refused.what());
        }
        if (!task.due && !task.start)
            throw InvalidMarker("@every needs @due or @start");
    }
}

std::optional<NextOccurrence> next_occurrence_of(const LocalTask& task) {
    if (!task.repeat)
        return std::nullopt;
    // The start leads when there is one, and the rule is applied to it alone; the due then follows
    // by the same number of days.
    const std::optional<std::string>& anchor_text = task.start ? task.start : task.due;
    const std::optional<Due> anchor =
        anchor_text ? read_normalised_due(*anchor_text) : std::nullopt;
    if (!anchor)
        return std::nullopt;
    const std::optional<Due> next = next_occurrence(*task.repeat, *anchor);
    if (!next)
        return std::nullopt;
    NextOccurrence out;
    if (!task.start) {
        out.due = next->format();
        return out;
    }
    out.start = next->format();
    if (task.due) {
        const std::optional<Due> due = read_normalised_due(*task.due);
        if (!due)
            return std::nullopt;
        // Start 1 May and due 3 May with a weekly rule give 8 May and 10 May. Applying the rule to
        // each date on its own could change the span between them, as when a month lacks one of
        // the days.
        const std::int64_t moved = day_number(*due) + day_number(*next) - day_number(*anchor);
        const Due next_due = with_days(*due, moved);
        // The due lies at or after the start and can pass the year 9999 although the start did
        // not. There is then no next occurrence at all, not one with a start alone.
        if (next_due.year > 9999)
            return std::nullopt;
        out.due = next_due.format();
    }
    return out;
}

}  // namespace pellory_bridge

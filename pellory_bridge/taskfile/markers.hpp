#pragma once
// The values of the task line's @remind, @start and @every markers, and the calendar steps of a
// repeat. Every reader throws InvalidMarker with the reason; the parser words it as a line error.
// Each value has one normalised text, which the task, its canonical form and the iCalendar codec
// all hold, so that what the file says and what the server reads back compare as text.
//
//   reminder   a date-time as Due::format writes it, or an offset from the due: "0", or a sign,
//              a count and one of w d h m s ("-1d", "-90m", "+15m"), in the largest unit that
//              holds it exactly
//   repeat     an RRULE value (RFC 5545 3.3.10): FREQ first, INTERVAL (left out when 1), then
//              the other parts in name order ("FREQ=WEEKLY;INTERVAL=2")

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "pellory_bridge/taskfile/due.hpp"
#include "pellory_bridge/taskfile/task.hpp"

namespace pellory_bridge {

class InvalidMarker : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

// @remind(...): reminders separated by commas, each a date-time with a UTC offset (as @due
// takes it) or an offset from the due ("-1d", "-2h", "-30m", "-1w", "0"). Normalised, in the
// order written, without repeats.
std::vector<std::string> read_reminders(std::string_view value);

// An offset reminder's seconds from the due (negative: before it); nullopt for a date-time.
std::optional<std::int64_t> reminder_offset(std::string_view reminder);

// Seconds as an offset reminder: "0", "-1d", "+90m".
std::string format_reminder_offset(std::int64_t seconds);

// @every(...): "day", "week", "month", "year", "weekday", or a count and one of the first four
// ("2 weeks", "3 day"). The normalised RRULE value.
std::string read_repeat(std::string_view value);

// An RRULE value as another client wrote it, in the normalised form (parts in the order
// above, names upper case, INTERVAL=1 left out). Text that is no list of NAME=VALUE parts is
// returned as it is.
std::string normalised_rule(std::string_view rule);

// "every week", "every 2 days", "every weekday"; for a rule @every cannot write, "RRULE ..."
// with the rule itself.
std::string repeat_words(std::string_view rule);

// The first occurrence of a repeat written by @every after `anchor`: the anchor moved by the
// rule's step (a day, a week, the next Monday to Friday, a month or a year times INTERVAL, on
// the same day of the month; a month without that day is skipped, as RFC 5545 3.3.10 skips
// invalid dates). Wall-clock time and offset stay. nullopt for a rule @every cannot write.
std::optional<Due> next_occurrence(std::string_view rule, const Due& anchor);

// Where a repeating task goes once an occurrence is done: the normalised @due and @start of
// the next occurrence. The start (when there is one) is the rule's anchor; the due keeps its
// distance from it.
struct NextOccurrence {
    std::optional<std::string> due;
    std::optional<std::string> start;
};

// nullopt when the task does not repeat, its rule is not one @every writes, or the next
// occurrence lies beyond the year 9999.
std::optional<NextOccurrence> next_occurrence_of(const LocalTask& task);

// The trimmed values of one line's @remind, @start and @every (nullopt: not on the line), read,
// checked against each other and against the task's due, and stored in `task`. Throws
// InvalidMarker with the whole complaint ("invalid @start value 'x': ...", "@start is after
// @due", "@every needs @due or @start", "the offset reminder '-1d' needs @due").
void read_line_markers(const std::optional<std::string>& remind,
                       const std::optional<std::string>& start,
                       const std::optional<std::string>& every, LocalTask& task);

}  // namespace pellory_bridge

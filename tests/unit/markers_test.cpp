// The task line's @remind, @start and @every markers, subtasks by indentation, and the steps
// of a repeat.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pellory_bridge/engine/run/checkbox_edit.hpp"
#include "pellory_bridge/errors.hpp"
#include "pellory_bridge/taskfile/markers.hpp"
#include "pellory_bridge/taskfile/parser.hpp"

using namespace pellory_bridge;

namespace {

// Returns the message of the ParseError that parse_text throws, so tests can compare whole
// messages, line prefix included. An exception of another type is not caught here and fails the
// test by itself.
std::string parse_error(std::string_view text) {
    try {
        parse_text(text);
    } catch (const ParseError& e) {
        return e.what();
    }
    // Text that parses comes back as this marker, so a refusal that does not happen shows up as a
    // readable mismatch.
    return "(no error)";
}

// One line and the fields expected from it. The loop compares every field, so an empty start or
// repeat states that the line must yield none, not that the field goes unchecked.
struct MarkerCase {
    std::string line;
    const char* title;
    std::vector<std::string> reminders;
    std::optional<std::string> start;
    std::optional<std::string> repeat;
};

// Reminders are stored in the largest unit that fits and repeated ones are dropped: -1w, -7d, -60m
// becomes -1w, -1h, because seven days are the week already listed. A start equal to the due is
// accepted: 08:00+01:00 and 07:00Z are the same instant.
TEST(Markers, ValidFormsAreNormalised) {
    const std::vector<MarkerCase> cases = {
        {"- [ ] Pay rent @due(2025-03-14) @remind(-1d)", "Pay rent", {"-1d"}, {}, {}},
        {"Call @due(2025-03-14T10:00+01:00) @remind(-2h, -30m,0)", "Call", {"-2h", "-30m", "0"},
         {}, {}},
        {"Call @due(2025-03-14T10:00Z) @remind(-1w, -7d, -60m)", "Call", {"-1w", "-1h"}, {}, {}},
        {"Ring @remind(2025-03-14T09:00+01:00)", "Ring", {"2025-03-14T09:00:00+01:00"}, {}, {}},
        {"Ring @remind(20250314T0900Z, 0) @due(2025-03-15)", "Ring",
         {"2025-03-14T09:00:00+00:00", "0"}, {}, {}},
        {"Plan @start(2025-03-10) @due(2025-03-14)", "Plan", {}, "2025-03-10", {}},
        {"Plan @start(2025-W11-1) alone", "Plan alone", {}, "2025-03-10", {}},
        {"Plan @start(2025-03-10T08:00+01:00) @due(2025-03-10T07:00Z)", "Plan", {},
         "2025-03-10T08:00:00+01:00", {}},
        {"Water plants @due(2025-03-14) @every(week)", "Water plants", {}, {}, "FREQ=WEEKLY"},
        {"Water @every( 2 weeks ) @start(2025-03-14)", "Water", {}, "2025-03-14",
         "FREQ=WEEKLY;INTERVAL=2"},
        {"Log @every(3 day) @due(2025-03-14)", "Log", {}, {}, "FREQ=DAILY;INTERVAL=3"},
        {"Log @every(1 month) @due(2025-03-14)", "Log", {}, {}, "FREQ=MONTHLY"},
        {"Tax @every(year) @due(2025-04-30)", "Tax", {}, {}, "FREQ=YEARLY"},
        {"Standup @every(weekday) @due(2025-03-14T09:00+01:00)", "Standup", {}, {},
         "FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR"},
        // Not markers: not after white space, upper case, unclosed.
        {"mail@remind(-1d) @Every(day) @start(", "mail@remind(-1d) @Every(day) @start(", {}, {},
         {}},
    };
    for (const MarkerCase& c : cases) {
        const std::vector<LocalTask> tasks = parse_text(c.line);
        // Stops here on a wrong count, since front() on an empty vector is undefined.
        ASSERT_EQ(tasks.size(), 1u) << c.line;
        const LocalTask& task = tasks.front();
        EXPECT_EQ(task.title, c.title) << c.line;
        EXPECT_EQ(task.reminders, c.reminders) << c.line;
        EXPECT_EQ(task.start, c.start) << c.line;
        EXPECT_EQ(task.repeat, c.repeat) << c.line;
    }
}

// Messages are compared whole, so rewording one in the parser means changing it here too. Start
// and due are compared as instants: 10:00+01:00 is 09:00Z and therefore after a due of 08:30Z. The
// last case puts the fault on the second line to show that the number is counted, not fixed.
TEST(Markers, RefusedFormsNameTheLine) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"A @remind(-1d)", "Line 1: the offset reminder '-1d' needs @due"},
        {"A @due(2025-03-14) @remind(-1x)",
         "Line 1: invalid @remind value '-1x': '-1x' is no offset: write a sign, a count and w, "
         "d, h or m (-1d, -2h, -30m)"},
        {"A @due(2025-03-14) @remind(-1d,)",
         "Line 1: invalid @remind value '-1d,': a reminder between commas is empty"},
        {"A @remind(2025-03-14)",
         "Line 1: invalid @remind value '2025-03-14': '2025-03-14' is a date: a reminder needs a "
         "time and a UTC offset"},
        {"A @remind(2025-03-14T09:00)",
         "Line 1: invalid @remind value '2025-03-14T09:00': '2025-03-14T09:00': date-time "
         "requires a timezone"},
        {"A @due(2025-03-14) @remind(-1001w)",
         "Line 1: invalid @remind value '-1001w': '-1001w' is more than 1000 weeks from the due"},
        {"A @remind(-1d) @remind(-2d)", "Line 1: duplicate recognized metadata"},
        {"A @start(2025-03-15) @due(2025-03-14)", "Line 1: @start is after @due"},
        {"A @start(2025-03-14T10:00+01:00) @due(2025-03-14T08:30Z)",
         "Line 1: @start is after @due"},
        {"A @start(2025-03-14) @due(2025-03-14T08:30Z)",
         "Line 1: @start and @due must both be dates or both date-times"},
        {"A @start(soon)", "Line 1: invalid @start value 'soon': not an ISO 8601 date"},
        {"A @every(week)", "Line 1: @every needs @due or @start"},
        {"A @due(2025-03-14) @every(fortnight)",
         "Line 1: invalid @every value 'fortnight': 'fortnight' is no repeat: write day, week, "
         "month, year, weekday or a count and one of them (2 weeks)"},
        {"A @due(2025-03-14) @every(weeks)",
         "Line 1: invalid @every value 'weeks': 'weeks' is no repeat: write day, week, month, "
         "year, weekday or a count and one of them (2 weeks)"},
        {"A @due(2025-03-14) @every(0 days)",
         "Line 1: invalid @every value '0 days': '0 days': the count must be 1 to 999999"},
        {"A @due(2025-03-14) @every(2 weekdays)",
         "Line 1: invalid @every value '2 weekdays': '2 weekdays': weekday repeats take no "
         "count; write @every(weekday)"},
        {"ok\nB @every(day) @every(week) @due(2025-03-14)",
         "Line 2: duplicate recognized metadata"},
    };
    for (const auto& [line, message] : cases)
        EXPECT_EQ(parse_error(line), message) << line;
}

// The parent is the closest earlier task with a smaller indent. Nine tasks come from twelve lines:
// the blank line, the comment and the heading yield none, but only the heading clears the nesting.
// The tab line sits at column four, deeper than Pack at two, so Pack is its parent; a tab counted
// as one column would make it a child of Trip.
TEST(Markers, IndentedLinesAreSubtasksOfTheNearestShallowerLine) {
    const std::string text =
        "- [ ] Trip @id(trip)\n"
        "  - [ ] Book hotel\n"
        "    - [ ] Compare prices\n"
        "\n"
        "    <!-- a comment keeps the nesting -->\n"
        "    - [ ] Read reviews\n"
        "  - [ ] Pack\n"
        "\t- [ ] Tab is four columns\n"
        "\t  Deeper than a tab\n"
        "## Next\n"
        "  - [ ] After a heading: no parent\n"
        "- [ ] Top again\n";
    const std::vector<LocalTask> tasks = parse_text(text);
    ASSERT_EQ(tasks.size(), 9u);
    // Turns a task's parent link, which holds a source ID, into a title. "-" stands for no parent
    // and "?" for an ID that no parsed task has, so a dangling link cannot pass as a top-level
    // task.
    const auto parent_title = [&](const LocalTask& task) -> std::string {
        if (!task.parent)
            return "-";
        for (const LocalTask& other : tasks) {
            if (other.source_id == *task.parent)
                return other.title;
        }
        return "?";
    };
    const std::vector<std::string> want = {
        "-", "Trip", "Book hotel", "Book hotel", "Trip", "Pack", "Tab is four columns", "-", "-"};
    for (std::size_t k = 0; k < tasks.size(); ++k)
        EXPECT_EQ(parent_title(tasks[k]), want[k]) << tasks[k].title;
    EXPECT_EQ(tasks[1].parent, std::optional<std::string>("trip"));
}

// A month without the day is skipped, not shortened: 31 January leads to 31 March, and 29 February
// 2024 to 2028. Friday 14 March 2025 steps over the weekend to Monday the 17th. A date-time keeps
// its clock time and offset.
TEST(Markers, RepeatSteps) {
    struct Step {
        std::string rule;
        std::string from;
        std::string next;
    };
    const std::vector<Step> steps = {
        {"FREQ=DAILY", "2025-03-14", "2025-03-15"},
        {"FREQ=DAILY;INTERVAL=3", "2025-02-27", "2025-03-02"},
        {"FREQ=WEEKLY", "2025-03-14T09:00:00+01:00", "2025-03-21T09:00:00+01:00"},
        {"FREQ=WEEKLY;INTERVAL=2", "2025-12-26", "2026-01-09"},
        {"FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR", "2025-03-14", "2025-03-17"},
        {"FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR", "2025-03-12", "2025-03-13"},
        {"FREQ=MONTHLY", "2025-01-31", "2025-03-31"},
        {"FREQ=MONTHLY;INTERVAL=2", "2025-11-15", "2026-01-15"},
        {"FREQ=YEARLY", "2024-02-29", "2028-02-29"},
    };
    for (const Step& s : steps) {
        const std::optional<Due> next = next_occurrence(s.rule, read_due(s.from));
        ASSERT_TRUE(next) << s.rule;
        EXPECT_EQ(next->format(), s.next) << s.rule << " from " << s.from;
    }
    // A rule that the stepping does not cover gives an empty result rather than a guessed date.
    EXPECT_FALSE(next_occurrence("FREQ=MONTHLY;BYMONTHDAY=-1", read_due("2025-01-31")));
}

// In the second case the start moves one day, from Monday the 10th to the 11th, so the due moves
// from the 14th to the 15th, a Saturday, even though the rule names weekdays.
TEST(Markers, NextOccurrenceOfATask) {
    // Writes the next due and start as one string, with "-" for a date the task lacks and "none"
    // when there is no next occurrence. at(0) throws if the line yields no task.
    const auto next = [](const std::string& line) {
        const std::optional<NextOccurrence> n = next_occurrence_of(parse_text(line).at(0));
        return n ? n->due.value_or("-") + " " + n->start.value_or("-") : std::string("none");
    };
    EXPECT_EQ(next("[x] A @due(2025-03-14) @every(week)"), "2025-03-21 -");
    // The start is the anchor; the due keeps its distance from it.
    EXPECT_EQ(next("[x] A @start(2025-03-10) @due(2025-03-14) @every(weekday)"),
              "2025-03-15 2025-03-11");
    EXPECT_EQ(next("[x] A @start(2025-01-31) @every(month)"), "- 2025-03-31");
    EXPECT_EQ(next("[x] A @due(2025-03-14)"), "none");
}

// Each advance names a line counted from 1, then the new due and the new start. Only the box and
// the text inside the parentheses change: CR LF endings, the double space before @due and the line
// without an advance come back byte for byte.
TEST(Markers, AdvanceEditUnticksAndMovesTheDates) {
    const std::string text =
        "# Home\r\n"
        "- [x] Water plants @due(2025-03-14) @every(week) #home\r\n"
        "- [x] Plan @start(20250310T0800+0100)  @due(2025-03-14T09:00+01:00) @every(weekday)\r\n"
        "- [x] Done once @due(2025-03-14)\r\n";
    const std::string edited = with_advances(
        text, {{2, "2025-03-21", std::nullopt},
               {3, "2025-03-17T09:00:00+01:00", "2025-03-11T08:00:00+01:00"}});
    EXPECT_EQ(edited,
              "# Home\r\n"
              "- [ ] Water plants @due(2025-03-21) @every(week) #home\r\n"
              "- [ ] Plan @start(2025-03-11T08:00:00+01:00)  @due(2025-03-17T09:00:00+01:00) "
              "@every(weekday)\r\n"
              "- [x] Done once @due(2025-03-14)\r\n");
    // A line that lost its @due meanwhile is left alone, and the whole edit with it.
    EXPECT_THROW(with_advances(text, {{4, std::nullopt, "2025-03-15"}}), ConflictError);
}

TEST(Markers, RulesInWords) {
    EXPECT_EQ(repeat_words("FREQ=WEEKLY"), "every week");
    EXPECT_EQ(repeat_words("FREQ=DAILY;INTERVAL=2"), "every 2 days");
    EXPECT_EQ(repeat_words("FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR"), "every weekday");
    // A rule without a wording is given back raw behind "RRULE".
    EXPECT_EQ(repeat_words("FREQ=MONTHLY;BYDAY=1MO"), "RRULE FREQ=MONTHLY;BYDAY=1MO");
    // Normalising upper-cases the rule, puts FREQ first and INTERVAL second, and drops INTERVAL=1,
    // which is the default, so that different spellings of one rule can be compared as text.
    EXPECT_EQ(normalised_rule("interval=1;freq=weekly;wkst=MO"), "FREQ=WEEKLY;WKST=MO");
    EXPECT_EQ(normalised_rule("BYDAY=MO;FREQ=WEEKLY;INTERVAL=2"),
              "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO");
}

}  // namespace

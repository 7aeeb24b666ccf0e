// The codec for reminders, start, repeat and parent: what it writes, that it reads back the
// task exactly, and that an edit of the server's copy keeps what other clients added.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "pellory_bridge/engine/plan/models.hpp"
#include "pellory_bridge/ical/vtodo.hpp"
#include "pellory_bridge/taskfile/parser.hpp"

using namespace pellory_bridge;
using namespace std::chrono_literals;

namespace {

// Each build and edit below is given this same id, so an object is always edited as the bridge
// that wrote it.
const std::string BRIDGE = "6f1d2c3a-8e7b-4b1a-9c55-0d1e2f3a4b5c";
// A fixed time, 08:00 UTC on 1 March 2025, keeps the objects independent of the clock. Later edits
// in a chain pass NOW + 1h and NOW + 2h.
const TimePoint NOW = std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + 8h;

// Gives only the first task of the text, and at() throws if the line parses to none. Tests that
// need a subtask call parse_text themselves and take the last task.
LocalTask task_of(const std::string& line) {
    return parse_text(line).at(0);
}

// The text without folding, so that lines can be searched for.
std::string unfolded(std::string text) {
    // A fold is CRLF plus one space, so all three characters go: "SUMM\r\n ARY" becomes "SUMMARY".
    // Each pass shortens the text, so the loop ends.
    for (std::size_t at = text.find("\r\n "); at != std::string::npos; at = text.find("\r\n "))
        text.erase(at, 3);
    return text;
}

// The search moves on by one character, so overlapping matches count too: "aa" is found twice in
// "aaa".
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// The line may hold several task lines, of which the last is the one tested. Entries in lines may
// span several content lines, CRLF included, and are matched as one piece.
struct WriteCase {
    std::string line;
    std::vector<std::string> lines;   // content lines the object holds
    std::vector<std::string> absent;  // and does not
};

TEST(VTodoMarkers, WritesEachMarkerAsItsPropertyAndReadsItBack) {
    // Absolute reminders are written in UTC: 09:00+01:00 becomes 08:00Z, and 23:30-05:00 on the
    // 14th becomes 04:30Z on the 15th. A repeat without a start takes its DTSTART from the due
    // date, and the ownership line then says DTSTART-FROM-DUE, so that reading back does not turn
    // it into a start the file never gave.
    const std::vector<WriteCase> cases = {
        {"Pay @due(2025-03-14) @remind(-1d, -2h, 0)",
         {"BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Pay\r\nTRIGGER;RELATED=END:-P1D\r\n"
          "X-PELLORY-ALARM:-1d\r\nEND:VALARM",
          "TRIGGER;RELATED=END:-PT2H\r\n", "TRIGGER;RELATED=END:PT0S\r\n"},
         {"DTSTART", "RRULE", "X-PELLORY-OWNS"}},
        {"Ring @remind(2025-03-14T09:00+01:00, 2025-03-14T23:30-05:00)",
         {"TRIGGER;VALUE=DATE-TIME:20250314T080000Z\r\nX-PELLORY-ALARM:2025-03-14T09:00:00+01:00",
          "TRIGGER;VALUE=DATE-TIME:20250315T043000Z\r\n"},
         {"DUE"}},
        {"Plan @start(2025-03-10T08:00+01:00) @due(2025-03-14T17:00+02:00)",
         {"DTSTART;TZID=\"UTC+01:00\":20250310T080000\r\n",
          "DUE;TZID=\"UTC+02:00\":20250314T170000\r\n",
          "TZID:UTC+01:00\r\n", "TZID:UTC+02:00\r\n", "X-PELLORY-OWNS:DTSTART\r\n"},
         {"RRULE"}},
        {"Water @due(2025-03-14) @every(2 weeks)",
         {"DUE;VALUE=DATE:20250314\r\n", "DTSTART;VALUE=DATE:20250314\r\n",
          "RRULE:FREQ=WEEKLY;INTERVAL=2\r\n", "X-PELLORY-OWNS:DTSTART-FROM-DUE RRULE\r\n"},
         {}},
        {"Standup @start(2025-03-10) @every(weekday)",
         {"DTSTART;VALUE=DATE:20250310\r\n", "RRULE:FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR\r\n",
          "X-PELLORY-OWNS:DTSTART RRULE\r\n"},
         {"DUE"}},
        {"- [ ] Trip @id(trip)\n  - [ ] Book hotel",
         {"RELATED-TO;RELTYPE=PARENT:pellory-parent@local\r\n", "X-PELLORY-PARENT:trip\r\n",
          "X-PELLORY-OWNS:RELATED-TO\r\n"},
         {}},
    };
    for (const WriteCase& c : cases) {
        const std::vector<LocalTask> tasks = parse_text(c.line);
        LocalTask task = tasks.back();
        // The parsed task knows its parent, but the uid for RELATED-TO is supplied here. The
        // parent's id from the file travels separately, in X-PELLORY-PARENT.
        if (task.parent)
            task.parent_uid = "pellory-parent@local";
        // Only the searches use the unfolded text; the reader below gets the object as built,
        // folds included.
        const std::string ics = build_ics(task, "pellory-1@local", BRIDGE, NOW);
        const std::string text = unfolded(ics);
        for (const std::string& line : c.lines)
            EXPECT_NE(text.find(line), std::string::npos) << c.line << "\nwants " << line << "\n" << text;
        // The leading CRLF ties the name to the start of a line, so a mention inside another
        // property's value does not count.
        for (const std::string& name : c.absent)
            EXPECT_EQ(text.find("\r\n" + name), std::string::npos) << c.line << ": " << name;
        EXPECT_EQ(canonical_from_ics(ics), canonical_task(task)) << c.line << "\n" << text;
        EXPECT_EQ(canonical_hash_from_ics(ics), task_payload_hash(task)) << c.line;
    }
}

// A phone's copy: its own alarm, start and repeat on a task Pellory wrote.
std::string with_phone_additions(std::string ics) {
    // This alarm carries no X-PELLORY-ALARM line, unlike those Pellory writes. It goes in just
    // before END:VTODO, so it is still part of the task.
    const std::string additions =
        "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:phone\r\nTRIGGER:-PT5M\r\nEND:VALARM\r\n";
    ics.insert(ics.find("END:VTODO"), additions);
    return ics;
}

// The alarms go from three (two of Pellory's and the phone's) to two, then to one. Each edit
// starts from the result of the one before.
TEST(VTodoMarkers, UpdateReplacesOwnRemindersAndKeepsOtherClientsAlarms) {
    const LocalTask before = task_of("Pay @due(2025-03-14T10:00Z) @remind(-1d, -2h)");
    const std::string server = with_phone_additions(build_ics(before, "u@local", BRIDGE, NOW));
    ASSERT_EQ(canonical_from_ics(server), canonical_task(before));  // the phone's is not ours

    const LocalTask after = task_of("Pay @due(2025-03-14T10:00Z) @remind(-30m)");
    const std::string edited = update_ics(server, after, BRIDGE, NOW + 1h);
    EXPECT_EQ(count_of(edited, "BEGIN:VALARM"), 2u) << edited;
    EXPECT_EQ(count_of(edited, "X-PELLORY-ALARM"), 1u) << edited;
    EXPECT_NE(edited.find("DESCRIPTION:phone\r\nTRIGGER:-PT5M\r\nEND:VALARM"), std::string::npos);
    EXPECT_NE(edited.find("TRIGGER;RELATED=END:-PT30M"), std::string::npos);
    EXPECT_EQ(canonical_from_ics(edited).reminders, std::vector<std::string>{"-30m"});

    // No reminders left: only the phone's alarm stays.
    const LocalTask none = task_of("Pay @due(2025-03-14T10:00Z)");
    const std::string cleared = update_ics(edited, none, BRIDGE, NOW + 2h);
    EXPECT_EQ(count_of(cleared, "BEGIN:VALARM"), 1u) << cleared;
    EXPECT_EQ(canonical_from_ics(cleared), canonical_task(none));
}

TEST(VTodoMarkers, OtherClientsStartRepeatAndRelationStayUnlessTheFileSetsThem) {
    // RELATED-TO without RELTYPE means a parent in RFC 5545, so this copy has one sibling and one
    // parent, and no X-PELLORY-OWNS line.
    const std::string phone =
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Phone//EN\r\nBEGIN:VTODO\r\nUID:u@local\r\n"
        "DTSTAMP:20250101T000000Z\r\nSUMMARY:old\r\nDTSTART;VALUE=DATE:20250101\r\n"
        "RRULE:FREQ=YEARLY\r\nRELATED-TO;RELTYPE=SIBLING:other@local\r\n"
        "RELATED-TO:phone-parent@local\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
    // The file says nothing of them: the phone's stay, and read as none of Pellory's.
    const LocalTask plain = task_of("Pay @due(2025-03-14)");
    const std::string kept = update_ics(phone, plain, BRIDGE, NOW);
    for (const char* line : {"DTSTART;VALUE=DATE:20250101\r\n", "RRULE:FREQ=YEARLY\r\n",
                             "RELATED-TO;RELTYPE=SIBLING:other@local\r\n",
                             "RELATED-TO:phone-parent@local\r\n"})
        EXPECT_NE(kept.find(line), std::string::npos) << line;
    EXPECT_EQ(canonical_from_ics(kept), canonical_task(plain));

    // The file sets them: Pellory's replace the phone's (one DTSTART, one RRULE, one parent).
    const std::vector<LocalTask> tasks =
        parse_text("Trip @id(trip)\n  Pay @start(2025-03-10) @due(2025-03-14) @every(month)");
    LocalTask set = tasks.back();
    set.parent_uid = "pellory-trip@local";
    const std::string replaced = update_ics(kept, set, BRIDGE, NOW);
    // Counting from the line start leaves out the names listed in X-PELLORY-OWNS, which would
    // otherwise raise the count.
    EXPECT_EQ(count_of(replaced, "\r\nDTSTART"), 1u) << replaced;
    EXPECT_EQ(count_of(replaced, "\r\nRRULE"), 1u) << replaced;
    // The two are the phone's sibling and Pellory's parent, which took the place of
    // phone-parent@local.
    EXPECT_EQ(count_of(replaced, "\r\nRELATED-TO"), 2u) << replaced;  // the sibling stays
    EXPECT_NE(replaced.find("RELATED-TO;RELTYPE=SIBLING:other@local"), std::string::npos);
    EXPECT_EQ(canonical_from_ics(replaced), canonical_task(set));

    // And the file drops them again: Pellory's go, nothing comes back of the phone's.
    const std::string dropped = update_ics(replaced, plain, BRIDGE, NOW);
    EXPECT_EQ(count_of(dropped, "\r\nDTSTART"), 0u) << dropped;
    EXPECT_EQ(count_of(dropped, "\r\nRRULE"), 0u) << dropped;
    EXPECT_EQ(canonical_from_ics(dropped), canonical_task(plain));
}

TEST(VTodoMarkers, NewFieldsJoinTheComparedFields) {
    const LocalTask a = task_of("Pay @due(2025-03-14) @remind(-1d) @every(week)");
    const LocalTask b = task_of("Pay @start(2025-03-13) @due(2025-03-14) @remind(-2d)");
    // The due date and title are equal and so are not listed. The vectors are compared whole, so
    // the order of the fields matters as well.
    EXPECT_EQ(differing_fields(canonical_task(a), canonical_task(b)),
              (std::vector<TaskField>{TaskField::START, TaskField::REPEAT, TaskField::REMINDERS,
                                      TaskField::DESCRIPTION}));
    const std::string json = canonical_json(canonical_task(a));
    // Matching one unbroken string also pins the order of the keys and that nothing stands between
    // them.
    EXPECT_NE(json.find(R"("reminders":["-1d"],"repeat":"FREQ=WEEKLY","source_id")"),
              std::string::npos)
        << json;
    // A task without a repeat leaves the key out altogether rather than writing it empty, so its
    // canonical JSON is the same as if the field did not exist.
    EXPECT_EQ(canonical_json(canonical_task(task_of("Plain"))).find("repeat"), std::string::npos);
}

}  // namespace

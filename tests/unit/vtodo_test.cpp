/*
 * Checks the iCalendar VTODO codec: tasks are written with build_ics, read back with
 * canonical_from_ics, canonical_hash_from_ics and metadata_from_ics, and marked cancelled with
 * cancel_ics. The write tests compare what comes back with canonical_task and payload_hash of the
 * same local task, so the two paths to a canonical form must agree. The read tests feed hand-made
 * text of other clients, both readable and damaged, and state the canonical task or the error
 * expected. The cancel tests compare text before and after the edit, and a last test runs writing,
 * reading and cancelling on four threads. Times of writing are passed in as constants, so expected
 * text can be exact.
 */
#include <gtest/gtest.h>
#include <libical/ical.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pellory_bridge/engine/plan/models.hpp"
#include "pellory_bridge/errors.hpp"
#include "pellory_bridge/ical/vtodo.hpp"
#include "pellory_bridge/taskfile/parser.hpp"

using namespace pellory_bridge;
using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

// UID, BRIDGE and NOW are arguments of build_ics, and the golden files were compared with objects
// built from these very values. Changing one of them means changing the golden files and the
// literal time stamps in the tests as well.
const std::string UID = "pellory-0f3c@local";
const std::string BRIDGE = "6f1d2c3a-8e7b-4b1a-9c55-0d1e2f3a4b5c";
// The 789 ms are there on purpose: iCalendar times hold whole seconds, so a writer that rounded
// would give 12:34:57 where the tests expect 12:34:56.
const TimePoint NOW =
    std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + 12h + 34min + 56s + 789ms;
// 36 hours moves both the day and the time of day: 2024-05-01 12:34:56 becomes 2024-05-03
// 00:34:56. A stamp that took over only the date or only the time would show.
const TimePoint LATER = NOW + 36h;

// Reads in binary mode so that CR LF pairs reach the comparison unchanged on platforms that
// translate line ends. PELLORY_SOURCE_DIR has to come from the build as a string.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(PELLORY_SOURCE_DIR) + "/tests/data/vtodo/" + name,
                     std::ios::binary);
    // This check does not stop the test: a file that cannot be opened is reported by name and then
    // read as an empty string. Callers that go on to replace a placeholder in that string get
    // std::out_of_range from replace.
    EXPECT_TRUE(in) << name;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Throws instead of using a gtest assertion because fatal assertions only work in functions that
// return void. The test that loops over many lines catches the exception and goes on with the next
// line.
LocalTask parse_one(const std::string& line) {
    const std::vector<LocalTask> tasks = parse_text(line);
    if (tasks.size() != 1)
        throw std::runtime_error("expected one task from: " + line);
    return tasks.front();
}

// Builds a task without the parser, so title and raw_line can hold text that one task line could
// not, such as line breaks or NUL. The raw line is separate from the title because it is what the
// object's description comes from.
LocalTask make_task(std::string title, std::string raw_line) {
    LocalTask task;
    task.source_id = "t-1";
    task.title = std::move(title);
    task.raw_line = std::move(raw_line);
    task.line_number = 1;
    return task;
}

// A foreign calendar object around the given VTODO content lines.
std::string foreign(const std::string& lines) {
    // Each line passed in must bring its own CR LF, since END:VTODO is appended directly behind
    // it. The object carries a UID but no ownership properties, which is why the metadata tests
    // expect only the UID to be filled.
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other Client//EN\r\nBEGIN:VTODO\r\n"
           "UID:other-1\r\nDTSTAMP:20240101T000000Z\r\n" +
           lines + "END:VTODO\r\nEND:VCALENDAR\r\n";
}

std::string unfold(std::string text) {
    // A fold is CR LF plus one space, three octets that are no part of the value. Only the space
    // form is undone here, so this suits the writer's output and not text folded with tabs.
    for (std::size_t at; (at = text.find("\r\n ")) != std::string::npos;)
        text.erase(at, 3);
    return text;
}

// Turns a task into one string, so that a failed EXPECT_EQ prints both sides in full and a single
// comparison covers whatever the canonical form holds.
std::string describe(const CanonicalTask& task) {
    return canonical_json(task);
}

// The written text: CRLF line ends, every line at most 75 octets, no control characters but
// the tab, and nothing RFC 5545 forbids between content lines.
void expect_well_formed(const std::string& ics) {
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < ics.size(); ++i) {
        const auto b = static_cast<unsigned char>(ics[i]);
        if (b == '\r') {
            ASSERT_LT(i + 1, ics.size());
            ASSERT_EQ(ics[i + 1], '\n') << "bare CR at " << i;
            // The length leaves out the CR LF, and line_start points at the first octet after the
            // previous one, so a folded line's leading space counts towards the 75. The count is
            // in octets: a three-byte character uses up three.
            EXPECT_LE(i - line_start, 75u) << ics.substr(line_start, i - line_start);
            line_start = i + 2;
            // Steps onto the LF, and the loop's own increment steps past it. An LF met anywhere
            // else therefore had no CR before it and fails the control byte check below.
            ++i;
            continue;
        }
        ASSERT_TRUE(b >= 0x20 || b == '\t') << "control byte " << int(b) << " at " << i;
        ASSERT_NE(b, 0x7F);
    }
    // line_start moves only after a CR LF, so it equals the size just when the last two octets
    // were such a pair. Text without a final line end leaves it short.
    EXPECT_EQ(line_start, ics.size()) << "text must end with CRLF";
}

// The one rule everything else serves: what build_ics writes reads back to the task's own
// canonical form.
void expect_reads_back(const LocalTask& task) {
    const std::string ics = build_ics(task, UID, BRIDGE, NOW);
    expect_well_formed(ics);
    // The wanted form is taken from the local task and the other from the written text. The two
    // are compared as JSON, which shows where they differ, and by hash, which also covers the
    // direct path through canonical_hash_from_ics.
    const CanonicalTask want = canonical_task(task);
    const CanonicalTask got = canonical_from_ics(ics);
    EXPECT_EQ(describe(got), describe(want)) << ics;
    EXPECT_EQ(canonical_hash_from_ics(ics), payload_hash(want));
}

}  // namespace

TEST(VTodoWrite, MatchesGoldenObjects) {
    LocalTask paid = parse_one(
        "  - [x] Pay M\u00fcller invoice, rent; \\misc @id(inv-7) @due(2024-05-01T09:00+02:00) "
        "@priority(0) #Work #finance  ");
    // Compares byte for byte, so property order, folding, escaping and time stamps are all fixed
    // here. A deliberate change of the written form has to update these files too; the round-trip
    // tests alone would not notice a change that still reads back.
    EXPECT_EQ(build_ics(paid, UID, BRIDGE, NOW), fixture("completed_fixed_offset.ics"));

    LocalTask milk = parse_one("- [ ] Buy milk");
    EXPECT_EQ(build_ics(milk, UID, BRIDGE, NOW), fixture("open_minimal.ics"));
}

TEST(VTodoWrite, OnlyTheTimeOfWritingMoves) {
    LocalTask task = parse_one("- [x] Done @due(2024-05-01) #a");
    const std::string first = build_ics(task, UID, BRIDGE, NOW);
    const std::string second = build_ics(task, UID, BRIDGE, LATER);
    EXPECT_EQ(canonical_hash_from_ics(first), canonical_hash_from_ics(second));
    auto stamps = [](const std::string& ics) {
        std::vector<std::string> lines;
        std::istringstream in(ics);
        // getline splits at the LF and leaves the CR on the line, which is why the expected
        // strings end in \r. The order of the three properties is checked along with their values.
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("DTSTAMP:") || line.starts_with("LAST-MODIFIED:") ||
                line.starts_with("COMPLETED:")) {
                lines.push_back(line);
            }
        }
        return lines;
    };
    // Cut, not rounded, to whole seconds; one instant for all three.
    EXPECT_EQ(stamps(first), (std::vector<std::string>{"DTSTAMP:20240501T123456Z\r",
                                                       "LAST-MODIFIED:20240501T123456Z\r",
                                                       "COMPLETED:20240501T123456Z\r"}));
    EXPECT_EQ(stamps(second), (std::vector<std::string>{"DTSTAMP:20240503T003456Z\r",
                                                        "LAST-MODIFIED:20240503T003456Z\r",
                                                        "COMPLETED:20240503T003456Z\r"}));
}

TEST(VTodoWrite, TextReadsBackExactly) {
    // Each text goes through the codec as title, as description and as source id, so an entry
    // covers three properties at once. The NUL entry passes its length, 3 + 1 + 6 = 10, because a
    // plain literal would end at the NUL.
    const std::vector<std::string> texts = {
        "a,b;c\\d \"quoted\" 'single' : colon",
        "backslash-n is not a line break: a\\nb \\N \\, \\;",
        "M\u00fcller \u6771\u4eac \u0645\u0631\u062d\u0628\u0627 "
        "\U0001F389\U0001F468\u200D\U0001F469",
        // Edges libical would strip, and characters outside the system's white-space set.
        " leading and trailing ",
        "\t tab edges \t",
        "\u200Bzero width\u200B",
        "\uFEFF- [x] Done",
        "inner\u00A0no-break\u3000ideographic",
        // Control characters RFC 5545 cannot hold, and non-characters XML refuses.
        std::string("nul\0inside", 10),
        "esc \x1b[31mred\x1b[0m bell\x07 del\x7f",
        "\x01\x02\x03 only controls \x1f",
        "non-character \uFFFE \uFFFF",
        "line\nbreaks\r\nand\rreturns",
        // Long enough to fold, with multi-byte characters across every fold point.
        std::string(40, 'x') + "\u00e9\u00e9\u00e9\U0001F600\U0001F600" + std::string(200, 'y') +
            "\u6771\u4eac\u6771\u4eac\u6771\u4eac\u6771\u4eac\u6771\u4eac\u6771\u4eac\u6771\u4eac"
            "\u6771\u4eac\u6771\u4eac\u6771\u4eac\u6771\u4eac\u6771\u4eac\u6771\u4eac",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        expect_reads_back(make_task(text, "- [ ] " + text));
        // The source id is written to a property of its own, so its escaping is checked apart from
        // that of title and description, which stay harmless here.
        LocalTask as_id = make_task("t", "t");
        as_id.source_id = text;
        expect_reads_back(as_id);
    }
    // The description is the trimmed line: U+00A0 at an edge goes, U+200B stays.
    const LocalTask edges = make_task("x", "\u00A0 - [ ] x \u200B\u00A0\u3000");
    EXPECT_EQ(canonical_from_ics(build_ics(edges, UID, BRIDGE, NOW)).description, "- [ ] x \u200B");
}

TEST(VTodoWrite, DueReadsBackInEveryForm) {
    struct Case {
        std::string due;
        std::string written;  // the DUE line as written
    };
    // Expected lines by kind of value: a date has VALUE=DATE, offset zero is written with Z, and
    // other offsets get a TZID named after the offset. The zone name holds whole seconds at most,
    // so +01:00:00.500000 becomes UTC+01:00, and -00:00:00.250000 cuts to zero and is written with
    // Z. In both cases the parameter keeps the exact value.
    const std::vector<Case> cases = {
        {"2024-05-01", "DUE;VALUE=DATE:20240501"},
        {"0001-01-01", "DUE;VALUE=DATE:00010101"},
        {"9999-12-31", "DUE;VALUE=DATE:99991231"},
        {"2024-05-01T09:00:00+00:00", "DUE:20240501T090000Z"},
        {"2024-05-01T09:00:00+02:00", "DUE;TZID=\"UTC+02:00\":20240501T090000"},
        {"2024-12-31T23:59:59-05:30", "DUE;TZID=\"UTC-05:30\":20241231T235959"},
        {"2024-05-01T09:00:00+05:30:15", "DUE;TZID=\"UTC+05:30:15\":20240501T090000"},
        {"2024-05-01T09:00:00-00:00:15", "DUE;TZID=\"UTC-00:00:15\":20240501T090000"},
        {"0001-01-01T00:00:00+23:59:59", "DUE;TZID=\"UTC+23:59:59\":00010101T000000"},
        {"9999-12-31T23:59:59-23:59", "DUE;TZID=\"UTC-23:59\":99991231T235959"},
        // Fractions of a second: truncated in DUE, exact in X-PELLORY-DUE.
        {"2024-05-01T09:00:00.500000-05:30",
         "DUE;TZID=\"UTC-05:30\";X-PELLORY-DUE=\"2024-05-01T09:00:00.500000-05:30\":"
         "20240501T090000"},
        {"2024-05-01T09:00:00.000001+00:00",
         "DUE;X-PELLORY-DUE=\"2024-05-01T09:00:00.000001+00:00\":20240501T090000Z"},
        {"2024-05-01T09:00:00+01:00:00.500000",
         "DUE;TZID=\"UTC+01:00\";X-PELLORY-DUE=\"2024-05-01T09:00:00+01:00:00.500000\":"
         "20240501T090000"},
        {"2024-05-01T09:00:00-00:00:00.250000",
         "DUE;X-PELLORY-DUE=\"2024-05-01T09:00:00-00:00:00.250000\":20240501T090000Z"},
        {"2024-05-01T09:00:59.999999-23:59:59.999999",
         "DUE;TZID=\"UTC-23:59:59\";X-PELLORY-DUE=\"2024-05-01T09:00:59.999999-23:59:59.999999\":"
         "20240501T090059"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.due);
        LocalTask task = make_task("Due", "- [ ] Due");
        task.due = c.due;
        const std::string ics = build_ics(task, UID, BRIDGE, NOW);
        // Lines with the exact parameter can pass 75 octets and be folded, so the text is unfolded
        // before the search. The CR LF on both sides makes this a match of the whole line, not of
        // a part of it.
        EXPECT_NE(unfold(ics).find("\r\n" + c.written + "\r\n"), std::string::npos) << ics;
        const bool needs_zone = c.written.find("TZID") != std::string::npos;
        // A TZID refers to a VTIMEZONE in the same object, so the definition must be there
        // whenever the DUE line has one. Dates and UTC times must not drag in a zone that nothing
        // uses.
        EXPECT_EQ(ics.find("BEGIN:VTIMEZONE") != std::string::npos, needs_zone) << ics;
        expect_reads_back(task);
    }
}

TEST(VTodoWrite, OptionalPropertiesAndPriorityZero) {
    LocalTask bare = make_task("Bare", "Bare");
    const std::string bare_ics = build_ics(bare, UID, BRIDGE, NOW);
    // The leading CR LF ties each name to the start of a line, so the same letters inside a value
    // or a longer property name do not count.
    for (const char* absent : {"\r\nDUE", "\r\nPRIORITY", "\r\nCATEGORIES", "\r\nCOMPLETED"}) {
        EXPECT_EQ(bare_ics.find(absent), std::string::npos) << absent;
    }
    const CanonicalTask read = canonical_from_ics(bare_ics);
    EXPECT_FALSE(read.due);
    EXPECT_FALSE(read.priority);
    EXPECT_TRUE(read.tags.empty());

    LocalTask zero = bare;
    // Zero is a priority that was set, unlike the empty optional of the bare task. Code that
    // tested the number instead of the optional would drop the line, and the hash would then
    // differ from the local one.
    zero.priority = 0;
    zero.tags = {"a-b_c", "strasse", "\u6771\u4eac"};
    const std::string zero_ics = build_ics(zero, UID, BRIDGE, NOW);
    EXPECT_NE(zero_ics.find("\r\nPRIORITY:0\r\n"), std::string::npos);
    EXPECT_NE(zero_ics.find("\r\nCATEGORIES:a-b_c,strasse,\u6771\u4eac\r\n"), std::string::npos);
    EXPECT_EQ(canonical_from_ics(zero_ics).priority, 0);
    expect_reads_back(zero);

    // Tags that hold a list separator survive as one tag each.
    LocalTask odd = bare;
    odd.tags = {"x,y", "z;w"};
    expect_reads_back(odd);

    const IcsMetadata meta = metadata_from_ics(zero_ics);
    EXPECT_EQ(meta.uid, UID);
    EXPECT_EQ(meta.source_id, "t-1");
    EXPECT_EQ(meta.bridge_id, BRIDGE);
    EXPECT_EQ(meta.marker, "1");
}

// Every task the parser accepts reads back to its own payload hash: the edge-case lines of the
// task format, then generated lines.
TEST(VTodoWrite, ParsedTasksHashLikeTheirObjects) {
    // Each entry must give exactly one task, since parse_one throws otherwise and the loop below
    // reports that as a failure. Lines that look like headings, comment ends or plain bullets are
    // included because they count as tasks here.
    std::vector<std::string> lines = {
        "- [ ] Buy milk",
        "- [x] buy   MILK",
        "* [X] Call Anna @id(call-anna) @due(2024-05-01T09:00Z) @priority(2) #Phone #work",
        "  -   [x]   Water plants  ",
        "[ ] No bullet",
        "- Buy milk",
        "1. [x] Pay rent",
        "- [ ]",
        "- [ ] Fix #c++ build",
        "- [ ] Tags #Stra\u00dfe #STRASSE #a-b_c",
        "- [ ] Buy @due(2024-01-01)@priority(3)",
        "- [ ] Review @id(x)#later",
        "- [ ] Email@due(2024-05-01)",
        "- [ ] A @id(   ) b",
        "- [ ] P @priority( 7 )",
        "- [ ] Call Bob <!-- ask about the car -->",
        "- [ ] @due(2024-05-01) Pay rent",
        "####### Seven",
        "-->",
        "\uFEFF- [x] Done",
        "- [ ] Week @due(2024-W18-3)",
        "- [ ] Basic @due(20240501T0900+0200)",
        "- [ ] Fraction @due(2024-05-01T09:00:00.5-05:30)",
        "- [ ] Comma fraction @due(2024-05-01T09:30:15,25+01:00)",
        "- [ ] Negative zero @due(2024-05-01T09:00:00-00:00)",
        "- [ ] Offset seconds @due(2024-05-01T09:00+05:30:15)",
        "- [ ] Offset fraction @due(2024-05-01T09:00+05:30:15.123456789)",
        "- [ ] Fullwidth @priority(\uff17)",
        "- [ ] Esc \x1b[1mbold\x1b[0m and bell \x07 \x7f",
        "\t- [ ] tab\tinside\t",
    };

    // Generated lines with a fixed seed: titles full of escapable and non-ASCII text, every
    // due form, priorities 0-9, tags.
    std::mt19937 rng(20240501);
    auto pick = [&](const auto& pool) { return pool[rng() % std::size(pool)]; };
    const std::vector<std::string> words = {"Pay",         "rent,",
                                            "a;b",         "back\\slash",
                                            "\"quoted\"",  "it's",
                                            "M\u00fcller", "\u6771\u4eac",
                                            "\U0001F389",  "\U0001F468\u200D\U0001F469",
                                            "caf\u00e9",   "x:y",
                                            "\\n",         "50%",
                                            "a\u00A0b",    "\u0645\u0631\u062d\u0628\u0627",
                                            "<b>",         "tab\tbed",
                                            "e\u0301",     "^caret^",
                                            "\u200B"};
    const std::vector<std::string> dues = {"2024-05-01",
                                           "20240229",
                                           "2024-W18",
                                           "2024-W01-7",
                                           "2020W537",
                                           "2024-05-01T09:00Z",
                                           "2024-05-01T09:00:00+02:00",
                                           "2024-05-01T23:59:59-05:30",
                                           "20240501T0900+0200",
                                           "2024-05-01T09:00:00.5-05:30",
                                           "2024-05-01T09:30:15,25+01:00",
                                           "2024-05-01T09:00+05:30:15",
                                           "2024-05-01T09:00-00:00:01",
                                           "2024-05-01T09:00:00.000001Z",
                                           "2024-05-01T09+01",
                                           "2024-05-01T09:00:00+01:00:00.25",
                                           "0001-01-01T00:00Z",
                                           "9999-12-31T23:59:59.999999-23:59"};
    const std::vector<std::string> tags = {"#Work",         "#home", "#Stra\u00dfe",   "#a-b_c",
                                           "#\u6771\u4eac", "#x1",   "#\u00c9t\u00e9", "#_"};
    for (int n = 0; n < 1000; ++n) {
        std::vector<std::string> parts;
        const int word_count = 1 + static_cast<int>(rng() % 6);
        for (int w = 0; w < word_count; ++w)
            parts.push_back(pick(words));
        parts.push_back("w" + std::to_string(n));  // never an empty title
        // About two lines in three get a due, half a priority and a quarter an id, with nought to
        // three tags. Lines without these matter as much as lines with them, because an absent
        // property must hash like an absent field.
        if (rng() % 3 != 0)
            parts.push_back("@due(" + pick(dues) + ")");
        if (rng() % 2 == 0)
            parts.push_back("@priority(" + std::to_string(rng() % 10) + ")");
        if (rng() % 4 == 0)
            parts.push_back("@id(gen-" + std::to_string(n) + ")");
        for (unsigned t = rng() % 4; t > 0; --t)
            parts.push_back(pick(tags));
        // Shuffling puts the markers before, between and after the title words. The box is added
        // afterwards, as it has to stand at the start of the line.
        std::shuffle(parts.begin(), parts.end(), rng);
        static const std::vector<std::string> boxes = {"- [ ] ", "- [x] ", "* [X] ", "",
                                                       "  + [ ] "};
        std::string line = pick(boxes);
        for (const std::string& part : parts)
            line += part + " ";
        lines.push_back(line);
    }

    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        LocalTask task;
        try {
            task = parse_one(line);
        } catch (const std::exception& e) {
            // Reports and goes on, so one refused line does not hide the results of the others.
            ADD_FAILURE() << "parser refused the line: " << e.what();
            continue;
        }
        const std::string ics = build_ics(task, UID, BRIDGE, NOW);
        const std::string want = payload_hash(canonical_task(task));
        // The hashes decide; the JSON of both sides is built only on a mismatch, which keeps about
        // a thousand passing lines cheap and quiet.
        if (canonical_hash_from_ics(ics) != want) {
            ADD_FAILURE() << "local  " << describe(canonical_task(task)) << "\nremote "
                          << describe(canonical_from_ics(ics)) << "\n"
                          << ics;
        }
    }
}

TEST(VTodoRead, ForeignObjects) {
    struct Case {
        std::string name;
        std::string text;
        // Filled by position: source id, title, status, due, priority, tags, description. A field
        // added to or moved within CanonicalTask shifts the values in the table below.
        CanonicalTask want;
    };
    const std::vector<Case> cases = {
        {"no status, no summary, no ownership",
         foreign(""),
         {"", "", "NEEDS-ACTION", std::nullopt, std::nullopt, {}, ""}},
        {"lower-case status and property names",
         foreign("status:completed\r\nsummary:Small\r\nx-pellory-source-id:s-1\r\n"),
         {"s-1", "Small", "COMPLETED", std::nullopt, std::nullopt, {}, ""}},
        {"foreign status passes through",
         foreign("STATUS:in-process\r\n"),
         {"", "", "IN-PROCESS", std::nullopt, std::nullopt, {}, ""}},
        {"categories from every property",
         foreign("CATEGORIES:Work,home,,WORK\r\nSUMMARY:c\r\nCATEGORIES:errands\r\n"),
         {"", "c", "NEEDS-ACTION", std::nullopt, std::nullopt, {"errands", "home", "work"}, ""}},
        {"categories split only at unescaped commas",
         foreign("CATEGORIES:a\\,b, c ,Stra\u00dfe,\u00a0\u3000,x\\\\,y\r\n"),
         {"",
          "",
          "NEEDS-ACTION",
          std::nullopt,
          std::nullopt,
          {"a,b", "c", "strasse", "x\\", "y"},
          ""}},
        {"spaces around text values are kept",
         foreign(
             "SUMMARY:  spaced out  \r\nDESCRIPTION:line one\\nline two\\N\\, \\; \\\\ \\q\r\n"),
         {"",
          "  spaced out  ",
          "NEEDS-ACTION",
          std::nullopt,
          std::nullopt,
          {},
          "line one\nline two\n, ; \\ \\q"}},
        {"folded lines, tab continuation, LF line ends",
         "BEGIN:VCALENDAR\nBEGIN:VTODO\nSUMMARY:one \n two\n\t three\nEND:VTODO\nEND:VCALENDAR\n",
         {"", "one two three", "NEEDS-ACTION", std::nullopt, std::nullopt, {}, ""}},
        {"first VTODO wins, after a VEVENT",
         "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nSUMMARY:event\r\nEND:VEVENT\r\nBEGIN:VTODO\r\n"
         "SUMMARY:first\r\nBEGIN:VALARM\r\nSUMMARY:alarm\r\nEND:VALARM\r\nEND:VTODO\r\n"
         "BEGIN:VTODO\r\nSUMMARY:second\r\nEND:VTODO\r\nEND:VCALENDAR\r\n",
         {"", "first", "NEEDS-ACTION", std::nullopt, std::nullopt, {}, ""}},
        {"stale exact text is ignored",
         foreign("SUMMARY;X-PELLORY-TEXT=a%01b:edited\r\n"),
         {"", "edited", "NEEDS-ACTION", std::nullopt, std::nullopt, {}, ""}},
        {"exact text that still matches",
         foreign("SUMMARY;X-PELLORY-TEXT=a%01b:a\u2401b\r\n"),
         {"",
          "a\x01"
          "b",
          "NEEDS-ACTION",
          std::nullopt,
          std::nullopt,
          {},
          ""}},
        {"priority zero and signs",
         foreign("PRIORITY: +0 \r\n"),
         {"", "", "NEEDS-ACTION", std::nullopt, 0, {}, ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe(canonical_from_ics(c.text)), describe(c.want)) << c.text;
    }

    // An object without ownership properties gives empty strings and no error, so a caller can
    // tell foreign objects from its own by the metadata.
    const IcsMetadata meta = metadata_from_ics(foreign("SUMMARY:x\r\n"));
    EXPECT_EQ(meta.uid, "other-1");
    EXPECT_EQ(meta.source_id, "");
    EXPECT_EQ(meta.bridge_id, "");
    EXPECT_EQ(meta.marker, "");
}

TEST(VTodoRead, DueOfForeignObjects) {
    struct Case {
        std::string due_line;
        std::optional<std::string> want;
    };
    // The result keeps what the object says and adds no offset it does not state: no zone gives a
    // time without an offset, and Z gives +00:00. Text such as 20240230 or hour 24 comes back as
    // written, and an empty DUE gives an empty string, not an absent due. In the last row the
    // parameter's whole seconds do match, but .5 is not the six-digit form the writer uses, so the
    // visible value stands.
    const std::vector<Case> cases = {
        {"DUE:20240501", "2024-05-01"},
        {"DUE;VALUE=DATE:20240501", "2024-05-01"},
        {"DUE:20240501T090000", "2024-05-01T09:00:00"},
        {"DUE:20240501T090000Z", "2024-05-01T09:00:00+00:00"},
        {"DUE;VALUE=DATE-TIME:20240501T090000Z", "2024-05-01T09:00:00+00:00"},
        // A TZID the object does not define: floating, as libical reads it.
        {"DUE;TZID=Nowhere/Zone:20240501T090000", "2024-05-01T09:00:00"},
        // Values that do not decode stay as written, libical's leniency notwithstanding.
        {"DUE:garbage", "garbage"},
        {"DUE:20251340T090000", "20251340T090000"},
        {"DUE:20240230", "20240230"},
        {"DUE:20240501T240000Z", "20240501T240000Z"},
        {"DUE:2025-03-10", "2025-03-10"},
        {"DUE;VALUE=DATE:20240501T090000", "20240501T090000"},
        {"DUE;VALUE=PERIOD:20240501T090000Z/PT1H", "20240501T090000Z/PT1H"},
        {"DUE:", ""},
        // A stale exact due, from before another client moved DUE, is ignored.
        {"DUE;X-PELLORY-DUE=\"2024-05-01T09:00:00.500000+00:00\":20240601T090000Z",
         "2024-06-01T09:00:00+00:00"},
        {"DUE;X-PELLORY-DUE=\"2024-05-01T09:00:00.5+00:00\":20240501T090000Z",
         "2024-05-01T09:00:00+00:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.due_line);
        EXPECT_EQ(canonical_from_ics(foreign(c.due_line + "\r\n")).due, c.want);
    }

    // Europe/Berlin as calendar clients write it: the offset in force at that local time.
    const std::string berlin = fixture("berlin.ics");
    // Works on a copy, so each call starts from the untouched template. The 5 is the length of the
    // @DUE@ placeholder.
    auto with_due = [&](const std::string& local) {
        std::string text = berlin;
        text.replace(text.find("@DUE@"), 5, local);
        return canonical_from_ics(text).due;
    };
    EXPECT_EQ(with_due("20240701T090000"), "2024-07-01T09:00:00+02:00");
    EXPECT_EQ(with_due("20240115T090000"), "2024-01-15T09:00:00+01:00");
    // This line and the next fall on the days the clock changes, shortly after the change. In
    // October 04:00 is already standard time, +01:00, and in March it is already summer time,
    // +02:00, so the right observance must be chosen by time and not just by month.
    EXPECT_EQ(with_due("20241027T040000"), "2024-10-27T04:00:00+01:00");
    EXPECT_EQ(with_due("20240331T040000"), "2024-03-31T04:00:00+02:00");

    // A zone libical cannot use safely (an observance that does not decode crashed it) leaves
    // the value floating.
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"DTSTART:19700329T020000", "DTSTART:19700329T019999"},
             {"DTSTART:19700329T020000", "X-GONE:1"},
             {"TZOFFSETTO:+0200", "TZOFFSETTO:+2"},
             {"TZOFFSETTO:+0200", "X-GONE:1"},
             {"END:DAYLIGHT", "END:STANDARD"},
             {"BEGIN:DAYLIGHT", "BEGIN:X-OTHER"},
             {"BYDAY=-1SU", "BYDAY=31SU"},
             {"RRULE:FREQ=YEARLY;BYMONTH=3", "RRULE:FREQ=NEVER;BYMONTH=3"},
         }) {
        SCOPED_TRACE(from + " -> " + to);
        std::string text = berlin;
        // Makes sure the damage is really done. If the fixture no longer held the text, the case
        // would have nothing to test, and replace would throw on the failed search.
        ASSERT_NE(text.find(from), std::string::npos);
        text.replace(text.find(from), from.size(), to);
        text.replace(text.find("@DUE@"), 5, "20240701T090000");
        EXPECT_EQ(canonical_from_ics(text).due, "2024-07-01T09:00:00");
    }
}

// A zone built to be expensive (a foreign object with thousands of yearly observances, each
// with every month and weekday) costs at most a bounded amount of work: its DUE reads as
// floating and the rest of the object as written. Real zones stay inside the bound, also from
// a DTSTART of 1601 as some clients write it.
TEST(VTodoRead, ZonesBeyondTheWorkBoundReadAsFloating) {
    // Each observance repeats on all seven weekdays of all twelve months, which is every day of
    // the year. From 1601 to mid-2024 that is roughly 154,000 dates for one observance, and about
    // 300 million for 2000 of them.
    auto hostile = [](int observances, const char* first_year) {
        std::string text =
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Hostile//EN\r\nBEGIN:VTIMEZONE\r\n"
            "TZID:Heavy\r\n";
        for (int i = 0; i < observances; ++i) {
            // Standard and daylight alternate, with offsets that fit together: +0200 to +0100 and
            // back. The zone is thus well formed, and only its cost stands in the way of using it.
            text += i % 2 == 0 ? "BEGIN:STANDARD\r\n" : "BEGIN:DAYLIGHT\r\n";
            text += std::string("DTSTART:") + first_year + "0101T000000\r\n";
            text += "RRULE:FREQ=YEARLY;BYMONTH=1,2,3,4,5,6,7,8,9,10,11,12;"
                    "BYDAY=MO,TU,WE,TH,FR,SA,SU\r\n";
            text += i % 2 == 0 ? "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\n"
                               : "TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nEND:DAYLIGHT\r\n";
        }
        return text +
               "END:VTIMEZONE\r\nBEGIN:VTODO\r\nUID:heavy-1\r\nDTSTAMP:20240101T000000Z\r\n"
               "SUMMARY:Still here\r\nDUE;TZID=Heavy:20240701T090000\r\nEND:VTODO\r\n"
               "END:VCALENDAR\r\n";
    };
    // The cases go down to three observances from 1970, so the bound has to count the work the
    // rules cause and not only the number of observances. The title is checked as well because
    // giving up the zone must not give up the object.
    for (const auto& [count, year] : std::vector<std::pair<int, const char*>>{
             {2000, "1601"}, {800, "1970"}, {3, "1970"}}) {
        SCOPED_TRACE(count);
        const CanonicalTask task = canonical_from_ics(hostile(count, year));
        EXPECT_EQ(task.due, "2024-07-01T09:00:00");
        EXPECT_EQ(task.title, "Still here");
    }

    std::string berlin = fixture("berlin.ics");
    for (const char* start : {"DTSTART:19700329T020000", "DTSTART:19701025T030000"}) {
        std::string from_1601 = start;
        // DTSTART: is 8 characters long, so positions 8 to 11 hold the year. Old and new text have
        // the same length, which is why the new size can serve as the count to replace below.
        from_1601.replace(8, 4, "1601");
        berlin.replace(berlin.find(start), from_1601.size(), from_1601);
    }
    // The 2150 value needs the yearly rules followed over some 549 years from 1601, and the zone
    // must still give a real offset. Lowering the work bound too far would turn these values into
    // floating ones.
    for (const auto& [local, want] : std::vector<std::pair<std::string, std::string>>{
             {"20240701T090000", "2024-07-01T09:00:00+02:00"},
             {"21501201T090000", "2150-12-01T09:00:00+01:00"}}) {
        std::string text = berlin;
        text.replace(text.find("@DUE@"), 5, local);
        EXPECT_EQ(canonical_from_ics(text).due, want);
    }
}

TEST(VTodoRead, RejectsWhatIsNotATodo) {
    struct Case {
        std::string text;
        std::string message;
    };
    const std::string malformed = "Server returned malformed iCalendar data";
    const std::string no_todo = "Calendar object does not contain a VTODO";
    // Two kinds of refusal: text that is not a complete, valid UTF-8 calendar without NUL, and a
    // sound calendar that has no VTODO. The s suffix on the NUL case keeps the whole literal; as a
    // plain C string it would end at the NUL and test a cut-off object instead.
    const std::vector<Case> cases = {
        {"", malformed},
        {"hello", malformed},
        {"hello: world\r\n", malformed},
        {"BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTODO\r\nUID:x\r\n", malformed},
        {"BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nSUMMARY:\xff\xfe\r\nEND:VTODO\r\nEND:VCALENDAR\r\n",
         malformed},
        {"BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nSUMMARY:a\0b\r\nEND:VTODO\r\nEND:VCALENDAR\r\n"s,
         malformed},
        {"BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:e\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n", no_todo},
        {"BEGIN:VCALENDAR\r\nVERSION:2.0\r\nEND:VCALENDAR\r\n", no_todo},
    };
    // All five ways into the reader must refuse the same text with the same message, whichever one
    // a caller uses. The wrappers drop the results, as only the exception matters.
    const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> readers = {
        {"canonical_from_ics", [](const std::string& s) { canonical_from_ics(s); }},
        {"metadata_from_ics", [](const std::string& s) { metadata_from_ics(s); }},
        {"canonical_hash_from_ics", [](const std::string& s) { canonical_hash_from_ics(s); }},
        {"cancel_ics", [](const std::string& s) { cancel_ics(s, NOW); }},
        {"IcsReading", [](const std::string& s) { IcsReading reading(s); }},
    };
    for (const Case& c : cases) {
        for (const auto& [name, read] : readers) {
            SCOPED_TRACE(std::string(name) + " of: " + c.text);
            try {
                read(c.text);
                ADD_FAILURE() << "no error";
            } catch (const CalendarDataError& e) {
                EXPECT_EQ(e.what(), c.message);
                bool has_cause = false;
                try {
                    // Does nothing unless the exception was thrown with a nested one, so has_cause
                    // stays false for an error that lost its cause. Both messages are expected to
                    // carry one.
                    std::rethrow_if_nested(e);
                } catch (const std::exception&) {
                    has_cause = true;
                }
                EXPECT_TRUE(has_cause);
            }
        }
    }
}

// Well-formed objects are read without asking libical; everything else still goes to it. The
// verdict must be libical's either way.
TEST(VTodoRead, MalformedExactlyWhenLibicalFindsNothing) {
    const std::string todo = "BEGIN:VTODO\r\nUID:u\r\nEND:VTODO\r\n";
    // Most entries are one small step away from a plain object: LF ends, lower-case names, a blank
    // or stray line in front, a wrong or absent END, a second calendar. No verdict is listed,
    // because libical is asked for it on each text.
    const std::vector<std::string> texts = {
        "BEGIN:VCALENDAR\r\n" + todo + "END:VCALENDAR\r\n",
        "BEGIN:VCALENDAR\n" + todo + "END:VCALENDAR",
        "begin:vcalendar\r\n" + todo + "end:vcalendar\r\n",
        "BEGIN:VCALENDAR\r\nBEGIN:vtodo\r\nuid:u\r\nEND:Vtodo\r\nEND:VCALENDAR\r\n",
        "\r\nBEGIN:VCALENDAR\r\n" + todo + "END:VCALENDAR\r\n",
        "X:1\r\nBEGIN:VCALENDAR\r\n" + todo + "END:VCALENDAR\r\n",
        "BEGIN:VCALENDAR\r\n" + todo + "END:VCALENDAR\r\nBEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n",
        "BEGIN:VCALENDAR\r\n" + todo + "END:VEVENT\r\n",
        "BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nUID:u\r\nEND:VCALENDAR\r\nEND:VTODO\r\n",
        "BEGIN:VCALENDAR\r\n" + todo + "not a content line\r\nEND:VCALENDAR\r\n",
        "BEGIN:VCALENDAR\r\n" + todo,
        "BEGIN:VTODO\r\nUID:u\r\nEND:VTODO\r\n",
        "BEGIN:\r\n" + todo + "END:\r\n",
        "BEGIN;X=1:VCALENDAR\r\n" + todo + "END:VCALENDAR\r\n",
        "BEGIN:VCALENDAR\r\nBEGIN:X-\xc3\xa9\r\nEND:X-\xc3\xa9\r\n" + todo + "END:VCALENDAR\r\n",
        "BEGIN:VCALENDAR\r\nX_Y:1\r\n" + todo + "END:VCALENDAR\r\n",
        "END:VCALENDAR\r\n",
        "\r\n\r\n",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        // Keeps libical from aborting the process on bad input, so that the parser can return
        // null. The setting belongs to the library, not to this call.
        icalerror_set_errors_are_fatal(0);
        icalcomponent* root = icalparser_parse_string(text.c_str());
        // The verdict is noted before the tree is freed; the caller owns the component that the
        // parser returns.
        const bool libical_reads_it = root != nullptr;
        if (root)
            icalcomponent_free(root);
        bool malformed = false;
        try {
            IcsReading reading(text);
            EXPECT_EQ(reading.metadata().uid, metadata_from_ics(text).uid);
        } catch (const CalendarDataError& e) {
            // Only this message counts as malformed. A text that libical reads but that holds no
            // VTODO raises the same exception type with another message, and that agrees with
            // libical having read it.
            malformed = std::string(e.what()) == "Server returned malformed iCalendar data";
        }
        EXPECT_EQ(malformed, !libical_reads_it);
    }
}

// Another client's PRIORITY that is not an integer makes its object unreadable, like text that
// is not iCalendar: a listing skips such an object rather than stopping.
TEST(VTodoRead, NonIntegerPriorityMakesTheObjectUnreadable) {
    // Covers a word, nothing at all, a fraction, hex, two numbers, a number too large for 64 bits
    // and a sign alone. metadata_from_ics must fail too although it returns no priority, so that
    // no reader accepts an object the others refuse.
    for (const char* value : {"high", "", "1.5", "0x5", "5 5", "99999999999999999999", "-"}) {
        SCOPED_TRACE(value);
        const std::string text = foreign(std::string("PRIORITY:") + value + "\r\n");
        for (const auto& read : std::vector<std::function<void()>>{
                 [&] { canonical_from_ics(text); }, [&] { canonical_hash_from_ics(text); },
                 [&] { metadata_from_ics(text); }, [&] { IcsReading reading(text); }}) {
            try {
                read();
                ADD_FAILURE() << "no error";
            } catch (const CalendarDataError& e) {
                EXPECT_STREQ(e.what(), "Server returned malformed iCalendar data");
            }
        }
    }
    EXPECT_EQ(canonical_from_ics(foreign("PRIORITY: +7 \r\n")).priority, 7);
}

TEST(VTodoCancel, ChangesOnlyTheFourProperties) {
    const std::string original = fixture("foreign_completed.ics");
    const std::string cancelled = cancel_ics(original, LATER);

    // Everything but the four properties stays byte for byte, in place.
    auto without = [](const std::string& text, std::initializer_list<std::string_view> names) {
        std::string kept;
        std::istringstream in(text);
        bool dropping = false;
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line[0] == ' ') {
                if (!dropping)
                    kept += line + "\n";
                continue;
            }
            dropping = false;
            // Property names are case-insensitive and the object may spell them in lower case, so
            // the comparison uses an upper-case copy while the kept text stays as it was. The : or
            // ; after the name prevents a match on a longer name that begins the same way.
            std::string upper = line;
            for (char& c : upper)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            for (std::string_view name : names) {
                if (upper.starts_with(std::string(name) + ":") ||
                    upper.starts_with(std::string(name) + ";")) {
                    dropping = true;
                }
            }
            if (!dropping)
                kept += line + "\n";
        }
        return kept;
    };
    const std::initializer_list<std::string_view> four = {"STATUS", "PERCENT-COMPLETE", "COMPLETED",
                                                          "LAST-MODIFIED"};
    EXPECT_EQ(without(cancelled, four), without(original, four));
    // Fixes the order of the new lines and their place directly before END:VTODO, which the
    // comparison without the four properties cannot see.
    EXPECT_NE(cancelled.find("\r\nSTATUS:CANCELLED\r\nPERCENT-COMPLETE:0\r\n"
                             "LAST-MODIFIED:20240503T003456Z\r\nEND:VTODO\r\n"),
              std::string::npos)
        << cancelled;
    EXPECT_EQ(cancelled.find("\r\nCOMPLETED"), std::string::npos);
    EXPECT_EQ(cancelled.find("last-modified"), std::string::npos);
    const std::size_t alarm = original.find("BEGIN:VALARM");
    // 12 is the length of END:VALARM with its CR LF, so the block includes its last line end.
    const std::string alarm_block =
        original.substr(alarm, original.find("END:VALARM\r\n") + 12 - alarm);
    EXPECT_NE(cancelled.find(alarm_block), std::string::npos) << "VALARM must stay as it was";
    EXPECT_NE(cancelled.find("\r\nDTSTAMP:20230301T101010Z\r\n"), std::string::npos);

    CanonicalTask before = canonical_from_ics(original);
    const CanonicalTask after = canonical_from_ics(cancelled);
    EXPECT_EQ(after.status, "CANCELLED");
    // Status is the only canonical field that may differ, so setting it by hand on the earlier
    // reading must make the two equal. A lost due, tag or description would show here.
    before.status = "CANCELLED";
    EXPECT_EQ(describe(after), describe(before));

    // Twice: the same canonical form; only LAST-MODIFIED moves.
    const std::string again = cancel_ics(cancelled, LATER + 1h);
    EXPECT_EQ(describe(canonical_from_ics(again)), describe(after));
    // STATUS and PERCENT-COMPLETE are not filtered out this time, so a second cancel that appended
    // them again instead of replacing them would fail.
    EXPECT_EQ(without(again, {"LAST-MODIFIED"}), without(cancelled, {"LAST-MODIFIED"}));

    // END closes the innermost component whatever its name, as libical reads it: the
    // VALARM keeps its own STATUS, the VTODO's STATUS after it goes.
    const std::string open_alarm =
        foreign("BEGIN:VALARM\r\nACTION:DISPLAY\r\nSTATUS:x\r\nEND:VEVENT\r\nSTATUS:COMPLETED\r\n");
    const std::string open_cancelled = cancel_ics(open_alarm, LATER);
    EXPECT_EQ(canonical_from_ics(open_cancelled).status, "CANCELLED") << open_cancelled;
    EXPECT_NE(open_cancelled.find("\r\nSTATUS:x\r\n"), std::string::npos);
    EXPECT_EQ(open_cancelled.find("STATUS:COMPLETED"), std::string::npos);

    // An object of our own, with LF line ends as a listing's XML hands it back: every line
    // is written with CR LF, as if the server had kept them.
    LocalTask task = parse_one("- [x] Ours @due(2024-05-01T09:00+02:00) #a");
    const std::string ours_crlf = build_ics(task, UID, BRIDGE, NOW);
    std::string ours = ours_crlf;
    // Removes only the CR of each pair, which leaves an LF and makes sure that the search ends.
    for (std::size_t at; (at = ours.find("\r\n")) != std::string::npos;)
        ours.erase(at, 1);
    const std::string ours_cancelled = cancel_ics(ours, LATER);
    EXPECT_EQ(ours_cancelled, cancel_ics(ours_crlf, LATER));
    EXPECT_EQ(canonical_from_ics(ours_cancelled).due, "2024-05-01T09:00:00+02:00");
    // canonical_task takes the status as an optional second argument. The cancelled object must
    // hash like the local task with that status, so that comparing hashes shows no difference
    // after a cancel.
    EXPECT_EQ(payload_hash(canonical_from_ics(ours_cancelled)),
              payload_hash(canonical_task(task, std::string("CANCELLED"))));
    // Mixed line ends, a folded line among them, and a last line without its end.
    const std::string mixed = cancel_ics(
        "BEGIN:VCALENDAR\nVERSION:2.0\r\nBEGIN:VTODO\nUID:m\r\nSUMMARY:a long\n  title\n"
        "END:VTODO\nEND:VCALENDAR",
        LATER);
    EXPECT_EQ(mixed,
              "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTODO\r\nUID:m\r\nSUMMARY:a long\r\n  "
              "title\r\nSTATUS:CANCELLED\r\nPERCENT-COMPLETE:0\r\n"
              "LAST-MODIFIED:20240503T003456Z\r\nEND:VTODO\r\nEND:VCALENDAR");
    EXPECT_EQ(canonical_from_ics(mixed).title, "a long title");

    // Damaged text that libical reads, but would not read after the edit (it ends lines at a
    // bare CR where the line scan does not): refused rather than written back unreadable.
    const std::string damaged = fixture("cancel_breaks_it.ics");
    // Shows first that the text is readable as it stands, so the exception below comes from the
    // edit and not from the input.
    EXPECT_EQ(metadata_from_ics(damaged).uid, "u");
    EXPECT_THROW(cancel_ics(damaged, LATER), CalendarDataError);
}

// The codec keeps no state; libical's process-wide state is settled before first use.
TEST(VTodoConcurrency, ReadersAndWritersOnManyThreads) {
    const std::string berlin = fixture("berlin.ics");
    std::string summer = berlin;
    summer.replace(summer.find("@DUE@"), 5, "20240701T090000");
    // The half second and the offset with seconds need both the exact parameter and a zone
    // definition, so each round goes through more of the codec than a plain date would.
    LocalTask task = parse_one("- [x] Threads @due(2024-05-01T09:00:00.5+05:30:15) #t");
    const std::string want = payload_hash(canonical_task(task));
    std::vector<std::thread> threads;
    // Each thread writes only its own element, so the counters need no lock. They are judged after
    // the threads have ended, which keeps gtest assertions on the main thread.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while earlier threads are still
        // running; the shared strings and the task are only read.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                const std::string ics = build_ics(task, UID, BRIDGE, NOW);
                if (canonical_hash_from_ics(ics) != want)
                    ++failures[t];
                if (canonical_from_ics(summer).due != "2024-07-01T09:00:00+02:00")
                    ++failures[t];
                if (canonical_from_ics(cancel_ics(ics, NOW)).status != "CANCELLED")
                    ++failures[t];
            }
        });
    }
    // Joining comes before the counters are read, which makes the threads' writes visible here.
    // Destroying a std::thread that has not been joined would end the process.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

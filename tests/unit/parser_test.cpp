/*
 * Checks how parse_text turns the text of a task file into LocalTask records, and how parse_file
 * does the same for a file on disk. Most tests run a table of short inputs through only_task, or
 * through parse_error for refusals, and compare the result with literal values and whole messages.
 * A generated text of more than a megabyte carries its own list of expected tasks, so numbering
 * and duplicate checks are tested over a long input as well. The file tests work in a directory
 * that their fixture creates before each test and removes after it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "pellory_bridge/engine/plan/models.hpp"
#include "pellory_bridge/errors.hpp"
#include "pellory_bridge/taskfile/parser.hpp"

using namespace pellory_bridge;
namespace fs = std::filesystem;

namespace {

// Gives the message of the ParseError, or a marker text when parsing succeeds. The unnamed
// namespace keeps it apart from the helper of the same name in markers_test.cpp if both are linked
// into one program.
std::string parse_error(std::string_view text) {
    try {
        parse_text(text);
    } catch (const ParseError& e) {
        return e.what();
    }
    return "(no error)";
}

// Parses text that must hold exactly one task. The count is checked with EXPECT because ASSERT
// returns without a value and so cannot be used in a function that returns one.
LocalTask only_task(std::string_view text) {
    auto tasks = parse_text(text);
    EXPECT_EQ(tasks.size(), 1u) << text;
    // After a failed count the test goes on, so an empty result is replaced by a default task;
    // front() on an empty vector would be undefined.
    return tasks.empty() ? LocalTask{} : tasks.front();
}

// The defaults let a case name only what is special about its line, but they are still compared: a
// case without due, priority or tags states that the line must yield none. Designated initialisers
// have to follow the order of these members, so moving one breaks the tables.
struct LineCase {
    std::string line;
    const char* title;
    bool completed = false;
    const char* source_id = nullptr;  // nullptr: derived, not checked here
    std::optional<std::string> due = std::nullopt;
    std::optional<int> priority = std::nullopt;
    std::vector<std::string> tags = {};
};

}  // namespace

// The tables hold some results that are easy to misread. A marker or tag glued to the marker
// before it leaves the title but sets nothing: @due(2024-01-01)@priority(3) gives a due and no
// priority, and @id(x)#later gives no tag. Tags are case-folded before they are made unique, so
// the two spellings of Strasse become one. A priority may use decimal digits of other scripts, a
// sign and single underscores, so +0_5 is 5.
TEST(Parser, LineKindsMarkersAndTitles) {
    const std::vector<LineCase> cases = {
        {.line = "- [ ] Buy milk", .title = "Buy milk", .source_id = "auto-933260194ce59178528d-1"},
        {.line = "* [X] Call Anna @id(call-anna) @due(2024-05-01T09:00Z) @priority(2) #Phone #work",
         .title = "Call Anna",
         .completed = true,
         .source_id = "call-anna",
         .due = "2024-05-01T09:00:00+00:00",
         .priority = 2,
         .tags = {"phone", "work"}},
        {.line = "  -   [x]   Water plants  ", .title = "Water plants", .completed = true},
        {.line = "+\t[x]\u3000Tab\u00a0and\u2003ideographic  space",
         .title = "Tab and ideographic space",
         .completed = true},
        {.line = "[ ] No bullet", .title = "No bullet"},
        // Not checkbox lines: still tasks, with bullet and box in the title.
        {.line = "- Buy milk", .title = "- Buy milk"},
        {.line = "1. [x] Pay rent", .title = "1. [x] Pay rent"},
        {.line = "- [ ]", .title = "- [ ]"},
        {.line = "- [ ] ", .title = "- [ ]"},
        {.line = "-[x] Glued bullet", .title = "-[x] Glued bullet"},
        {.line = "- [x]Glued", .title = "- [x]Glued"},
        {.line = "- [y] Other box", .title = "- [y] Other box"},
        {.line = "- [ ]\u200bZero width", .title = "- [ ]\u200bZero width"},
        {.line = "- - [ ] Double bullet", .title = "- - [ ] Double bullet"},
        // Tags: "#" after white space, word characters and hyphens, folded, sorted, unique.
        {.line = "- [ ] Fix #c++ build", .title = "Fix ++ build", .tags = {"c"}},
        {.line = "- [ ] Tags #Stra\u00dfe #STRASSE #a-b_c",
         .title = "Tags",
         .tags = {"a-b_c", "strasse"}},
        {.line = "- [ ] Caf\u00e9 #cafe\u0301x", .title = "Caf\u00e9", .tags = {"cafe\u0301x"}},
        {.line = "- [ ] Numbers #\u216b #\u0663x #\u00bd",
         .title = "Numbers",
         .tags = {"\u00bd", "\u0663x", "\u217b"}},
        {.line = "- [ ] Not tags a#b #", .title = "Not tags a#b #"},
        {.line = "- [ ] Same #b #a #B", .title = "Same", .tags = {"a", "b"}},
        // Markers: anywhere, lower-case names, not glued, never empty.
        {.line = "- [ ] Buy @due(2024-01-01)@priority(3)", .title = "Buy", .due = "2024-01-01"},
        {.line = "- [ ] Review @id(x)#later", .title = "Review", .source_id = "x"},
        {.line = "- [ ] Email@due(2024-05-01)", .title = "Email@due(2024-05-01)"},
        {.line = "- [ ] A @id(   ) b", .title = "A b"},
        {.line = "- [ ] P @priority( 7 )", .title = "P", .priority = 7},
        {.line = "- [ ] @due(2024-05-01) Pay rent", .title = "Pay rent", .due = "2024-05-01"},
        {.line = "- [ ] Keep @ID(x) @Due(2024-05-01) @due() @id(open",
         .title = "Keep @ID(x) @Due(2024-05-01) @due() @id(open"},
        {.line = "- [ ] Paren @due(2024-05-01))", .title = "Paren )", .due = "2024-05-01"},
        {.line = "- [ ] Long @id(" + std::string(128, 'a') + ") ok", .title = "Long ok"},
        {.line = "- [ ] Priority @priority(\u0663)", .title = "Priority", .priority = 3},
        {.line = "- [ ] Priority @priority(\uff17)", .title = "Priority", .priority = 7},
        {.line = "- [ ] Priority @priority(+0_5)", .title = "Priority", .priority = 5},
        {.line = "- [ ] Priority @priority(-0)", .title = "Priority", .priority = 0},
        {.line = "- [ ] Call Bob <!-- about the car -->",
         .title = "Call Bob <!-- about the car -->"},
        {.line = "####### Seven", .title = "####### Seven"},
        {.line = "#", .title = "#"},
        {.line = "-->", .title = "-->"},
    };
    for (const auto& c : cases) {
        // Adds the input line to each failure below, since the table's entries share the same
        // checks.
        SCOPED_TRACE(c.line);
        const LocalTask t = only_task(c.line);
        EXPECT_EQ(t.title, c.title);
        EXPECT_EQ(t.completed, c.completed);
        EXPECT_EQ(t.line_number, 1);
        // The raw line keeps what the title loses, such as outer blanks, the bullet and the
        // markers.
        EXPECT_EQ(t.raw_line, c.line);
        // Without an expected ID the derived one is not compared here; its form is pinned by the
        // first case and by the tests on derived IDs.
        if (c.source_id != nullptr) {
            EXPECT_EQ(t.source_id, c.source_id);
        }
        // The prefix tells the two kinds apart only because no @id in this table starts with
        // "auto-". An explicit ID may do so, as DerivedIdsCountSameNormalisedTitles shows.
        EXPECT_EQ(t.explicit_id, t.source_id.rfind("auto-", 0) != 0);
        EXPECT_EQ(t.due, c.due);
        EXPECT_EQ(t.priority, c.priority);
        EXPECT_EQ(t.tags, c.tags);
    }
}

// A tag keeps the marks that combine with its letters and the joiners inside its words, in
// every script; markers, IDs and the title's white space read these lines as any other.
TEST(Parser, WordRulesAcrossScripts) {
    // Expected tags are listed in sorted order, not in the order written: the Hangul line has
    // U+C77C first, yet the tag starting with U+1111 comes first. Folding changes case but does
    // not compose letters, so in the NFD case the decomposed accent stays two code points next to
    // a precomposed one.
    const std::vector<LineCase> cases = {
        // Devanagari: a vowel sign (Mc) and a virama (Mn) inside the tag.
        {.line = "- [ ] Plan #\u0915\u093e\u092e #\u0915\u094d\u0937\u093f today",
         .title = "Plan today",
         .tags = {"\u0915\u093e\u092e", "\u0915\u094d\u0937\u093f"}},
        // Tamil and Bengali vowel signs.
        {.line = "- [ ] #\u0bb5\u0bc7\u0bb2\u0bc8 Tamil",
         .title = "Tamil",
         .tags = {"\u0bb5\u0bc7\u0bb2\u0bc8"}},
        {.line = "- [ ] Bengali #\u0995\u09be\u099c",
         .title = "Bengali",
         .tags = {"\u0995\u09be\u099c"}},
        // Thai: tone marks and vowels above (Mn) between letters.
        {.line = "- [ ] Thai #\u0e17\u0e35\u0e48\u0e1a\u0e49\u0e32\u0e19",
         .title = "Thai",
         .tags = {"\u0e17\u0e35\u0e48\u0e1a\u0e49\u0e32\u0e19"}},
        // Arabic with harakat.
        {.line = "- [ ] Arabic #\u0639\u064e\u0645\u064e\u0644",
         .title = "Arabic",
         .tags = {"\u0639\u064e\u0645\u064e\u0644"}},
        // Hangul, precomposed and as conjoining jamo (letters already).
        {.line = "- [ ] Hangul #\uc77c #\u1111\u1161\u11ab",
         .title = "Hangul",
         .tags = {"\u1111\u1161\u11ab", "\uc77c"}},
        // A decomposed accent is part of the tag and folds with it.
        {.line = "- [ ] NFD #CAFE\u0301 #E\u0301t\u00e9",
         .title = "NFD",
         .tags = {"cafe\u0301", "e\u0301t\u00e9"}},
        // An enclosing mark (a keycap) after a digit.
        {.line = "- [ ] Keycap #1\u20e3", .title = "Keycap", .tags = {"1\u20e3"}},
        // Joiners inside a word: Persian ZWNJ, a Sinhala conjunct with ZWJ after the virama.
        {.line = "- [ ] Persian #\u0645\u06cc\u200c\u062e\u0648\u0627\u0645",
         .title = "Persian",
         .tags = {"\u0645\u06cc\u200c\u062e\u0648\u0627\u0645"}},
        {.line = "- [ ] Sinhala #\u0dc1\u0dca\u200d\u0dbb\u0dd3",
         .title = "Sinhala",
         .tags = {"\u0dc1\u0dca\u200d\u0dbb\u0dd3"}},
        // Emoji are no word characters: the tag ends before them and a ZWJ sequence stays in
        // the title whole; a joiner at a word's end is no part of the tag.
        {.line = "- [ ] Pair #dev\U0001f469\u200d\U0001f4bb",
         .title = "Pair \U0001f469\u200d\U0001f4bb",
         .tags = {"dev"}},
        {.line = "- [ ] Alone #\U0001f469\u200d\U0001f4bb",
         .title = "Alone #\U0001f469\u200d\U0001f4bb"},
        {.line = "- [ ] End #ab\u200c x", .title = "End \u200c x", .tags = {"ab"}},
        // A mark right after "#" combines with "#": no tag.
        {.line = "- [ ] Lead #\u0301a", .title = "Lead #\u0301a"},
        // Markers and white space around these scripts.
        {.line = "- [ ] \u0915\u093e\u092e @due(2025-01-02) @priority(1) @id(k-1) "
                 "#\u0915\u093e\u092e",
         .title = "\u0915\u093e\u092e",
         .source_id = "k-1",
         .due = "2025-01-02",
         .priority = 1,
         .tags = {"\u0915\u093e\u092e"}},
        {.line = "- [ ] \u0915\u093e@due(2025-01-02)", .title = "\u0915\u093e@due(2025-01-02)"},
        {.line = "- [ ] \u0e07\u0e32\u0e19\u200b\u0e1a\u0e49\u0e32\u0e19\u3000\ud55c\u00a0\uae00",
         .title = "\u0e07\u0e32\u0e19\u200b\u0e1a\u0e49\u0e32\u0e19 \ud55c \uae00"},
    };
    // Compares title, ID, due, priority and tags only; completion, line number and raw line are
    // left to the table test above.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const LocalTask t = only_task(c.line);
        EXPECT_EQ(t.title, c.title);
        if (c.source_id != nullptr) {
            EXPECT_EQ(t.source_id, c.source_id);
        }
        EXPECT_EQ(t.due, c.due);
        EXPECT_EQ(t.priority, c.priority);
        EXPECT_EQ(t.tags, c.tags);
    }
    // An ID stays ASCII in every script.
    EXPECT_EQ(parse_error("- [ ] x @id(\u0915\u093e\u092e)"),
              "Line 1: invalid @id value '\u0915\u093e\u092e'");
}

TEST(Parser, DerivedIdsCountSameNormalisedTitles) {
    const auto tasks = parse_text(
        "- [ ] Buy milk\n"
        "- [x] buy   MILK\n"
        "- [ ] Buy milk @id(milk)\n"
        "BUY\u2003milk\n"
        "- [ ] Stra\u00dfe\n"
        "- [ ] STRASSE\n"
        "- [ ] Other @id(auto-933260194ce59178528d-4)\n");
    ASSERT_EQ(tasks.size(), 7u);
    EXPECT_EQ(tasks[0].source_id, "auto-933260194ce59178528d-1");
    EXPECT_EQ(tasks[1].source_id, "auto-933260194ce59178528d-2");
    EXPECT_TRUE(tasks[1].completed);
    // Only the ID ignores case; the title keeps the letters as written and has its white space
    // collapsed.
    EXPECT_EQ(tasks[1].title, "buy MILK");
    EXPECT_EQ(tasks[2].source_id, "milk");
    EXPECT_TRUE(tasks[2].explicit_id);
    EXPECT_EQ(tasks[3].source_id, "auto-933260194ce59178528d-3");  // explicit IDs do not count
    // The first 25 characters are "auto-" and the 20 that stand for the title. They agree because
    // the sharp s folds to "ss"; the count is then all that separates the two IDs.
    EXPECT_EQ(tasks[4].source_id.substr(0, 25), tasks[5].source_id.substr(0, 25));
    EXPECT_EQ(tasks[5].source_id.substr(25), "-2");
    // Spelled like a derived ID that no line derives: an ordinary explicit ID.
    EXPECT_EQ(tasks[6].source_id, "auto-933260194ce59178528d-4");
    EXPECT_TRUE(tasks[6].explicit_id);
}

// One source ID twice would fail every sync: an @id equal to another line's derived ID is a
// line error naming both lines, whichever comes first.
TEST(Parser, ExplicitIdEqualToADerivedIdIsRefused) {
    // The derived ID of "Buy milk" without its count, so that each case can append the count it
    // wants to clash with.
    const std::string milk = "auto-933260194ce59178528d-";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"- [ ] Buy milk\n- [ ] x\n- [ ] Other @id(" + milk + "1)",
         "Line 3: @id '" + milk + "1' is the derived ID of line 1"},
        {"- [ ] Other @id(" + milk + "1)\n\n- [x] buy  MILK",
         "Line 1: @id '" + milk + "1' is the derived ID of line 3"},
        {"- [ ] Buy milk\n- [ ] Other @id(" + milk + "2)\n- [ ] Buy milk",
         "Line 2: @id '" + milk + "2' is the derived ID of line 3"},
        // The earliest @id line is named when several clash.
        {"Buy milk\nBuy milk\nA @id(" + milk + "2)\nB @id( " + milk + "1 )",
         "Line 3: @id '" + milk + "2' is the derived ID of line 2"},
        // A duplicate explicit ID is the problem reported first.
        {"Buy milk\nA @id(" + milk + "1)\nB @id(" + milk + "1)",
         "Line 3: duplicate @id '" + milk + "1'"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text.substr(0, 80));
        EXPECT_EQ(parse_error(text), message);
    }
    // A line of exactly the bound is still a task.
    const std::string longest = "- [ ] " + std::string(MAX_LINE_BYTES - 6, 'a');
    // "- [ ] " takes six bytes, so the line is exactly MAX_LINE_BYTES long. The CR LF must not
    // count towards the bound, or this line would be two bytes over it.
    ASSERT_EQ(parse_text(longest + "\r\n").size(), 1u);
}

TEST(Parser, SkippedLinesAndLineNumbering) {
    EXPECT_TRUE(parse_text("").empty());
    // Blank lines, the comment opening and headings at any of these depths or indents give no task
    // and no error.
    EXPECT_TRUE(parse_text("\n \t\n<!-- note\n# Heading\n## Notes\n   ### Indented\n").empty());

    const auto tasks = parse_text(
        "# Title\n"
        "\n"
        "<!-- one line -->\n"
        "<!-- opened\n"
        "inside the comment\n"
        "-->\n"
        "  - [x] Pay  \r\n"
        "####### Seven\n");
    ASSERT_EQ(tasks.size(), 4u);
    EXPECT_EQ(tasks[0].line_number, 5);
    EXPECT_EQ(tasks[0].title, "inside the comment");
    EXPECT_EQ(tasks[1].title, "-->");
    EXPECT_EQ(tasks[2].line_number, 7);
    // The raw line ends before the CR LF but keeps the two blanks on either side.
    EXPECT_EQ(tasks[2].raw_line, "  - [x] Pay  ");
    EXPECT_EQ(tasks[3].line_number, 8);

    // Every break counts once (CR LF included); U+001F is white space but no break, and a
    // break at the very end starts no further line.
    const auto split = parse_text("a\r\nb\rc\nd\ve\ff\x1cg\x1dh\x1ei\u0085j\u2028k\u2029l\x1fm\n");
    // Eleven breaks separate twelve titles, and the final line feed adds none. "l" and "m" share a
    // title because U+001F is collapsed to a space. In the text above, each \x escape is followed
    // by a letter that is no hex digit; putting a letter from a to f there would lengthen the
    // escape.
    const std::vector<std::string> titles = {"a", "b", "c", "d", "e", "f",
                                             "g", "h", "i", "j", "k", "l m"};
    // Guards the indexing below: with fewer tasks than titles the loop would read past the end.
    ASSERT_EQ(split.size(), titles.size());
    for (std::size_t k = 0; k < titles.size(); ++k) {
        EXPECT_EQ(split[k].title, titles[k]);
        EXPECT_EQ(split[k].line_number, static_cast<int>(k + 1));
    }
    // The second CR LF ends an empty line, which is skipped like other blank lines.
    EXPECT_EQ(parse_text("a\r\n\r\n").size(), 1u);
    // "#bad" has no blank after the "#", so it is a tag and not a heading, and a line with nothing
    // but a tag has no title. The error is used here to read off the line number.
    EXPECT_EQ(parse_error("ok\u2028#bad"), "Line 2: task title is empty");
    EXPECT_EQ(parse_error("ok\r\n\r#bad"), "Line 3: task title is empty");
}

namespace {

// A file large enough to be read in parts at the same time must come out exactly as if read
// line by line: line numbers, derived-ID counts and duplicate checks run across the parts.
struct LargeFile {
    std::string text;
    // The four fields that the test compares for each task; due, priority and tags are not
    // tracked.
    struct Expected {
        int line_number;
        std::string title;
        std::string source_id;
        bool completed;
    };
    std::vector<Expected> tasks;
    // Counts each line in the text, including those that yield no task, so a test can work out the
    // number of a line it appends.
    int lines = 0;
};

LargeFile make_large_file() {
    // The parser itself supplies the derived ID of a title standing alone. The large text
    // therefore tests counting and numbering, while the 20 characters are pinned by literals
    // elsewhere.
    const std::string same = only_task("- [ ] Same title").source_id;
    const std::string other = only_task("- [ ] Other \u00e9").source_id;
    // A title seen once ends in "-1", so dropping one character leaves the prefix up to the dash.
    const std::string same_prefix = same.substr(0, same.size() - 1);
    const std::string other_prefix = other.substr(0, other.size() - 1);
    // Bytes that break UTF-8 right before the line break read as U+FFFD wherever a part ends.
    const LocalTask broken = only_task("- [ ] Broken \xE2\x82");
    const std::string broken_prefix = broken.source_id.substr(0, broken.source_id.size() - 1);
    LargeFile f;
    int same_count = 0;
    int other_count = 0;
    int broken_count = 0;
    // Stops once the text holds at least 1,310,720 bytes (5 times 2 to the 18th). The size is
    // checked before a step, so the text ends with a complete line and a line break.
    for (int k = 0; f.text.size() < (std::size_t{5} << 18); ++k) {
        switch (k % 6) {
            case 0:
                f.text += "- [ ] Same title\n";
                f.tasks.push_back(
                    {++f.lines, "Same title", same_prefix + std::to_string(++same_count), false});
                break;
            // k differs in each round, so these IDs are unique and a duplicate arises only where a
            // test adds one. k % 10 keeps the priority within 0 to 9.
            case 1: {
                const std::string id = "id-" + std::to_string(k);
                f.text += "* [x] Task number " + std::to_string(k) + " @id(" + id + ") @priority(" +
                          std::to_string(k % 10) + ")\r\n";
                f.tasks.push_back({++f.lines, "Task number " + std::to_string(k), id, true});
                break;
            }
            case 2:
                f.text += "\n";
                ++f.lines;
                break;
            case 3:
                f.text += "<!-- a comment between the tasks -->\n";
                ++f.lines;
                break;
            case 4:
                // A Unicode line break inside the line: two lines, two tasks.
                f.text += "same   TITLE\u2028- [ ] Other \u00e9\n";
                // This title differs from "Same title" in case and spacing only, so both cases
                // share same_count: k = 0 takes 1, k = 4 takes 2 and k = 6 takes 3.
                f.tasks.push_back(
                    {++f.lines, "same TITLE", same_prefix + std::to_string(++same_count), false});
                f.tasks.push_back({++f.lines, "Other \u00e9",
                                   other_prefix + std::to_string(++other_count), false});
                break;
            default:
                // k % 6 is 5 here, so k % 12 is either 5 or 11 and the broken line and the heading
                // take turns.
                if (k % 12 == 11) {
                    f.text += "- [ ] Broken \xE2\x82\n";
                    // The title comes from the parsed sample, so the replacement character need
                    // not be spelled out. parse_text accepts such bytes, whereas parse_file
                    // refuses a file that is not UTF-8.
                    f.tasks.push_back({++f.lines, broken.title,
                                       broken_prefix + std::to_string(++broken_count), false});
                } else {
                    f.text += "# A heading\r\n";
                    ++f.lines;
                }
        }
    }
    return f;
}

}  // namespace

TEST(Parser, LargeFileReadsAsOneSequence) {
    const LargeFile f = make_large_file();
    const auto tasks = parse_text(f.text);
    // Equal counts are needed before the lists can be walked with one index.
    ASSERT_EQ(tasks.size(), f.tasks.size());
    for (std::size_t k = 0; k < tasks.size(); ++k) {
        const auto& expected = f.tasks[k];
        // All four fields are tested at once and FAIL leaves the test at the first difference. One
        // line missed or counted twice would shift every later number, and a separate check for
        // each task would report them all.
        if (tasks[k].line_number != expected.line_number || tasks[k].title != expected.title ||
            tasks[k].source_id != expected.source_id || tasks[k].completed != expected.completed) {
            FAIL() << "task " << k << ": line " << tasks[k].line_number << " '" << tasks[k].title
                   << "' " << tasks[k].source_id << ", expected line " << expected.line_number
                   << " '" << expected.title << "' " << expected.source_id;
        }
    }

    // The generated text ends with a line break, so whatever is appended starts on the line after
    // f.lines.
    const std::string next = "Line " + std::to_string(f.lines + 1) + ": ";
    const std::string after = "Line " + std::to_string(f.lines + 2) + ": ";
    const std::vector<std::pair<std::string, std::string>> cases = {
        // The first explicit ID is on line 2; its duplicate is in the last part.
        {f.text + "- [ ] Again @id(id-1)\n", next + "duplicate @id 'id-1'"},
        {f.text + "- [ ] a @id(z)\n- [ ] b @id(z)", after + "duplicate @id 'z'"},
        {f.text + "- [ ] @priority(10)", next + "priority must be 0 through 9"},
        // A duplicate near the start is reported before a bad line near the end.
        {"- [ ] a @id(id-1)\n" + f.text + "- [ ] @priority(10)", "Line 3: duplicate @id 'id-1'"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(message);
        EXPECT_EQ(parse_error(text), message);
    }
}

// A byte order mark is neither removed nor treated as white space. It stands before the bullet or
// "#", so the first line is not recognised as a checkbox or heading and becomes a plain task; a
// mark alone is a title too. The second line is read as usual.
TEST(Parser, ByteOrderMarkStaysOnTheFirstLine) {
    const auto tasks = parse_text("\ufeff- [x] Done\n- [x] Done too\n");
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_FALSE(tasks[0].completed);
    EXPECT_EQ(tasks[0].title, "\ufeff- [x] Done");
    EXPECT_EQ(tasks[0].raw_line, "\ufeff- [x] Done");
    EXPECT_TRUE(tasks[1].completed);
    EXPECT_EQ(only_task("\ufeff# Heading").title, "\ufeff# Heading");
    EXPECT_EQ(only_task("\ufeff").title, "\ufeff");
}

// Pairs of written and stored values. A week without a day means its Monday, so 2024-W18 is 29
// April and 2024-W18-3 is 1 May; a week date can fall in the neighbouring calendar year. Fractions
// are cut to six digits, not rounded: .1234567 becomes .123456, and a zero fraction disappears.
// Offsets are kept as written apart from their form, and -00:00 becomes +00:00.
TEST(Parser, DueValuesAreNormalised) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"2024-05-01", "2024-05-01"},
        {"20240501", "2024-05-01"},
        {"2024-W18-3", "2024-05-01"},
        {"2024W183", "2024-05-01"},
        {"2024-W18", "2024-04-29"},
        {"2024W18", "2024-04-29"},
        {"2025-W01-1", "2024-12-30"},
        {"2020-W53-7", "2021-01-03"},
        {"2026-W53", "2026-12-28"},
        {"0001-W01-1", "0001-01-01"},
        {"2024-02-29", "2024-02-29"},
        {"9999-12-31", "9999-12-31"},
        {"  2024-05-01  ", "2024-05-01"},
        {"2024-05-01T09:00Z", "2024-05-01T09:00:00+00:00"},
        {"20240501T0900+0200", "2024-05-01T09:00:00+02:00"},
        {"2024-05-01T09:00:00.5-05:30", "2024-05-01T09:00:00.500000-05:30"},
        {"2024-05-01T09:30:15,25+01:00", "2024-05-01T09:30:15.250000+01:00"},
        {"2024-05-01T09:00:00-00:00", "2024-05-01T09:00:00+00:00"},
        {"2024-05-01T09:00:00.1234567Z", "2024-05-01T09:00:00.123456+00:00"},
        {"2024-05-01T09:00:00.000000Z", "2024-05-01T09:00:00+00:00"},
        {"2024-05-01T093015-01", "2024-05-01T09:30:15-01:00"},
        {"2024-05-01T09+05:30:15", "2024-05-01T09:00:00+05:30:15"},
        {"2024-05-01T09:00-01:00:00.25", "2024-05-01T09:00:00-01:00:00.250000"},
        {"2024-05-01T09:00-00:00:00.000000", "2024-05-01T09:00:00+00:00"},
        {"2024-W18-3T23:59:59+23:59", "2024-05-01T23:59:59+23:59"},
    };
    for (const auto& [written, stored] : cases) {
        SCOPED_TRACE(written);
        EXPECT_EQ(only_task("- [ ] t @due(" + written + ")").due, stored);
    }
}

// Near misses of the accepted forms: separators mixed with the compact form, missing digits,
// lower-case letters, days or weeks that do not exist, hour 24 and second 60. A full-width digit
// is refused here although @priority accepts one.
TEST(Parser, DueValuesRefused) {
    const std::vector<std::string> refused = {
        "2024-05-01 09:00Z",
        "2024-05-01t09:00Z",
        "2024-05-01T09:00z",
        "2024-122",
        "2024-5-1",
        "2024-02-30",
        "2023-02-29",
        "2024-13-01",
        "2024-00-10",
        "0000-01-01",
        "2024-05",
        "2024",
        "+2024-05-01",
        "12024-05-01",
        "2024-05-01x",
        "2024-05-01T",
        "2024-W53",
        "2024-W00",
        "2024-W18-8",
        "2024-W18-0",
        "2024-w18",
        "2024-W1",
        "2024W18-3",
        "2024-W183",
        "\uff12024-05-01",
        "2024-05-01T24:00Z",
        "2024-05-01T09:60Z",
        "2024-05-01T09:00:60Z",
        "2024-05-01T9:00Z",
        "2024-05-01T09.5Z",
        "2024-05-01T09:00:00.Z",
        "2024-05-01T0900:00Z",
        "2024-05-01T09:00+24:00",
        "2024-05-01T09:00+1",
        "2024-05-01T09:00+01:0",
        "2024-05-01T09:00+01:00:00.",
        "2024-05-01T09:00ZZ",
        "2024-05-01T09:00 +01:00",
        "2024-05-01TZ",
    };
    for (const auto& value : refused) {
        SCOPED_TRACE(value);
        const std::string message = parse_error("- [ ] t @due(" + value + ")");
        const std::string prefix = "Line 1: invalid @due value '" + value + "': ";
        // Only the part up to the reason is fixed for these values. ASSERT stops first if it
        // differs, because the length check below means something only after the prefix has
        // matched.
        ASSERT_EQ(message.substr(0, prefix.size()), prefix);
        EXPECT_GT(message.size(), prefix.size());
        // The timezone message is reserved for a date-time that is well formed but has no offset,
        // so a malformed value must not be reported that way.
        EXPECT_EQ(message.find("timezone"), std::string::npos);
    }
    // The blanks inside the parentheses are trimmed before the value is quoted in the message.
    EXPECT_EQ(parse_error("- [ ] t @due( 2024-05-01T09:00 )"),
              "Line 1: invalid @due value '2024-05-01T09:00': date-time requires a timezone");
    EXPECT_EQ(parse_error("- [ ] t @due(20240501T0900)"),
              "Line 1: invalid @due value '20240501T0900': date-time requires a timezone");
}

// On one line the checks run in a fixed order: repeated marker, malformed @id, duplicate @id,
// @due, @priority, and the empty title last. Across lines the earliest faulty line wins, whatever
// its fault. Explicit IDs are compared with case but without outer blanks, so k and K differ while
// "k" and " k " are the same.
TEST(Parser, FailuresNameTheLineAndStopInStepOrder) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"- [ ] a @due(2024-01-01) @due(2024-01-02)", "Line 1: duplicate recognized metadata"},
        {"- [ ] a @id(x) @id(x)", "Line 1: duplicate recognized metadata"},
        {"- [ ] a @priority(1) @priority(1)", "Line 1: duplicate recognized metadata"},
        // The duplicate is reported before the bad value and the empty title.
        {"- [ ] @due(x) @due(y)", "Line 1: duplicate recognized metadata"},
        {"- [ ] a @id(bad id)", "Line 1: invalid @id value 'bad id'"},
        {"- [ ] a @id( -a )", "Line 1: invalid @id value '-a'"},
        {"- [ ] a @id(\u00e9t\u00e9)", "Line 1: invalid @id value '\u00e9t\u00e9'"},
        {"- [ ] a @id(" + std::string(129, 'a') + ")",
         "Line 1: invalid @id value '" + std::string(129, 'a') + "'"},
        {"- [ ] a @id(k)\n- [ ] b @id(K)\n\n- [ ] c @id( k )", "Line 4: duplicate @id 'k'"},
        // The earliest problem in file order wins, and on one line the steps keep their order.
        {"- [ ] a @id(a)\n- [ ] b @id(b)\n- [ ] c @id(a)\n- [ ] d @id(b)",
         "Line 3: duplicate @id 'a'"},
        {"- [ ] a @id(a)\n- [ ] b @id(a)\n- [ ] c @due(nope)", "Line 2: duplicate @id 'a'"},
        {"- [ ] a @id(a)\n- [ ] b @id(a) @due(nope)", "Line 2: duplicate @id 'a'"},
        {"- [ ] a @id(a)\n- [ ] @id(a)", "Line 2: duplicate @id 'a'"},
        {"- [ ] a @id(a)\n- [ ] b @id(a) @id(a)", "Line 2: duplicate recognized metadata"},
        {"- [ ] a @id(a)\n- [ ] b @id(a b)\n- [ ] c @id(a)", "Line 2: invalid @id value 'a b'"},
        {"- [ ] a @priority(10)\n- [ ] b @id(a)\n- [ ] c @id(a)",
         "Line 1: priority must be 0 through 9"},
        {"- [ ] @id(bad id) @due(nope) @priority(10)", "Line 1: invalid @id value 'bad id'"},
        {"- [ ] @due(nope) @priority(10)",
         "Line 1: invalid @due value 'nope': not an ISO 8601 date"},
        {"- [ ] @priority(10)", "Line 1: priority must be 0 through 9"},
        {"- [ ] @id(a) @due(2024-01-01) @priority(1) #tag", "Line 1: task title is empty"},
        {"- [ ]  ", "Line 1: task title is empty"},
        {"- [x] \t", "Line 1: task title is empty"},
        {"#errands", "Line 1: task title is empty"},
        {"ok\n\n# heading\n- [ ] #only #tags", "Line 4: task title is empty"},
        // Lines are bounded (MAX_LINE_BYTES), whatever their characters.
        {"ok\n- [ ] " + std::string(MAX_LINE_BYTES, 'a') + "\nok",
         "Line 2: the line is longer than 64 KiB; split it or shorten it"},
        {"- [ ] " +
             [] {
                 // Shows that the bound counts bytes, not characters. Each round adds six bytes
                 // for two characters, so with the 64 KiB named in the message the loop ends at
                 // 65,538 bytes but only 21,846 characters.
                 std::string text;
                 while (text.size() <= MAX_LINE_BYTES)
                     text += "\u0915\u093e";  // Devanagari, 3 bytes each
                 return text;
             }(),
         "Line 1: the line is longer than 64 KiB; split it or shorten it"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_error(text), message);
    }

    // Whatever is wrong with the value, the message is the same. Underscores must stand singly
    // between digits, a superscript two is no decimal digit, and two Arabic-Indic threes make 33,
    // which is out of range. The 23-digit number would overflow a 64-bit integer and must still
    // end in this ordinary refusal.
    for (const std::string value :
         {"10", "-1", "high", "1_", "_1", "1__0", "1 2", "+", "- 1", "0x1", "1.0", "\u00b2",
          "99999999999999999999999", "\u0663\u0663"}) {
        SCOPED_TRACE(value);
        EXPECT_EQ(parse_error("- [ ] t @priority(" + value + ")"),
                  "Line 1: priority must be 0 through 9");
    }
}

// The literal pins the hash of one parsed task, so a change in parsing, in the canonical form or
// in the hashing that alters the result fails here. Title and tags are checked first, which helps
// to tell a parsing change from one in the canonical form.
TEST(Parser, ParsedTaskHashesAsItsCanonicalForm) {
    const LocalTask t = only_task(
        "  - [x] Pay M\u00fcller invoice @id(inv-7) @due(2024-05-01T09:00Z) #Work #finance  \n");
    EXPECT_EQ(t.title, "Pay M\u00fcller invoice");
    EXPECT_EQ(t.tags, (std::vector<std::string>{"finance", "work"}));
    EXPECT_EQ(payload_hash(canonical_task(t)),
              "50c2ec47ef1b5ad3d58350903235d711c40c68a50cafc7913919ea0492b1cda6");
}

// Gives each file test a directory of its own under the system's temporary directory, with helpers
// to write a file and to read back an error.
class ParseFile : public ::testing::Test {
  protected:
    // The process ID and the test name make the directory distinct, so tests that run at the same
    // time in separate processes do not see each other's files.
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("pellory-parser-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    // GoogleTest also runs this after a failed ASSERT in the test body, so the files do not stay
    // behind.
    void TearDown() override { fs::remove_all(dir_); }

    fs::path write(const std::string& name, const std::string& bytes) {
        const fs::path p = dir_ / name;
        // Binary mode keeps CR LF and invalid bytes exactly as given. The stream is a temporary
        // that closes at the end of this statement, so the content is written before the path is
        // returned. An existing file of that name is overwritten.
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }

    // The counterpart of parse_error for files. It returns errors of reading and of content alike,
    // since both arrive as ParseError.
    static std::string file_error(const fs::path& p) {
        try {
            parse_file(p);
        } catch (const ParseError& e) {
            return e.what();
        }
        return "(no error)";
    }

    fs::path dir_;
};

TEST_F(ParseFile, ReadsWithoutWriting) {
    const std::string bytes =
        "\xef\xbb\xbf# Tasks\r\n- [ ] Buy milk @priority(1)\r\n- [x] Done\r\n";
    const fs::path p = write("tasks.todo", bytes);
    // Taken after the file is written and before it is parsed, so a later change of the time can
    // only come from the parsing.
    const auto before = fs::last_write_time(p);
    const auto tasks = parse_file(p);
    ASSERT_EQ(tasks.size(), 3u);  // the BOM turns the heading into a task
    EXPECT_EQ(tasks[0].title, "\ufeff# Tasks");
    EXPECT_EQ(tasks[1].priority, 1);
    EXPECT_EQ(tasks[1].raw_line, "- [ ] Buy milk @priority(1)");
    EXPECT_TRUE(tasks[2].completed);

    // One byte more than expected is requested, so that a file that had grown would not pass for
    // an unchanged one.
    std::string after(bytes.size() + 1, '\0');
    std::ifstream in(p, std::ios::binary);
    in.read(after.data(), static_cast<std::streamsize>(after.size()));
    // Cuts the buffer to what was read; the short read at the end of the file is the normal case
    // here.
    after.resize(static_cast<std::size_t>(in.gcount()));
    EXPECT_EQ(after, bytes);
    EXPECT_EQ(fs::last_write_time(p), before);
    // The directory must still hold a single entry, so parsing has left no lock, backup or
    // temporary file next to the source.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(ParseFile, UnreadableAndUndecodableFiles) {
    // Four ways to break UTF-8: a lead byte without its continuation, an overlong form, an encoded
    // surrogate and a value above U+10FFFF. The message names the file but no line.
    for (const std::string& bad :
         {std::string("- [ ] caf\xe9\n"), std::string("\xc0\xaf"), std::string("a\xed\xa0\x80"),
          std::string("x\xf4\x90\x80\x80")}) {
        const fs::path p = write("latin1.todo", bad);
        EXPECT_EQ(file_error(p), "Source file must be UTF-8: " + p.string());
    }
    const fs::path missing = dir_ / "missing.todo";
    EXPECT_EQ(file_error(missing), "Cannot read source file: " + missing.string());
    // A directory exists but cannot be read as a file, and it gets the same message as a missing
    // path.
    EXPECT_EQ(file_error(dir_), "Cannot read source file: " + dir_.string());
    // The path appears in the message as the caller gave it, not made absolute.
    EXPECT_EQ(file_error("relative/missing.md"), "Cannot read source file: relative/missing.md");

    // The cause stays attached.
    try {
        parse_file(missing);
        FAIL() << "no error";
    } catch (const ParseError& e) {
        // rethrow_if_nested throws the exception stored inside e and does nothing if there is
        // none, so this fails when the system error is not attached to the ParseError.
        EXPECT_THROW(std::rethrow_if_nested(e), std::system_error);
    }

    // Errors of the content pass unchanged.
    EXPECT_EQ(file_error(write("bad.todo", "ok\n- [ ] x @priority(12)\n")),
              "Line 2: priority must be 0 through 9");
    // An empty file is valid and yields an empty list, unlike one that cannot be read.
    EXPECT_TRUE(parse_file(write("empty.todo", "")).empty());
}

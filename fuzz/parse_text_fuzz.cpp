// Feeds arbitrary UTF-8 text to parse_text. A ParseError is an accepted outcome; a parse that
// succeeds must hand back tasks that keep every promise the parser makes to the planner.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "pellory_bridge/errors.hpp"
#include "pellory_bridge/taskfile/parser.hpp"
#include "pellory_bridge/text/casefold.hpp"
#include "pellory_bridge/text/utf8.hpp"
#include "pellory_bridge/text/whitespace.hpp"

using namespace pellory_bridge;

namespace {

// Ends the process with abort() instead of throwing, so a broken promise cannot pass for the
// accepted ParseError; what and detail reach stderr first.
void check(bool ok, const char* what, const std::string& detail = {}) {
    if (ok)
        return;
    std::fprintf(stderr, "invariant broken: %s [%s]\n", what, detail.c_str());
    std::abort();
}

// U+000A to U+000D, U+001C to U+001E, U+0085, U+2028 and U+2029 count as breaks. U+001F does not,
// so a raw line may hold it.
bool is_line_break(char32_t c) {
    return (c >= 0x0A && c <= 0x0D) || (c >= 0x1C && c <= 0x1E) || c == 0x85 || c == 0x2028 ||
           c == 0x2029;
}

// One to 128 ASCII characters, the first a letter or digit: "a.b:1" passes, ".a" and "a b" do not.
// The ranges are spelled out so that the locale has no say.
bool valid_explicit_id(std::string_view id) {
    const auto alnum = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    if (id.empty() || id.size() > 128 || !alnum(id[0]))
        return false;
    for (char c : id.substr(1)) {
        if (!alnum(c) && c != '.' && c != '_' && c != ':' && c != '-')
            return false;
    }
    return true;
}

// "auto-" + 20 lower-case hex digits + "-" + a positive decimal without leading zero.
bool derived_id(std::string_view id, std::string& base, long& n) {
    // 27 is the shortest form: 5 for "auto-", 20 hex digits, the hyphen at index 25 and one digit
    // at 26. The size test must stay first, as it makes id[25] exist.
    if (id.size() < 27 || id.substr(0, 5) != "auto-" || id[25] != '-')
        return false;
    base = std::string(id.substr(5, 20));
    for (char c : base) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    const std::string_view digits = id.substr(26);
    // Nine digits at most keep n below 1,000,000,000, which fits even a 32-bit long, so the sum
    // below cannot overflow.
    if (digits.empty() || digits[0] == '0' || digits.size() > 9)
        return false;
    n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + (c - '0');
    }
    return true;
}

// Tests the shape only: "2024-05-01" has 10 characters, "2024-05-01T09:30:00+00:00" has 25.
// Whether the digits make a real date is not looked at here.
bool well_formed_due(std::string_view due) {
    if (due.size() == 10)
        return due[4] == '-' && due[7] == '-';
    return due.size() >= 25 && due[10] == 'T' && due[13] == ':' && due[16] == ':';
}

// No white space at either end, and inside only single U+0020 between words.
bool is_collapsed(std::string_view text) {
    const std::u32string decoded = utf8_to_u32(text);
    for (std::size_t k = 0; k < decoded.size(); ++k) {
        if (!is_space(decoded[k]))
            continue;
        // The end of the text is tested before decoded[k + 1] is read, which keeps the index in
        // range. In "a  b" the first space fails because another follows it.
        if (decoded[k] != U' ' || k == 0 || k + 1 == decoded.size() || decoded[k + 1] == U' ')
            return false;
    }
    return true;
}

bool holds_no_space(std::string_view text) {
    for (const char32_t c : utf8_to_u32(text)) {
        if (is_space(c))
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // libFuzzer keeps an input out of its corpus when the target returns -1, so mutation stays
    // with text the parser can be given.
    if (!is_valid_utf8(text))
        return -1;  // parse_file refuses such files before parsing

    std::vector<LocalTask> tasks;
    try {
        tasks = parse_text(text);
    } catch (const ParseError& e) {
        const std::string_view message = e.what();
        check(message.substr(0, 5) == "Line ", "messages name the line", std::string(message));
        return 0;
    }

    // Starting at 0 also makes the first task prove that line numbers begin at 1 or higher.
    int last_line = 0;
    std::set<std::string> explicit_ids;
    std::set<std::pair<std::string, long>> derived;
    std::map<std::string, long> highest;
    for (const LocalTask& t : tasks) {
        check(t.line_number > last_line, "tasks come in file order");
        last_line = t.line_number;

        check(!t.title.empty(), "title is never empty");
        check(is_collapsed(t.title), "title is collapsed", t.title);
        check(is_valid_utf8(t.title) && is_valid_utf8(t.raw_line), "output is UTF-8");
        check(!trim(t.raw_line).empty(), "blank lines are skipped", t.raw_line);
        for (char32_t c : utf8_to_u32(t.raw_line)) {
            check(!is_line_break(c), "raw line holds no line break", t.raw_line);
        }

        for (std::size_t k = 0; k < t.tags.size(); ++k) {
            const std::string& tag = t.tags[k];
            check(!tag.empty() && casefold(tag) == tag, "tags are case-folded", tag);
            check(holds_no_space(tag), "tags hold no white space", tag);
            // A strict comparison with the tag before it catches a wrong order and a duplicate in
            // one test.
            check(k == 0 || t.tags[k - 1] < tag, "tags are sorted and unique", tag);
        }
        check(!t.priority || (*t.priority >= 0 && *t.priority <= 9), "priority is 0..9");

        if (t.explicit_id) {
            check(valid_explicit_id(t.source_id), "explicit IDs are valid", t.source_id);
            check(explicit_ids.insert(t.source_id).second, "explicit IDs are unique", t.source_id);
        } else {
            std::string base;
            long n = 0;
            check(derived_id(t.source_id, base, n), "derived ID form", t.source_id);
            check(derived.emplace(base, n).second, "derived IDs are unique", t.source_id);
            // highest[base] is 0 for a base not met before, so its first task must carry 1, the
            // next 2, and a gap fails.
            check(n == highest[base] + 1, "derived IDs count up per title", t.source_id);
            highest[base] = n;
        }

        if (t.due) {
            check(well_formed_due(*t.due), "due is normalised", *t.due);
            // Normalising a normalised value changes nothing.
            const auto again = parse_text("x @due(" + *t.due + ")");
            check(again.size() == 1 && again[0].due == t.due, "due normalisation is stable",
                  *t.due);
        }

        // A line parses the same on its own, up to its number and the count of a derived ID.
        const auto alone = parse_text(t.raw_line);
        check(alone.size() == 1, "a task line alone is one task", t.raw_line);
        const LocalTask& a = alone[0];
        // A task whose derived ID ends in -3 in the whole text ends in -1 when parsed alone, so
        // source_id is compared for explicit IDs only.
        check(a.title == t.title && a.completed == t.completed && a.due == t.due &&
                  a.priority == t.priority && a.tags == t.tags && a.explicit_id == t.explicit_id &&
                  (!t.explicit_id || a.source_id == t.source_id),
              "a line parses the same on its own", t.raw_line);
    }
    return 0;
}

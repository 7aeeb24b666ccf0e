#include "pellory_bridge/taskfile/parser.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

#include "pellory_bridge/crypto/digest.hpp"
#include "pellory_bridge/errors.hpp"
#include "pellory_bridge/taskfile/due.hpp"
#include "pellory_bridge/taskfile/markers.hpp"
#include "pellory_bridge/taskfile/task_text.hpp"
#include "pellory_bridge/text/casefold.hpp"
#include "pellory_bridge/text/integer.hpp"
#include "pellory_bridge/text/utf8.hpp"
#include "pellory_bridge/text/whitespace.hpp"

namespace pellory_bridge {

namespace {

// The patterns are matched by hand on one decoded line at a time: std::regex knows neither
// Pellory's white-space set nor Unicode word characters, and a backtracking engine is far too
// slow for large files. Every function below states the regular-expression behaviour it
// reproduces.

using U32View = std::u32string_view;

// A match of a marker or tag: [begin, end) is what the title loses, [value_begin, value_end) is
// the captured group.
struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t value_begin = 0;
    std::size_t value_end = 0;
};

U32View stripped(U32View s) noexcept {
    std::size_t b = 0;
    std::size_t e = s.size();
    while (b < e && task_text::space(s[b]))
        ++b;
    while (e > b && task_text::space(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

void append_code_points(std::string& out, U32View s) {
    for (char32_t c : s)
        append_utf8(out, c);
}

std::string to_utf8(U32View s) {
    std::string out;
    out.reserve(s.size());
    append_code_points(out, s);
    return out;
}

// The title as the derived ID sees it: case-folded, split at white space and joined with
// single spaces. The title is collapsed already, and full case folding neither maps white space
// nor maps anything to white space, so folding alone gives the normalised form.
void normalize_title(std::string& out, U32View title) {
    out.clear();
    append_casefold(out, title);
}

// (?<!\S): at the start of the text or right after white space.
bool boundary_before(U32View s, std::size_t i) noexcept {
    return i == 0 || task_text::space(s[i - 1]);
}

// Finds "(?<!\S)@name\(([^)]+)\)" occurrences. `[^)]+` runs to the first ")" after the opening
// parenthesis, so a match needs that ")" and at least one character before it. The position of
// the next ")" is remembered across calls of one scan, which keeps a line full of unclosed
// "@id(" linear instead of quadratic.
class MarkerMatcher {
  public:
    MarkerMatcher(U32View text, U32View name) : text_(text), name_(name) {}

    bool match_at(std::size_t i, Span& out) {
        if (text_[i] != U'@' || !boundary_before(text_, i))
            return false;
        std::size_t j = i + 1;
        if (text_.size() - j < name_.size() + 1)
            return false;
        if (text_.compare(j, name_.size(), name_) != 0)
            return false;
        j += name_.size();
        if (text_[j] != U'(')
            return false;
        ++j;
        if (close_ == U32View::npos || close_ < j) {
            if (no_close_from_ <= j)
                return false;
            close_ = text_.find(U')', j);
            if (close_ == U32View::npos) {
                no_close_from_ = j;
                return false;
            }
        }
        if (close_ == j)
            return false;
        out = Span{i, close_ + 1, j, close_};
        return true;
    }

    static constexpr char32_t LEAD = U'@';

  private:
    U32View text_;
    U32View name_;
    std::size_t close_ = U32View::npos;
    std::size_t no_close_from_ = U32View::npos;
};

// Finds "(?<!\S)#([\w-]+)" occurrences, with a word's marks: "#" and the longest run of word
// characters and hyphens, each with the combining marks that follow it, and ZWNJ or ZWJ
// between two of them. A mark right after "#" combines with "#" and starts no tag; a joiner
// that no word character or mark follows ends the tag and stays in the title.
class TagMatcher {
  public:
    explicit TagMatcher(U32View text) : text_(text) {}

    bool match_at(std::size_t i, Span& out) const {
        if (text_[i] != U'#' || !boundary_before(text_, i))
            return false;
        const std::size_t n = text_.size();
        std::size_t j = i + 1;
        while (j < n) {
            const char32_t c = text_[j];
            if (c == U'-' || task_text::word_char(c) || (j > i + 1 && task_text::combining_mark(c))) {
                ++j;
            } else if (j > i + 1 && task_text::joiner(c) && j + 1 < n &&
                       (task_text::word_char(text_[j + 1]) || task_text::combining_mark(text_[j + 1]))) {
                j += 2;
            } else {
                break;
            }
        }
        if (j == i + 1)
            return false;
        out = Span{i, j, i + 1, j};
        return true;
    }

    static constexpr char32_t LEAD = U'#';

  private:
    U32View text_;
};

// Every non-overlapping occurrence from left to right, as a global regex search reports them.
// `leads` are the positions of Matcher::LEAD in the text, in ascending order.
template <class Matcher>
void find_all(const std::vector<std::size_t>& leads, Matcher matcher, std::vector<Span>& out) {
    out.clear();
    std::size_t from = 0;
    Span span;
    for (const std::size_t i : leads) {
        if (i >= from && matcher.match_at(i, span)) {
            out.push_back(span);
            from = span.end;
        }
    }
}

// A global regex replace by "": one pass whose matches are all found in `text` itself. Returns
// `text` untouched when nothing matches, else the result written to `out`.
template <class Matcher>
U32View without_matches(U32View text, Matcher matcher, std::u32string& out) {
    std::size_t i = text.find(Matcher::LEAD);
    Span span;
    while (i != U32View::npos && !matcher.match_at(i, span))
        i = text.find(Matcher::LEAD, i + 1);
    if (i == U32View::npos)
        return text;
    out.assign(text.substr(0, span.begin));
    std::size_t copied_to = span.end;
    i = text.find(Matcher::LEAD, span.end);
    while (i != U32View::npos) {
        if (matcher.match_at(i, span)) {
            out.append(text.substr(copied_to, span.begin - copied_to));
            copied_to = span.end;
            i = text.find(Matcher::LEAD, span.end);
        } else {
            i = text.find(Matcher::LEAD, i + 1);
        }
    }
    out.append(text.substr(copied_to));
    return out;
}

// `text` without the given matches, which were found in `text` itself, left to right and not
// overlapping. Returns `text` untouched when there are none, else the result written to `out`.
U32View remove_spans(U32View text, const std::vector<Span>& spans, std::u32string& out) {
    if (spans.empty())
        return text;
    out.clear();
    std::size_t copied_to = 0;
    for (const Span& span : spans) {
        out.append(text.substr(copied_to, span.begin - copied_to));
        copied_to = span.end;
    }
    out.append(text.substr(copied_to));
    return out;
}

// CHECKBOX_RE = ^\s*(?:[-*+]\s+)?\[([ xX])\]\s+(.+?)\s*$ on the untrimmed line. The only
// backtracking that changes the outcome is at the end: when nothing but white space follows the
// box, `\s+` gives one character back to `(.+?)`, so two or more white-space characters make a
// checkbox line whose content is white space, and exactly one makes no checkbox line.
struct Checkbox {
    bool matched = false;
    bool completed = false;
    U32View content;
};

Checkbox match_checkbox(U32View line) noexcept {
    const std::size_t n = line.size();
    std::size_t p = 0;
    while (p < n && task_text::space(line[p]))
        ++p;
    if (p < n && (line[p] == U'-' || line[p] == U'*' || line[p] == U'+')) {
        std::size_t q = p + 1;
        while (q < n && task_text::space(line[q]))
            ++q;
        if (q == p + 1)
            return {};
        p = q;
    }
    if (n - p < 3 || line[p] != U'[' || line[p + 2] != U']')
        return {};
    const char32_t box = line[p + 1];
    if (box != U' ' && box != U'x' && box != U'X')
        return {};
    const std::size_t after = p + 3;
    std::size_t r = after;
    while (r < n && task_text::space(line[r]))
        ++r;
    const std::size_t gap = r - after;
    if (gap == 0)
        return {};
    Checkbox result;
    result.completed = box != U' ';
    if (r < n) {
        std::size_t e = n;
        while (task_text::space(line[e - 1]))
            --e;
        result.matched = true;
        result.content = line.substr(r, e - r);
    } else if (gap >= 2) {
        result.matched = true;
        result.content = line.substr(n - 1, 1);  // one white-space character: an empty title
    }
    return result;
}

// VALID_ID_RE = ^[A-Za-z0-9][A-Za-z0-9._:-]{0,127}$
bool valid_id(std::string_view id) noexcept {
    if (id.empty() || id.size() > 128)
        return false;
    const auto alnum = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    if (!alnum(id[0]))
        return false;
    return std::all_of(id.begin() + 1, id.end(), [&](char c) {
        return alnum(c) || c == '.' || c == '_' || c == ':' || c == '-';
    });
}

// ---- lines ------------------------------------------------------------------------------------

[[noreturn]] void fail_line(int line_number, std::string_view what) {
    std::string message = "Line " + std::to_string(line_number) + ": ";
    message.append(what);
    throw ParseError(message);
}

constexpr U32View ID_NAME = U"id";
constexpr U32View DUE_NAME = U"due";
constexpr U32View PRIORITY_NAME = U"priority";
constexpr U32View REMIND_NAME = U"remind";
constexpr U32View START_NAME = U"start";
constexpr U32View EVERY_NAME = U"every";

// Source IDs are settled after the whole file is read, from flat lists sorted once (see
// docs/performance.md for why not a hash set probed per line).

// An explicit ID as it was accepted: its hash, its line, and the task that carries it.
struct ExplicitId {
    std::uint64_t hash = 0;
    int line_number = 0;
    std::uint32_t task = 0;
};

// The first 20 hexadecimal digits of a normalised title's SHA-256, packed for cheap equality,
// with the position of its task among the tasks that derive their ID (padding otherwise).
// Sorting these orders by base and then by file order.
struct Base {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::uint32_t c = 0;
    std::uint32_t derived = 0;

    auto operator<=>(const Base&) const = default;
    bool same_base(const Base& other) const { return a == other.a && b == other.b && c == other.c; }
};

// Blank lines, HTML comments and Markdown headings ("#" to "######" and white space) hold no
// task.
bool heading(U32View trimmed) noexcept {
    std::size_t hashes = 0;
    while (hashes < trimmed.size() && trimmed[hashes] == U'#')
        ++hashes;
    return hashes >= 1 && hashes <= 6 && hashes < trimmed.size() && task_text::space(trimmed[hashes]);
}

bool holds_no_task(U32View trimmed) noexcept {
    return trimmed.empty() || trimmed.starts_with(U"<!--") || heading(trimmed);
}

// The columns of a line's leading white space, a tab reaching the next multiple of four.
std::size_t indentation(U32View line) noexcept {
    std::size_t columns = 0;
    for (const char32_t c : line) {
        if (c == U'\t') {
            columns = (columns / 4 + 1) * 4;
        } else if (task_text::space(c)) {
            ++columns;
        } else {
            break;
        }
    }
    return columns;
}

U32View span_text(U32View content, const Span& s) noexcept {
    return content.substr(s.value_begin, s.value_end - s.value_begin);
}

class Parser {
  public:
    // The whole text, line by line, failing on its first problem.
    std::vector<LocalTask> run(std::string_view text) {
        // Room for one task per LF: a close upper bound for real files that saves regrowing
        // the lists. Reserved address space that is never written costs no memory.
        const auto lf = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
        tasks_.reserve(lf + 1);
        explicit_ids_.reserve(lf + 1);
        derived_tasks_.reserve(lf + 1);
        bases_.reserve(lf + 1);
        scan(text);
        throw_first_duplicate();
        assign_derived_ids();
        throw_first_derived_clash();
        for (const auto& [child, parent] : parents_)
            tasks_[child].parent = tasks_[parent].source_id;
        return std::move(tasks_);
    }

  private:
    // Reads the lines of `text`, numbered from 1. A problem on a line is raised as soon as it
    // is found, unless a duplicate @id came before it.
    void scan(std::string_view text) {
        // The decoded line lives in line_[0, length); the buffer only ever grows.
        line_.resize(256);
        int line_number = 0;
        std::size_t i = 0;
        const std::size_t n = text.size();
        while (i < n) {
            const std::size_t start = i;
            std::size_t end = n;
            std::size_t length = 0;
            bool replaced = false;
            while (i < n) {
                // A run of printable ASCII (tab included) holds no line break and needs no
                // decoding: it is widened as it is.
                std::size_t run = i;
                const std::size_t stop = std::min(n, start + MAX_LINE_BYTES + 1);
                while (run < stop && task_text::plain_ascii(static_cast<unsigned char>(text[run])))
                    ++run;
                if (length + (run - i) + 1 > line_.size())
                    line_.resize(std::max(2 * line_.size(), length + (run - i) + 1));
                char32_t* out = line_.data() + length;
                for (std::size_t k = i; k < run; ++k)
                    *out++ = static_cast<unsigned char>(text[k]);
                length += run - i;
                i = run;
                if (i - start > MAX_LINE_BYTES) {
                    fail_line(line_number + 1, "the line is longer than " +
                                               std::to_string(MAX_LINE_BYTES / 1024) +
                                               " KiB; split it or shorten it");
                }
                if (i == n || i == stop)
                    continue;
                const std::size_t at = i;
                const char32_t c = next_code_point(text, i);
                if (task_text::line_break(c)) {
                    end = at;
                    if (c == U'\r' && i < n && text[i] == '\n')
                        ++i;
                    break;
                }
                replaced = replaced || c == U'\uFFFD';
                line_[length++] = c;  // room was made above
            }
            ++line_number;
            // The raw line is the bytes as written; only text that broke the UTF-8 promise is
            // written back from its decoded (replaced) form.
            try {
                parse_line(U32View(line_.data(), length),
                           replaced ? std::nullopt : std::optional(text.substr(start, end - start)),
                           line_number);
            } catch (const ParseError&) {
                // A duplicate @id on this line or an earlier one came first.
                throw_first_duplicate();
                throw;
            }
        }
    }

    void parse_line(U32View line, std::optional<std::string_view> raw, int line_number) {
        const U32View trimmed = stripped(line);
        if (holds_no_task(trimmed)) {
            if (heading(trimmed))
                nesting_.clear();  // a heading ends the nesting, as in Markdown lists
            return;
        }
        const auto index = static_cast<std::uint32_t>(tasks_.size());
        nest(indentation(line), index);
        LocalTask& task = tasks_.emplace_back();
        task.line_number = line_number;
        U32View content = trimmed;
        if (const Checkbox box = match_checkbox(line); box.matched) {
            task.completed = box.completed;
            content = box.content;
        }
        find_markers(content, line_number);
        read_explicit_id(content, task, index);
        read_due_marker(content, task);
        read_priority(content, task);
        read_line_markers(content, task);
        read_tags(content, task);
        write_title(remove_markers(content), task);
        if (!task.explicit_id)
            derive_id_base(task, index);
        if (raw) {
            task.raw_line.assign(*raw);
        } else {
            append_code_points(task.raw_line, line);
        }
    }

    // Every match begins with "@" or "#": one scan finds where they stand. At most one of each
    // marker per line.
    void find_markers(U32View content, int line_number) {
        ats_.clear();
        hashes_.clear();
        for (std::size_t k = 0; k < content.size(); ++k) {
            if (content[k] == MarkerMatcher::LEAD) {
                ats_.push_back(k);
            } else if (content[k] == TagMatcher::LEAD) {
                hashes_.push_back(k);
            }
        }
        find_all(ats_, MarkerMatcher(content, ID_NAME), ids_);
        find_all(ats_, MarkerMatcher(content, DUE_NAME), dues_);
        find_all(ats_, MarkerMatcher(content, PRIORITY_NAME), priorities_);
        find_all(ats_, MarkerMatcher(content, REMIND_NAME), reminds_);
        find_all(ats_, MarkerMatcher(content, START_NAME), starts_);
        find_all(ats_, MarkerMatcher(content, EVERY_NAME), everies_);
        if (ids_.size() > 1 || dues_.size() > 1 || priorities_.size() > 1 ||
            reminds_.size() > 1 || starts_.size() > 1 || everies_.size() > 1)
            fail_line(line_number, "duplicate recognized metadata");
    }

    // An @id whose value is only white space leaves the task to derive its ID.
    void read_explicit_id(U32View content, LocalTask& task, std::uint32_t index) {
        if (ids_.empty())
            return;
        std::string id = to_utf8(stripped(span_text(content, ids_.front())));
        if (id.empty())
            return;
        if (!valid_id(id))
            fail_line(task.line_number, "invalid @id value '" + id + "'");
        explicit_ids_.push_back({std::hash<std::string>()(id), task.line_number, index});
        task.source_id = std::move(id);
        task.explicit_id = true;
    }

    void read_due_marker(U32View content, LocalTask& task) const {
        if (dues_.empty())
            return;
        const std::string value = to_utf8(stripped(span_text(content, dues_.front())));
        try {
            task.due = read_due(value).format();
        } catch (const InvalidDue& refused) {
            std::throw_with_nested(ParseError("Line " + std::to_string(task.line_number) +
                                              ": invalid @due value '" + value +
                                              "': " + refused.what()));
        }
    }

    void read_priority(U32View content, LocalTask& task) const {
        if (priorities_.empty())
            return;
        const auto value = integer_from_text(span_text(content, priorities_.front()));
        if (!value || *value < 0 || *value > 9)
            fail_line(task.line_number, "priority must be 0 through 9");
        task.priority = static_cast<int>(*value);
    }

    // @remind, @start and @every, read after @due, which they are checked against.
    void read_line_markers(U32View content, LocalTask& task) const {
        const auto value = [&](const std::vector<Span>& found) -> std::optional<std::string> {
            if (found.empty())
                return std::nullopt;
            return to_utf8(stripped(span_text(content, found.front())));
        };
        try {
            pellory_bridge::read_line_markers(value(reminds_), value(starts_), value(everies_),
                                              task);
        } catch (const InvalidMarker& refused) {
            fail_line(task.line_number, refused.what());
        }
    }

    // A task line indented deeper than the task line above it belongs to the nearest task line
    // above it with less indentation.
    void nest(std::size_t columns, std::uint32_t index) {
        while (!nesting_.empty() && nesting_.back().first >= columns)
            nesting_.pop_back();
        if (!nesting_.empty())
            parents_.emplace_back(index, nesting_.back().second);
        nesting_.emplace_back(columns, index);
    }

    // Tags case-folded, sorted by code point and without duplicates.
    void read_tags(U32View content, LocalTask& task) {
        find_all(hashes_, TagMatcher(content), tags_);
        if (tags_.empty())
            return;
        task.tags.reserve(tags_.size());
        for (const Span& s : tags_) {
            text_.clear();
            append_code_points(text_, span_text(content, s));
            folded_.clear();
            append_casefold(folded_, text_);
            task.tags.emplace_back(folded_);
        }
        std::sort(task.tags.begin(), task.tags.end());
        task.tags.erase(std::unique(task.tags.begin(), task.tags.end()), task.tags.end());
    }

    // The content without its markers and tags. Each removal runs over what the previous one
    // left, so a marker that only comes to follow white space once an earlier marker is gone is
    // removed as well. Until a pass removes something, the text is the content itself, whose
    // matches are known already. Two scratch buffers alternate; a pass that removes nothing
    // hands its input on without copying.
    U32View remove_markers(U32View content) {
        U32View rest = content;
        const auto pass = [&](const std::vector<Span>& found, auto matcher_for) {
            std::u32string& out = rest.data() == scratch_a_.data() ? scratch_b_ : scratch_a_;
            rest = rest.data() == content.data() ? remove_spans(rest, found, out)
                                                 : without_matches(rest, matcher_for(rest), out);
        };
        pass(ids_, [](U32View t) { return MarkerMatcher(t, ID_NAME); });
        pass(dues_, [](U32View t) { return MarkerMatcher(t, DUE_NAME); });
        pass(priorities_, [](U32View t) { return MarkerMatcher(t, PRIORITY_NAME); });
        pass(reminds_, [](U32View t) { return MarkerMatcher(t, REMIND_NAME); });
        pass(starts_, [](U32View t) { return MarkerMatcher(t, START_NAME); });
        pass(everies_, [](U32View t) { return MarkerMatcher(t, EVERY_NAME); });
        pass(tags_, [](U32View t) { return TagMatcher(t); });
        return rest;
    }

    // The title: white space collapsed to single spaces, written as UTF-8 into scratch space
    // first so that it gets one allocation of its exact size, and kept decoded in title32_ for
    // the derived ID.
    void write_title(U32View rest, LocalTask& task) {
        text_.resize(4 * rest.size());
        title32_.resize(rest.size());
        char* const title_begin = text_.data();
        char* out = title_begin;
        char32_t* out32 = title32_.data();
        bool pending_space = false;
        for (char32_t c : rest) {
            if (task_text::space(c)) {
                pending_space = out != title_begin;
                continue;
            }
            if (pending_space) {
                *out++ = ' ';
                *out32++ = U' ';
            }
            pending_space = false;
            out = write_utf8(out, c);
            *out32++ = c;
        }
        if (out == title_begin)
            fail_line(task.line_number, "task title is empty");
        task.title.assign(title_begin, out);
        title32_.resize(static_cast<std::size_t>(out32 - title32_.data()));
    }

    // "auto-{base}" from the title; the count "-{n}" is appended once the whole file is read.
    void derive_id_base(LocalTask& task, std::uint32_t index) {
        normalize_title(text_, title32_);
        digest_.clear();
        append_sha256_hex(digest_, text_);
        Base base;
        base.derived = static_cast<std::uint32_t>(derived_tasks_.size());
        std::memcpy(&base.a, digest_.data(), 8);
        std::memcpy(&base.b, digest_.data() + 8, 8);
        std::memcpy(&base.c, digest_.data() + 16, 4);
        bases_.push_back(base);
        derived_tasks_.push_back(index);
        task.source_id.reserve(32);
        task.source_id.append("auto-").append(digest_, 0, 20);
    }

    // "duplicate @id" for the earliest line whose explicit ID an earlier line already has.
    void throw_first_duplicate() {
        if (explicit_ids_.size() < 2)
            return;
        std::vector<ExplicitId> sorted = explicit_ids_;
        std::sort(sorted.begin(), sorted.end(), [](const ExplicitId& x, const ExplicitId& y) {
            return x.hash != y.hash ? x.hash < y.hash : x.line_number < y.line_number;
        });
        const ExplicitId* first = nullptr;
        for (std::size_t k = 0; k < sorted.size();) {
            std::size_t e = k + 1;
            while (e < sorted.size() && sorted[e].hash == sorted[k].hash)
                ++e;
            // Within one hash, in line order, the first entry equal to an earlier one is this
            // hash's earliest duplicate. The IDs themselves are compared, so a collision of two
            // different IDs is never taken for a duplicate.
            const ExplicitId* found = nullptr;
            for (std::size_t later = k + 1; later < e && found == nullptr; ++later) {
                const std::string& id = tasks_[sorted[later].task].source_id;
                for (std::size_t earlier = k; earlier < later; ++earlier) {
                    if (tasks_[sorted[earlier].task].source_id == id) {
                        found = &sorted[later];
                        break;
                    }
                }
            }
            if (found != nullptr && (first == nullptr || found->line_number < first->line_number))
                first = found;
            k = e;
        }
        if (first != nullptr) {
            fail_line(first->line_number, "duplicate @id '" + tasks_[first->task].source_id + "'");
        }
    }

    // "auto-{base}-{n}", n counting the tasks before it with the same base, in file order.
    void assign_derived_ids() {
        std::sort(bases_.begin(), bases_.end());
        std::vector<std::uint32_t> numbers(bases_.size());
        std::uint32_t n = 0;
        for (std::size_t k = 0; k < bases_.size(); ++k) {
            n = k > 0 && bases_[k].same_base(bases_[k - 1]) ? n + 1 : 1;
            numbers[bases_[k].derived] = n;
        }
        // In file order: the tasks are visited in the order they lie in memory.
        for (std::size_t k = 0; k < numbers.size(); ++k) {
            std::string& id = tasks_[derived_tasks_[k]].source_id;
            id.append("-").append(std::to_string(numbers[k]));
        }
    }

    // An explicit @id spelled like a derived ID ("auto-" and the count) that another line's
    // title derives: the file would hold one source ID twice. Reported for the earliest such
    // @id line, naming the line that derives it.
    void throw_first_derived_clash() const {
        std::unordered_map<std::string_view, int> spelled_auto;
        for (const ExplicitId& id : explicit_ids_) {
            const std::string& text = tasks_[id.task].source_id;
            if (text.starts_with("auto-"))
                spelled_auto.emplace(text, id.line_number);
        }
        if (spelled_auto.empty())
            return;
        const LocalTask* clash = nullptr;
        int clash_line = 0;
        for (const std::uint32_t k : derived_tasks_) {
            const auto found = spelled_auto.find(tasks_[k].source_id);
            if (found != spelled_auto.end() && (clash == nullptr || found->second < clash_line)) {
                clash = &tasks_[k];
                clash_line = found->second;
            }
        }
        if (clash != nullptr) {
            fail_line(clash_line, "@id '" + clash->source_id + "' is the derived ID of line " +
                                  std::to_string(clash->line_number));
        }
    }

    std::vector<LocalTask> tasks_;
    std::vector<ExplicitId> explicit_ids_;
    std::vector<std::uint32_t> derived_tasks_;
    std::vector<Base> bases_;
    std::vector<Span> ids_;
    std::vector<Span> dues_;
    std::vector<Span> priorities_;
    std::vector<Span> reminds_;
    std::vector<Span> starts_;
    std::vector<Span> everies_;
    // Open task lines by indentation, innermost last; and (child, parent) task positions.
    std::vector<std::pair<std::size_t, std::uint32_t>> nesting_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> parents_;
    std::vector<Span> tags_;
    std::vector<std::size_t> ats_;
    std::vector<std::size_t> hashes_;
    std::u32string line_;
    std::u32string title32_;
    std::u32string scratch_a_;
    std::u32string scratch_b_;
    std::string text_;  // UTF-8 scratch: the title as it is built, then its normalised form
    std::string folded_;
    std::string digest_;
};

}  // namespace

std::vector<LocalTask> parse_text(std::string_view text) {
    return Parser().run(text);
}

std::optional<std::size_t> checkbox_offset(std::string_view text, int line_number) {
    if (line_number < 1)
        return std::nullopt;
    // The line's byte range, found with the scan's own line breaks (a CR LF is one break).
    std::size_t i = 0;
    std::size_t start = 0;
    const std::size_t n = text.size();
    for (int line = 1; line < line_number; ++line) {
        while (true) {
            if (i >= n)
                return std::nullopt;
            const char32_t c = next_code_point(text, i);
            if (task_text::line_break(c)) {
                if (c == U'\r' && i < n && text[i] == '\n')
                    ++i;
                break;
            }
        }
        start = i;
    }
    if (start >= n)
        return std::nullopt;
    std::u32string line;
    std::vector<std::size_t> offsets;  // byte offset of each code point of the line
    for (std::size_t k = start; k < n;) {
        const std::size_t at = k;
        const char32_t c = next_code_point(text, k);
        if (task_text::line_break(c))
            break;
        line.push_back(c);
        offsets.push_back(at);
    }
    const Checkbox box = match_checkbox(line);
    if (!box.matched)
        return std::nullopt;
    // The content follows "] " and the box stands two code points before the "]".
    std::size_t p = 0;
    while (line[p] != U'[')
        ++p;
    return offsets[p + 1];
}

}  // namespace pellory_bridge

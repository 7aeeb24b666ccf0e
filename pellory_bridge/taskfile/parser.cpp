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

#include "pellory_bridge/errors.hpp"
#include "pellory_bridge/crypto/digest.hpp"
#include "pellory_bridge/platform/parallel.hpp"
#include "pellory_bridge/text/casefold.hpp"
#include "pellory_bridge/text/utf8.hpp"
#include "pellory_bridge/text/whitespace.hpp"

namespace pellory_bridge {

namespace {

// The patterns are matched by hand on one decoded line at a time: std::regex knows neither the
// system's white-space set nor Unicode word characters, and a backtracking engine is far too slow
// for large files. Every function below states the regular-expression behaviour it reproduces.

using U32View = std::u32string_view;

// A match of a marker or tag: [begin, end) is what the title loses, [value_begin, value_end) is
// the captured group.
struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t value_begin = 0;
    std::size_t value_end = 0;
};

// LF, VT, FF, CR (CR LF is joined by the caller), U+001C..U+001E, U+0085, U+2028, U+2029.
bool _is_line_break(char32_t c) noexcept {
    return (c >= 0x0A && c <= 0x0D) || (c >= 0x1C && c <= 0x1E) || c == 0x85 || c == 0x2028 ||
           c == 0x2029;
}

// Printable ASCII or tab: no line break, nothing to decode.
inline bool _plain_ascii(unsigned char b) noexcept {
    return (b >= 0x20 && b < 0x80) || b == '\t';
}

// is_space with the ASCII answer inline: most characters of a task file are ASCII.
inline bool _space(char32_t c) noexcept {
    if (c < 0x80)
        return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
    return is_space(c);
}

// \w of the tag pattern: letters (Lu Ll Lt Lm Lo), numbers (Nd Nl No) and "_". Combining marks
// are deliberately not word characters.
bool _is_word(char32_t c) noexcept {
    if (c < 0x80) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    }
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_UPPERCASE_LETTER:
        case U_LOWERCASE_LETTER:
        case U_TITLECASE_LETTER:
        case U_MODIFIER_LETTER:
        case U_OTHER_LETTER:
        case U_DECIMAL_DIGIT_NUMBER:
        case U_LETTER_NUMBER:
        case U_OTHER_NUMBER:
            return true;
        default:
            return false;
    }
}

// Digit value of a Unicode decimal digit (category Nd), else -1.
int _decimal_value(char32_t c) noexcept {
    if (c >= '0' && c <= '9')
        return static_cast<int>(c - '0');
    if (c < 0x80)
        return -1;
    if (u_charType(static_cast<UChar32>(c)) != U_DECIMAL_DIGIT_NUMBER)
        return -1;
    return u_charDigitValue(static_cast<UChar32>(c));
}

U32View _trim(U32View s) noexcept {
    std::size_t b = 0;
    std::size_t e = s.size();
    while (b < e && _space(s[b]))
        ++b;
    while (e > b && _space(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

void _append(std::string& out, U32View s) {
    for (char32_t c : s)
        append_utf8(out, c);
}

std::string _to_utf8(U32View s) {
    std::string out;
    out.reserve(s.size());
    _append(out, s);
    return out;
}

// The title as the derived ID sees it: case-folded, split at white space and joined with
// single spaces. The title is collapsed already, and full case folding neither maps white space
// nor maps anything to white space, so folding alone gives the normalised form.
void _normalize_title(std::string& out, U32View title) {
    out.clear();
    append_casefold(out, title);
}

// (?<!\S): at the start of the text or right after white space.
bool _boundary_before(U32View s, std::size_t i) noexcept {
    return i == 0 || _space(s[i - 1]);
}

// Finds "(?<!\S)@name\(([^)]+)\)" occurrences. `[^)]+` runs to the first ")" after the opening
// parenthesis, so a match needs that ")" and at least one character before it. The position of
// the next ")" is remembered across calls of one scan, which keeps a line full of unclosed
// "@id(" linear instead of quadratic.
class MarkerMatcher {
  public:
    MarkerMatcher(U32View text, U32View name) : text_(text), name_(name) {}

    bool match_at(std::size_t i, Span& out) {
        if (text_[i] != U'@' || !_boundary_before(text_, i))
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

// Finds "(?<!\S)#([\w-]+)" occurrences: "#" and the longest run of word characters and hyphens.
class TagMatcher {
  public:
    explicit TagMatcher(U32View text) : text_(text) {}

    bool match_at(std::size_t i, Span& out) const {
        if (text_[i] != U'#' || !_boundary_before(text_, i))
            return false;
        std::size_t j = i + 1;
        while (j < text_.size() && (text_[j] == U'-' || _is_word(text_[j])))
            ++j;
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
void _find_all(const std::vector<std::size_t>& leads, Matcher matcher, std::vector<Span>& out) {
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
U32View _remove_all(U32View text, Matcher matcher, std::u32string& out) {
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
U32View _remove_spans(U32View text, const std::vector<Span>& spans, std::u32string& out) {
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

Checkbox _match_checkbox(U32View line) noexcept {
    const std::size_t n = line.size();
    std::size_t p = 0;
    while (p < n && _space(line[p]))
        ++p;
    if (p < n && (line[p] == U'-' || line[p] == U'*' || line[p] == U'+')) {
        std::size_t q = p + 1;
        while (q < n && _space(line[q]))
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
    while (r < n && _space(line[r]))
        ++r;
    const std::size_t gap = r - after;
    if (gap == 0)
        return {};
    Checkbox result;
    result.completed = box != U' ';
    if (r < n) {
        std::size_t e = n;
        while (_space(line[e - 1]))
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
bool _valid_id(std::string_view id) noexcept {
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

// Base-10 integer: optional white space around, optional sign, Unicode decimal digits with
// single underscores between them. nullopt when unreadable; large values saturate, which is
// enough for the 0..9 check.
std::optional<std::int64_t> _read_int(U32View raw) noexcept {
    U32View s = _trim(raw);
    bool negative = false;
    if (!s.empty() && (s[0] == U'+' || s[0] == U'-')) {
        negative = s[0] == U'-';
        s.remove_prefix(1);
    }
    if (s.empty())
        return std::nullopt;
    std::int64_t value = 0;
    bool after_digit = false;
    for (char32_t c : s) {
        if (c == U'_') {
            if (!after_digit)
                return std::nullopt;
            after_digit = false;
            continue;
        }
        const int d = _decimal_value(c);
        if (d < 0)
            return std::nullopt;
        value = std::min<std::int64_t>(value * 10 + d, std::int64_t{1} << 40);
        after_digit = true;
    }
    if (!after_digit)
        return std::nullopt;
    return negative ? -value : value;
}

// ---- due values -------------------------------------------------------------------------------

struct DueRefused : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

bool _leap(int y) noexcept {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int _days_in_month(int y, int m) noexcept {
    static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && _leap(y) ? 29 : DAYS[m - 1];
}

// Days since 1970-01-01 in the proleptic Gregorian calendar, and back (H. Hinnant's algorithms).
std::int64_t _days_from_civil(std::int64_t y, int m, int d) noexcept {
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void _civil_from_days(std::int64_t z, int& y, int& m, int& d) noexcept {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
}

// ISO weekday, 1 = Monday .. 7 = Sunday. 1970-01-01 was a Thursday.
int _iso_weekday(std::int64_t days) noexcept {
    const std::int64_t w = ((days % 7) + 7 + 3) % 7;  // 0 = Monday
    return static_cast<int>(w) + 1;
}

// A year has 53 ISO weeks when it starts on a Thursday, or is a leap year starting on a
// Wednesday.
bool _has_week_53(int y) noexcept {
    const int jan1 = _iso_weekday(_days_from_civil(y, 1, 1));
    return jan1 == 4 || (jan1 == 3 && _leap(y));
}

bool _digits(std::string_view s, std::size_t pos, std::size_t count, int& out) noexcept {
    if (pos + count > s.size())
        return false;
    int v = 0;
    for (std::size_t k = pos; k < pos + count; ++k) {
        if (s[k] < '0' || s[k] > '9')
            return false;
        v = v * 10 + (s[k] - '0');
    }
    out = v;
    return true;
}

struct Date {
    int year = 0;
    int month = 0;
    int day = 0;
};

// YYYY-MM-DD, YYYYMMDD, YYYY-Www-D, YYYYWwwD, YYYY-Www, YYYYWww.
Date _parse_date(std::string_view s) {
    const std::size_t n = s.size();
    int year = 0;
    if (n < 7 || !_digits(s, 0, 4, year))
        throw DueRefused("not an ISO 8601 date");
    const bool extended = s[4] == '-';
    const std::size_t p = extended ? 5 : 4;
    if (p < n && s[p] == 'W') {
        int week = 0;
        int weekday = 1;
        bool ok = _digits(s, p + 1, 2, week);
        const std::size_t after = p + 3;
        if (ok && n != after) {
            const std::size_t dpos = extended ? after + 1 : after;
            ok = n == dpos + 1 && (!extended || s[after] == '-') && _digits(s, dpos, 1, weekday);
        }
        if (!ok)
            throw DueRefused("not an ISO 8601 date");
        if (year < 1)
            throw DueRefused("year is out of range");
        if (week < 1 || week > (_has_week_53(year) ? 53 : 52)) {
            throw DueRefused("week is out of range for the year");
        }
        if (weekday < 1 || weekday > 7)
            throw DueRefused("weekday must be 1 to 7");
        const std::int64_t jan4 = _days_from_civil(year, 1, 4);
        const std::int64_t monday1 = jan4 - (_iso_weekday(jan4) - 1);
        Date d;
        _civil_from_days(monday1 + (week - 1) * 7 + (weekday - 1), d.year, d.month, d.day);
        if (d.year < 1 || d.year > 9999)
            throw DueRefused("date is out of range");
        return d;
    }
    Date d;
    d.year = year;
    const bool ok =
        extended ? n == 10 && s[7] == '-' && _digits(s, 5, 2, d.month) && _digits(s, 8, 2, d.day)
                 : n == 8 && _digits(s, 4, 2, d.month) && _digits(s, 6, 2, d.day);
    if (!ok)
        throw DueRefused("not an ISO 8601 date");
    if (year < 1)
        throw DueRefused("year is out of range");
    if (d.month < 1 || d.month > 12)
        throw DueRefused("month must be 01 to 12");
    if (d.day < 1 || d.day > _days_in_month(d.year, d.month)) {
        throw DueRefused("day is out of range for the month");
    }
    return d;
}

// The first six fraction digits give the microseconds; further digits are dropped, not rounded.
bool _fraction(std::string_view s, int& micro) noexcept {
    if (s.empty())
        return false;
    micro = 0;
    for (std::size_t k = 0; k < s.size(); ++k) {
        if (s[k] < '0' || s[k] > '9')
            return false;
        if (k < 6)
            micro = micro * 10 + (s[k] - '0');
    }
    for (std::size_t k = s.size(); k < 6; ++k)
        micro *= 10;
    return true;
}

struct Clock {
    int hour = 0;
    int minute = 0;
    int second = 0;
    int micro = 0;
};

// HH, HH:MM, HH:MM:SS, HHMM, HHMMSS; seconds may carry a fraction after "." or ",".
Clock _parse_time(std::string_view s) {
    Clock t;
    bool ok = _digits(s, 0, 2, t.hour);
    if (ok && s.size() > 2) {
        const bool extended = s[2] == ':';
        const std::size_t mpos = extended ? 3 : 2;
        ok = _digits(s, mpos, 2, t.minute);
        const std::size_t after_minute = mpos + 2;
        if (ok && s.size() > after_minute) {
            const std::size_t spos = extended ? after_minute + 1 : after_minute;
            ok = (!extended || s[after_minute] == ':') && _digits(s, spos, 2, t.second);
            const std::size_t after_second = spos + 2;
            if (ok && s.size() > after_second) {
                ok = (s[after_second] == '.' || s[after_second] == ',') &&
                     _fraction(s.substr(after_second + 1), t.micro);
            }
        }
    }
    if (!ok)
        throw DueRefused("not an ISO 8601 time");
    if (t.hour > 23)
        throw DueRefused("hour must be 00 to 23");
    if (t.minute > 59)
        throw DueRefused("minute must be 00 to 59");
    if (t.second > 59)
        throw DueRefused("second must be 00 to 59");
    return t;
}

// After the sign: HH:MM, HH, HHMM, HH:MM:SS or HH:MM:SS.ffffff (one or more fraction digits).
Clock _parse_offset(std::string_view s) {
    Clock o;
    bool ok = _digits(s, 0, 2, o.hour);
    if (ok) {
        switch (s.size()) {
            case 2:
                break;
            case 4:
                ok = _digits(s, 2, 2, o.minute);
                break;
            case 5:
                ok = s[2] == ':' && _digits(s, 3, 2, o.minute);
                break;
            default:
                ok = s.size() >= 8 && s[2] == ':' && _digits(s, 3, 2, o.minute) && s[5] == ':' &&
                     _digits(s, 6, 2, o.second) &&
                     (s.size() == 8 || (s[8] == '.' && _fraction(s.substr(9), o.micro)));
        }
    }
    if (!ok)
        throw DueRefused("not an ISO 8601 UTC offset");
    if (o.hour > 23)
        throw DueRefused("UTC offset must be less than 24 hours");
    if (o.minute > 59 || o.second > 59)
        throw DueRefused("UTC offset is out of range");
    return o;
}

void _append_2(std::string& out, int v) {
    out.push_back(static_cast<char>('0' + v / 10));
    out.push_back(static_cast<char>('0' + v % 10));
}

void _append_date(std::string& out, const Date& d) {
    _append_2(out, d.year / 100);
    _append_2(out, d.year % 100);
    out.push_back('-');
    _append_2(out, d.month);
    out.push_back('-');
    _append_2(out, d.day);
}

void _append_micro(std::string& out, int micro) {
    out.push_back('.');
    _append_2(out, micro / 10000);
    _append_2(out, micro / 100 % 100);
    _append_2(out, micro % 100);
}

// Normalises a trimmed due value to YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS[.ffffff]+HH:MM[:SS[.ffffff]],
// or throws DueRefused with the reason.
std::string _validate_due(std::string_view value) {
    const std::size_t t_pos = value.find('T');
    std::string out;
    if (t_pos == std::string_view::npos) {
        _append_date(out, _parse_date(value));
        return out;
    }
    std::string text;
    text.reserve(value.size() + 8);
    for (char ch : value) {
        if (ch == 'Z') {
            text += "+00:00";
        } else {
            text.push_back(ch);
        }
    }
    const std::string_view whole(text);
    const std::size_t sep = whole.find('T');
    const Date date = _parse_date(whole.substr(0, sep));
    const std::string_view rest = whole.substr(sep + 1);
    const std::size_t sign_pos = rest.find_first_of("+-");
    const Clock time = _parse_time(rest.substr(0, sign_pos));
    if (sign_pos == std::string_view::npos)
        throw DueRefused("date-time requires a timezone");
    const Clock offset = _parse_offset(rest.substr(sign_pos + 1));

    _append_date(out, date);
    out.push_back('T');
    _append_2(out, time.hour);
    out.push_back(':');
    _append_2(out, time.minute);
    out.push_back(':');
    _append_2(out, time.second);
    if (time.micro != 0)
        _append_micro(out, time.micro);
    const bool zero =
        offset.hour == 0 && offset.minute == 0 && offset.second == 0 && offset.micro == 0;
    out.push_back(rest[sign_pos] == '-' && !zero ? '-' : '+');
    _append_2(out, offset.hour);
    out.push_back(':');
    _append_2(out, offset.minute);
    if (offset.second != 0 || offset.micro != 0) {
        out.push_back(':');
        _append_2(out, offset.second);
        if (offset.micro != 0)
            _append_micro(out, offset.micro);
    }
    return out;
}

// ---- lines ------------------------------------------------------------------------------------

[[noreturn]] void _fail(int line_number, std::string_view what) {
    std::string message = "Line " + std::to_string(line_number) + ": ";
    message.append(what);
    throw ParseError(message);
}

constexpr U32View ID_NAME = U"id";
constexpr U32View DUE_NAME = U"due";
constexpr U32View PRIORITY_NAME = U"priority";

// Source IDs are settled after the whole file is read, from flat lists sorted once. With one
// hash-set probe per line, a large file spent most of its parse time on cache and TLB misses
// among hash nodes scattered through the heap of freshly built tasks.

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

class Parser {
  public:
    // Room for one task per LF of `text`: a close upper bound for real files that saves
    // regrowing the lists. Reserved address space that is never written costs no memory.
    void reserve_for(std::string_view text) {
        const auto lf = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
        tasks_.reserve(lf + 1);
        explicit_ids_.reserve(lf + 1);
        derived_tasks_.reserve(lf + 1);
        bases_.reserve(lf + 1);
    }

    // The whole text, line by line, failing on its first problem.
    std::vector<LocalTask> run(std::string_view text) {
        reserve_for(text);
        scan(text);
        return finish();
    }

    // Reads the lines of `text`, numbered from 1, and returns how many there were. A problem
    // on a line is raised as soon as it is found, unless a duplicate @id came before it.
    int scan(std::string_view text) {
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
                while (run < n && _plain_ascii(static_cast<unsigned char>(text[run])))
                    ++run;
                if (length + (run - i) + 1 > line_.size())
                    line_.resize(std::max(2 * line_.size(), length + (run - i) + 1));
                char32_t* out = line_.data() + length;
                for (std::size_t k = i; k < run; ++k)
                    *out++ = static_cast<unsigned char>(text[k]);
                length += run - i;
                i = run;
                if (i == n)
                    break;
                const std::size_t at = i;
                const char32_t c = next_code_point(text, i);
                if (_is_line_break(c)) {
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
        return line_number;
    }

    // Takes over the tasks of `later`, which read the lines that follow this parser's
    // `lines_before` lines, as if this parser had read them itself.
    void append(Parser&& later, int lines_before) {
        const auto task_offset = static_cast<std::uint32_t>(tasks_.size());
        const auto derived_offset = static_cast<std::uint32_t>(derived_tasks_.size());
        for (LocalTask& task : later.tasks_) {
            task.line_number += lines_before;
            tasks_.push_back(std::move(task));
        }
        for (ExplicitId id : later.explicit_ids_) {
            id.line_number += lines_before;
            id.task += task_offset;
            explicit_ids_.push_back(id);
        }
        for (const std::uint32_t task : later.derived_tasks_)
            derived_tasks_.push_back(task + task_offset);
        for (Base base : later.bases_) {
            base.derived += derived_offset;
            bases_.push_back(base);
        }
        later = Parser();
    }

    // What is settled only once every line is read: duplicate IDs and the derived IDs' counts.
    std::vector<LocalTask> finish() {
        throw_first_duplicate();
        assign_derived_ids();
        return std::move(tasks_);
    }

  private:
    void parse_line(U32View line, std::optional<std::string_view> raw, int line_number);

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
            _fail(first->line_number, "duplicate @id '" + tasks_[first->task].source_id + "'");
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

    std::vector<LocalTask> tasks_;
    std::vector<ExplicitId> explicit_ids_;
    std::vector<std::uint32_t> derived_tasks_;
    std::vector<Base> bases_;
    std::vector<Span> ids_;
    std::vector<Span> dues_;
    std::vector<Span> priorities_;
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

void Parser::parse_line(U32View line, std::optional<std::string_view> raw, int line_number) {
    const U32View trimmed = _trim(line);
    if (trimmed.empty())
        return;
    if (trimmed.starts_with(U"<!--"))
        return;
    std::size_t hashes = 0;
    while (hashes < trimmed.size() && trimmed[hashes] == U'#')
        ++hashes;
    if (hashes >= 1 && hashes <= 6 && hashes < trimmed.size() && _space(trimmed[hashes]))
        return;

    const auto index = static_cast<std::uint32_t>(tasks_.size());
    LocalTask& task = tasks_.emplace_back();
    task.line_number = line_number;
    U32View content = trimmed;
    if (const Checkbox box = _match_checkbox(line); box.matched) {
        task.completed = box.completed;
        content = box.content;
    }

    // Every match begins with "@" or "#": one scan finds where they stand.
    ats_.clear();
    hashes_.clear();
    for (std::size_t k = 0; k < content.size(); ++k) {
        if (content[k] == MarkerMatcher::LEAD) {
            ats_.push_back(k);
        } else if (content[k] == TagMatcher::LEAD) {
            hashes_.push_back(k);
        }
    }
    _find_all(ats_, MarkerMatcher(content, ID_NAME), ids_);
    _find_all(ats_, MarkerMatcher(content, DUE_NAME), dues_);
    _find_all(ats_, MarkerMatcher(content, PRIORITY_NAME), priorities_);
    if (ids_.size() > 1 || dues_.size() > 1 || priorities_.size() > 1) {
        _fail(line_number, "duplicate recognized metadata");
    }

    if (!ids_.empty()) {
        const Span& s = ids_.front();
        std::string id =
            _to_utf8(_trim(content.substr(s.value_begin, s.value_end - s.value_begin)));
        if (!id.empty()) {
            if (!_valid_id(id))
                _fail(line_number, "invalid @id value '" + id + "'");
            explicit_ids_.push_back({std::hash<std::string>()(id), line_number, index});
            task.source_id = std::move(id);
            task.explicit_id = true;
        }
    }

    if (!dues_.empty()) {
        const Span& s = dues_.front();
        const std::string value =
            _to_utf8(_trim(content.substr(s.value_begin, s.value_end - s.value_begin)));
        try {
            task.due = _validate_due(value);
        } catch (const DueRefused& refused) {
            std::throw_with_nested(ParseError("Line " + std::to_string(line_number) +
                                              ": invalid @due value '" + value +
                                              "': " + refused.what()));
        }
    }

    if (!priorities_.empty()) {
        const Span& s = priorities_.front();
        const auto value = _read_int(content.substr(s.value_begin, s.value_end - s.value_begin));
        if (!value || *value < 0 || *value > 9) {
            _fail(line_number, "priority must be 0 through 9");
        }
        task.priority = static_cast<int>(*value);
    }

    _find_all(hashes_, TagMatcher(content), tags_);
    if (!tags_.empty()) {
        task.tags.reserve(tags_.size());
        for (const Span& s : tags_) {
            text_.clear();
            _append(text_, content.substr(s.value_begin, s.value_end - s.value_begin));
            folded_.clear();
            append_casefold(folded_, text_);
            task.tags.emplace_back(folded_);
        }
        std::sort(task.tags.begin(), task.tags.end());
        task.tags.erase(std::unique(task.tags.begin(), task.tags.end()), task.tags.end());
    }

    // Each removal runs over what the previous one left, so a marker that only comes to follow
    // white space once an earlier marker is gone is removed as well. Until a pass removes
    // something, the text is the content itself, whose matches are known already. Two scratch
    // buffers alternate; a pass that removes nothing hands its input on without copying.
    U32View rest = content;
    const auto pass = [&](const std::vector<Span>& found, auto matcher_for) {
        std::u32string& out = rest.data() == scratch_a_.data() ? scratch_b_ : scratch_a_;
        rest = rest.data() == content.data() ? _remove_spans(rest, found, out)
                                             : _remove_all(rest, matcher_for(rest), out);
    };
    pass(ids_, [](U32View t) { return MarkerMatcher(t, ID_NAME); });
    pass(dues_, [](U32View t) { return MarkerMatcher(t, DUE_NAME); });
    pass(priorities_, [](U32View t) { return MarkerMatcher(t, PRIORITY_NAME); });
    pass(tags_, [](U32View t) { return TagMatcher(t); });

    // White space collapsed to single spaces, written as UTF-8 into scratch space first so that
    // the title gets one allocation of its exact size, and kept decoded for the derived ID.
    text_.resize(4 * rest.size());
    title32_.resize(rest.size());
    char* const title_begin = text_.data();
    char* out = title_begin;
    char32_t* out32 = title32_.data();
    bool pending_space = false;
    for (char32_t c : rest) {
        if (_space(c)) {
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
        _fail(line_number, "task title is empty");
    task.title.assign(title_begin, out);

    if (!task.explicit_id) {
        // The count "-{n}" is appended once the whole file is read.
        _normalize_title(
            text_, U32View(title32_.data(), static_cast<std::size_t>(out32 - title32_.data())));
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

    if (raw) {
        task.raw_line.assign(*raw);
    } else {
        _append(task.raw_line, line);
    }
}

// Reads every byte of the file; a directory or any read failure throws std::system_error.
std::string _read_all(const std::filesystem::path& path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        throw std::system_error(std::make_error_code(std::errc::is_a_directory), path.string());
    }
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        const int err = errno != 0 ? errno : EIO;
        throw std::system_error(err, std::generic_category(), path.string());
    }
    std::string data;
    char buffer[1 << 16];
    while (in) {
        in.read(buffer, sizeof buffer);
        data.append(buffer, static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad())
        throw std::system_error(EIO, std::generic_category(), path.string());
    return data;
}

// A large text is read in parts at the same time, each from a line start to a line start; the
// parts are then joined in file order. A line problem anywhere sends the whole text through the
// one-pass reader, which raises the problem exactly as it would have alone.
std::vector<LocalTask> _parse_in_parts(std::string_view text, std::size_t parts) {
    std::vector<std::size_t> bounds{0};
    for (std::size_t k = 1; k < parts; ++k) {
        // Right after an LF is always a line start: no other line break and no UTF-8 sequence
        // contains that byte.
        const std::size_t lf = text.find('\n', std::max(text.size() / parts * k, bounds.back()));
        if (lf == std::string_view::npos || lf + 1 >= text.size())
            break;
        bounds.push_back(lf + 1);
    }
    bounds.push_back(text.size());
    std::vector<Parser> parsers(bounds.size() - 1);
    std::vector<int> lines(parsers.size());
    try {
        run_parts(parsers.size(), [&](std::size_t k) {
            const std::string_view part = text.substr(bounds[k], bounds[k + 1] - bounds[k]);
            // The first part's lists hold the whole text's tasks in the end.
            parsers[k].reserve_for(k == 0 ? text : part);
            lines[k] = parsers[k].scan(part);
        });
    } catch (const ParseError&) {
        return Parser().run(text);
    }
    int lines_before = lines[0];
    for (std::size_t k = 1; k < parsers.size(); ++k) {
        parsers[0].append(std::move(parsers[k]), lines_before);
        lines_before += lines[k];
    }
    return parsers[0].finish();
}

}  // namespace

std::vector<LocalTask> parse_text(std::string_view text) {
    // Parts of at least this size repay the thread that reads them many times over.
    constexpr std::size_t MIN_PART_BYTES = std::size_t{256} << 10;
    const std::size_t parts = part_count(text.size(), MIN_PART_BYTES);
    if (parts > 1)
        return _parse_in_parts(text, parts);
    return Parser().run(text);
}

std::vector<LocalTask> parse_file(const std::filesystem::path& path) {
    std::string data;
    try {
        data = _read_all(path);
    } catch (const std::exception&) {
        std::throw_with_nested(ParseError("Cannot read source file: " + path.string()));
    }
    if (!is_valid_utf8(data))
        throw ParseError("Source file must be UTF-8: " + path.string());
    return parse_text(data);
}

}  // namespace pellory_bridge

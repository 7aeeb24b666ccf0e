#include "pellory_bridge/ical/vtodo.hpp"

#include <libical/ical.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "pellory_bridge/errors.hpp"
#include "pellory_bridge/text/casefold.hpp"
#include "pellory_bridge/text/utf8.hpp"
#include "pellory_bridge/text/whitespace.hpp"

// Writing: the object text is produced here, content line by content line (RFC 5545 3.1), so
// that every byte is under our control. libical's own writer adds VALUE=TEXT to X- properties
// without escaping their values, cannot put several categories into one CATEGORIES line and
// mangles control characters.
//
// Reading: libical decides whether a text is iCalendar at all and does the time-zone arithmetic
// of VTIMEZONE components; the values themselves come from our own content-line scan of the
// text. libical strips spaces around values, turns a non-integer PRIORITY into 0, splits
// escaped commas in CATEGORIES, and drops a DUE it cannot decode (keeping its text only in an
// X-LIC-ERROR property), all of which would break the read-back of what we write or lose
// what another client wrote.
//
// cancel_ics edits the server's text in place: only the four properties it replaces change,
// and everything else, down to line folding, stays byte for byte.

namespace pellory_bridge {
namespace {

constexpr const char* MALFORMED_MESSAGE = "Server returned malformed iCalendar data";
constexpr const char* NO_VTODO_MESSAGE = "Calendar object does not contain a VTODO";

// A TEXT value that RFC 5545 cannot hold exactly (control characters) is written with those
// characters replaced by visible stand-ins, and the exact text rides along in this parameter,
// percent-encoded. The reader takes the parameter only while it still matches the value, so a
// client that edits the value and keeps the parameter does not bring back the old text.
constexpr std::string_view EXACT_TEXT_PARAM = "X-PELLORY-TEXT";
// The same for DUE: RFC 5545 date-times and UTC offsets are whole seconds, so a due with a
// fraction of a second is written truncated, with the exact due text in this parameter.
constexpr std::string_view EXACT_DUE_PARAM = "X-PELLORY-DUE";

// RFC 5545 3.1: content lines are folded at 75 octets.
constexpr std::size_t FOLD_OCTETS = 75;
constexpr std::int64_t MICROS_PER_SECOND = 1'000'000;
constexpr std::int64_t MICROS_PER_DAY = 86'400 * MICROS_PER_SECOND;

// ---------------------------------------------------------------------------------------------
// libical handles and its process-wide state

struct ComponentDeleter {
    void operator()(icalcomponent* component) const noexcept { icalcomponent_free(component); }
};
using ComponentPtr = std::unique_ptr<icalcomponent, ComponentDeleter>;

struct ZoneDeleter {
    void operator()(icaltimezone* zone) const noexcept { icaltimezone_free(zone, 1); }
};
using ZonePtr = std::unique_ptr<icaltimezone, ZoneDeleter>;

constexpr const char* WARM_UP_ZONE =
    "BEGIN:VTIMEZONE\r\nTZID:UTC+01:00\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
    "TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";

// libical keeps its error number and scratch buffers per thread, but some of its state is
// process-wide and set up lazily by whichever call comes first: whether errors abort, its table
// of built-in zones behind the UTC zone (read from the system's zone.tab on first use; we never
// look a zone up in it, we only need UTC itself), and the year up to which time-zone changes
// are expanded (from the local clock on the first offset lookup). All of it is settled once
// here, before any thread reads an object, so that later calls only ever read it.
void _init_libical() {
    static std::once_flag once;
    std::call_once(once, [] {
        icalerror_set_errors_are_fatal(0);
        (void)icaltimezone_get_utc_timezone();
        ComponentPtr component(icalparser_parse_string(WARM_UP_ZONE));
        if (!component)
            return;
        ZonePtr zone(icaltimezone_new());
        if (!zone || !icaltimezone_set_component(zone.get(), component.get()))
            return;
        component.release();  // the zone owns it now
        icaltimetype when = icaltime_null_time();
        when.year = 2000;
        when.month = 1;
        when.day = 1;
        int is_daylight = 0;
        (void)icaltimezone_get_utc_offset(zone.get(), &when, &is_daylight);
    });
}

[[noreturn]] void _fail(const char* message, const char* cause) {
    try {
        throw std::runtime_error(cause);
    } catch (...) {
        std::throw_with_nested(RemoteError(message));
    }
}

// ---------------------------------------------------------------------------------------------
// Small text helpers

char _ascii_upper(char c) noexcept {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

std::string _ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = _ascii_upper(c);
    return out;
}

bool _iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (_ascii_upper(a[i]) != _ascii_upper(b[i]))
            return false;
    }
    return true;
}

std::string_view _strip_ascii(std::string_view text) noexcept {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

void _append_two_digits(std::string& out, std::int64_t value) {
    out += static_cast<char>('0' + value / 10 % 10);
    out += static_cast<char>('0' + value % 10);
}

void _append_digits(std::string& out, std::int64_t value, int width) {
    std::string digits(static_cast<std::size_t>(width), '0');
    for (int i = width - 1; i >= 0; --i) {
        digits[static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    out += digits;
}

// Reads exactly `count` ASCII digits at text[pos].
bool _read_digits(std::string_view text, std::size_t pos, std::size_t count, int& out) noexcept {
    if (pos + count > text.size())
        return false;
    int value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    out = value;
    return true;
}

bool _is_leap(int year) noexcept {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// libical accepts 20251340T090000 and calls it valid, so every decoded field is checked here.
bool _valid_date(int year, int month, int day) noexcept {
    static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1)
        return false;
    const int last = (month == 2 && _is_leap(year)) ? 29 : DAYS[month - 1];
    return day <= last;
}

bool _valid_time(int hour, int minute, int second) noexcept {
    return hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 59;
}

// ---------------------------------------------------------------------------------------------
// TEXT values (RFC 5545 3.3.11)

// Code points that a TEXT value may not hold (RFC 5545 CONTROL, except the line feed, which
// has its own escape), and the two non-characters that XML 1.0 refuses: the object travels
// inside a CalDAV XML response, where they would break the whole listing.
bool _needs_stand_in(char32_t c) noexcept {
    return (c < 0x20 && c != U'\t' && c != U'\n') || c == 0x7F || c == 0xFFFE || c == 0xFFFF;
}

// The text with every such code point replaced by a visible stand-in: the Unicode control
// pictures for C0 controls and DEL, U+FFFD for the non-characters.
std::string _sanitize(std::string_view text) {
    bool clean = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if ((b < 0x20 && b != '\t' && b != '\n') || b == 0x7F ||
            text.substr(i, 3) == "\xEF\xBF\xBE" || text.substr(i, 3) == "\xEF\xBF\xBF") {
            clean = false;
            break;
        }
    }
    if (clean)
        return std::string(text);
    std::string out;
    for (char32_t c : utf8_to_u32(text)) {
        if (!_needs_stand_in(c)) {
            append_utf8(out, c);
        } else if (c == 0x7F) {
            append_utf8(out, 0x2421);
        } else if (c < 0x20) {
            append_utf8(out, 0x2400 + c);
        } else {
            append_utf8(out, 0xFFFD);
        }
    }
    return out;
}

std::string _escape_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case ';':
                out += "\\;";
                break;
            case ',':
                out += "\\,";
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The exact inverse of _escape_text. An escape RFC 5545 does not define is kept as written.
std::string _unescape_text(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c != '\\' || i + 1 == value.size()) {
            out += c;
            continue;
        }
        const char next = value[i + 1];
        if (next == '\\' || next == ';' || next == ',') {
            out += next;
            ++i;
        } else if (next == 'n' || next == 'N') {
            out += '\n';
            ++i;
        } else {
            out += c;
        }
    }
    return out;
}

// Percent-encoding for parameter values: everything but printable ASCII other than the
// quotation mark (which would end a quoted value), the caret (RFC 6868 escapes) and "%".
std::string _percent_encode(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b < 0x7F && c != '"' && c != '^' && c != '%') {
            out += c;
        } else {
            out += '%';
            out += HEX[b >> 4];
            out += HEX[b & 0x0F];
        }
    }
    return out;
}

std::optional<std::string> _percent_decode(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size())
            return std::nullopt;
        const int high = hex(text[i + 1]);
        const int low = hex(text[i + 2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    if (!is_valid_utf8(out))
        return std::nullopt;
    return out;
}

// ---------------------------------------------------------------------------------------------
// Writing content lines

struct Param {
    std::string name;
    std::string value;
};

// A parameter value is quoted when it holds a character that would end it (RFC 5545 3.2);
// an unquoted TZID with a colon is refused by some servers.
std::string _param_value(std::string_view value) {
    std::string out;
    const bool quoted = value.find_first_of(":;,") != std::string_view::npos;
    out.reserve(value.size() + 2);
    if (quoted)
        out += '"';
    out += value;
    if (quoted)
        out += '"';
    return out;
}

// Appends one content line, folded at 75 octets without splitting a UTF-8 sequence.
void _append_line(std::string& out, std::string_view line) {
    std::size_t column = 0;
    std::size_t i = 0;
    while (i < line.size()) {
        std::size_t length = 1;
        while (i + length < line.size() &&
               (static_cast<unsigned char>(line[i + length]) & 0xC0) == 0x80) {
            ++length;
        }
        if (column + length > FOLD_OCTETS) {
            out += "\r\n ";
            column = 1;
        }
        out.append(line, i, length);
        column += length;
        i += length;
    }
    out += "\r\n";
}

void _append_property(std::string& out, std::string_view name, const std::vector<Param>& params,
                      std::string_view value) {
    std::string line(name);
    for (const Param& param : params) {
        line += ';';
        line += param.name;
        line += '=';
        line += _param_value(param.value);
    }
    line += ':';
    line += value;
    _append_line(out, line);
}

// A TEXT property; text RFC 5545 cannot hold carries its exact form in a parameter.
void _append_text(std::string& out, std::string_view name, std::string_view text) {
    const std::string shown = _sanitize(text);
    std::vector<Param> params;
    if (shown != text)
        params.push_back({std::string(EXACT_TEXT_PARAM), _percent_encode(text)});
    _append_property(out, name, params, _escape_text(shown));
}

// YYYYMMDDTHHMMSSZ of the instant, cut to whole seconds.
std::string _utc_stamp(TimePoint when) {
    using namespace std::chrono;
    const auto seconds_ = floor<seconds>(when);
    const auto day = floor<days>(seconds_);
    const year_month_day date{day};
    const hh_mm_ss time{seconds_ - day};
    std::string out;
    _append_digits(out, static_cast<int>(date.year()), 4);
    _append_two_digits(out, static_cast<unsigned>(date.month()));
    _append_two_digits(out, static_cast<unsigned>(date.day()));
    out += 'T';
    _append_two_digits(out, time.hours().count());
    _append_two_digits(out, time.minutes().count());
    _append_two_digits(out, time.seconds().count());
    out += 'Z';
    return out;
}

// ---------------------------------------------------------------------------------------------
// Due values

// A due value: a date, or a date-time with microseconds and an optional UTC offset (also in
// microseconds, east of UTC).
struct Due {
    bool is_date = false;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::int64_t microsecond = 0;
    bool has_offset = false;
    std::int64_t offset = 0;
};

// ":SS" and ".f" (1 to 6 digits) after HH:MM; false on anything else.
bool _read_seconds(std::string_view text, std::size_t& pos, int& second,
                   std::int64_t& microsecond) {
    second = 0;
    microsecond = 0;
    if (pos >= text.size() || text[pos] != ':')
        return true;
    if (!_read_digits(text, pos + 1, 2, second))
        return false;
    pos += 3;
    if (pos >= text.size() || text[pos] != '.')
        return true;
    ++pos;
    std::size_t count = 0;
    while (pos + count < text.size() && text[pos + count] >= '0' && text[pos + count] <= '9') {
        ++count;
    }
    if (count < 1 || count > 6)
        return false;
    for (std::size_t i = 0; i < 6; ++i) {
        microsecond = microsecond * 10 + (i < count ? text[pos + i] - '0' : 0);
    }
    pos += count;
    return true;
}

// Reads a due text as the task parser writes it: YYYY-MM-DD, or YYYY-MM-DDTHH:MM[:SS[.f]]
// followed by +HH:MM[:SS[.f]] or -HH:MM[:SS[.f]], a "Z" standing for +00:00.
std::optional<Due> _parse_due_text(std::string_view raw) {
    std::string text(raw);
    Due due;
    if (text.find('T') == std::string::npos) {
        if (text.size() != 10 || text[4] != '-' || text[7] != '-' ||
            !_read_digits(text, 0, 4, due.year) || !_read_digits(text, 5, 2, due.month) ||
            !_read_digits(text, 8, 2, due.day) || !_valid_date(due.year, due.month, due.day)) {
            return std::nullopt;
        }
        due.is_date = true;
        return due;
    }
    for (std::size_t at = text.find('Z'); at != std::string::npos; at = text.find('Z', at)) {
        text.replace(at, 1, "+00:00");
    }
    if (text.size() < 16 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || !_read_digits(text, 0, 4, due.year) ||
        !_read_digits(text, 5, 2, due.month) || !_read_digits(text, 8, 2, due.day) ||
        !_read_digits(text, 11, 2, due.hour) || !_read_digits(text, 14, 2, due.minute) ||
        !_valid_date(due.year, due.month, due.day)) {
        return std::nullopt;
    }
    std::size_t pos = 16;
    if (!_read_seconds(text, pos, due.second, due.microsecond) ||
        !_valid_time(due.hour, due.minute, due.second) || pos >= text.size() ||
        (text[pos] != '+' && text[pos] != '-')) {
        return std::nullopt;
    }
    const bool negative = text[pos] == '-';
    int hours = 0, minutes = 0, seconds = 0;
    std::int64_t micros = 0;
    if (!_read_digits(text, pos + 1, 2, hours) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !_read_digits(text, pos + 4, 2, minutes)) {
        return std::nullopt;
    }
    pos += 6;
    if (!_read_seconds(text, pos, seconds, micros) || pos != text.size() || minutes > 59 ||
        seconds > 59) {
        return std::nullopt;
    }
    const std::int64_t offset =
        ((hours * 60 + minutes) * 60 + std::int64_t{seconds}) * MICROS_PER_SECOND + micros;
    if (offset >= MICROS_PER_DAY)
        return std::nullopt;
    due.has_offset = true;
    due.offset = negative ? -offset : offset;
    return due;
}

// +HH:MM, with :SS when the offset has seconds and .ffffff when it has microseconds; zero is
// always +00:00.
std::string _format_offset(std::int64_t offset) {
    if (offset == 0)
        return "+00:00";
    std::string out(1, offset < 0 ? '-' : '+');
    const std::int64_t magnitude = offset < 0 ? -offset : offset;
    const std::int64_t whole = magnitude / MICROS_PER_SECOND;
    const std::int64_t micros = magnitude % MICROS_PER_SECOND;
    _append_two_digits(out, whole / 3600);
    out += ':';
    _append_two_digits(out, whole / 60 % 60);
    if (whole % 60 != 0 || micros != 0) {
        out += ':';
        _append_two_digits(out, whole % 60);
    }
    if (micros != 0) {
        out += '.';
        _append_digits(out, micros, 6);
    }
    return out;
}

// The task parser's normalised form of a due value.
std::string _format_due(const Due& due) {
    std::string out;
    _append_digits(out, due.year, 4);
    out += '-';
    _append_two_digits(out, due.month);
    out += '-';
    _append_two_digits(out, due.day);
    if (due.is_date)
        return out;
    out += 'T';
    _append_two_digits(out, due.hour);
    out += ':';
    _append_two_digits(out, due.minute);
    out += ':';
    _append_two_digits(out, due.second);
    if (due.microsecond != 0) {
        out += '.';
        _append_digits(out, due.microsecond, 6);
    }
    if (due.has_offset)
        out += _format_offset(due.offset);
    return out;
}

// What RFC 5545 can carry of a due: whole seconds, in the time and in the offset.
Due _truncated(Due due) {
    due.microsecond = 0;
    due.offset = due.offset / MICROS_PER_SECOND * MICROS_PER_SECOND;
    return due;
}

// The name of the fixed-offset zone we define for a due: UTC+02:00, UTC-05:30, UTC+05:30:15.
std::string _fixed_tzid(std::int64_t offset) {
    return "UTC" + _format_offset(offset);
}

// A UTC-OFFSET value (RFC 5545 3.3.14): +HHMM or +HHMMSS.
std::string _utc_offset_value(std::int64_t offset) {
    std::string out(1, offset < 0 ? '-' : '+');
    const std::int64_t whole = (offset < 0 ? -offset : offset) / MICROS_PER_SECOND;
    _append_two_digits(out, whole / 3600);
    _append_two_digits(out, whole / 60 % 60);
    if (whole % 60 != 0)
        _append_two_digits(out, whole % 60);
    return out;
}

struct DueProperty {
    std::vector<Param> params;
    std::string value;
    std::optional<std::int64_t> fixed_offset;  // set when a VTIMEZONE must define the TZID
};

// The DUE property for a due text. A date becomes a DATE; a date-time at offset zero a UTC
// DATE-TIME; any other offset local time with a TZID naming a fixed-offset zone that the
// object defines, so that the value reads back with the same wall-clock time and offset
// (a UTC value would keep the instant but lose both). What whole seconds cannot hold goes
// into X-PELLORY-DUE.
DueProperty _due_value(std::string_view text) {
    const std::optional<Due> parsed = _parse_due_text(text);
    if (!parsed) {
        throw std::invalid_argument("due value is neither a date nor a date-time with an offset");
    }
    const Due due = _truncated(*parsed);
    DueProperty property;
    std::string value;
    _append_digits(value, due.year, 4);
    _append_two_digits(value, due.month);
    _append_two_digits(value, due.day);
    if (due.is_date) {
        property.params.push_back({"VALUE", "DATE"});
        property.value = value;
        return property;
    }
    value += 'T';
    _append_two_digits(value, due.hour);
    _append_two_digits(value, due.minute);
    _append_two_digits(value, due.second);
    if (due.offset == 0) {
        value += 'Z';
    } else {
        property.params.push_back({"TZID", _fixed_tzid(due.offset)});
        property.fixed_offset = due.offset;
    }
    if (_format_due(due) != text) {
        property.params.push_back({std::string(EXACT_DUE_PARAM), _percent_encode(text)});
    }
    property.value = value;
    return property;
}

void _append_fixed_zone(std::string& out, std::int64_t offset) {
    const std::string tzid = _fixed_tzid(offset);
    const std::string value = _utc_offset_value(offset);
    _append_line(out, "BEGIN:VTIMEZONE");
    _append_property(out, "TZID", {}, _escape_text(tzid));
    _append_line(out, "BEGIN:STANDARD");
    _append_line(out, "DTSTART:19700101T000000");
    _append_property(out, "TZOFFSETFROM", {}, value);
    _append_property(out, "TZOFFSETTO", {}, value);
    _append_property(out, "TZNAME", {}, _escape_text(tzid));
    _append_line(out, "END:STANDARD");
    _append_line(out, "END:VTIMEZONE");
}

// ---------------------------------------------------------------------------------------------
// Reading: a content-line scan of the object text

// The name and value are views into the object text, or into the scan's own storage for a
// folded line or a name not written in upper case: the text must outlive the scan.
struct RawProperty {
    std::string_view name;      // upper case
    std::vector<Param> params;  // names upper case, values without their quotes
    std::string_view value;     // unfolded, escapes still in place
    std::size_t begin = 0;      // byte range of the content line, continuation lines and line end
    std::size_t end = 0;

    const std::string* param(std::string_view wanted) const {
        for (const Param& p : params) {
            if (p.name == wanted)
                return &p.value;
        }
        return nullptr;
    }
};

struct RawComponent {
    std::string name;                          // upper case
    std::size_t begin = 0;                     // start of the BEGIN line
    std::size_t end_line = std::string::npos;  // start of the END line; npos when unterminated
    std::size_t end = std::string::npos;       // after the END line
    std::vector<RawProperty> properties;       // the component's own, in document order
    // Where a line added to the text becomes one of the component's own properties: before
    // its END line when nothing inside it was left open, else after its last own line.
    std::size_t append_at = 0;
    bool closed_last = false;   // no component inside it was open at its END (or end of text)
    bool end_named_it = false;  // its END line gave its own name

    std::size_t insertion_point(std::size_t text_size) const {
        if (!closed_last)
            return append_at;
        return end_line == std::string::npos ? text_size : end_line;
    }

    const RawProperty* first(std::string_view wanted) const {
        for (const RawProperty& p : properties) {
            if (p.name == wanted)
                return &p;
        }
        return nullptr;
    }
};

struct RawObject {
    std::vector<RawComponent> components;  // in the order of their BEGIN lines
    // Unfolded lines and upper-case names that the text does not hold as such. A deque never
    // moves what it holds, so views into it stay valid.
    std::deque<std::string> storage;
    // The text is one VCALENDAR from its first line to its last, every line a content line
    // with a plain name, every END naming the component it closes. libical reads every such
    // text as iCalendar, so it is asked only about the others.
    bool plain = true;
};

// Property and component names (RFC 5545 3.1: iana-token and x-name).
bool _plain_name(std::string_view name) noexcept {
    if (name.empty())
        return false;
    for (const char c : name) {
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
            return false;
    }
    return true;
}

// The first of the given ASCII characters at or after `from`, or npos. A plain loop:
// std::string_view::find_first_of searches the set once per character of the text.
template <std::size_t N>
std::size_t _find_any(std::string_view text, const char (&set)[N], std::size_t from = 0) noexcept {
    for (std::size_t i = from; i < text.size(); ++i) {
        for (std::size_t k = 0; k + 1 < N; ++k) {
            if (text[i] == set[k])
                return i;
        }
    }
    return std::string_view::npos;
}

// Splits an unfolded content line into name, parameters and value (RFC 5545 3.1). Lines that
// do not have that shape are not properties.
bool _split_line(std::string_view line, RawProperty& out, std::deque<std::string>& storage) {
    std::size_t i = _find_any(line, ";:");
    if (i == 0 || i == std::string_view::npos)
        return false;
    out.name = line.substr(0, i);
    if (std::any_of(out.name.begin(), out.name.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
        out.name = storage.emplace_back(_ascii_upper(out.name));
    out.params.clear();
    while (line[i] == ';') {
        const std::size_t equals = _find_any(line, "=;:", i + 1);
        if (equals == std::string_view::npos || line[equals] != '=')
            return false;
        Param param{_ascii_upper(line.substr(i + 1, equals - i - 1)), {}};
        i = equals + 1;
        while (true) {
            if (i < line.size() && line[i] == '"') {
                const std::size_t quote = line.find('"', i + 1);
                if (quote == std::string_view::npos)
                    return false;
                param.value.append(line, i + 1, quote - i - 1);
                i = quote + 1;
            } else {
                const std::size_t stop = _find_any(line, ",;:", i);
                if (stop == std::string_view::npos)
                    return false;
                param.value.append(line, i, stop - i);
                i = stop;
            }
            if (i >= line.size())
                return false;
            if (line[i] != ',')
                break;
            param.value += ',';
            ++i;
        }
        out.params.push_back(std::move(param));
    }
    if (line[i] != ':')
        return false;
    out.value = line.substr(i + 1);
    return true;
}

RawObject _scan(std::string_view data) {
    RawObject object;
    std::vector<std::size_t> open;  // indices into object.components
    std::size_t pos = 0;
    RawProperty property;
    auto next_physical = [&](std::size_t from, std::string_view& text) {
        const std::size_t newline = data.find('\n', from);
        const std::size_t stop = newline == std::string_view::npos ? data.size() : newline;
        text = data.substr(from, stop - from);
        if (!text.empty() && text.back() == '\r')
            text.remove_suffix(1);
        return newline == std::string_view::npos ? data.size() : newline + 1;
    };
    while (pos < data.size()) {
        const std::size_t begin = pos;
        std::string_view text;
        pos = next_physical(pos, text);
        std::string_view line = text;
        // RFC 5545 3.1: a line beginning with a space or tab continues the one before.
        if (pos < data.size() && (data[pos] == ' ' || data[pos] == '\t')) {
            std::string& unfolded = object.storage.emplace_back(text);
            while (pos < data.size() && (data[pos] == ' ' || data[pos] == '\t')) {
                pos = next_physical(pos, text);
                unfolded.append(text.substr(1));
            }
            line = unfolded;
        }
        if (!_split_line(line, property, object.storage)) {
            object.plain = false;
            continue;
        }
        property.begin = begin;
        property.end = pos;
        if (!_plain_name(property.name) || (open.empty() && begin != 0))
            object.plain = false;
        if (property.name == "BEGIN") {
            RawComponent component;
            component.name = _ascii_upper(_strip_ascii(property.value));
            component.begin = begin;
            component.append_at = pos;
            if (begin == 0 ? line != "BEGIN:VCALENDAR" : !_plain_name(component.name))
                object.plain = false;
            open.push_back(object.components.size());
            object.components.push_back(std::move(component));
        } else if (property.name == "END") {
            // As libical reads it: END closes the innermost open component whatever name it
            // gives, so that both see the same structure in every text libical accepts.
            if (open.empty())
                continue;
            RawComponent& component = object.components[open.back()];
            component.end_named_it = _ascii_upper(_strip_ascii(property.value)) == component.name;
            if (!component.end_named_it)
                object.plain = false;
            component.end_line = begin;
            component.end = pos;
            component.closed_last = true;
            open.pop_back();
            if (!open.empty())
                object.components[open.back()].append_at = pos;
        } else if (!open.empty()) {
            RawComponent& component = object.components[open.back()];
            component.properties.push_back(std::move(property));
            component.append_at = pos;
        }
    }
    if (!open.empty()) {
        object.plain = false;
        object.components[open.back()].closed_last = true;
    }
    if (object.components.empty())
        object.plain = false;
    return object;
}

struct ParsedObject {
    RawObject raw;
    std::size_t todo = 0;  // index of the first VTODO

    const RawComponent& vtodo() const { return raw.components[todo]; }
};

// Parses the text and picks its first VTODO in document order.
ParsedObject _component(const std::string& data) {
    if (data.find('\0') != std::string::npos) {
        _fail(MALFORMED_MESSAGE, "the text holds a NUL character");
    }
    // RFC 5545 3.1.4: the default charset is UTF-8; anything else cannot be read safely.
    if (!is_valid_utf8(data))
        _fail(MALFORMED_MESSAGE, "the text is not valid UTF-8");
    ParsedObject parsed{_scan(data), 0};
    if (!parsed.raw.plain) {
        _init_libical();
        const ComponentPtr root(icalparser_parse_string(data.c_str()));
        if (!root)
            _fail(MALFORMED_MESSAGE, "libical found no iCalendar component in the text");
    }
    for (std::size_t i = 0; i < parsed.raw.components.size(); ++i) {
        if (parsed.raw.components[i].name == "VTODO") {
            parsed.todo = i;
            return parsed;
        }
    }
    _fail(NO_VTODO_MESSAGE, "the calendar object holds no VTODO component");
}

// The text of a property (escapes resolved), or `fallback` when the component has none.
std::string _text(const RawComponent& component, std::string_view name, std::string_view fallback) {
    const RawProperty* property = component.first(name);
    if (!property)
        return std::string(fallback);
    std::string text = _unescape_text(property->value);
    if (const std::string* exact = property->param(EXACT_TEXT_PARAM)) {
        const std::optional<std::string> decoded = _percent_decode(*exact);
        if (decoded && _sanitize(*decoded) == text)
            return *decoded;
    }
    return text;
}

// Splits a list value at the commas that are not escaped, escapes still in place.
std::vector<std::string> _split_list(std::string_view value) {
    std::vector<std::string> pieces(1);
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
            pieces.back().append(value, i, 2);
            ++i;
        } else if (value[i] == ',') {
            pieces.emplace_back();
        } else {
            pieces.back() += value[i];
        }
    }
    return pieces;
}

// Every CATEGORIES property, split, trimmed, case-folded, without duplicates, sorted by code
// point (byte order of UTF-8 is code-point order).
std::vector<std::string> _tags(const RawComponent& component) {
    std::vector<std::string> tags;
    for (const RawProperty& property : component.properties) {
        if (property.name != "CATEGORIES")
            continue;
        for (const std::string& piece : _split_list(property.value)) {
            std::string tag = trim(_unescape_text(piece));
            if (!tag.empty())
                tags.push_back(casefold(tag));
        }
    }
    std::sort(tags.begin(), tags.end());
    tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
    return tags;
}

// PRIORITY as an integer: optional white space, an optional sign and ASCII digits.
std::optional<std::int64_t> _priority(const RawComponent& component) {
    const RawProperty* property = component.first("PRIORITY");
    if (!property)
        return std::nullopt;
    const std::string text = trim(_unescape_text(property->value));
    std::size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
    const bool negative = i == 1 && text[0] == '-';
    if (i == text.size())
        throw InvalidPriorityError("PRIORITY value is not an integer");
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            throw InvalidPriorityError("PRIORITY value is not an integer");
        }
        if (value > (INT64_MAX - (text[i] - '0')) / 10) {
            throw InvalidPriorityError("PRIORITY value is out of range");
        }
        value = value * 10 + (text[i] - '0');
    }
    return negative ? -value : value;
}

// Decodes a DATE (YYYYMMDD) or DATE-TIME (YYYYMMDDTHHMMSS, optionally ending in Z) value.
std::optional<Due> _decode_date_time(std::string_view value, const std::string* value_type) {
    Due due;
    const bool date_form = value.size() == 8;
    if (value_type ? _iequals(*value_type, "DATE") : date_form) {
        if (!date_form || !_read_digits(value, 0, 4, due.year) ||
            !_read_digits(value, 4, 2, due.month) || !_read_digits(value, 6, 2, due.day) ||
            !_valid_date(due.year, due.month, due.day)) {
            return std::nullopt;
        }
        due.is_date = true;
        return due;
    }
    if (value_type && !_iequals(*value_type, "DATE-TIME"))
        return std::nullopt;
    if ((value.size() != 15 && value.size() != 16) || value[8] != 'T' ||
        (value.size() == 16 && value[15] != 'Z') || !_read_digits(value, 0, 4, due.year) ||
        !_read_digits(value, 4, 2, due.month) || !_read_digits(value, 6, 2, due.day) ||
        !_read_digits(value, 9, 2, due.hour) || !_read_digits(value, 11, 2, due.minute) ||
        !_read_digits(value, 13, 2, due.second) || !_valid_date(due.year, due.month, due.day) ||
        !_valid_time(due.hour, due.minute, due.second)) {
        return std::nullopt;
    }
    due.has_offset = value.size() == 16;
    return due;
}

// A UTC-OFFSET value (RFC 5545 3.3.14): +HHMM or +HHMMSS, or the same with "-".
bool _valid_utc_offset(std::string_view value) noexcept {
    int hours = 0;
    int minutes = 0;
    int seconds = 0;
    return (value.size() == 5 || value.size() == 7) && (value[0] == '+' || value[0] == '-') &&
           _read_digits(value, 1, 2, hours) && _read_digits(value, 3, 2, minutes) &&
           (value.size() == 5 || _read_digits(value, 5, 2, seconds)) && hours < 24 &&
           minutes < 60 && seconds < 60;
}

// A STANDARD or DAYLIGHT component with exactly one DTSTART, a valid date-time, and exactly one
// TZOFFSETFROM and TZOFFSETTO (RFC 5545 3.6.5).
bool _observance_is_complete(const RawComponent& observance) {
    if (observance.name != "STANDARD" && observance.name != "DAYLIGHT")
        return false;
    int starts = 0;
    int froms = 0;
    int tos = 0;
    std::optional<Due> start;
    for (const RawProperty& property : observance.properties) {
        if (property.name == "DTSTART") {
            start = _decode_date_time(property.value, property.param("VALUE"));
            if (!start || start->is_date)
                return false;
            ++starts;
        } else if (property.name == "TZOFFSETFROM" || property.name == "TZOFFSETTO") {
            if (!_valid_utc_offset(property.value))
                return false;
            ++(property.name == "TZOFFSETFROM" ? froms : tos);
        }
    }
    if (starts != 1 || froms != 1 || tos != 1)
        return false;
    // libical does not check that it could start a rule either (a BYDAY of "31SU" crashed it):
    // each rule must give an iterator from this DTSTART.
    icaltimetype first = icaltime_null_time();
    first.year = start->year;
    first.month = start->month;
    first.day = start->day;
    first.hour = start->hour;
    first.minute = start->minute;
    first.second = start->second;
    for (const RawProperty& property : observance.properties) {
        if (property.name != "RRULE")
            continue;
        const icalrecurrencetype rule =
            icalrecurrencetype_from_string(std::string(property.value).c_str());
        if (rule.freq == ICAL_NO_RECURRENCE)
            return false;
        icalrecur_iterator* iterator = icalrecur_iterator_new(rule, first);
        if (iterator == nullptr)
            return false;
        icalrecur_iterator_free(iterator);
    }
    return true;
}

// libical expands every observance of a VTIMEZONE up to a few years past the one asked for;
// a rule that repeats more often than yearly, or by hour, minute or second, would let one
// hostile object keep a listing busy for minutes. Real time zones use none of that.
bool _zone_rules_are_safe(const RawObject& raw, const RawComponent& zone) {
    static constexpr std::string_view ALLOWED[] = {"FREQ",  "INTERVAL",   "UNTIL",   "COUNT",
                                                   "BYDAY", "BYMONTHDAY", "BYMONTH", "WKST"};
    for (const RawComponent& component : raw.components) {
        if (component.begin < zone.begin || component.begin >= zone.end)
            continue;
        // libical dereferences what it expects of an observance without checking (an
        // undecodable DTSTART crashes it), so every part of the zone must be well formed:
        // closed by its own END, and each observance with a valid DTSTART and both offsets.
        if (component.end == std::string::npos || !component.end_named_it)
            return false;
        if (&component != &zone && !_observance_is_complete(component))
            return false;
        for (const RawProperty& property : component.properties) {
            if (property.name != "RRULE")
                continue;
            std::string_view rule = property.value;
            bool yearly = false;
            while (!rule.empty()) {
                const std::size_t semicolon = rule.find(';');
                const std::string_view part = rule.substr(0, semicolon);
                const std::size_t equals = part.find('=');
                const std::string key = _ascii_upper(part.substr(0, equals));
                if (std::find(std::begin(ALLOWED), std::end(ALLOWED), key) == std::end(ALLOWED)) {
                    return false;
                }
                if (key == "FREQ") {
                    yearly = equals != std::string_view::npos &&
                             _iequals(part.substr(equals + 1), "YEARLY");
                }
                rule = semicolon == std::string_view::npos ? std::string_view{}
                                                           : rule.substr(semicolon + 1);
            }
            if (!yearly)
                return false;
        }
    }
    return true;
}

// The UTC offset, in seconds, in force at a local date and time of the zone that the object
// defines under `tzid`; nullopt when it defines none or libical cannot use it.
std::optional<std::int64_t> _zone_offset(const std::string& data, const RawObject& raw,
                                         std::string_view tzid, const Due& local) {
    for (const RawComponent& component : raw.components) {
        if (component.name != "VTIMEZONE" || component.end == std::string::npos)
            continue;
        if (_text(component, "TZID", "") != tzid)
            continue;
        _init_libical();
        if (!_zone_rules_are_safe(raw, component))
            return std::nullopt;
        const std::string block = data.substr(component.begin, component.end - component.begin);
        ComponentPtr vtimezone(icalparser_parse_string(block.c_str()));
        if (!vtimezone || icalcomponent_isa(vtimezone.get()) != ICAL_VTIMEZONE_COMPONENT) {
            return std::nullopt;
        }
        // libical expands every change from the first DTSTART (1970 or earlier in what
        // clients write) on each lookup; starting the rules a year before the due value cuts
        // that work several times over without changing the offset at the due value.
        icaltimetype start = icaltime_null_time();
        start.year = local.year - 1;
        start.month = 1;
        start.day = 1;
        start.zone = icaltimezone_get_utc_timezone();
        if (start.year >= 1)
            icaltimezone_truncate_vtimezone(vtimezone.get(), start, {}, 0);
        const ZonePtr zone(icaltimezone_new());
        if (!zone || !icaltimezone_set_component(zone.get(), vtimezone.get()))
            return std::nullopt;
        vtimezone.release();  // owned by the zone from here on
        icaltimetype when = icaltime_null_time();
        when.year = local.year;
        when.month = local.month;
        when.day = local.day;
        when.hour = local.hour;
        when.minute = local.minute;
        when.second = local.second;
        int is_daylight = 0;
        const std::int64_t offset = icaltimezone_get_utc_offset(zone.get(), &when, &is_daylight);
        if (offset <= -86'400 || offset >= 86'400)
            return std::nullopt;
        return offset;
    }
    return std::nullopt;
}

// DUE as due text: a date as YYYY-MM-DD; a date-time in the task parser's normalised form,
// with the offset of UTC or of its time zone, without one when floating. A TZID the object
// does not define leaves the value floating, as libical itself reads it. A value that does not
// decode is returned as written.
std::optional<std::string> _decoded_due(const std::string& data, const ParsedObject& parsed) {
    const RawProperty* property = parsed.vtodo().first("DUE");
    if (!property)
        return std::nullopt;
    std::optional<Due> due = _decode_date_time(property->value, property->param("VALUE"));
    if (!due)
        return std::string(property->value);
    if (due->is_date)
        return _format_due(*due);
    if (!due->has_offset) {
        if (const std::string* tzid = property->param("TZID")) {
            if (const auto offset = _zone_offset(data, parsed.raw, *tzid, *due)) {
                due->has_offset = true;
                due->offset = *offset * MICROS_PER_SECOND;
            }
        }
    }
    const std::string text = _format_due(*due);
    if (due->has_offset) {
        if (const std::string* exact = property->param(EXACT_DUE_PARAM)) {
            const std::optional<std::string> decoded = _percent_decode(*exact);
            const std::optional<Due> full = decoded ? _parse_due_text(*decoded) : std::nullopt;
            if (full && !full->is_date && _format_due(*full) == *decoded &&
                _format_due(_truncated(*full)) == text) {
                return *decoded;
            }
        }
    }
    return text;
}

// Reads PRIORITY first, then source ID, title, status, due, tags and description.
CanonicalTask _canonical(const std::string& data, const ParsedObject& parsed) {
    const RawComponent& todo = parsed.vtodo();
    CanonicalTask task;
    task.priority = _priority(todo);
    task.source_id = _text(todo, "X-PELLORY-SOURCE-ID", "");
    task.title = _text(todo, "SUMMARY", "");
    task.status = to_upper(_text(todo, "STATUS", "NEEDS-ACTION"));
    task.due = _decoded_due(data, parsed);
    task.tags = _tags(todo);
    task.description = _text(todo, "DESCRIPTION", "");
    return task;
}

IcsMetadata _metadata(const ParsedObject& parsed) {
    const RawComponent& todo = parsed.vtodo();
    return IcsMetadata{_text(todo, "UID", ""), _text(todo, "X-PELLORY-SOURCE-ID", ""),
                       _text(todo, "X-PELLORY-BRIDGE-ID", ""), _text(todo, "X-PELLORY-BRIDGE", "")};
}

}  // namespace

std::string build_ics(const LocalTask& task, const std::string& uid, const std::string& bridge_id,
                      std::optional<TimePoint> now) {
    const std::string stamp = _utc_stamp(now.value_or(std::chrono::system_clock::now()));
    const std::string status = task.completed ? "COMPLETED" : "NEEDS-ACTION";
    std::optional<DueProperty> due;
    if (task.due && !task.due->empty())
        due = _due_value(*task.due);

    std::string out;
    _append_line(out, "BEGIN:VCALENDAR");
    _append_text(out, "PRODID", PRODID);
    _append_line(out, "VERSION:2.0");
    if (due && due->fixed_offset)
        _append_fixed_zone(out, *due->fixed_offset);
    _append_line(out, "BEGIN:VTODO");
    _append_text(out, "UID", uid);
    _append_property(out, "DTSTAMP", {}, stamp);
    _append_property(out, "LAST-MODIFIED", {}, stamp);
    _append_text(out, "SUMMARY", task.title);
    _append_text(out, "DESCRIPTION", trim(task.raw_line));
    _append_property(out, "STATUS", {}, status);
    _append_property(out, "PERCENT-COMPLETE", {}, task.completed ? "100" : "0");
    if (task.completed)
        _append_property(out, "COMPLETED", {}, stamp);
    if (due)
        _append_property(out, "DUE", due->params, due->value);
    if (task.priority)
        _append_property(out, "PRIORITY", {}, std::to_string(*task.priority));
    if (!task.tags.empty()) {
        std::string list;
        for (const std::string& tag : task.tags) {
            if (!list.empty())
                list += ',';
            list += _escape_text(_sanitize(tag));
        }
        _append_property(out, "CATEGORIES", {}, list);
    }
    _append_text(out, "X-PELLORY-BRIDGE", "1");
    _append_text(out, "X-PELLORY-BRIDGE-ID", bridge_id);
    _append_text(out, "X-PELLORY-SOURCE-ID", task.source_id);
    _append_line(out, "END:VTODO");
    _append_line(out, "END:VCALENDAR");
    return out;
}

std::string cancel_ics(const std::string& data, std::optional<TimePoint> now) {
    const std::string stamp = _utc_stamp(now.value_or(std::chrono::system_clock::now()));
    const ParsedObject parsed = _component(data);
    const RawComponent& todo = parsed.vtodo();

    // Keep the object's own line ends for the lines we add.
    const std::size_t insert_at = todo.insertion_point(data.size());
    const bool crlf =
        insert_at < 2 || data.compare(insert_at - 2, 2, "\r\n") == 0 || data[insert_at - 1] != '\n';
    const std::string eol = crlf ? "\r\n" : "\n";
    std::string added;
    if (insert_at > 0 && data[insert_at - 1] == '\r') {
        added += '\n';  // a last line cut after its CR
    } else if (insert_at > 0 && data[insert_at - 1] != '\n') {
        added += eol;
    }
    added += "STATUS:CANCELLED" + eol;
    added += "PERCENT-COMPLETE:0" + eol;
    added += "LAST-MODIFIED:" + stamp + eol;

    std::vector<std::pair<std::size_t, std::size_t>> removed;
    for (const RawProperty& property : todo.properties) {
        if (property.name == "STATUS" || property.name == "PERCENT-COMPLETE" ||
            property.name == "COMPLETED" || property.name == "LAST-MODIFIED") {
            removed.emplace_back(property.begin, property.end);
        }
    }
    std::string out;
    out.reserve(data.size() + added.size());
    std::size_t pos = 0;
    for (const auto& [begin, end] : removed) {
        out.append(data, pos, begin - pos);
        pos = end;
    }
    out.append(data, pos, insert_at - pos);
    out += added;
    out.append(data, insert_at, std::string::npos);
    // An edit of well-formed text stays well formed. Other text is read the way libical reads
    // it, which can differ from our line scan (a bare CR, say), so the edit might make it
    // unreadable: such an object is refused rather than written back broken.
    if (!parsed.raw.plain) {
        try {
            (void)_component(out);
        } catch (const RemoteError&) {
            std::throw_with_nested(RemoteError(MALFORMED_MESSAGE));
        }
    }
    return out;
}

CanonicalTask canonical_from_ics(const std::string& data) {
    return _canonical(data, _component(data));
}

IcsMetadata metadata_from_ics(const std::string& data) {
    return _metadata(_component(data));
}

std::string canonical_hash_from_ics(const std::string& data) {
    return payload_hash(canonical_from_ics(data));
}

struct IcsReading::Parsed {
    ParsedObject object;
};

IcsReading::IcsReading(const std::string& data)
    : data_(&data),
      parsed_(std::make_unique<const Parsed>(Parsed{_component(data)})),
      metadata_(_metadata(parsed_->object)) {}

IcsReading::~IcsReading() = default;
IcsReading::IcsReading(IcsReading&&) noexcept = default;
IcsReading& IcsReading::operator=(IcsReading&&) noexcept = default;

std::string IcsReading::canonical_hash() const {
    return payload_hash(_canonical(*data_, parsed_->object));
}

}  // namespace pellory_bridge

#pragma once
// iCalendar content lines (RFC 5545 3.1): the writer, with folding and TEXT escapes, and a scanner
// that reads an object text into components and properties with their byte ranges. Pellory
// writes every object line by line here, so that every byte is under its control, and reads
// values from its own scan rather than from libical, which strips spaces around values, turns a
// non-integer PRIORITY into 0, splits escaped commas in CATEGORIES and drops a DUE it cannot
// decode.

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellory_bridge/taskfile/due.hpp"

namespace pellory_bridge {

struct Param {
    std::string name;
    std::string value;
};

// ---- writing ----------------------------------------------------------------------------------

// Appends one content line with its CR LF, folded at 75 octets without splitting a UTF-8
// sequence.
void append_content_line(std::string& out, std::string_view line);

// NAME;PARAM=value...:value as one folded content line. A parameter value is quoted when it
// holds ":", ";" or ",".
void append_property(std::string& out, std::string_view name, const std::vector<Param>& params,
                     std::string_view value);

// RFC 5545 3.3.11 escapes of a TEXT value, and their exact inverse (an escape RFC 5545 does
// not define is kept as written).
std::string escape_text(std::string_view text);
std::string unescape_text(std::string_view value);

// The text with every code point a TEXT value may not hold (controls but tab and line feed, and
// the non-characters U+FFFE and U+FFFF, which XML 1.0 refuses) replaced by a visible stand-in:
// the Unicode control pictures for C0 controls and DEL, U+FFFD for the non-characters.
std::string sanitize_text(std::string_view text);

// Percent-encoding for parameter values: everything but printable ASCII other than the
// quotation mark (which would end a quoted value), the caret (RFC 6868 escapes) and "%".
// Decoding fails on a malformed escape or a result that is not UTF-8.
std::string percent_encode_param(std::string_view text);
std::optional<std::string> percent_decode_param(std::string_view text);

// A TEXT value that RFC 5545 cannot hold exactly (control characters) is written with those
// characters replaced by visible stand-ins, and the exact text rides along in this parameter,
// percent-encoded. The reader takes the parameter only while it still matches the value, so a
// client that edits the value and keeps the parameter does not bring back the old text.
inline constexpr std::string_view EXACT_TEXT_PARAM = "X-PELLORY-TEXT";

// ---- reading ----------------------------------------------------------------------------------

// The name and value are views into the object text, or into the scan's own storage for a
// folded line or a name not written in upper case: the text must outlive the scan.
struct RawProperty {
    std::string_view name;      // upper case
    std::vector<Param> params;  // names upper case, values without their quotes
    std::string_view value;     // unfolded, escapes still in place
    std::size_t begin = 0;      // byte range of the content line, continuation lines and line end
    std::size_t end = 0;

    const std::string* param(std::string_view wanted) const;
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

    std::size_t insertion_point(std::size_t text_size) const;
    const RawProperty* first(std::string_view wanted) const;
};

struct RawObject {
    std::vector<RawComponent> components;  // in the order of their BEGIN lines
    // Unfolded lines and upper-case names that the text does not hold as such. A deque never
    // moves what it holds, so views into it stay valid.
    std::deque<std::string> storage;
    // The text is one VCALENDAR from its first line to its last, every line a content line
    // with a plain name, every END naming the component it closes. libical reads every such
    // text as iCalendar, so it need be asked only about the others.
    bool plain = true;
};

// Lines that are not content lines are skipped (and make the object not plain). END closes
// the innermost open component whatever name it gives, as libical reads it.
RawObject scan_content_lines(std::string_view data);

// The text of the component's first such property (escapes resolved, the exact form preferred
// while it matches), or `fallback` when it has none.
std::string text_value(const RawComponent& component, std::string_view name,
                       std::string_view fallback);

// A DATE (YYYYMMDD) or DATE-TIME (YYYYMMDDTHHMMSS, optionally ending in Z) value, each field
// checked (libical accepts 20251340T090000). `value_type` is the VALUE parameter, if any.
std::optional<Due> read_date_time_value(std::string_view value, const std::string* value_type);

// A UTC-OFFSET value (RFC 5545 3.3.14): +HHMM or +HHMMSS, or the same with "-".
bool valid_utc_offset_value(std::string_view value) noexcept;

std::string ascii_upper(std::string_view text);

}  // namespace pellory_bridge

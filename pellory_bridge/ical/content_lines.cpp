#include "pellory_bridge/ical/content_lines.hpp"

#include <algorithm>

#include "pellory_bridge/text/ascii.hpp"
#include "pellory_bridge/text/utf8.hpp"

namespace pellory_bridge {

namespace {

// RFC 5545 3.1: content lines are folded at 75 octets.
constexpr std::size_t FOLD_OCTETS = 75;

char upper_ascii(char c) noexcept {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

std::string_view strip_ascii(std::string_view text) noexcept {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Code points that a TEXT value may not hold (RFC 5545 CONTROL, except the line feed, which
// has its own escape), and the two non-characters that XML 1.0 refuses: the object travels
// inside a CalDAV XML response, where they would break the whole listing.
bool needs_stand_in(char32_t c) noexcept {
    return (c < 0x20 && c != U'\t' && c != U'\n') || c == 0x7F || c == 0xFFFE || c == 0xFFFF;
}

// A parameter value is quoted when it holds a character that would end it (RFC 5545 3.2);
// an unquoted TZID with a colon is refused by some servers.
std::string param_value(std::string_view value) {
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

// Property and component names (RFC 5545 3.1: iana-token and x-name).
bool plain_name(std::string_view name) noexcept {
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
std::size_t find_any(std::string_view text, const char (&set)[N], std::size_t from = 0) noexcept {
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
bool split_line(std::string_view line, RawProperty& out, std::deque<std::string>& storage) {
    std::size_t i = find_any(line, ";:");
    if (i == 0 || i == std::string_view::npos)
        return false;
    out.name = line.substr(0, i);
    if (std::any_of(out.name.begin(), out.name.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
        out.name = storage.emplace_back(ascii_upper(out.name));
    out.params.clear();
    while (line[i] == ';') {
        const std::size_t equals = find_any(line, "=;:", i + 1);
        if (equals == std::string_view::npos || line[equals] != '=')
            return false;
        Param param{ascii_upper(line.substr(i + 1, equals - i - 1)), {}};
        i = equals + 1;
        while (true) {
            if (i < line.size() && line[i] == '"') {
                const std::size_t quote = line.find('"', i + 1);
                if (quote == std::string_view::npos)
                    return false;
                param.value.append(line, i + 1, quote - i - 1);
                i = quote + 1;
            } else {
                const std::size_t stop = find_any(line, ",;:", i);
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

}  // namespace

const std::string* RawProperty::param(std::string_view wanted) const {
    for (const Param& p : params) {
        if (p.name == wanted)
            return &p.value;
    }
    return nullptr;
}

std::size_t RawComponent::insertion_point(std::size_t text_size) const {
    if (!closed_last)
        return append_at;
    return end_line == std::string::npos ? text_size : end_line;
}

const RawProperty* RawComponent::first(std::string_view wanted) const {
    for (const RawProperty& p : properties) {
        if (p.name == wanted)
            return &p;
    }
    return nullptr;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = upper_ascii(c);
    return out;
}

// The text with every such code point replaced by a visible stand-in: the Unicode control
// pictures for C0 controls and DEL, U+FFFD for the non-characters.
std::string sanitize_text(std::string_view text) {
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
        if (!needs_stand_in(c)) {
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

std::string escape_text(std::string_view text) {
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

// The exact inverse of escape_text. An escape RFC 5545 does not define is kept as written.
std::string unescape_text(std::string_view value) {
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
std::string percent_encode_param(std::string_view text) {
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

std::optional<std::string> percent_decode_param(std::string_view text) {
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

// Appends one content line, folded at 75 octets without splitting a UTF-8 sequence.
void append_content_line(std::string& out, std::string_view line) {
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

void append_property(std::string& out, std::string_view name, const std::vector<Param>& params,
                     std::string_view value) {
    std::string line(name);
    for (const Param& param : params) {
        line += ';';
        line += param.name;
        line += '=';
        line += param_value(param.value);
    }
    line += ':';
    line += value;
    append_content_line(out, line);
}

RawObject scan_content_lines(std::string_view data) {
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
        if (!split_line(line, property, object.storage)) {
            object.plain = false;
            continue;
        }
        property.begin = begin;
        property.end = pos;
        if (!plain_name(property.name) || (open.empty() && begin != 0))
            object.plain = false;
        if (property.name == "BEGIN") {
            RawComponent component;
            component.name = ascii_upper(strip_ascii(property.value));
            component.begin = begin;
            component.append_at = pos;
            if (begin == 0 ? line != "BEGIN:VCALENDAR" : !plain_name(component.name))
                object.plain = false;
            open.push_back(object.components.size());
            object.components.push_back(std::move(component));
        } else if (property.name == "END") {
            // As libical reads it: END closes the innermost open component whatever name it
            // gives, so that both see the same structure in every text libical accepts.
            if (open.empty())
                continue;
            RawComponent& component = object.components[open.back()];
            component.end_named_it = ascii_upper(strip_ascii(property.value)) == component.name;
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

std::string text_value(const RawComponent& component, std::string_view name,
                       std::string_view fallback) {
    const RawProperty* property = component.first(name);
    if (!property)
        return std::string(fallback);
    std::string text = unescape_text(property->value);
    if (const std::string* exact = property->param(EXACT_TEXT_PARAM)) {
        const std::optional<std::string> decoded = percent_decode_param(*exact);
        if (decoded && sanitize_text(*decoded) == text)
            return *decoded;
    }
    return text;
}

// Decodes a DATE (YYYYMMDD) or DATE-TIME (YYYYMMDDTHHMMSS, optionally ending in Z) value.
std::optional<Due> read_date_time_value(std::string_view value, const std::string* value_type) {
    Due due;
    const bool date_form = value.size() == 8;
    if (value_type ? ascii_iequals(*value_type, "DATE") : date_form) {
        if (!date_form || !read_digits(value, 0, 4, due.year) ||
            !read_digits(value, 4, 2, due.month) || !read_digits(value, 6, 2, due.day) ||
            !valid_date(due.year, due.month, due.day)) {
            return std::nullopt;
        }
        due.is_date = true;
        return due;
    }
    if (value_type && !ascii_iequals(*value_type, "DATE-TIME"))
        return std::nullopt;
    if ((value.size() != 15 && value.size() != 16) || value[8] != 'T' ||
        (value.size() == 16 && value[15] != 'Z') || !read_digits(value, 0, 4, due.year) ||
        !read_digits(value, 4, 2, due.month) || !read_digits(value, 6, 2, due.day) ||
        !read_digits(value, 9, 2, due.hour) || !read_digits(value, 11, 2, due.minute) ||
        !read_digits(value, 13, 2, due.second) || !valid_date(due.year, due.month, due.day) ||
        !valid_time(due.hour, due.minute, due.second)) {
        return std::nullopt;
    }
    due.has_offset = value.size() == 16;
    return due;
}

// A UTC-OFFSET value (RFC 5545 3.3.14): +HHMM or +HHMMSS, or the same with "-".
bool valid_utc_offset_value(std::string_view value) noexcept {
    int hours = 0;
    int minutes = 0;
    int seconds = 0;
    return (value.size() == 5 || value.size() == 7) && (value[0] == '+' || value[0] == '-') &&
           read_digits(value, 1, 2, hours) && read_digits(value, 3, 2, minutes) &&
           (value.size() == 5 || read_digits(value, 5, 2, seconds)) && hours < 24 && minutes < 60 &&
           seconds < 60;
}

}  // namespace pellory_bridge

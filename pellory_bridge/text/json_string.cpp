#include "pellory_bridge/text/json_string.hpp"

#include "pellory_bridge/text/hex.hpp"
#include "pellory_bridge/text/utf8.hpp"

namespace pellory_bridge {

namespace {

// A backslash, "u" and four lower-case hexadecimal digits.
void append_u_escape(std::string& out, unsigned value) {
    // Takes the low 16 bits, four at a time from the top: 0x1F gives "001f".
    const char escape[] = {'\\',
                           'u',
                           HEX_DIGITS[(value >> 12) & 0x0F],
                           HEX_DIGITS[(value >> 8) & 0x0F],
                           HEX_DIGITS[(value >> 4) & 0x0F],
                           HEX_DIGITS[value & 0x0F]};
    out.append(escape, sizeof escape);
}

// A character JSON must escape (RFC 8259 section 7): the quotation mark, the backslash, or a
// control below U+0020.
void append_escaped(std::string& out, unsigned char c) {
    switch (c) {
        case '"':
            out.append("\\\"", 2);
            break;
        case '\\':
            out.append("\\\\", 2);
            break;
        case '\b':
            out.append("\\b", 2);
            break;
        case '\f':
            out.append("\\f", 2);
            break;
        case '\n':
            out.append("\\n", 2);
            break;
        case '\r':
            out.append("\\r", 2);
            break;
        case '\t':
            out.append("\\t", 2);
            break;
        default:
            append_u_escape(out, c);
    }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    // Remembered so that a bad byte found midway can undo what this call wrote, the opening quote
    // included.
    const std::size_t out_size = out.size();
    out += '"';
    std::size_t plain = 0;  // start of the run of bytes not yet copied
    std::size_t k = 0;
    const std::size_t n = text.size();
    while (k < n) {
        const auto c = static_cast<unsigned char>(text[k]);
        if (c >= 0x80) {
            // Checked as it goes: text that is not UTF-8 is written again from its repaired form.
            const std::size_t at = k;
            // A genuine U+FFFD is three bytes long, while a replaced bad byte advances by one.
            if (next_code_point(text, k) == U'\uFFFD' && k - at != 3) {
                out.resize(out_size);
                // Goes one level deep at most, since the repaired text is valid UTF-8.
                append_json_string(out, u32_to_utf8(utf8_to_u32(text)));
                return;
            }
            continue;
        }
        ++k;
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        // `k` is already past the special byte, so the run ends at k - 1. For ab"c the quote
        // leaves k at 3: two bytes are copied, and "c" waits for the final append.
        out.append(text, plain, k - 1 - plain);
        plain = k;
        append_escaped(out, c);
    }
    out.append(text, plain, n - plain);
    out += '"';
}

void append_ascii_json_string(std::string& out, std::string_view text) {
    out += '"';
    for (const char32_t c : utf8_to_u32(text)) {
        if (c < 0x20 || c == U'"' || c == U'\\') {
            append_escaped(out, static_cast<unsigned char>(c));
        } else if (c <= 0x7E) {
            out += static_cast<char>(c);
        } else if (c > 0xFFFF) {
            // U+1F600 leaves 0xF600, whose upper bits give d83d and lower ten bits de00.
            const auto v = static_cast<unsigned>(c) - 0x10000u;
            append_u_escape(out, 0xD800u + (v >> 10));
            append_u_escape(out, 0xDC00u + (v & 0x3FFu));
        } else {
            append_u_escape(out, static_cast<unsigned>(c));
        }
    }
    out += '"';
}

}  // namespace pellory_bridge

#include "pellory_bridge/text/json_string.hpp"

#include "pellory_bridge/text/hex.hpp"
#include "pellory_bridge/text/utf8.hpp"

namespace pellory_bridge {

void append_json_string(std::string& out, std::string_view text) {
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
            if (next_code_point(text, k) == U'\uFFFD' && k - at != 3) {
                out.resize(out_size);
                append_json_string(out, u32_to_utf8(utf8_to_u32(text)));
                return;
            }
            continue;
        }
        ++k;
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        out.append(text, plain, k - 1 - plain);
        plain = k;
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
            default: {
                const char escape[] = {
                    '\\', 'u', '0', '0', HEX_DIGITS[c >> 4], HEX_DIGITS[c & 0x0F]};
                out.append(escape, sizeof escape);
            }
        }
    }
    out.append(text, plain, n - plain);
    out += '"';
}

}  // namespace pellory_bridge

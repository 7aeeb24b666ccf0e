/*
 * Copies text byte by byte, swapping C0 controls and DEL for visible symbols and leaving UTF-8
 * sequences intact.
 */
#include "pellory_bridge/text/printable.hpp"

#include "pellory_bridge/text/utf8.hpp"

namespace pellory_bridge {

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20) {
            // ESC, 0x1B, becomes U+241B.
            append_utf8(out, 0x2400 + byte);
        } else if (byte == 0x7F) {
            append_utf8(out, 0x2421);
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace pellory_bridge

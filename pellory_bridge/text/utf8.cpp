#include "pellory_bridge/text/utf8.hpp"

namespace pellory_bridge {

bool is_valid_utf8(std::string_view text) noexcept {
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t at = i;
        // U+FFFD written out in UTF-8 is valid; a replacement for a bad byte advances by one.
        if (next_code_point(text, i) == U'\uFFFD' && i - at != 3)
            return false;
    }
    return true;
}

std::u32string utf8_to_u32(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        out.push_back(next_code_point(text, i));
    }
    return out;
}

std::string u32_to_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text)
        append_utf8(out, c);
    return out;
}

}  // namespace pellory_bridge

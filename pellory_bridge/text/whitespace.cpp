#include "pellory_bridge/text/whitespace.hpp"

#include "pellory_bridge/text/utf8.hpp"

namespace pellory_bridge {

bool is_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {

bool ascii_space(unsigned char c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
}

// Trims ASCII white space; true when that settles it (nothing left, or ASCII at both new ends).
bool trim_ascii(std::string_view text, std::size_t& begin, std::size_t& end) noexcept {
    begin = 0;
    while (begin < text.size() && ascii_space(static_cast<unsigned char>(text[begin])))
        ++begin;
    end = text.size();
    while (end > begin && ascii_space(static_cast<unsigned char>(text[end - 1])))
        --end;
    return begin == end || (static_cast<unsigned char>(text[begin]) < 0x80 &&
                            static_cast<unsigned char>(text[end - 1]) < 0x80);
}

}  // namespace

std::string_view trim_view(std::string_view text) noexcept {
    // Most lines have ASCII ends: trim those without decoding the whole text.
    std::size_t begin = 0;
    std::size_t end = 0;
    if (trim_ascii(text, begin, end))
        return text.substr(begin, end - begin);
    // Decode forward from the start, as utf8_to_u32 does: a sequence that is not UTF-8 is
    // U+FFFD, one byte long, and never white space.
    std::size_t i = 0;
    begin = 0;
    while (i < text.size() && is_space(next_code_point(text, i)))
        begin = i;
    end = begin;
    i = begin;
    while (i < text.size()) {
        if (!is_space(next_code_point(text, i)))
            end = i;
    }
    return text.substr(begin, end - begin);
}

std::string trim(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = 0;
    if (trim_ascii(text, begin, end))
        return std::string(text.substr(begin, end - begin));
    // Decoded text: bytes that are not UTF-8 come out as U+FFFD.
    const std::string_view kept = trim_view(text);
    if (is_valid_utf8(kept))
        return std::string(kept);
    return u32_to_utf8(utf8_to_u32(kept));
}

}  // namespace pellory_bridge

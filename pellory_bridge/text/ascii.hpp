#pragma once
// ASCII-only text helpers for protocol text (HTTP header fields, URL parts), where letters
// beyond ASCII have no case and white space is space, tab, CR and LF.

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace pellory_bridge {

// A-Z become a-z; every other byte stays as it is.
inline std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Without spaces, tabs, CRs and LFs at either end.
inline std::string ascii_trim(std::string_view text) {
    const char* ws = " \t\r\n";
    const std::size_t first = text.find_first_not_of(ws);
    if (first == std::string_view::npos)
        return {};
    return std::string(text.substr(first, text.find_last_not_of(ws) - first + 1));
}

// Whether the two are equal but for the case of A-Z (protocol names, keywords, schemes).
inline bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

// A whole number as protocol text writes it (RFC 5545 section 3.3.8 INTEGER: an optional "+" or
// "-", then ASCII digits, nothing else). Sets `value` and gives std::errc() when it is one;
// std::errc::invalid_argument for any other text, std::errc::result_out_of_range for one beyond
// 64 bits. White space is the caller's to trim.
inline std::errc read_ascii_integer(std::string_view text, std::int64_t& value) noexcept {
    if (text.size() > 1 && text[0] == '+' && text[1] != '-')
        text.remove_prefix(1);
    std::int64_t read = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), read);
    if (ec == std::errc() && end != text.data() + text.size())
        return std::errc::invalid_argument;
    if (ec == std::errc())
        value = read;
    return ec;
}

}  // namespace pellory_bridge

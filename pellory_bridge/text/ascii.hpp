#pragma once
// ASCII-only text helpers for protocol text (HTTP header fields, URL parts), where letters
// beyond ASCII have no case and white space is space, tab, CR and LF.

#include <string>
#include <string_view>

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

}  // namespace pellory_bridge

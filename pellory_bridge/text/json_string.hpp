#pragma once
// JSON string literals written the way Pellory writes JSON everywhere.

#include <string>
#include <string_view>

namespace pellory_bridge {

// Appends `text` as a JSON string the way Pellory writes JSON everywhere: '"', '\\' and
// controls below U+0020 escaped (\b \f \n \r \t, else lower-case \u00xx), everything else,
// DEL and non-ASCII included, as itself. Text that is not UTF-8 has its bad bytes replaced
// with U+FFFD, as nlohmann's replace handler does.
void append_json_string(std::string& out, std::string_view text);

// The same for a file that stays pure ASCII whatever it holds (profiles.json): every character
// outside U+0020 to U+007E escaped, one beyond U+FFFF as a UTF-16 surrogate pair of two
// lower-case \uxxxx escapes.
void append_ascii_json_string(std::string& out, std::string_view text);

}  // namespace pellory_bridge

#pragma once
// Pellory's white-space set and trimming by it.

#include <string>
#include <string_view>

namespace pellory_bridge {

// Exactly U+0009..U+000D, U+001C..U+001F, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000. U+200B and U+FEFF are not white space.
bool is_space(char32_t c) noexcept;

// Removes white space (is_space) at both ends.
std::string trim(std::string_view text);
// The same as a view into `text`: no copy. A byte that is not UTF-8 counts as U+FFFD (not
// white space), so on such text only the bytes differ from trim(), which writes U+FFFD.
std::string_view trim_view(std::string_view text) noexcept;

}  // namespace pellory_bridge

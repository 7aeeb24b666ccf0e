#pragma once

#include <string>
#include <string_view>

namespace pellory_bridge {

// `text` with C0 controls and DEL shown as Unicode control pictures (U+2400 + c, U+2421), so
// a title holding ESC cannot drive the terminal it is printed on.
std::string printable(std::string_view text);

}  // namespace pellory_bridge

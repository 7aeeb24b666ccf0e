#pragma once
// Lower-case hexadecimal digits, shared by every writer of hex text.

namespace pellory_bridge {

inline constexpr char HEX_DIGITS[] = "0123456789abcdef";

}  // namespace pellory_bridge

#pragma once
// RFC 4122 UUIDs: random (version 4) and name-based (version 5, SHA-1).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace pellory_bridge {

// Random UUID, RFC 4122 version 4, lower-case hyphenated.
std::string uuid4();
// Name-based UUID, RFC 4122 version 5 (SHA-1), in the given namespace.
std::string uuid5(const std::array<std::uint8_t, 16>& name_space, std::string_view name);
// Appends the 36 characters of uuid5(name_space, name) to `out`.
void append_uuid5(std::string& out, const std::array<std::uint8_t, 16>& name_space,
                  std::string_view name);
inline constexpr std::array<std::uint8_t, 16> NAMESPACE_URL = {
    0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

}  // namespace pellory_bridge

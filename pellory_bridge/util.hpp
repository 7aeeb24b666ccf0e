#pragma once
// Small shared helpers: the system's white-space set, UTF-8 handling, Unicode case folding,
// hashing, UUIDs, path resolution and URL redaction.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellory_bridge {

// Exactly U+0009..U+000D, U+001C..U+001F, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000. U+200B and U+FEFF are not white space.
bool is_space(char32_t c) noexcept;

// Strict UTF-8 validation (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

// Decodes UTF-8; invalid sequences become U+FFFD. Callers validate first where it matters.
std::u32string utf8_to_u32(std::string_view text);
std::string u32_to_utf8(std::u32string_view text);
void append_utf8(std::string& out, char32_t c);

// Appends `text` as a JSON string the way the system writes JSON everywhere: '"', '\\' and
// controls below U+0020 escaped (\b \f \n \r \t, else lower-case \u00xx), everything else,
// DEL and non-ASCII included, as itself. Text that is not UTF-8 has its bad bytes replaced
// with U+FFFD, as nlohmann's replace handler does.
void append_json_string(std::string& out, std::string_view text);

// Removes white space (is_space) at both ends.
std::string trim(std::string_view text);
// Splits at runs of white space, dropping empty pieces.
std::vector<std::string> split_whitespace(std::string_view text);
// Splits at runs of white space and joins the pieces with single spaces.
std::string collapse_whitespace(std::string_view text);

// Unicode full case folding (ICU, default folding options).
std::string casefold(std::string_view text);
// Full Unicode upper-casing (root locale).
std::string to_upper(std::string_view text);

std::string sha256_hex(std::string_view data);
std::array<std::uint8_t, 20> sha1(std::string_view data);

// Random UUID, RFC 4122 version 4, lower-case hyphenated.
std::string uuid4();
// Name-based UUID, RFC 4122 version 5 (SHA-1), in the given namespace.
std::string uuid5(const std::array<std::uint8_t, 16>& name_space, std::string_view name);
inline constexpr std::array<std::uint8_t, 16> NAMESPACE_URL = {
    0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

// Expands a leading "~" or "~user" component; anything else is returned unchanged.
std::filesystem::path expand_user(const std::string& path);
// Absolute against the current directory, symbolic links followed as far as the path exists,
// "." and ".." removed; the non-existing tail is kept lexically.
std::filesystem::path resolve_path(const std::filesystem::path& path);

// The user's home directory: $HOME, else the password database.
std::filesystem::path home_dir();

// Display form of a URL: scheme://host[:port]/path, never user info, query or fragment.
std::string redact_url(std::string_view url);

}  // namespace pellory_bridge

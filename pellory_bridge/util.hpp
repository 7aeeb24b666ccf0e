#pragma once
// Small shared helpers: the system's white-space set, UTF-8 handling, Unicode case folding,
// hashing, UUIDs, path resolution, URL redaction, and splitting large work across threads.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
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

// Decodes the code point at text[i] and advances i past it. An invalid sequence gives U+FFFD
// and advances by one byte. Inline: the parser calls it for every character of a task file.
inline char32_t next_code_point(std::string_view text, std::size_t& i) noexcept {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        ++i;
        return U'\uFFFD';
    }
    if (len > text.size() - i) {
        ++i;
        return U'\uFFFD';
    }
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return U'\uFFFD';
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return U'\uFFFD';
    }
    i += len;
    return cp;
}

// Writes `c` as UTF-8 at `out`, which has room for four bytes, and returns the end of what it
// wrote. Inline, as next_code_point: the parser writes every character of a title with it.
inline char* write_utf8(char* out, char32_t c) noexcept {
    if (c < 0x80) {
        *out++ = static_cast<char>(c);
    } else if (c < 0x800) {
        *out++ = static_cast<char>(0xC0 | (c >> 6));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (c >> 12));
        *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (c >> 18));
        *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

inline void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        return;
    }
    char bytes[4];
    out.append(bytes, write_utf8(bytes, c));
}

// Decodes UTF-8; invalid sequences become U+FFFD. Callers validate first where it matters.
std::u32string utf8_to_u32(std::string_view text);
std::string u32_to_utf8(std::u32string_view text);

// Appends `text` as a JSON string the way the system writes JSON everywhere: '"', '\\' and
// controls below U+0020 escaped (\b \f \n \r \t, else lower-case \u00xx), everything else,
// DEL and non-ASCII included, as itself. Text that is not UTF-8 has its bad bytes replaced
// with U+FFFD, as nlohmann's replace handler does.
void append_json_string(std::string& out, std::string_view text);

// Removes white space (is_space) at both ends.
std::string trim(std::string_view text);
// The same as a view into `text`: no copy. A byte that is not UTF-8 counts as U+FFFD (not
// white space), so on such text only the bytes differ from trim(), which writes U+FFFD.
std::string_view trim_view(std::string_view text) noexcept;
// Splits at runs of white space, dropping empty pieces.
std::vector<std::string> split_whitespace(std::string_view text);
// Splits at runs of white space and joins the pieces with single spaces.
std::string collapse_whitespace(std::string_view text);

// Unicode full case folding (ICU, default folding options).
std::string casefold(std::string_view text);
// Appends casefold(text) to `out`; the second form takes text already decoded, whose code
// points must be Unicode scalar values.
void append_casefold(std::string& out, std::string_view text);
void append_casefold(std::string& out, std::u32string_view text);
// Full Unicode upper-casing (root locale).
std::string to_upper(std::string_view text);

std::string sha256_hex(std::string_view data);
// Appends the 64 hex digits of sha256_hex(data) to `out`.
void append_sha256_hex(std::string& out, std::string_view data);
std::array<std::uint8_t, 20> sha1(std::string_view data);

// Random UUID, RFC 4122 version 4, lower-case hyphenated.
std::string uuid4();
// Name-based UUID, RFC 4122 version 5 (SHA-1), in the given namespace.
std::string uuid5(const std::array<std::uint8_t, 16>& name_space, std::string_view name);
// Appends the 36 characters of uuid5(name_space, name) to `out`.
void append_uuid5(std::string& out, const std::array<std::uint8_t, 16>& name_space,
                  std::string_view name);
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

// How many parts to split `items` units of work into: one per hardware thread (at most four),
// each part at least `min_items` units, and never fewer than one.
std::size_t part_count(std::size_t items, std::size_t min_items) noexcept;

// Runs work(0) to work(parts - 1) at the same time: part 0 on the calling thread, every other
// part on a thread of its own, or on the calling thread afterwards when no thread can be
// started. Returns once every part has ended; if any failed, rethrows the exception of the
// lowest-numbered part that did.
void run_parts(std::size_t parts, const std::function<void(std::size_t)>& work);

}  // namespace pellory_bridge

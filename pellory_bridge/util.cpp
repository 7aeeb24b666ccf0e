/*
 * Holds general helpers for text, digests, UUIDs, paths, URLs and threads. The text functions walk
 * UTF-8 with next_code_point, and trimming and splitting share is_space as their idea of white
 * space. Case folding passes through per-thread UTF-16 buffers unless the text is ASCII. Digests
 * use algorithms fetched once per process and a context kept per thread; the name-based UUIDs are
 * built on them. For parallel work, part_count suggests how many parts are worth having and
 * run_parts runs them, returning when they have finished.
 */
#include "pellory_bridge/util.hpp"

#include <pwd.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <regex>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace pellory_bridge {

// Wider than C's isspace in the "C" locale: U+001C to U+001F and the Unicode spaces count too.
bool is_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes until the first replacement turns up; empty text is valid.
bool is_valid_utf8(std::string_view text) noexcept {
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t at = i;
        // U+FFFD written out in UTF-8 is valid; a replacement for a bad byte advances by one.
        if (next_code_point(text, i) == U'\uFFFD' && i - at != 3)
            return false;
    }
    return true;
}

std::u32string utf8_to_u32(std::string_view text) {
    std::u32string out;
    // A code point takes at least one byte, so this room is enough without growing.
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        out.push_back(next_code_point(text, i));
    }
    return out;
}

std::string u32_to_utf8(std::u32string_view text) {
    std::string out;
    // The least that can be needed, one byte per code point; non-ASCII text grows beyond it.
    out.reserve(text.size());
    for (char32_t c : text)
        append_utf8(out, c);
    return out;
}

namespace {

// The part of is_space below 0x80; the two must agree, or the quick and the decoding trims would
// differ.
bool _ascii_space(unsigned char c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
}

// Trims ASCII white space; true when that settles it (nothing left, or ASCII at both new ends).
bool _trim_ascii(std::string_view text, std::size_t& begin, std::size_t& end) noexcept {
    begin = 0;
    while (begin < text.size() && _ascii_space(static_cast<unsigned char>(text[begin])))
        ++begin;
    end = text.size();
    // Stopping at `begin` makes text of nothing but white space end with both equal.
    while (end > begin && _ascii_space(static_cast<unsigned char>(text[end - 1])))
        --end;
    // A byte of 0x80 or more at either end may belong to a wider space such as U+3000, which only
    // decoding can tell.
    return begin == end || (static_cast<unsigned char>(text[begin]) < 0x80 &&
                            static_cast<unsigned char>(text[end - 1]) < 0x80);
}

}  // namespace

std::string_view trim_view(std::string_view text) noexcept {
    // Most lines have ASCII ends: trim those without decoding the whole text.
    std::size_t begin = 0;
    std::size_t end = 0;
    if (_trim_ascii(text, begin, end))
        return text.substr(begin, end - begin);
    // Decode forward from the start, as utf8_to_u32 does: a sequence that is not UTF-8 is
    // U+FFFD, one byte long, and never white space.
    std::size_t i = 0;
    // Starts over from the first byte; the ASCII bounds found above are not used here.
    begin = 0;
    // `begin` moves only after a white code point, so it stays at the start of the first one to
    // keep although `i` has passed it.
    while (i < text.size() && is_space(next_code_point(text, i)))
        begin = i;
    end = begin;
    i = begin;
    // Moves `end` past each code point that is not white, so inner spaces stay and trailing ones
    // fall away. For "a", U+00A0, "b", U+00A0 (six bytes) `end` goes to 1, then to 4, and stays
    // there.
    while (i < text.size()) {
        if (!is_space(next_code_point(text, i)))
            end = i;
    }
    return text.substr(begin, end - begin);
}

std::string trim(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = 0;
    if (_trim_ascii(text, begin, end))
        return std::string(text.substr(begin, end - begin));
    // Decoded text: bytes that are not UTF-8 come out as U+FFFD.
    const std::string_view kept = trim_view(text);
    // Valid text is copied as it is; the round trip through UTF-32 is needed only to write U+FFFD
    // for bad bytes.
    if (is_valid_utf8(kept))
        return std::string(kept);
    return u32_to_utf8(utf8_to_u32(kept));
}

namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// True when one of the eight bytes is a control character, '"', '\\' or not ASCII: the bytes
// that append_json_string must look at. The usual "has a zero byte" test, (x - 1) & ~x & 0x80
// per byte, applied to w, w ^ '"' and w ^ '\\'; "below 0x20" is the same test with 0x20.
bool _json_special(std::uint64_t w) noexcept {
    // Multiplying by ONES repeats a byte eight times. A quotation mark becomes 0 under the XOR,
    // and 0 - 1 sets its high bit; 0x1F - 0x20 does the same for a control. A borrow can spill
    // into the next byte only from a byte that matches anyway, so the yes or no is exact even if
    // the marked position is not.
    constexpr std::uint64_t ONES = 0x0101010101010101ULL;
    constexpr std::uint64_t HIGH = 0x8080808080808080ULL;
    const std::uint64_t quote = w ^ (ONES * '"');
    const std::uint64_t backslash = w ^ (ONES * '\\');
    return (((w - ONES * 0x20) & ~w) | ((quote - ONES) & ~quote) |
            ((backslash - ONES) & ~backslash) | w) &
           HIGH;
}

}  // namespace

// `text` must not point into `out`, whose storage can move as it grows.
void append_json_string(std::string& out, std::string_view text) {
    // Where to cut back to if a bad byte turns up after part of the string was written.
    const std::size_t out_size = out.size();
    out += '"';
    std::size_t plain = 0;  // start of the run of bytes not yet copied
    std::size_t k = 0;
    const std::size_t n = text.size();
    while (k < n) {
        // Most text needs nothing: skip it eight bytes at a time.
        while (k + 8 <= n) {
            std::uint64_t w = 0;
            // memcpy because the text may sit at any alignment. Byte order does not matter, as
            // only the presence of a special byte is asked.
            std::memcpy(&w, text.data() + k, 8);
            if (_json_special(w))
                break;
            k += 8;
        }
        // Reached when the skipping ends exactly at the end, as with 16 plain bytes; text[k] would
        // then lie outside the text.
        if (k == n)
            break;
        const auto c = static_cast<unsigned char>(text[k]);
        if (c >= 0x80) {
            // Checked as it goes: text that is not UTF-8 is written again from its repaired form.
            const std::size_t at = k;
            // Three bytes mean a U+FFFD that was really in the text; one byte means a replacement.
            if (next_code_point(text, k) == U'\uFFFD' && k - at != 3) {
                // Drops this call's output, then starts again on valid UTF-8, which cannot come
                // back to this branch.
                out.resize(out_size);
                append_json_string(out, u32_to_utf8(utf8_to_u32(text)));
                return;
            }
            continue;
        }
        ++k;
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        // Copies the waiting run up to, but not including, the byte just read; `plain` then starts
        // after it.
        out.append(text, plain, k - 1 - plain);
        plain = k;
        switch (c) {
            case '"':
                out.append("\\\"", 2);
                break;
            case '\\':
                out.append("\\\\", 2);
                break;
            case '\b':
                out.append("\\b", 2);
                break;
            case '\f':
                out.append("\\f", 2);
                break;
            case '\n':
                out.append("\\n", 2);
                break;
            case '\r':
                out.append("\\r", 2);
                break;
            case '\t':
                out.append("\\t", 2);
                break;
            default: {
                const char escape[] = {
                    '\\', 'u', '0', '0', HEX_DIGITS[c >> 4], HEX_DIGITS[c & 0x0F]};
                out.append(escape, sizeof escape);
            }
        }
    }
    out.append(text, plain, n - plain);
    out += '"';
}

std::vector<std::string> split_whitespace(std::string_view text) {
    std::vector<std::string> pieces;
    std::string current;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        const char32_t c = next_code_point(text, i);
        if (is_space(c)) {
            // Tested so that runs of white space, or white space at either end, give no empty
            // pieces.
            if (!current.empty())
                pieces.push_back(std::move(current));
            // A moved-from string has no promised content, so it is emptied before the next piece.
            current.clear();
        } else {
            // Copies the original bytes, not the decoded character: bytes that are not UTF-8 stay
            // in the piece unchanged.
            current.append(text.substr(start, i - start));
        }
    }
    if (!current.empty())
        pieces.push_back(std::move(current));
    return pieces;
}

std::string collapse_whitespace(std::string_view text) {
    std::string out;
    for (const auto& piece : split_whitespace(text)) {
        // Pieces are never empty, so an empty `out` means the first piece. A tab, "a", two spaces
        // and "b" come out as "a b".
        if (!out.empty())
            out.push_back(' ');
        out += piece;
    }
    return out;
}

namespace {

// The pair is built without subtracting 0x10000 first, since 0xD7C0 already allows for it:
// U+10FFFF gives 0xD7C0 + 0x43F = 0xDBFF and 0xDC00 | 0x3FF = 0xDFFF.
char16_t* _put_utf16(char16_t* unit, char32_t c) noexcept {
    if (c < 0x10000) {
        *unit++ = static_cast<char16_t>(c);
    } else {
        *unit++ = static_cast<char16_t>(0xD7C0 + (c >> 10));
        *unit++ = static_cast<char16_t>(0xDC00 | (c & 0x3FF));
    }
    return unit;
}

// Full case folding of `length` UTF-16 units at the start of `source`, appended to `out` as
// UTF-8. ICU's C API on a buffer kept per thread: no allocation once it has grown.
void _append_folded(std::string& out, const std::u16string& source, std::int32_t length) {
    // Never shrinks, so it may hold leftovers of longer text; `folded_length` says how much is
    // current.
    thread_local std::u16string folded;
    const auto room = 3 * static_cast<std::size_t>(length) + 16;
    if (folded.size() < room)
        folded.resize(room);
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t folded_length =
        u_strFoldCase(folded.data(), static_cast<std::int32_t>(folded.size()), source.data(),
                      length, U_FOLD_CASE_DEFAULT, &status);
    // The returned length is the one needed, so the second try fits exactly. With the failed
    // status left in place ICU would do nothing.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        status = U_ZERO_ERROR;
        folded.resize(static_cast<std::size_t>(folded_length));
        folded_length = u_strFoldCase(folded.data(), folded_length, source.data(), length,
                                      U_FOLD_CASE_DEFAULT, &status);
    }
    if (U_FAILURE(status))
        throw std::runtime_error("case folding failed");
    // Folding well-formed UTF-16 gives well-formed UTF-16: surrogates come in pairs.
    const std::size_t at = out.size();
    // Sized for the worst case of three bytes per unit so that write_utf8 can work on raw memory;
    // shortened afterwards to what was written.
    out.resize(at + 3 * static_cast<std::size_t>(folded_length));
    char* byte = out.data() + at;
    for (std::int32_t k = 0; k < folded_length; ++k) {
        char32_t c = folded[static_cast<std::size_t>(k)];
        if (c >= 0xD800 && c < 0xDC00 && k + 1 < folded_length) {
            // Joins the pair and steps over its second half: 0xD83D and 0xDE00 give 0x10000 +
            // 0xF400 + 0x200 = U+1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (folded[static_cast<std::size_t>(++k)] - 0xDC00);
        }
        byte = write_utf8(byte, c);
    }
    out.resize(static_cast<std::size_t>(byte - out.data()));
}

// Full case folding maps nothing outside ASCII into it and, within ASCII, only A-Z.
template <class Char>
bool _append_ascii_folded(std::string& out, std::basic_string_view<Char> text) {
    // A separate pass before any output: on false `out` is unchanged and the caller can take the
    // ICU route.
    for (const Char c : text) {
        if (static_cast<char32_t>(c) >= 0x80)
            return false;
    }
    const std::size_t at = out.size();
    out.resize(at + text.size());
    for (std::size_t k = 0; k < text.size(); ++k) {
        auto c = static_cast<char>(text[k]);
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        out[at + k] = c;
    }
    return true;
}

}  // namespace

// `text` must not be a view into `out`, which is resized while `text` is still being read.
void append_casefold(std::string& out, std::string_view text) {
    if (_append_ascii_folded(out, text))
        return;
    // Separate from the buffer in _append_folded, because ICU reads from one while writing the
    // other.
    thread_local std::u16string source;
    source.resize(text.size());  // never more UTF-16 units than UTF-8 bytes
    std::int32_t length = 0;
    if (is_valid_utf8(text)) {
        char16_t* unit = source.data();
        std::size_t i = 0;
        while (i < text.size())
            unit = _put_utf16(unit, next_code_point(text, i));
        length = static_cast<std::int32_t>(unit - source.data());
    } else {
        // Ill-formed text is replaced the way icu::UnicodeString::fromUTF8 replaces it.
        UErrorCode status = U_ZERO_ERROR;
        // The byte count also serves as the capacity: each replacement uses up at least one byte
        // and writes one unit.
        const auto size = static_cast<std::int32_t>(text.size());
        u_strFromUTF8WithSub(source.data(), size, &length, text.data(), size, 0xFFFD, nullptr,
                             &status);
        if (U_FAILURE(status))
            throw std::runtime_error("case folding failed");
    }
    _append_folded(out, source, length);
}

void append_casefold(std::string& out, std::u32string_view text) {
    if (_append_ascii_folded(out, text))
        return;
    thread_local std::u16string source;
    // Room for a surrogate pair per code point; the real length is taken from `unit`.
    source.resize(2 * text.size());
    char16_t* unit = source.data();
    for (const char32_t c : text)
        unit = _put_utf16(unit, c);
    _append_folded(out, source, static_cast<std::int32_t>(unit - source.data()));
}

std::string casefold(std::string_view text) {
    std::string out;
    append_casefold(out, text);
    return out;
}

std::string to_upper(std::string_view text) {
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    // Root locale, so the outcome does not follow the machine's language settings. One letter can
    // become two: "ß" gives "SS".
    s.toUpper(icu::Locale::getRoot());
    std::string out;
    s.toUTF8String(out);
    return out;
}

namespace {

// OpenSSL 3 looks the algorithm up on every one-shot call and allocates a context for it: each
// algorithm is fetched once, and each thread keeps one context that it initialises per digest.
const EVP_MD* _md(const char* name) {
    const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    if (md == nullptr)
        throw std::runtime_error(std::string("digest unavailable: ") + name);
    return md;
}

const EVP_MD* _sha256_md() {
    // A function static is initialised once even if threads arrive together, and the fetched
    // algorithm is kept for the life of the process. If _md throws, the next call tries again.
    static const EVP_MD* const MD = _md("SHA256");
    return MD;
}

const EVP_MD* _sha1_md() {
    static const EVP_MD* const MD = _md("SHA1");
    return MD;
}

// Owns one OpenSSL context and reuses it from digest to digest. It cannot be copied, since two
// owners would free the same context.
class DigestContext {
  public:
    DigestContext() : ctx_(EVP_MD_CTX_new()) {
        if (ctx_ == nullptr)
            throw std::runtime_error("cannot allocate a digest context");
    }
    ~DigestContext() { EVP_MD_CTX_free(ctx_); }
    DigestContext(const DigestContext&) = delete;
    DigestContext& operator=(const DigestContext&) = delete;

    // The digest of the concatenated pieces, written to `out`.
    void digest(const EVP_MD* md, std::initializer_list<std::string_view> pieces,
                unsigned char* out) {
        // Initialising starts afresh, so nothing of an earlier digest, even a failed one, carries
        // over. After a failure the && skips the remaining OpenSSL calls, leaving one check at the
        // end.
        bool ok = EVP_DigestInit_ex2(ctx_, md, nullptr) == 1;
        for (const std::string_view piece : pieces) {
            ok = ok && EVP_DigestUpdate(ctx_, piece.data(), piece.size()) == 1;
        }
        // Writes the full digest, so `out` needs 32 bytes for SHA-256 and 20 for SHA-1.
        ok = ok && EVP_DigestFinal_ex(ctx_, out, nullptr) == 1;
        if (!ok)
            throw std::runtime_error("digest failed");
    }

  private:
    EVP_MD_CTX* ctx_;
};

void _digest(const EVP_MD* md, std::initializer_list<std::string_view> pieces, unsigned char* out) {
    // One context per thread lets threads hash at the same time without a lock.
    thread_local DigestContext context;
    context.digest(md, pieces, out);
}

// Fills exactly 2 * count characters, high half first, with no terminating zero: 0xA7 gives "a7".
void _write_hex(const unsigned char* bytes, std::size_t count, char* out) noexcept {
    for (std::size_t k = 0; k < count; ++k) {
        out[2 * k] = HEX_DIGITS[bytes[k] >> 4];
        out[2 * k + 1] = HEX_DIGITS[bytes[k] & 0x0F];
    }
}

}  // namespace

void append_sha256_hex(std::string& out, std::string_view data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    _digest(_sha256_md(), {data}, digest);
    char hex[2 * SHA256_DIGEST_LENGTH];
    _write_hex(digest, SHA256_DIGEST_LENGTH, hex);
    out.append(hex, sizeof hex);
}

std::string sha256_hex(std::string_view data) {
    std::string out;
    out.reserve(2 * SHA256_DIGEST_LENGTH);
    append_sha256_hex(out, data);
    return out;
}

std::array<std::uint8_t, 20> sha1(std::string_view data) {
    std::array<std::uint8_t, 20> digest{};
    _digest(_sha1_md(), {data}, digest.data());
    return digest;
}

namespace {

// Reads 16 bytes. The hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits:
// 32 digits and 4 hyphens fill the 36 characters.
void _append_uuid_text(std::string& out, const std::uint8_t* b) {
    char text[36];
    std::size_t at = 0;
    for (int k = 0; k < 16; ++k) {
        if (k == 4 || k == 6 || k == 8 || k == 10)
            text[at++] = '-';
        text[at++] = HEX_DIGITS[b[k] >> 4];
        text[at++] = HEX_DIGITS[b[k] & 0x0F];
    }
    out.append(text, sizeof text);
}

std::string _uuid_text(const std::uint8_t* b) {
    std::string out;
    out.reserve(36);
    _append_uuid_text(out, b);
    return out;
}

}  // namespace

std::string uuid4() {
    std::array<std::uint8_t, 16> b{};
    // Anything but 1 is a failure, and then no UUID is made from the zeroed array.
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
        throw std::runtime_error("cannot generate random bytes");
    }
    // Puts version 4 in the upper half of byte 6 and the variant bits 10 at the top of byte 8:
    // 0xC7 becomes 0x47 and 0xFF becomes 0xBF. The other 122 bits stay random.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    return _uuid_text(b.data());
}

// The result depends on nothing but the two inputs, so the same namespace and name give the same
// UUID again.
void append_uuid5(std::string& out, const std::array<std::uint8_t, 16>& name_space,
                  std::string_view name) {
    std::array<std::uint8_t, 20> d{};
    // Hashes the 16 raw namespace bytes followed by the name as one message, without building a
    // joined copy. The order matters: swapping them would change the resulting UUIDs.
    _digest(_sha1_md(),
            {std::string_view(reinterpret_cast<const char*>(name_space.data()), name_space.size()),
             name},
            d.data());
    // Version 5 this time, with the same variant bits. Of the 20 digest bytes the first 16 become
    // the UUID.
    d[6] = static_cast<std::uint8_t>((d[6] & 0x0F) | 0x50);
    d[8] = static_cast<std::uint8_t>((d[8] & 0x3F) | 0x80);
    _append_uuid_text(out, d.data());
}

std::string uuid5(const std::array<std::uint8_t, 16>& name_space, std::string_view name) {
    std::string out;
    out.reserve(36);
    append_uuid5(out, name_space, name);
    return out;
}

std::filesystem::path home_dir() {
    // A HOME that is set but empty counts as unset, and the user database is asked instead.
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return home;
    }
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
        // The entry belongs to the C library and a later lookup may overwrite it; the returned
        // path holds its own copy.
        return pw->pw_dir;
    }
    return "/";
}

std::filesystem::path expand_user(const std::string& path) {
    if (path.empty() || path[0] != '~')
        return path;
    const std::size_t slash = path.find('/');
    // The name lies between "~" and the first slash: in "~user/a" the slash is at 5, so 4
    // characters are taken. An empty name means the current user.
    const std::string user =
        path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::filesystem::path home;
    if (user.empty()) {
        home = home_dir();
    } else {
        const passwd* pw = getpwnam(user.c_str());
        if (pw == nullptr || pw->pw_dir == nullptr)
            return path;  // unknown user: left as written
        home = pw->pw_dir;
    }
    if (slash == std::string::npos)
        return home;
    std::string rest = path.substr(slash + 1);
    // Joining an empty remainder would add a trailing separator, so "~/" gives the same path as
    // "~".
    return rest.empty() ? home : home / rest;
}

std::filesystem::path resolve_path(const std::filesystem::path& path) {
    // The error_code overloads report failures here instead of throwing, so each step has a
    // fallback.
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec)
        absolute = path;
    // Follows symbolic links in the leading part that exists and tidies the rest by text alone, so
    // the path need not exist. On an error only the tidying by text is done.
    std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, ec);
    if (ec)
        return absolute.lexically_normal();
    // weakly_canonical keeps a trailing separator as an empty last element; drop it.
    if (!resolved.has_filename() && resolved.has_parent_path() &&
        resolved != resolved.root_path()) {
        resolved = resolved.parent_path();
    }
    return resolved;
}

// Keeps the scheme, host, port and path; user information, query and fragment are left out. An
// authority of "user:pw@Host:0443" comes out as "host:443".
std::string redact_url(std::string_view url) {
    // RFC 3986, appendix B.
    static const std::regex URI(R"(^(([^:/?#]+):)?(//([^/?#]*))?([^?#]*)(\?([^#]*))?(#(.*))?)",
                                std::regex::ECMAScript);
    const std::string text(url);
    std::smatch m;
    if (!std::regex_search(text, m, URI))
        return text;
    // Group 2 is the scheme without its colon, 3 the authority with its slashes, 4 the same
    // without them, and 5 the path.
    const std::string scheme = m[2].matched ? m[2].str() : std::string();
    const bool has_authority = m[3].matched;
    const std::string path = m[5].str();
    // Without both scheme and authority only the path is given: "a/b?x=1" becomes "a/b".
    if (scheme.empty() || !has_authority)
        return path;

    std::string authority = m[4].str();
    // Searches for the last "@", so user information that itself contains one is dropped whole.
    if (const auto at = authority.rfind('@'); at != std::string::npos) {
        authority = authority.substr(at + 1);
    }
    std::string host;
    std::string port;
    if (!authority.empty() && authority[0] == '[') {
        // Colons inside brackets belong to the host, so a port is looked for only right after "]".
        // Without a closing bracket the whole authority is the host.
        const auto close = authority.find(']');
        host = authority.substr(0, close == std::string::npos ? std::string::npos : close + 1);
        if (close != std::string::npos && close + 1 < authority.size() &&
            authority[close + 1] == ':') {
            port = authority.substr(close + 2);
        }
    } else {
        const auto colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string::npos)
            port = authority.substr(colon + 1);
    }
    std::string out;
    for (char ch : scheme)
        out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
    out += "://";
    for (char ch : host)
        out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
    // Up to 18 digits fit in unsigned long long, so stoull cannot throw. A port that is longer, or
    // not purely digits, is left out of the result.
    const bool numeric = !port.empty() && port.size() <= 18 &&
                         port.find_first_not_of("0123456789") == std::string::npos;
    if (numeric) {
        // Going through a number removes leading zeros; port 0 is not written.
        const unsigned long long value = std::stoull(port);
        if (value != 0)
            out += ":" + std::to_string(value);
    }
    out += path;
    return out;
}

std::size_t part_count(std::size_t items, std::size_t min_items) noexcept {
    constexpr std::size_t MAX_PARTS = 4;
    // hardware_concurrency may return 0 when it cannot tell; the clamp makes that 1 and caps large
    // machines at 4.
    const std::size_t threads =
        std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, MAX_PARTS);
    // Gives each part at least `min_items` where there are enough: with 4 threads, 1000 items and
    // a minimum of 300 make 3 parts. 100 items divide to 0, which the clamp raises to 1. A minimum
    // of zero skips the division.
    const std::size_t by_size = min_items == 0 ? threads : items / min_items;
    return std::clamp<std::size_t>(by_size, 1, threads);
}

// Calls `work` once for each number below `parts`, part 0 on the calling thread. Calls may
// overlap, so `work` must cope with running on several threads at once. Zero parts do nothing.
void run_parts(std::size_t parts, const std::function<void(std::size_t)>& work) {
    // One slot per part, so threads write to different elements and need no lock; the slots are
    // read only after the joins.
    std::vector<std::exception_ptr> failures(parts);
    const auto run = [&](std::size_t part) {
        try {
            work(part);
        } catch (...) {
            // Kept for later, because an exception that left a thread's function would end the
            // process.
            failures[part] = std::current_exception();
        }
    };
    // Both lists hold their room before the first thread starts: nothing below may throw
    // while a thread is running unjoined.
    std::vector<std::thread> threads;
    std::vector<std::size_t> left_over;
    threads.reserve(parts);
    left_over.reserve(parts);
    for (std::size_t part = 1; part < parts; ++part) {
        try {
            threads.emplace_back(run, part);
        } catch (...) {
            // The system may refuse another thread; the part is then run on the calling thread
            // further down, so it is not lost.
            left_over.push_back(part);
        }
    }
    if (parts > 0)
        run(0);
    // Joined before anything is rethrown, since the threads use `failures` and `work` by
    // reference.
    for (std::thread& thread : threads)
        thread.join();
    for (const std::size_t part : left_over)
        run(part);
    // The failure of the lowest-numbered part wins; those of later parts are dropped.
    for (const std::exception_ptr& failure : failures) {
        if (failure)
            std::rethrow_exception(failure);
    }
}

}  // namespace pellory_bridge

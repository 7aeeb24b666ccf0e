/*
 * Folds or upper-cases Unicode text with ICU. Folding first tries a plain ASCII pass; when that
 * declines, the text becomes UTF-16 in one per-thread buffer, is folded into a second one and is
 * written back as UTF-8. The append functions add to what the caller's string already holds, and
 * casefold is the same path with a new string. Upper-casing goes through an ICU string of its own
 * and shares none of those buffers.
 */
#include "pellory_bridge/text/casefold.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <cstdint>
#include <stdexcept>

#include "pellory_bridge/text/utf8.hpp"

namespace pellory_bridge {

namespace {

// From 0x10000 up a surrogate pair is needed. 0xD7C0 is 0xD800 less (0x10000 >> 10), so the offset
// is taken off in the same addition: U+1F600 gives 0xD7C0 + 0x7D = 0xD83D, then 0xDC00 | 0x200 =
// 0xDE00.
char16_t* put_utf16(char16_t* unit, char32_t c) noexcept {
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
void append_folded(std::string& out, const std::u16string& source, std::int32_t length) {
    thread_local std::u16string folded;
    // Full folding makes at most three code points of one, so this normally fits at the first try:
    // 10 units ask for room for 46.
    const auto room = 3 * static_cast<std::size_t>(length) + 16;
    if (folded.size() < room)
        folded.resize(room);
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t folded_length =
        u_strFoldCase(folded.data(), static_cast<std::int32_t>(folded.size()), source.data(),
                      length, U_FOLD_CASE_DEFAULT, &status);
    // ICU reports the length it needed. The status must be reset before the second call, since ICU
    // functions do nothing when handed a failure.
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
    // Three bytes per unit is the worst case: a lone unit takes up to three, a surrogate pair four
    // for its two units. The last resize cuts off what was not used.
    out.resize(at + 3 * static_cast<std::size_t>(folded_length));
    char* byte = out.data() + at;
    for (std::int32_t k = 0; k < folded_length; ++k) {
        char32_t c = folded[static_cast<std::size_t>(k)];
        if (c >= 0xD800 && c < 0xDC00 && k + 1 < folded_length) {
            c = 0x10000 + ((c - 0xD800) << 10) + (folded[static_cast<std::size_t>(++k)] - 0xDC00);
        }
        byte = write_utf8(byte, c);
    }
    out.resize(static_cast<std::size_t>(byte - out.data()));
}

// Full case folding maps nothing outside ASCII into it and, within ASCII, only A-Z.
template <class Char>
bool append_ascii_folded(std::string& out, std::basic_string_view<Char> text) {
    // Checks the whole text before touching `out`, so a false result leaves `out` as it was for
    // the slower path.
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

// `text` must not point into `out`, whose storage can move when it grows.
void append_casefold(std::string& out, std::string_view text) {
    if (append_ascii_folded(out, text))
        return;
    thread_local std::u16string source;
    source.resize(text.size());  // never more UTF-16 units than UTF-8 bytes
    std::int32_t length = 0;
    if (is_valid_utf8(text)) {
        char16_t* unit = source.data();
        std::size_t i = 0;
        while (i < text.size())
            unit = put_utf16(unit, next_code_point(text, i));
        length = static_cast<std::int32_t>(unit - source.data());
    } else {
        // Ill-formed text is replaced the way icu::UnicodeString::fromUTF8 replaces it.
        UErrorCode status = U_ZERO_ERROR;
        const auto size = static_cast<std::int32_t>(text.size());
        u_strFromUTF8WithSub(source.data(), size, &length, text.data(), size, 0xFFFD, nullptr,
                             &status);
        if (U_FAILURE(status))
            throw std::runtime_error("case folding failed");
    }
    append_folded(out, source, length);
}

void append_casefold(std::string& out, std::u32string_view text) {
    if (append_ascii_folded(out, text))
        return;
    thread_local std::u16string source;
    // A code point takes at most two units.
    source.resize(2 * text.size());
    char16_t* unit = source.data();
    for (const char32_t c : text)
        unit = put_utf16(unit, c);
    append_folded(out, source, static_cast<std::int32_t>(unit - source.data()));
}

std::string casefold(std::string_view text) {
    std::string out;
    append_casefold(out, text);
    return out;
}

// The root locale keeps the result independent of the user's language: "i" becomes a plain "I"
// even where Turkish rules would dot it. The text can grow, as "ß" becomes "SS".
std::string to_upper(std::string_view text) {
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    s.toUpper(icu::Locale::getRoot());
    std::string out;
    s.toUTF8String(out);
    return out;
}

}  // namespace pellory_bridge

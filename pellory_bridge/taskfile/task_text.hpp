#pragma once
// The character classes of the task file's word rules: line breaks, white space, the word
// characters of tags and the marks and joiners that belong to them. Inline: the parser asks
// them of every character of a large file.

#include <unicode/uchar.h>

#include "pellory_bridge/text/whitespace.hpp"

namespace pellory_bridge::task_text {

// LF, VT, FF, CR (CR LF is joined by the caller), U+001C..U+001E, U+0085, U+2028, U+2029.
inline bool line_break(char32_t c) noexcept {
    return (c >= 0x0A && c <= 0x0D) || (c >= 0x1C && c <= 0x1E) || c == 0x85 || c == 0x2028 ||
           c == 0x2029;
}

// Printable ASCII or tab: no line break, nothing to decode.
inline bool plain_ascii(unsigned char b) noexcept {
    return (b >= 0x20 && b < 0x80) || b == '\t';
}

// is_space with the ASCII answer inline: most characters of a task file are ASCII.
inline bool space(char32_t c) noexcept {
    if (c < 0x80)
        return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
    return is_space(c);
}

// \w of the tag pattern: letters (Lu Ll Lt Lm Lo), numbers (Nd Nl No) and "_". Combining marks
// are not word characters of their own; a tag takes them after one (see TagMatcher).
inline bool word_char(char32_t c) noexcept {
    if (c < 0x80) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    }
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_UPPERCASE_LETTER:
        case U_LOWERCASE_LETTER:
        case U_TITLECASE_LETTER:
        case U_MODIFIER_LETTER:
        case U_OTHER_LETTER:
        case U_DECIMAL_DIGIT_NUMBER:
        case U_LETTER_NUMBER:
        case U_OTHER_NUMBER:
            return true;
        default:
            return false;
    }
}

// Marks that combine with the character before them (Mn, Mc, Me): the vowel signs and viramas
// of Indic scripts, Thai tone marks, Arabic harakat, a decomposed accent, a keycap.
inline bool combining_mark(char32_t c) noexcept {
    if (c < 0x300)
        return false;
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_NON_SPACING_MARK:
        case U_COMBINING_SPACING_MARK:
        case U_ENCLOSING_MARK:
            return true;
        default:
            return false;
    }
}

// ZERO WIDTH NON-JOINER and ZERO WIDTH JOINER: inside a word they choose a letter's form
// (Persian, Sinhala and Devanagari conjuncts) and belong to it.
inline bool joiner(char32_t c) noexcept {
    return c == 0x200C || c == 0x200D;
}

}  // namespace pellory_bridge::task_text

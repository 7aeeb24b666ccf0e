/*
 * Reads base-10 integers from decoded or UTF-8 text, taking decimal digits of any script. The
 * UTF-8 form validates and decodes, then hands over to the other, which trims, takes the sign and
 * adds up digits in one pass.
 */
#include "pellory_bridge/text/integer.hpp"

#include <limits>

#include <unicode/uchar.h>

#include "pellory_bridge/text/utf8.hpp"
#include "pellory_bridge/text/whitespace.hpp"

namespace pellory_bridge {

int decimal_digit_value(char32_t c) noexcept {
    if (c >= U'0' && c <= U'9')
        return static_cast<int>(c - U'0');
    if (c < 0x80)
        return -1;
    if (u_charType(static_cast<UChar32>(c)) != U_DECIMAL_DIGIT_NUMBER)
        return -1;
    return u_charDigitValue(static_cast<UChar32>(c));
}

std::optional<std::int64_t> integer_from_text(std::u32string_view text) noexcept {
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == U'+' || text.front() == U'-')) {
        negative = text.front() == U'-';
        text.remove_prefix(1);
    }
    constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
    std::int64_t value = 0;
    bool saturated = false;
    bool after_digit = false;
    for (const char32_t c : text) {
        if (c == U'_') {
            if (!after_digit)
                return std::nullopt;
            // Cleared so that a second underscore in a row, or one at the end, is refused.
            after_digit = false;
            continue;
        }
        const int digit = decimal_digit_value(c);
        if (digit < 0)
            return std::nullopt;
        // Tests before multiplying, so nothing overflows: after 922337203685477580 a 7 still fits
        // and an 8 saturates. The loop goes on even then, because a later bad character must still
        // give nullopt.
        if (saturated || value > (MAX - digit) / 10)
            saturated = true;
        else
            value = value * 10 + digit;
        after_digit = true;
    }
    if (!after_digit)
        return std::nullopt;  // empty, a sign alone, or a trailing underscore
    // The minimum has no positive counterpart, so its own digits arrive here as saturated and
    // still give the exact value.
    if (saturated)
        return negative ? std::numeric_limits<std::int64_t>::min() : MAX;
    return negative ? -value : value;
}

std::optional<std::int64_t> integer_from_text(std::string_view utf8) {
    if (!is_valid_utf8(utf8))
        return std::nullopt;
    return integer_from_text(std::u32string_view(utf8_to_u32(utf8)));
}

}  // namespace pellory_bridge

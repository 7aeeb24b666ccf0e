#pragma once
// Integers written as text, in any script's decimal digits: the task file's @priority(…) and
// the settings file's numbers read the same way.

#include <cstdint>
#include <optional>
#include <string_view>

namespace pellory_bridge {

// The value of a decimal digit of any script (Unicode category Nd), -1 for anything else.
int decimal_digit_value(char32_t c) noexcept;

// A base-10 integer: optional white space (is_space) around it, an optional sign, then decimal
// digits of any script with single underscores between two digits ("1_000"). Values beyond 64
// bits saturate. nullopt when the text is anything else.
std::optional<std::int64_t> integer_from_text(std::u32string_view text) noexcept;
// The same over UTF-8; text that is not UTF-8 is no integer.
std::optional<std::int64_t> integer_from_text(std::string_view utf8);

}  // namespace pellory_bridge

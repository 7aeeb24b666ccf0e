#pragma once
// Unicode case mapping over ICU.

#include <string>
#include <string_view>

namespace pellory_bridge {

// Unicode full case folding (ICU, default folding options).
std::string casefold(std::string_view text);
// Appends casefold(text) to `out`; the second form takes text already decoded, whose code
// points must be Unicode scalar values.
void append_casefold(std::string& out, std::string_view text);
void append_casefold(std::string& out, std::u32string_view text);
// Full Unicode upper-casing (root locale).
std::string to_upper(std::string_view text);

}  // namespace pellory_bridge

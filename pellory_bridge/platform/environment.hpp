#pragma once
// Settings read from the environment, where a test or a slow machine adjusts a limit without a
// configuration file.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "pellory_bridge/text/ascii.hpp"

namespace pellory_bridge {

// The whole number of seconds that the variable holds: ASCII digits (a "+" allowed, white space
// around them ignored), from 1 to `most`. nullopt when the variable is unset, empty or anything
// else, so that the caller's default applies.
inline std::optional<std::chrono::seconds> seconds_from_environment(const char* name,
                                                                    std::chrono::seconds most) {
    const char* text = std::getenv(name);
    if (text == nullptr)
        return std::nullopt;
    std::int64_t seconds = 0;
    if (read_ascii_integer(ascii_trim(text), seconds) != std::errc() || seconds < 1 ||
        seconds > most.count())
        return std::nullopt;
    return std::chrono::seconds(seconds);
}

}  // namespace pellory_bridge

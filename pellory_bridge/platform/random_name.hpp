#pragma once
// The random part of a temporary file's name, beside the file it will replace.

#include <cstddef>
#include <random>
#include <string>

namespace pellory_bridge {

// Twelve letters and digits from the system's random device: another process (or a planted
// name) cannot guess the next temporary name.
inline std::string random_name_part() {
    static constexpr char ALPHABET[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device device;
    std::uniform_int_distribution<std::size_t> pick(0, sizeof(ALPHABET) - 2);
    std::string out(12, '_');
    for (char& c : out)
        c = ALPHABET[pick(device)];
    return out;
}

}  // namespace pellory_bridge

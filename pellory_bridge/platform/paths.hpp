#pragma once
// Path helpers that depend on the operating system: the home directory, "~" expansion and
// resolution of symbolic links.

#include <filesystem>
#include <string>

namespace pellory_bridge {

// Expands a leading "~" or "~user" component; anything else is returned unchanged.
std::filesystem::path expand_user(const std::string& path);
// Absolute against the current directory, symbolic links followed as far as the path exists,
// "." and ".." removed; the non-existing tail is kept lexically.
std::filesystem::path resolve_path(const std::filesystem::path& path);

// The user's home directory: $HOME, else the password database.
std::filesystem::path home_dir();

}  // namespace pellory_bridge

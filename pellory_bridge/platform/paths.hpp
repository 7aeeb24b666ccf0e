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

// Per-user directories of the XDG Base Directory rules: state ($XDG_STATE_HOME, else
// ~/.local/state) and cache ($XDG_CACHE_HOME, else ~/.cache). A variable that is empty or not
// an absolute path counts as unset. Neither created nor checked.
std::filesystem::path user_state_dir();
std::filesystem::path user_cache_dir();

}  // namespace pellory_bridge

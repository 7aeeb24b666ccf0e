#pragma once
// "Start at login" for the desktop application: an entry in the XDG autostart folder
// ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart), which desktops following the XDG
// autostart rules run at login. The entry starts the application hidden in the tray.

#include <filesystem>
#include <string>

namespace pellory_bridge::desktop {

// The command-line flag the autostart entry passes: start without showing the window.
inline constexpr const char* START_HIDDEN_FLAG = "--hidden";

// Where the entry lives. Computed on each call; neither created nor checked.
std::filesystem::path autostart_entry_path();

// The entry's text for this program.
std::string autostart_entry(const std::string& program);

bool autostart_enabled();
// Writes the entry (folders created) or removes it; removing a missing entry is no error.
// Throws std::filesystem::filesystem_error.
void set_autostart(bool enabled, const std::string& program = "pellory-desktop");

}  // namespace pellory_bridge::desktop

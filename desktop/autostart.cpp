#include "desktop/autostart.hpp"

#include <cstdlib>
#include <fstream>

#include "pellory_bridge/platform/paths.hpp"

namespace fs = std::filesystem;

namespace pellory_bridge::desktop {

fs::path autostart_entry_path() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // An empty variable counts as unset (as the XDG base directory rules say).
    const fs::path base =
        (config != nullptr && *config != '\0') ? fs::path(config) : home_dir() / ".config";
    return base / "autostart" / "pellory-desktop.desktop";
}

namespace {

// The desktop entry format, "The Exec key": a quoted argument escapes ", `, $ and \ with a
// backslash; the value's own string escaping then doubles every backslash.
std::string exec_argument(const std::string& arg) {
    std::string quoted = "\"";
    for (const char ch : arg) {
        if (ch == '\\') {
            quoted += "\\\\\\\\";  // \\ escaped again as a string value
        } else if (ch == '"' || ch == '`' || ch == '$') {
            quoted += "\\\\";
            quoted += ch;
        } else {
            quoted += ch;
        }
    }
    return quoted + "\"";
}

}  // namespace

std::string autostart_entry(const std::string& program) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Pellory\n"
           "Comment=Plain-text tasks, safely delivered to CalDAV\n"
           "Exec=" +
           exec_argument(program) + " " + START_HIDDEN_FLAG +
           "\n"
           "Icon=pellory-desktop\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

bool autostart_enabled() {
    std::error_code ec;
    return fs::is_regular_file(autostart_entry_path(), ec);
}

void set_autostart(bool enabled, const std::string& program) {
    const fs::path path = autostart_entry_path();
    if (!enabled) {
        fs::remove(path);
        return;
    }
    fs::create_directories(path.parent_path());
    fs::path tmp = path;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << autostart_entry(program);
        out.close();
        if (!out)
            throw fs::filesystem_error("cannot write the autostart entry", tmp,
                                       std::make_error_code(std::errc::io_error));
    }
    fs::rename(tmp, path);
}

}  // namespace pellory_bridge::desktop

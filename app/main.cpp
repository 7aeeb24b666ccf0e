// pellory-desktop: the tray application.

#include <cstdio>
#include <cstring>

#include <QApplication>
#include <QStringList>
#include <QSystemTrayIcon>

#include "desktop/autostart.hpp"
#include "pellory_bridge/engine/plan/models.hpp"
#include "single_instance.hpp"
#include "tray.hpp"
#include "window.hpp"

namespace {

// Answered before Qt starts, so they work without a display.
constexpr const char* USAGE =
    "Usage: pellory-desktop [--hidden] [Qt options]\n"
    "\n"
    "Pellory's tray application: sync profiles that each keep a CalDAV task collection in step\n"
    "with a plain-text task file, their passwords in the system keyring.\n"
    "\n"
    "Options:\n"
    "  --hidden    Start in the tray without showing the window (used at login)\n"
    "  --help      Print this help and exit\n"
    "  --version   Print the version and exit\n"
    "\n"
    "Qt's own options (-platform NAME, ...) are accepted too. See pellory-desktop(1).\n";

}  // namespace

int main(int argc, char** argv) {
    using namespace pellory_bridge::desktop;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(USAGE, stdout);
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("%s\n", pellory_bridge::VERSION);
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Pellory"));
    QApplication::setDesktopFileName(QStringLiteral("pellory-desktop"));
    QApplication::setWindowIcon(app_icon());
    // The application lives on in the tray after its window is closed.
    QApplication::setQuitOnLastWindowClosed(false);

    // A second start raises the first one's window instead of syncing the same files twice.
    SingleInstance instance;
    if (!instance.claim())
        return 0;

    Window window;
    install_tray(app, window);
    QObject::connect(&instance, &SingleInstance::raise_requested, &window, &Window::show_window);
    // Without a tray to hide into, closing the window is the way out; no invisible leftovers.
    QObject::connect(&window, &Window::closed, &app, &QCoreApplication::quit);
    // Started at login: stay in the tray, as long as there is one to come back from.
    const bool hidden = QApplication::arguments().contains(QString::fromUtf8(START_HIDDEN_FLAG)) &&
                        QSystemTrayIcon::isSystemTrayAvailable();
    if (!hidden)
        window.show();
    return QApplication::exec();
}

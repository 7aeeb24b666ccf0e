// pellory-desktop: the tray application.

#include <QApplication>
#include <QStringList>
#include <QSystemTrayIcon>

#include "desktop/autostart.hpp"
#include "single_instance.hpp"
#include "tray.hpp"
#include "window.hpp"

int main(int argc, char** argv) {
    using namespace pellory_bridge::desktop;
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

// pellory-desktop: the tray application.

#include <QApplication>

#include "window.hpp"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Pellory"));
    QApplication::setDesktopFileName(QStringLiteral("pellory-desktop"));
    // The application lives on in the tray after its window is closed.
    QApplication::setQuitOnLastWindowClosed(false);

    pellory_bridge::desktop::Window window;
    pellory_bridge::desktop::install_tray(app, window);
    // Without a tray to hide into, closing the window is the way out; no invisible leftovers.
    QObject::connect(&window, &pellory_bridge::desktop::Window::closed, &app,
                     &QCoreApplication::quit);
    window.show();
    return QApplication::exec();
}

#pragma once
// The application's icon and its tray: the icon comes from app/pellory.svg (a Qt resource), and
// the tray shows one of four states drawn over it, a tooltip with the last sync of each
// profile, a menu on right-click, and desktop notifications the window asks for.

#include <QIcon>
#include <QString>

#include "desktop/status.hpp"

class QApplication;
class QSystemTrayIcon;

namespace pellory_bridge::desktop {

class Window;

// "idle", "syncing", "attention", "error".
QString tray_state_name(TrayState state);

// The application's own icon at the usual sizes.
QIcon app_icon();
// The application's icon with the state's badge (none for idle).
QIcon tray_icon(TrayState state);

// Start-up after the window exists: the tray icon with its menu (each saved profile's state
// with its own Sync now, and Pause/Resume background sync while any runs); a left click or
// double click shows the window, a right click only opens the menu; the icon and tooltip follow the
// window's status and its notifications become desktop notifications. The icon's "state" property
// holds tray_state_name() of what it shows. Returns the icon (a child of the window), shown.
QSystemTrayIcon* install_tray(QApplication& app, Window& window);

}  // namespace pellory_bridge::desktop

#pragma once
// The application's icon and its tray: the icon comes from app/pellory.svg (a Qt resource), and
// the tray shows one of four states drawn over it, a tooltip with the last sync of each
// profile, a menu on right-click, and desktop notifications the window asks for.

#include <QDateTime>
#include <QIcon>
#include <QString>
#include <QStringList>

#include "desktop/outcome.hpp"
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

// How long a desktop notification stays on screen.
inline constexpr int MESSAGE_SHOWN_MS = 10000;

// The notifications of one tray: a message that comes while the last one is still on screen
// (two profiles failing at once) is shown together with it, since showing it alone would
// replace the first unread.
class MessageStack {
  public:
    // What to show now for `note`.
    Notification push(const Notification& note, const QDateTime& now);

  private:
    QDateTime shown_;
    QStringList lines_;
    bool failed_ = false;
};

// Start-up after the window exists: the tray icon with its menu (each saved profile's state
// with its own Sync now and Pause, and Pause/Resume background sync while any runs); a left click or
// double click shows the window, a right click only opens the menu; the icon and tooltip follow the
// window's status and its notifications become desktop notifications. The icon's "state" property
// holds tray_state_name() of what it shows. Returns the icon (a child of the window), shown.
QSystemTrayIcon* install_tray(QApplication& app, Window& window);

}  // namespace pellory_bridge::desktop

#include <QDBusConnection>

#include "desktop/credentials_backend.hpp"

namespace pellory_bridge::desktop {

// The Secret Service lives on the D-Bus session bus. Without a bus (no DBUS_SESSION_BUS_ADDRESS
// and nothing to autolaunch, or a dead socket) there is no credential store to ask.
bool credential_backend_reachable() {
    return QDBusConnection::sessionBus().isConnected();
}

}  // namespace pellory_bridge::desktop

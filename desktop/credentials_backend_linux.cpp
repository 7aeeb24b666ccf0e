#include <dlfcn.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>

#include "desktop/credentials_backend.hpp"

namespace pellory_bridge::desktop {

// The Secret Service lives on the D-Bus session bus. Without a bus (no DBUS_SESSION_BUS_ADDRESS
// and nothing to autolaunch, or a dead socket) there is no credential store to ask.
bool credential_backend_reachable() {
    return QDBusConnection::sessionBus().isConnected();
}

// QtKeychain talks to the Secret Service through libsecret, loaded at run time. libsecret keeps
// one process-wide service proxy with an open secret session; when gnome-keyring restarts that
// session is gone on the daemon's side and every later call fails with it. Disconnecting the
// cached service makes libsecret open a new one. Only a library already loaded is touched.
void reset_credential_backend() {
    void* library = ::dlopen("libsecret-1.so.0", RTLD_LAZY | RTLD_NOLOAD);
    if (library == nullptr)
        return;
    using Disconnect = void (*)();
    if (void* symbol = ::dlsym(library, "secret_service_disconnect"))
        reinterpret_cast<Disconnect>(symbol)();
    ::dlclose(library);
}

// The Secret Service's Locked property of the default collection (the one QtKeychain writes
// to): a property read, which never prompts, unlike reading a secret.
bool credential_store_locked() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    QDBusMessage get = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.secrets"),
        QStringLiteral("/org/freedesktop/secrets/aliases/default"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QStringLiteral("org.freedesktop.Secret.Collection") << QStringLiteral("Locked");
    const QDBusMessage reply = bus.call(get, QDBus::Block, 2000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return false;
    return reply.arguments().constFirst().value<QDBusVariant>().variant().toBool();
}

}  // namespace pellory_bridge::desktop

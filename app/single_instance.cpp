#include "single_instance.hpp"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>

namespace pellory_bridge::desktop {

namespace {

constexpr int ANSWER_TIMEOUT_MS = 2000;
const char RAISE[] = "raise\n";

}  // namespace

SingleInstance::SingleInstance(QString name, QObject* parent) : QObject(parent) {
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    path_ = QDir(runtime).filePath(name);
}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::claim() {
    {
        QLocalSocket probe;
        probe.connectToServer(path_);
        if (probe.waitForConnected(ANSWER_TIMEOUT_MS)) {
            probe.write(RAISE);
            probe.waitForBytesWritten(ANSWER_TIMEOUT_MS);
            probe.disconnectFromServer();
            return false;
        }
    }
    // Nobody answered: whatever is at the path is a leftover.
    QLocalServer::removeServer(path_);
    server_ = new QLocalServer(this);
    // The runtime directory is the user's own (mode 0700); the socket is too.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(path_)) {
        // No socket, no second-instance check; the application still runs.
        delete server_;
        server_ = nullptr;
        return true;
    }
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* peer = server_->nextPendingConnection()) {
            // The request may arrive together with the end of the connection: read on both.
            const auto read = [this, peer] {
                if (peer->readAll().contains("raise"))
                    Q_EMIT raise_requested();
            };
            connect(peer, &QLocalSocket::readyRead, this, read);
            connect(peer, &QLocalSocket::disconnected, this, [read, peer] {
                read();
                peer->deleteLater();
            });
        }
    });
    return true;
}

}  // namespace pellory_bridge::desktop

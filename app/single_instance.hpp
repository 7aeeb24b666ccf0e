#pragma once
// One application per user session. The first instance listens on a local socket in the
// runtime directory; a later one connects, asks it to show its window and ends.

#include <QObject>
#include <QString>

class QLocalServer;

namespace pellory_bridge::desktop {

class SingleInstance : public QObject {
    Q_OBJECT
  public:
    // `name` is the socket's file name inside the runtime directory.
    explicit SingleInstance(QString name = QStringLiteral("pellory-desktop.socket"),
                            QObject* parent = nullptr);
    ~SingleInstance() override;

    // The socket's full path: $XDG_RUNTIME_DIR (or Qt's fallback runtime directory) / name.
    const QString& socket_path() const { return path_; }

    // True when this process is the first: it now listens and emits `raise_requested` whenever
    // a later instance starts. False when another instance answered; it was asked to raise its
    // window. A socket left behind by an instance that died is replaced.
    bool claim();

  Q_SIGNALS:
    void raise_requested();

  private:
    QString path_;
    QLocalServer* server_ = nullptr;
};

}  // namespace pellory_bridge::desktop

#pragma once
// The tray application's main window: one profile form, buttons for save, connection test,
// preview, sync and background sync, and a log pane. Everything that may touch the network runs
// as a Worker job on Qt's global thread pool; results come back through queued signals.

#include <QMainWindow>
#include <QObject>
#include <QRunnable>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "desktop/credentials.hpp"
#include "desktop/profiles.hpp"
#include "desktop/service.hpp"
#include "desktop/watch.hpp"

class QApplication;
class QCheckBox;
class QCloseEvent;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSystemTrayIcon;
class QThreadPool;

namespace pellory_bridge::desktop {

inline constexpr const char* NEED_PASSWORD_MESSAGE = "Enter a CalDAV password or app token";

// The two outcomes of one job. Lives as long as its Worker.
class Signals : public QObject {
    Q_OBJECT
  Q_SIGNALS:
    void success(const QVariant& value);
    void failure(const QString& message);
};

// One job for the thread pool: runs its operation once and reports through its Signals, with
// the message of whatever the operation throws. Deleted by the pool after it has run.
class Worker : public QRunnable {
  public:
    using Operation = std::function<QVariant()>;

    explicit Worker(Operation operation);
    ~Worker() override;

    Signals* signals() const { return signals_.get(); }
    void run() override;

  private:
    Operation operation_;
    std::unique_ptr<Signals> signals_;
};

class Window : public QMainWindow {
    Q_OBJECT
  public:
    explicit Window(QWidget* parent = nullptr);
    ~Window() override;

    // The application's tray icon; closing the window hides it while this icon is shown.
    void set_tray_icon(QSystemTrayIcon* tray) { tray_ = tray; }
    bool background_sync_running() const { return watcher_.running(); }
    const std::optional<Profile>& profile() const { return profile_; }

  public Q_SLOTS:
    void append(const QString& text);
    void error(const QString& message);

    void choose_file();
    void save();
    void test_connection();
    void sync_now() { sync(false); }
    void preview() { sync(true); }
    void toggle_background_sync();
    void show_window();
    // Tray menu "Quit": lets the window close and leaves the event loop.
    void quit_application();
    // Stops background sync; the pending quiet period, if any, never leads to a sync.
    void stop_watching() { watcher_.stop(); }

  Q_SIGNALS:
    // The window really closed (no tray icon to hide into): the application should end.
    void closed();

  protected:
    void closeEvent(QCloseEvent* event) override;
    // Whether the desktop shows tray icons at all; a hidden window could not come back without.
    virtual bool tray_available() const;

  private:
    void build_widgets();
    void load_first_profile();
    Profile profile_from_form();
    std::pair<Profile, std::string> credentials();
    void sync(bool preview);
    Worker::Operation sync_job(const Profile& profile, const std::string& password,
                               bool preview) const;
    void submit(Worker::Operation operation);
    // Runs a quick action on this thread, showing any failure in the log.
    void guarded(const std::function<void()>& action);

    ProfileStore profile_store_;
    CredentialVault vault_;
    SyncService sync_service_;
    WatchController watcher_;
    QThreadPool* thread_pool_;
    std::optional<Profile> profile_;
    QSystemTrayIcon* tray_ = nullptr;
    bool quitting_ = false;

    QLineEdit* name_ = nullptr;
    QLineEdit* source_ = nullptr;
    QLineEdit* url_ = nullptr;
    QLineEdit* username_ = nullptr;
    QLineEdit* password_ = nullptr;
    QCheckBox* verify_tls_ = nullptr;
    QPushButton* auto_button_ = nullptr;
    QPlainTextEdit* log_ = nullptr;
};

// Start-up after the window exists: the tray icon with its menu, activation showing the window,
// and the watcher stopped on the way out. Returns the icon (a child of the window), shown.
QSystemTrayIcon* install_tray(QApplication& app, Window& window);

}  // namespace pellory_bridge::desktop

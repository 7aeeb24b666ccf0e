#pragma once
// The tray application's main window: a profile picker, the profile's form, the actions (save,
// connection test, preview, sync, cancel, background sync), a progress bar, a status line, the
// task collections a connection test found, the offer to take over this file's tasks already
// on the server, the last plan as a table, the conflicts with their ways out, and a log. Everything
// that may touch the network runs as a Worker job on Qt's global thread pool, one at a time;
// results come back through queued signals.

#include <QDateTime>
#include <QMainWindow>
#include <QObject>
#include <QRunnable>
#include <QString>
#include <QVariant>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "desktop/credentials.hpp"
#include "desktop/profiles.hpp"
#include "desktop/service.hpp"
#include "desktop/watch.hpp"
#include "tray.hpp"

class QApplication;
class QCheckBox;
class QCloseEvent;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSystemTrayIcon;
class QTableWidget;
class QThreadPool;
class QTimer;
class QVBoxLayout;

namespace pellory_bridge::desktop {

inline constexpr const char* NEED_PASSWORD_MESSAGE = "Enter a CalDAV password or app token";
// The log keeps this many entries; older ones are dropped.
inline constexpr int LOG_LIMIT = 1000;
// Test connection gives up after this long.
inline constexpr std::chrono::milliseconds TEST_TIMEOUT{15000};

// The outcomes of one job. Lives as long as its Worker.
class Signals : public QObject {
    Q_OBJECT
  Q_SIGNALS:
    void success(const QVariant& value);
    // `cancelled`: the job ended because its cancel token was raised.
    void failure(const QString& message, bool cancelled);
    // `done` of `total` actions carried out.
    void progress(int done, int total);
};

// One job for the thread pool: runs its operation once and reports through its Signals, with
// the message of whatever the operation throws. Deleted by the pool after it has run.
class Worker : public QRunnable {
  public:
    using Operation = std::function<QVariant(Signals&)>;

    explicit Worker(Operation operation);
    ~Worker() override;

    Signals* signals() const { return signals_.get(); }
    void run() override;

  private:
    Operation operation_;
    std::unique_ptr<Signals> signals_;
};

// What the window remembers about the last run of one profile.
struct ProfileStatus {
    QDateTime last_sync;  // invalid: no sync yet in this session
    QString outcome;      // "1 written", "stopped on conflicts: a, b", "failed: ..."
    TrayState state = TrayState::idle;
};

class Window : public QMainWindow {
    Q_OBJECT
  public:
    explicit Window(QWidget* parent = nullptr);
    ~Window() override;

    // The application's tray icon; closing the window hides it while this icon is shown.
    void set_tray_icon(QSystemTrayIcon* tray) { tray_ = tray; }
    // Background sync of the profile in the form, or of the profile with this id.
    bool background_sync_running() const;
    bool background_sync_running(const std::string& profile_id) const;
    const std::optional<Profile>& profile() const { return profile_; }
    // A job (test, preview or sync) is under way.
    bool busy() const { return running_.has_value(); }
    const ProfileStatus& status_of(const std::string& profile_id) const;
    void set_test_timeout(std::chrono::milliseconds timeout) { test_timeout_ = timeout; }
    // The tray state all profiles together call for.
    TrayState overall_state() const;
    // Shows a plan in the table, and its conflicts with their ways out, as a finished preview
    // or sync of the profile in the form would.
    void present(const SyncResult& result);

  public Q_SLOTS:
    void append(const QString& text);
    void error(const QString& message);

    void choose_file();
    void open_task_file();
    void save();
    void test_connection();
    void sync_now() { sync(false); }
    void preview() { sync(true); }
    // Raises the running job's cancel token; the job ends as soon as the engine notices.
    void cancel();
    void toggle_background_sync();
    void set_start_at_login(bool enabled);
    void add_profile();
    void remove_profile();
    void select_profile(int index);
    // The ways out of a sync that stopped on conflicts.
    void keep_file_version();
    void sync_skipping_conflicts();
    // Puts the task collection chosen from the connection test's list into the form.
    void use_collection();
    // The ways out of a sync that found this file's tasks under another state: take them over
    // (the state is rebuilt from them, then the stopped run goes on) or leave them for now.
    void take_over();
    void leave_other_state();
    void clear_log();
    void show_window();
    // Tray menu "Quit": cancels the running job, stops background sync, lets the window close
    // and leaves the event loop.
    void quit_application();
    // Stops every background sync; a pending quiet period never leads to a sync.
    void stop_watching();

  Q_SIGNALS:
    // The window really closed (no tray icon to hide into): the application should end.
    void closed();
    // The state and tooltip the tray should show.
    void status_changed(TrayState state, const QString& tooltip);
    // Something the user should hear about although the window is hidden.
    void notification(const QString& title, const QString& text, bool failed);

  protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Whether the desktop shows tray icons at all; a hidden window could not come back without.
    virtual bool tray_available() const;

  private:
    enum class JobKind { test, preview, sync };
    struct Running {
        JobKind kind;
        std::string profile_id;
        std::shared_ptr<CancelToken> token;
        bool background = false;
        bool skip_conflicts = false;
        quint64 generation = 0;
    };
    struct Request {
        Profile profile;
        std::string password;
        SyncCallOptions options;
        bool background = false;
    };

    // The widgets, top to bottom.
    void build_widgets();
    void build_header(QVBoxLayout& layout);
    void build_form(QVBoxLayout& layout);
    void build_actions(QVBoxLayout& layout);
    void build_collections(QVBoxLayout& layout);
    void build_other_state(QVBoxLayout& layout);
    void build_conflicts(QVBoxLayout& layout);
    void build_plan(QVBoxLayout& layout);
    void build_log(QVBoxLayout& layout);
    void build_keyboard();

    void load_profiles();
    void refresh_picker();
    void show_profile(const Profile& profile);
    void start_saved_background_syncs();
    Profile profile_from_form();
    std::pair<Profile, std::string> credentials();
    // An unsaved or changed profile is written to profiles.json before it syncs, so the state
    // it creates stays tied to it (a new ID would mean a new state and duplicated objects).
    void keep_profile(const Profile& profile);
    void sync(bool preview);
    void start_job(JobKind kind, Request request);
    void start_test(const Profile& profile, const std::string& password);
    void connect_outcome(const Worker& worker, quint64 generation);
    void job_succeeded(quint64 generation, const QVariant& value);
    void job_failed(quint64 generation, const QString& message, bool cancelled);
    void job_ended();
    void show_plan(const SyncResult& result, JobKind kind, const QDateTime& at);
    void show_conflicts(const std::vector<SyncAction>& plan);
    void show_collections(const std::vector<FoundCollection>& collections);
    void show_other_state(const std::string& profile_id);
    void stopped_on_other_state(const Running& job, const SyncResult& result);
    void set_busy(bool busy);
    void start_watching(const Profile& profile, const std::string& password);
    void persist_background(const std::string& profile_id, bool on);
    void record(const std::string& profile_id, TrayState state, const QString& outcome);
    void update_status();
    QString profile_name(const std::string& profile_id) const;
    // Runs a quick action on this thread, showing any failure in the log.
    void guarded(const std::function<void()>& action);

    ProfileStore profile_store_;
    CredentialVault vault_;
    SyncService sync_service_;
    QThreadPool* thread_pool_;
    std::vector<Profile> profiles_;   // as saved, in file order
    std::optional<Profile> profile_;  // the one in the form, saved or not
    std::map<std::string, std::unique_ptr<WatchController>> watchers_;
    std::map<std::string, Request> background_;  // what each watcher syncs
    std::map<std::string, ProfileStatus> statuses_;
    std::optional<Running> running_;
    std::vector<Request> queued_;
    quint64 generation_ = 0;
    std::chrono::milliseconds test_timeout_ = TEST_TIMEOUT;
    std::vector<SyncAction> conflict_plan_;
    std::string conflict_profile_id_;
    // Runs stopped because the collection holds the profile's tasks under another state.
    struct OtherStateStop {
        OtherState found;
        bool dry_run = false;
    };
    std::map<std::string, OtherStateStop> other_states_;
    QSystemTrayIcon* tray_ = nullptr;
    bool quitting_ = false;

    QComboBox* picker_ = nullptr;
    QPushButton* remove_button_ = nullptr;
    QLineEdit* name_ = nullptr;
    QLineEdit* source_ = nullptr;
    QLineEdit* url_ = nullptr;
    QLineEdit* username_ = nullptr;
    QLineEdit* password_ = nullptr;
    QCheckBox* verify_tls_ = nullptr;
    QCheckBox* login_ = nullptr;
    QPushButton* test_button_ = nullptr;
    QPushButton* preview_button_ = nullptr;
    QPushButton* sync_button_ = nullptr;
    QPushButton* cancel_button_ = nullptr;
    QPushButton* auto_button_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* status_line_ = nullptr;
    QGroupBox* conflicts_ = nullptr;
    QTableWidget* conflict_table_ = nullptr;
    QPushButton* keep_button_ = nullptr;
    QPushButton* skip_button_ = nullptr;
    QGroupBox* collections_ = nullptr;
    QListWidget* collection_list_ = nullptr;
    QPushButton* use_collection_button_ = nullptr;
    QGroupBox* other_state_ = nullptr;
    QLabel* other_state_text_ = nullptr;
    QPushButton* take_over_button_ = nullptr;
    QLabel* plan_summary_ = nullptr;
    QTableWidget* plan_table_ = nullptr;
    QPlainTextEdit* log_ = nullptr;
};

}  // namespace pellory_bridge::desktop

#pragma once
// The tray application's main window, two pages. The overview opens first: a row per profile
// with its state, when it last delivered and what, and when it checks next (with Sync now and
// Pause); below it the chosen profile's run (progress, the offer to take over this file's tasks
// already on the server, its conflicts with their ways out, a preview's plan) and the recent
// activity, with the log a click away. The settings page holds the profile's form (picker,
// task file, collection, user name, password, options), its connection test and background
// sync, the task collections a test found, and the application's own settings. The work
// itself is done by Qt Core classes of the desktop library: the job queue (one job at a time
// on Qt's thread pool), background sync (watchers and retries) and the status book; this class
// wires them to the widgets. Its widgets are built in window_layout.cpp.

#include <QDateTime>
#include <QMainWindow>
#include <QSize>
#include <QString>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "desktop/background.hpp"
#include "desktop/credentials.hpp"
#include "desktop/jobs.hpp"
#include "desktop/outcome.hpp"
#include "desktop/profiles.hpp"
#include "desktop/service.hpp"
#include "desktop/status.hpp"
#include "tray.hpp"

class QCheckBox;
class QCloseEvent;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QSystemTrayIcon;
class QTableWidget;
class QVBoxLayout;

namespace pellory_bridge::desktop {

inline constexpr const char* NEED_PASSWORD_MESSAGE = "Enter a CalDAV password or app token";
// The log keeps this many entries; older ones are dropped.
inline constexpr int LOG_LIMIT = 1000;
// A password asked for while the keyring is locked and its unlock prompt was dismissed.
inline constexpr const char* LOCKED_PASSWORD_MESSAGE =
    "The keyring is locked, so the saved password cannot be read. Unlock it with your login "
    "password when its prompt shows (choose Sync now again), or in your desktop's Passwords and "
    "Keys";
// What background sync waits for while the keyring is locked.
inline constexpr const char* KEYRING_LOCKED_WAIT =
    "the keyring is locked: unlock it to resume background sync";

// One saved profile as the tray menu lists it.
struct TrayEntry {
    std::string profile_id;
    QString text;  // "Week: last sync 10:41:07, 1 written"
    QString name;  // "Week"
    bool background = false;  // its task file is watched
    bool paused = false;      // its background sync is paused on its own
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
    bool busy() const { return jobs_.busy(); }
    const ProfileStatus& status_of(const std::string& profile_id) const;
    void set_test_timeout(std::chrono::milliseconds timeout) { jobs_.set_test_timeout(timeout); }
    BackgroundSync& background() { return background_; }
    // The tray state all profiles together call for.
    TrayState overall_state() const;
    // Every saved profile's line for the tray menu, and whether background sync is paused.
    std::vector<TrayEntry> tray_entries() const;
    bool background_paused() const { return background_.paused(); }
    // "Pellory" and a line per saved profile.
    QString tooltip() const;
    // Whether this profile's background sync is paused on its own.
    bool profile_paused(const std::string& profile_id) const {
        return background_.paused_alone(profile_id);
    }
    // The window's size on a screen with this much room: the overview of two profiles with
    // five conflicts fits without scrolling on 1280×800 and 1366×768.
    static QSize preferred_size(const QSize& available);
    bool any_background_sync() const {
        return background_.any_running() || !keyring_waits_.empty();
    }
    // Shows a plan in the table, and its conflicts with their ways out, as a finished preview
    // or sync of the profile in the form would, and records and tells its outcome the same way.
    void present(const SyncResult& result);

  public Q_SLOTS:
    void append(const QString& text);
    // "[10:41:07] Error: {message}" in the log.
    void error(const QString& message);

    void choose_file();
    void open_task_file();
    void save();
    void test_connection();
    void sync_now() { sync(false); }
    void preview() { sync(true); }
    // Sync of a saved profile, whether or not it is in the form (the tray menu's Sync now).
    void sync_profile(const std::string& profile_id);
    // Raises the running job's cancel token; the job ends as soon as the engine notices.
    void cancel();
    void toggle_background_sync();
    void set_background_paused(bool paused);
    // One profile's pause, beside the one for all.
    void set_profile_paused(const std::string& profile_id, bool paused);
    // The two pages: the overview (status first) and the chosen profile's settings.
    void show_overview();
    void show_settings();
    // Shows the window on the overview of this profile (a tray menu state line).
    void show_profile_status(const std::string& profile_id);
    void set_start_at_login(bool enabled);
    void add_profile();
    // Asks first: the profile and its saved password go for good.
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
    // The state and tooltip the tray should show; the menu reads tray_entries().
    void status_changed(TrayState state, const QString& tooltip);
    // Something the user should hear about although the window is hidden.
    void notification(const QString& title, const QString& text, bool failed);

  protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Whether the desktop shows tray icons at all; a hidden window could not come back without.
    virtual bool tray_available() const;
    // Whether the desktop has an application for this file (xdg-mime on Linux).
    virtual bool has_application_for(const QString& path) const;

  private:
    // The last plan of one profile, as the table showed it.
    struct ShownPlan {
        SyncResult result;
        JobKind kind = JobKind::sync;
        QDateTime at;
    };
    // Runs stopped because the collection holds the profile's tasks under another state.
    struct OtherStateStop {
        OtherState found;
        bool dry_run = false;
    };

    // The widgets, page by page and top to bottom (window_layout.cpp).
    void build_widgets();
    void build_overview(QVBoxLayout& layout);
    void build_run(QVBoxLayout& layout);
    void build_activity(QVBoxLayout& layout);
    void build_settings(QVBoxLayout& layout);
    void build_form(QVBoxLayout& layout);
    void build_actions(QVBoxLayout& layout);
    void build_collections(QVBoxLayout& layout);
    void build_other_state(QVBoxLayout& layout);
    void build_conflicts(QVBoxLayout& layout);
    void build_plan(QVBoxLayout& layout);
    void build_log(QVBoxLayout& layout);
    void build_keyboard();
    // The overview's rows: made again when the saved profiles change, their words on each
    // status change.
    void refresh_rows();
    void update_rows();
    // A line of the recent activity, newest first: "10:41 Week: delivered “Renew passport”".
    void add_activity(const std::string& profile_id, const QString& text, bool failed);
    // The conflict table's rows as tall as their wrapped text, the table as tall as its rows.
    void fit_conflict_table();
    void connect_jobs();

    void load_profiles();
    void refresh_picker();
    void show_profile(const Profile& profile, bool read_password);
    void start_saved_background_syncs();
    void resume_after_keyring();
    Profile profile_from_form();
    std::pair<Profile, std::string> credentials();
    // An unsaved or changed profile is written to profiles.json before it syncs, so the state
    // it creates stays tied to it (a new ID would mean a new state and duplicated objects).
    void keep_profile(const Profile& profile);
    void sync(bool preview);
    void start_job(JobKind kind, SyncRequest request);
    void job_started(const Job& job);
    void job_progress(const Job& job, const JobProgress& progress);
    void job_succeeded(const Job& job, const QVariant& value);
    void job_failed(const Job& job, const JobFailure& failure);
    void apply(const Job& job, const JobReport& report);
    void show_plan(const std::string& profile_id);
    void show_conflicts(const std::vector<SyncAction>& plan);
    void show_collections(const std::vector<FoundCollection>& collections);
    void show_other_state(const std::string& profile_id);
    void set_busy(bool busy);
    void start_watching(const Profile& profile, const std::string& password);
    void persist_background(const std::string& profile_id, bool on);
    void update_status();
    ProfileActivity activity_of(const std::string& profile_id) const;
    QString profile_name(const std::string& profile_id) const;
    bool in_form(const std::string& profile_id) const;
    // "[10:41:07] Week: {text}"
    void log_for(const std::string& profile_id, const QString& text, bool error);
    // Runs a quick action on this thread, showing any failure in the log.
    void guarded(const std::function<void()>& action);

    ProfileStore profile_store_;
    CredentialVault vault_;
    JobQueue jobs_;
    BackgroundSync background_;
    StatusBook statuses_;
    std::vector<Profile> profiles_;   // as saved, in file order
    std::optional<Profile> profile_;  // the one in the form, saved or not
    std::map<std::string, ShownPlan> plans_;
    std::map<std::string, std::vector<SyncAction>> conflict_plans_;
    std::map<std::string, OtherStateStop> other_states_;
    // Collection URLs a connection test found to be a server or home with task collections
    // below it: not saved as a profile's collection.
    std::set<QString> not_collections_;
    // Profiles whose collection URL changed since they were saved (the take-over's story).
    std::set<std::string> moved_profiles_;
    // Saved profiles whose background sync waits for the keyring to open.
    std::set<std::string> keyring_waits_;
    QTimer* keyring_poll_ = nullptr;
    QSystemTrayIcon* tray_ = nullptr;
    bool quitting_ = false;

    // One overview row per saved profile.
    struct Row {
        QWidget* frame = nullptr;
        QLabel* state = nullptr;
        QLabel* detail = nullptr;
        QPushButton* pause = nullptr;
    };
    std::map<std::string, Row> rows_;
    std::vector<std::string> row_keys_;  // the ids and names the rows were made for
    QStackedWidget* pages_ = nullptr;
    QWidget* overview_page_ = nullptr;
    QWidget* settings_page_ = nullptr;
    QVBoxLayout* rows_layout_ = nullptr;
    QLabel* no_profiles_ = nullptr;
    QLabel* selected_name_ = nullptr;
    QListWidget* activity_ = nullptr;
    QPushButton* log_button_ = nullptr;
    QWidget* plan_box_ = nullptr;
    QPushButton* open_button_ = nullptr;  // the conflicts' way to the task file
    QComboBox* picker_ = nullptr;
    QPushButton* remove_button_ = nullptr;
    QLineEdit* name_ = nullptr;
    QLineEdit* source_ = nullptr;
    QLineEdit* url_ = nullptr;
    QLineEdit* username_ = nullptr;
    QLineEdit* password_ = nullptr;
    QCheckBox* verify_tls_ = nullptr;
    QCheckBox* take_completion_ = nullptr;
    QCheckBox* take_changes_ = nullptr;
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
    bool keepable_conflicts_ = false;  // a row of the conflict table that keeping the file settles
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

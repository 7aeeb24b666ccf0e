// The desktop window with real widgets (offscreen platform), a real Secret Service (run inside
// tests/support/with-keyring.sh), a real Radicale and real inotify. Each test gets its own data
// directory through XDG_DATA_HOME.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>
#include <QThreadPool>
#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <regex>
#include <string>

#include "desktop/credentials.hpp"
#include "desktop/profiles.hpp"
#include "pellory_bridge/engine/caldav_store.hpp"
#include "support/dav_server.hpp"
#include "support/fault_proxy.hpp"
#include "window.hpp"

using namespace pellory_bridge;
using namespace pellory_bridge::desktop;
namespace fs = std::filesystem;

namespace {

const char* const USER = "alex";
const char* const PASSWORD = "app token ";
const char* const KEYCHAIN_PROBE_FLAG = "--start-without-keychain";
constexpr int JOB_TIMEOUT_MS = 60000;

// A desktop that shows tray icons (the offscreen platform has no tray).
class TrayWindow : public Window {
  protected:
    bool tray_available() const override { return true; }
};

template <typename T>
T* child(const Window& w, const char* name) {
    T* found = w.findChild<T*>(name);
    if (found == nullptr)
        throw std::logic_error(std::string("no widget ") + name);
    return found;
}

QString log_of(const Window& w) {
    return child<QPlainTextEdit>(w, "log")->toPlainText();
}

void click(const Window& w, const char* button) {
    QTest::mouseClick(child<QPushButton>(w, button), Qt::LeftButton);
}

void type(const Window& w, const char* field, const std::string& text) {
    child<QLineEdit>(w, field)->setText(QString::fromStdString(text));
}

::testing::AssertionResult log_shows(const Window& w, const QString& text,
                                     int timeout_ms = JOB_TIMEOUT_MS) {
    if (QTest::qWaitFor([&] { return log_of(w).contains(text); }, timeout_ms)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "log lacks \"" << text.toStdString() << "\"; log:\n"
                                         << log_of(w).toStdString();
}

// Lets every submitted job finish and delivers its queued outcome.
void settle() {
    QThreadPool::globalInstance()->waitForDone();
    QTest::qWait(50);
}

QAction* tray_action(QSystemTrayIcon* tray, const QString& text) {
    for (QAction* a : tray->contextMenu()->actions()) {
        if (a->text() == text)
            return a;
    }
    throw std::logic_error("no tray action " + text.toStdString());
}

class WindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        data_home_ = fs::path(dir_.path()) / "data";
        ::setenv("XDG_DATA_HOME", data_home_.c_str(), 1);
        task_file_ = fs::path(dir_.path()) / "notes" / "week.todo";
        fs::create_directories(task_file_.parent_path());
    }
    void TearDown() override {
        settle();
        ::unsetenv("XDG_DATA_HOME");
    }

    void start_server() {
        server_ = pellory_test::DavServer::start({.username = USER, .password = PASSWORD});
        collection_ = server_->make_collection("tasks");
    }

    void write_tasks(const std::string& text) const { std::ofstream(task_file_) << text; }

    fs::path profiles_file() const { return data_home_ / "Pellory" / "profiles.json"; }

    void fill_form(const Window& w, const std::string& url, const std::string& password) const {
        type(w, "name", "Week");
        type(w, "source", task_file_.string());
        type(w, "url", url);
        type(w, "username", USER);
        type(w, "password", password);
    }

    // A stored profile, as a previous session would have left it.
    Profile store_profile(double debounce_seconds = 2.0) const {
        Profile::Fields f = Profile::create({.name = "Week",
                                             .source_path = task_file_.string(),
                                             .collection_url = collection_,
                                             .username = USER})
                                .fields();
        f.debounce_seconds = debounce_seconds;
        const Profile p(f);
        ProfileStore().upsert(p);
        return p;
    }

    pellory_test::TempDir dir_;
    fs::path data_home_;
    fs::path task_file_;
    std::unique_ptr<pellory_test::DavServer> server_;
    std::string collection_;
};

}  // namespace

TEST_F(WindowTest, FirstStartShowsTheEmptyFormAndTheTray) {
    Window w;
    EXPECT_EQ(w.windowTitle(), "Pellory");
    EXPECT_EQ(w.size(), QSize(720, 700));
    EXPECT_EQ(child<QLineEdit>(w, "name")->text(), "My tasks");
    for (const char* field : {"source", "url", "username", "password"}) {
        EXPECT_EQ(child<QLineEdit>(w, field)->text(), "") << field;
    }
    EXPECT_TRUE(child<QLineEdit>(w, "url")->placeholderText().endsWith("/dav/tasks/"));
    EXPECT_TRUE(child<QLineEdit>(w, "url")->placeholderText().startsWith("https://"));
    EXPECT_EQ(child<QLineEdit>(w, "password")->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(child<QCheckBox>(w, "verify_tls")->isChecked());
    EXPECT_EQ(child<QCheckBox>(w, "verify_tls")->text(), "Verify TLS certificates");
    EXPECT_EQ(child<QPlainTextEdit>(w, "log")->placeholderText(),
              "Connection and sync results appear here.");
    EXPECT_TRUE(child<QPlainTextEdit>(w, "log")->isReadOnly());

    QStringList labels;
    for (const QLabel* l : w.findChildren<QLabel*>())
        labels << l->text();
    for (const char* text :
         {"Pellory", "Plain-text tasks, safely delivered to CalDAV", "Profile name", "Task file",
          "CalDAV collection", "Username", "Password / app token"}) {
        EXPECT_TRUE(labels.contains(text)) << text;
    }
    QStringList buttons;
    for (const QPushButton* b : w.findChildren<QPushButton*>())
        buttons << b->text();
    EXPECT_EQ(buttons, (QStringList{"Choose\u2026", "Save securely", "Test connection", "Preview",
                                    "Sync now", "Start background sync"}));

    QSystemTrayIcon* tray = install_tray(*qApp, w);
    EXPECT_EQ(tray->parent(), &w);
    EXPECT_EQ(tray->toolTip(), "Pellory");
    EXPECT_FALSE(tray->icon().isNull());
    QStringList entries;
    for (const QAction* a : tray->contextMenu()->actions()) {
        entries << (a->isSeparator() ? "-" : a->text());
    }
    EXPECT_EQ(entries, (QStringList{"Show Pellory", "Sync now", "-", "Quit"}));

    EXPECT_EQ(log_of(w), "");  // nothing to report, nothing written
    EXPECT_FALSE(fs::exists(data_home_));
}

TEST_F(WindowTest, MissingPasswordIsRefusedAtOnce) {
    Window w;
    w.show();
    type(w, "source", task_file_.string());
    write_tasks("- [ ] One\n");

    click(w, "save_button");
    EXPECT_EQ(log_of(w), "Error: Enter a CalDAV password or app token");
    ASSERT_TRUE(w.profile().has_value());
    EXPECT_FALSE(fs::exists(profiles_file()));
    EXPECT_EQ(CredentialVault().password(w.profile()->id()), std::nullopt);

    // Nothing stored either: the actions that need the password stop before any job.
    for (const char* button : {"test_button", "preview_button", "sync_button", "auto_button"}) {
        child<QPlainTextEdit>(w, "log")->clear();
        click(w, button);
        EXPECT_EQ(log_of(w), "Error: Enter a CalDAV password or app token") << button;
        settle();
        EXPECT_EQ(log_of(w), "Error: Enter a CalDAV password or app token") << button;
    }
    EXPECT_EQ(child<QPushButton>(w, "auto_button")->text(), "Start background sync");
    EXPECT_FALSE(w.background_sync_running());
}

TEST_F(WindowTest, SaveStoresProfileAndSecretAndTestUsesTheStoredPassword) {
    start_server();
    write_tasks("- [ ] One\n");
    std::string id;
    {
        Window w;
        w.show();
        fill_form(w, collection_, PASSWORD);
        type(w, "name", "  Week ");
        click(w, "save_button");
        EXPECT_EQ(log_of(w), "Profile saved. Secret stored in the system keychain.");
        const auto stored = ProfileStore().load();
        ASSERT_EQ(stored.size(), 1u);
        id = stored[0].id();
        EXPECT_EQ(stored[0].name(), "Week");
        EXPECT_EQ(stored[0].source_path(), task_file_.string());
        EXPECT_EQ(CredentialVault().password(id), PASSWORD);  // untrimmed

        type(w, "password", "");
        click(w, "test_button");
        EXPECT_TRUE(log_shows(
            w, QString::fromStdString("Connected to " + collection_ + " (0 VTODO objects)")));
    }
    // The next start shows the stored profile with its password.
    Window again;
    EXPECT_EQ(child<QLineEdit>(again, "name")->text(), "Week");
    EXPECT_EQ(child<QLineEdit>(again, "url")->text(), QString::fromStdString(collection_));
    EXPECT_EQ(child<QLineEdit>(again, "password")->text(), PASSWORD);
    EXPECT_EQ(again.profile()->id(), id);
    type(again, "password", "wrong");
    click(again, "test_button");
    EXPECT_TRUE(log_shows(again, "Error: Cannot connect to the configured CalDAV collection"));
}

TEST_F(WindowTest, SyncShowsThePlanAndPreviewShowsAConflict) {
    start_server();
    write_tasks("- [ ] Renew passport @id(passport)\n");
    Window w;
    w.show();
    fill_form(w, collection_, PASSWORD);

    click(w, "sync_button");
    EXPECT_TRUE(log_shows(w, "Sync complete: 1 planned actions\n      create  passport  "));
    EXPECT_EQ(server_->count_objects(collection_), 1);

    // Someone else edits the task on the server.
    AppConfig config = SyncService().config_for(*w.profile(), PASSWORD);
    connected_store(config, [](CalDAVStore& store) {
        const RemoteTask remote = store.list_tasks().begin()->second;
        store.update(remote, std::regex_replace(remote.raw_data, std::regex("SUMMARY:[^\r\n]*"),
                                                "SUMMARY:Edited"));
        return 0;
    });

    click(w, "preview_button");
    EXPECT_TRUE(log_shows(w, "Preview: 1 planned actions\n    conflict  passport  "));
    click(w, "sync_button");
    EXPECT_TRUE(log_shows(w, "Error: Sync stopped before changes because of conflicts: passport"));
}

TEST_F(WindowTest, SecondQuickSyncFindsTheStateLocked) {
    start_server();
    write_tasks("- [ ] One\n");
    // The first run's listing hangs, so it still holds the state lock when the second starts.
    auto proxy = std::make_unique<pellory_test::FaultProxy>(server_->port());
    proxy->fault_method("REPORT", 1, 1, pellory_test::Fault::stall);
    const std::string url =
        std::regex_replace(collection_, std::regex("^http://[^/]+"), proxy->base_url());
    Window w;
    w.show();
    fill_form(w, url, PASSWORD);

    click(w, "sync_button");
    ASSERT_TRUE(QTest::qWaitFor([&] { return proxy->faults() == 1; }, JOB_TIMEOUT_MS));
    click(w, "sync_button");
    const fs::path lock = data_home_ / "Pellory" / "state" / (w.profile()->id() + ".json.lock");
    EXPECT_TRUE(log_shows(
        w,
        QString::fromStdString("Error: Another Pellory process holds the lock: " + lock.string())));

    proxy.reset();  // the hanging run now fails; both outcomes reach the log
    ASSERT_TRUE(QTest::qWaitFor([&] { return log_of(w).count("Error: ") == 2; }, JOB_TIMEOUT_MS))
        << log_of(w).toStdString();
}

TEST_F(WindowTest, BackgroundSyncFollowsEditsOfTheTaskFile) {
    start_server();
    store_profile(0.3);
    Window w;
    w.show();
    type(w, "password", PASSWORD);
    QPushButton* toggle = child<QPushButton>(w, "auto_button");

    // A directory that does not exist cannot be watched.
    type(w, "source", (fs::path(dir_.path()) / "nowhere" / "week.todo").string());
    click(w, "auto_button");
    EXPECT_TRUE(log_of(w).startsWith("Error: ")) << log_of(w).toStdString();
    EXPECT_EQ(toggle->text(), "Start background sync");
    EXPECT_FALSE(w.background_sync_running());

    // The task file need not exist yet; creating it is an edit like any other.
    type(w, "source", task_file_.string());
    click(w, "auto_button");
    EXPECT_TRUE(log_shows(w, "Background sync is watching the task file.", 0));
    EXPECT_EQ(toggle->text(), "Stop background sync");
    EXPECT_TRUE(w.background_sync_running());

    write_tasks("- [ ] One\n");
    EXPECT_TRUE(log_shows(w, "Sync complete: 1 planned actions"));
    write_tasks("- [ ] One\n- [ ] Two\n");
    EXPECT_TRUE(log_shows(w, "Sync complete: 2 planned actions"));
    EXPECT_EQ(server_->count_objects(collection_), 2);

    click(w, "auto_button");
    EXPECT_TRUE(log_of(w).endsWith("Background sync stopped."));
    EXPECT_EQ(toggle->text(), "Start background sync");
    EXPECT_FALSE(w.background_sync_running());
    write_tasks("- [ ] One\n- [ ] Two\n- [ ] Three\n");
    QTest::qWait(1000);
    settle();
    EXPECT_FALSE(log_of(w).contains("Sync complete: 3")) << log_of(w).toStdString();
}

TEST_F(WindowTest, CloseHidesIntoTheTrayAndQuitStopsThePendingSync) {
    start_server();
    write_tasks("- [ ] One\n");
    store_profile(1.5);
    TrayWindow w;
    QSystemTrayIcon* tray = install_tray(*qApp, w);
    QSignalSpy closed(&w, &Window::closed);
    w.show();
    type(w, "password", PASSWORD);
    click(w, "auto_button");
    ASSERT_TRUE(w.background_sync_running());

    EXPECT_FALSE(w.close());  // refused: the window only hides
    EXPECT_TRUE(w.isHidden());
    EXPECT_EQ(closed.count(), 0);
    EXPECT_TRUE(w.background_sync_running());

    tray_action(tray, "Show Pellory")->trigger();
    EXPECT_TRUE(w.isVisible());
    w.hide();
    Q_EMIT tray->activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(w.isVisible());

    // An edit arms the quiet period; "Quit" comes before it ends, so no sync ever starts.
    write_tasks("- [ ] One\n- [ ] Two\n");
    QTest::qWait(100);
    QTimer::singleShot(0, tray_action(tray, "Quit"), &QAction::trigger);
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_FALSE(w.background_sync_running());
    QTest::qWait(2000);
    settle();
    EXPECT_FALSE(log_of(w).contains("Sync complete")) << log_of(w).toStdString();
    EXPECT_EQ(server_->count_objects(collection_), 0);
}

TEST_F(WindowTest, WithoutTrayClosingEndsTheApplication) {
    write_tasks("- [ ] One\n");
    Window w;  // the offscreen desktop has no tray, so there is nothing to hide into
    install_tray(*qApp, w);
    QSignalSpy closed(&w, &Window::closed);
    w.show();
    type(w, "source", task_file_.string());
    type(w, "password", PASSWORD);
    click(w, "auto_button");
    ASSERT_TRUE(w.background_sync_running());

    EXPECT_TRUE(w.close());
    EXPECT_EQ(closed.count(), 1);
    EXPECT_FALSE(w.background_sync_running());
}

TEST_F(WindowTest, StoredProfilesShowTheFirstAndSaveMovesItLast) {
    const Profile first = store_profile();
    Profile::Fields f = first.fields();
    f.id = "6f1c2b3a-4d5e-4f60-8172-93a4b5c6d7e8";
    f.name = "Second";
    ProfileStore().upsert(Profile(f));
    {
        Window w;
        EXPECT_EQ(child<QLineEdit>(w, "name")->text(), "Week");
        EXPECT_EQ(log_of(w), "");
        type(w, "password", PASSWORD);
        click(w, "save_button");
    }
    Window next;
    EXPECT_EQ(child<QLineEdit>(next, "name")->text(), "Second");
    const auto stored = ProfileStore().load();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[1].id(), first.id());
}

TEST_F(WindowTest, UnreadableProfilesAreReportedAndKeptAside) {
    fs::create_directories(profiles_file().parent_path());
    std::ofstream(profiles_file()) << "[{\"id\": \"half a profile\"}]";
    Window w;
    EXPECT_TRUE(log_of(w).startsWith(QString::fromStdString(
        "Error: Saved profiles in " + profiles_file().string() + " could not be read")))
        << log_of(w).toStdString();
    EXPECT_EQ(child<QLineEdit>(w, "name")->text(), "My tasks");

    type(w, "password", PASSWORD);
    click(w, "save_button");
    EXPECT_TRUE(log_of(w).contains("The unreadable profiles file was kept as " +
                                   QString::fromStdString(profiles_file().string()) +
                                   ".unreadable-"))
        << log_of(w).toStdString();
    EXPECT_TRUE(log_of(w).endsWith("Profile saved. Secret stored in the system keychain."));
    EXPECT_EQ(ProfileStore().load().size(), 1u);
}

TEST_F(WindowTest, KeychainFailureAtStartIsShownNotFatal) {
    store_profile();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DBUS_SESSION_BUS_ADDRESS",
               QString::fromStdString("unix:path=" + (fs::path(dir_.path()) / "no-bus").string()));
    env.remove("DISPLAY");
    QProcess probe;
    probe.setProcessEnvironment(env);
    probe.start(QCoreApplication::applicationFilePath(), {KEYCHAIN_PROBE_FLAG});
    ASSERT_TRUE(probe.waitForFinished(JOB_TIMEOUT_MS));
    EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(probe.exitCode(), 0);
    const std::string out = probe.readAllStandardOutput().toStdString();
    // The form is filled from the profile; the keychain failure and the failed save are logged.
    EXPECT_EQ(out,
              "name: Week\n"
              "Error: Install Pellory with the desktop extra to use secure storage\n"
              "Error: Install Pellory with the desktop extra to use secure storage\n")
        << probe.readAllStandardError().toStdString();
}

namespace {

// Child process of KeychainFailureAtStartIsShownNotFatal: no session bus at all.
int start_without_keychain() {
    Window w;
    type(w, "password", PASSWORD);
    w.save();
    std::cout << "name: " << child<QLineEdit>(w, "name")->text().toStdString() << "\n"
              << log_of(w).toStdString() << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("Pellory");
    QApplication::setQuitOnLastWindowClosed(false);
    if (argc > 1 && std::string(argv[1]) == KEYCHAIN_PROBE_FLAG)
        return start_without_keychain();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

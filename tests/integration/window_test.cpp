// The desktop window with real widgets (offscreen platform), a real Secret Service (run inside
// tests/support/with-keyring.sh), a real Radicale (behind a fault proxy where a test needs a
// slow or silent server) and real inotify. Each test gets its own data and config directories
// through XDG_DATA_HOME and XDG_CONFIG_HOME.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTableWidget>
#include <QTest>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "desktop/autostart.hpp"
#include "desktop/credentials.hpp"
#include "desktop/profiles.hpp"
#include "integration/window_fixture.hpp"
#include "pellory_bridge/engine/store/caldav_store.hpp"
#include "single_instance.hpp"
#include "support/dav_server.hpp"
#include "tray.hpp"
#include "window.hpp"

namespace {

const char* const KEYCHAIN_PROBE_FLAG = "--start-without-keychain";

}  // namespace

TEST_F(WindowTest, FirstStartShowsTheFormTheStatusAndTheTray) {
    Window w;
    EXPECT_EQ(w.windowTitle(), "Pellory");
    EXPECT_FALSE(w.windowIcon().isNull());
    EXPECT_EQ(child<QLineEdit>(w, "name")->text(), "My tasks");
    for (const char* field : {"source", "url", "username", "password"}) {
        EXPECT_EQ(child<QLineEdit>(w, field)->text(), "") << field;
    }
    EXPECT_EQ(child<QLineEdit>(w, "password")->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(child<QCheckBox>(w, "verify_tls")->isChecked());
    EXPECT_FALSE(child<QCheckBox>(w, "start_at_login")->isChecked());
    EXPECT_TRUE(child<QPlainTextEdit>(w, "log")->isReadOnly());
    EXPECT_TRUE(child<QGroupBox>(w, "conflicts")->isHidden());
    EXPECT_TRUE(child<QGroupBox>(w, "collections")->isHidden());
    EXPECT_TRUE(child<QGroupBox>(w, "other_state")->isHidden());
    EXPECT_TRUE(child<QProgressBar>(w, "progress")->isHidden());
    EXPECT_FALSE(child<QPushButton>(w, "cancel_button")->isEnabled());
    EXPECT_EQ(
        status_of(w),
        "Not synced yet \u00b7 Next sync: when you choose Sync now \u00b7 Background sync off");
    // The unsaved profile is the picker's only entry.
    EXPECT_EQ(child<QComboBox>(w, "profile_picker")->currentText(), "My tasks (not saved)");

    // Every button and every field label has a mnemonic, and each label leads to its field.
    for (const QPushButton* b : w.findChildren<QPushButton*>())
        EXPECT_TRUE(b->text().contains('&')) << b->text().toStdString();
    for (const QCheckBox* b : w.findChildren<QCheckBox*>())
        EXPECT_TRUE(b->text().contains('&')) << b->text().toStdString();
    int labelled = 0;
    for (const QLabel* l : w.findChildren<QLabel*>()) {
        if (!l->text().contains('&'))
            continue;
        ++labelled;
        EXPECT_NE(l->buddy(), nullptr) << l->text().toStdString();
    }
    EXPECT_EQ(labelled, 6);  // profile, name, task file, collection, user name, password

    // Nothing saved yet: the window opens on the settings, "Start at login" with the
    // application's own; the overview says there is no profile.
    EXPECT_EQ(child<QWidget>(w, "pages")->findChild<QWidget*>("settings_page")->isVisibleTo(&w),
              true);
    EXPECT_EQ(child<QCheckBox>(w, "start_at_login")->parentWidget()->objectName(),
              "app_settings");
    EXPECT_FALSE(child<QLabel>(w, "no_profiles")->text().isEmpty());
    // The plan table waits for a preview; the log for a click.
    EXPECT_TRUE(child<QWidget>(w, "plan_box")->isHidden());
    EXPECT_TRUE(child<QPlainTextEdit>(w, "log")->isHidden());

    // On each page, every Alt letter leads to one place; where two share a letter, they are
    // never shown together (the take-over offer and the conflicts) or lead to one field (the
    // collection and the button that fills it).
    const QList<QStringList> shared{{"Ta&ke them over", "&Keep the file's version"},
                                    {"&Leave them for now", "Open the task fi&le"},
                                    {"&CalDAV collection", "Use this colle&ction"}};
    for (const char* page : {"overview_page", "settings_page"}) {
        std::map<QChar, QStringList> letters;
        const QWidget* root = child<QWidget>(w, page);
        const auto note = [&](const QString& text) {
            const int at = text.indexOf('&');
            if (at >= 0 && at + 1 < text.size())
                letters[text[at + 1].toLower()] << text;
        };
        for (const QAbstractButton* b : root->findChildren<QAbstractButton*>())
            note(b->text());
        for (const QLabel* l : root->findChildren<QLabel*>())
            note(l->text());
        for (const auto& [letter, texts] : letters) {
            if (texts.size() < 2)
                continue;
            const bool allowed = std::any_of(shared.begin(), shared.end(), [&](const QStringList& s) {
                return std::all_of(texts.begin(), texts.end(), [&](const QString& t) {
                    return std::any_of(s.begin(), s.end(),
                                       [&](const QString& x) { return t.startsWith(x); });
                });
            });
            EXPECT_TRUE(allowed) << page << ": " << texts.join(", ").toStdString();
        }
    }

    QSystemTrayIcon* tray = install_tray(*qApp, w);
    EXPECT_EQ(tray->parent(), &w);
    EXPECT_EQ(tray->property("state").toString(), "idle");
    EXPECT_FALSE(tray->icon().isNull());
    QStringList entries;
    for (const QAction* a : tray->contextMenu()->actions()) {
        entries << (a->isSeparator() ? "-" : a->text());
    }
    EXPECT_EQ(entries, (QStringList{"Show Pellory", "Sync now", "-", "Quit"}));
    // The state icons are the application's icon with a badge: all differ from each other.
    const auto image = [](TrayState s) { return tray_icon(s).pixmap(32).toImage(); };
    EXPECT_NE(image(TrayState::idle), image(TrayState::syncing));
    EXPECT_NE(image(TrayState::syncing), image(TrayState::attention));
    EXPECT_NE(image(TrayState::attention), image(TrayState::error));
    EXPECT_EQ(image(TrayState::idle), app_icon().pixmap(32).toImage());

    EXPECT_EQ(log_of(w), "");  // nothing to report, nothing written
    EXPECT_FALSE(fs::exists(data_home_));
}

TEST_F(WindowTest, MissingTaskFileOrPasswordIsRefusedAtOnce) {
    write_tasks("- [ ] One\n");
    const struct {
        std::string source;
        std::string password;
        const char* message;
    } cases[] = {
        {"", PASSWORD, "Error: Choose a task file"},
        {"  ", PASSWORD, "Error: Choose a task file"},
        {task_file_.string(), "", "Error: Enter a CalDAV password or app token"},
    };
    for (const auto& c : cases) {
        Window w;
        w.show();
        type(w, "source", c.source);
        type(w, "password", c.password);
        for (const char* button : {"test_button", "preview_button", "sync_button", "auto_button"}) {
            child<QPlainTextEdit>(w, "log")->clear();
            click(w, button);
            settle();
            EXPECT_EQ(untimed_log(w), c.message) << button;
        }
        EXPECT_FALSE(w.background_sync_running());
    }
    EXPECT_FALSE(fs::exists(profiles_file()));
}

TEST_F(WindowTest, SaveStoresProfileAndSecretTogetherOrNeither) {
    start_server();
    write_tasks("- [ ] One\n");
    std::string id;
    {
        Window w;
        w.show();
        fill_form(w, collection_, PASSWORD);
        type(w, "name", "  Week ");
        w.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
        QTest::keyClick(&w, Qt::Key_S, Qt::ControlModifier);  // Ctrl+S saves
        EXPECT_EQ(log_of(w), "Profile saved. Secret stored in the system keychain.");
        const auto stored = ProfileStore().load();
        ASSERT_EQ(stored.size(), 1u);
        id = stored[0].id();
        EXPECT_EQ(stored[0].name(), "Week");
        EXPECT_EQ(CredentialVault().password(id), PASSWORD);  // untrimmed
        EXPECT_EQ(child<QComboBox>(w, "profile_picker")->currentText(), "Week");

        type(w, "password", "");
        click(w, "test_button");
        EXPECT_TRUE(log_shows(
            w, QString::fromStdString("Connected to " + collection_ + " (0 VTODO objects)")));
        ASSERT_TRUE(idle(w));

        // The profiles file cannot be replaced: the new secret is taken back as well.
        const std::string before = pellory_test::read_text_file(profiles_file().string());
        fs::create_directories(profiles_file().string() + ".tmp/blocked");
        type(w, "password", "new secret");
        type(w, "name", "Renamed");
        click(w, "save_button");
        EXPECT_TRUE(log_of(w).endsWith("cannot replace: Is a directory [" +
                                       QString::fromStdString(profiles_file().string()) + ".tmp]"))
            << log_of(w).toStdString();
        EXPECT_EQ(CredentialVault().password(id), PASSWORD);
        EXPECT_EQ(pellory_test::read_text_file(profiles_file().string()), before);
        fs::remove_all(profiles_file().string() + ".tmp");
    }
    // The next start shows the stored profile with its password.
    Window again;
    EXPECT_EQ(child<QLineEdit>(again, "name")->text(), "Week");
    EXPECT_EQ(child<QLineEdit>(again, "password")->text(), PASSWORD);
    EXPECT_EQ(again.profile()->id(), id);
    type(again, "password", "wrong");
    click(again, "test_button");
    EXPECT_TRUE(log_shows(again,
                          "Week: Error: The server refused the password for Week: enter it "
                          "again\nCannot connect to the configured CalDAV collection"));
    ASSERT_TRUE(idle(again));
    // The cause line as the command line gives it; not its hint, which names its settings.
    EXPECT_TRUE(log_of(again).contains(QRegularExpression(
        "collection\nCause: PROPFIND http://127\\.0\\.0\\.1:\\d+/alex/tasks/: HTTP 401")))
        << log_of(again).toStdString();
    EXPECT_FALSE(log_of(again).contains("Hint:"));
    EXPECT_FALSE(log_of(again).contains("wrong"));
}

TEST_F(WindowTest, SyncShowsAReadablePlanAndKeepsTheProfileForTheNextStart) {
    start_server();
    write_tasks("- [ ] Renew passport @id(passport) @due(2025-03-14)\n");
    std::string id;
    {
        Window w;
        w.show();
        fill_form(w, collection_, PASSWORD);
        // Synced without Save: the profile is saved all the same, or a restart would make a
        // new one with a new state and the server would get every task a second time.
        w.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
        QTest::keyClick(&w, Qt::Key_F5);
        ASSERT_TRUE(idle(w));
        EXPECT_TRUE(log_of(w).contains("Profile saved before its first sync."))
            << log_of(w).toStdString();
        EXPECT_TRUE(log_of(w).contains(
            QRegularExpression(R"(\[\d\d:\d\d:\d\d\] Week: Sync complete: 1 planned: 1 create)")))
            << log_of(w).toStdString();
        EXPECT_EQ(rows_of(child<QTableWidget>(w, "plan_table")),
                  "create | Renew passport | 2025-03-14 | new local task");
        EXPECT_TRUE(child<QLabel>(w, "plan_summary")
                        ->text()
                        .contains(QRegularExpression(
                            R"(^Sync at \d\d:\d\d:\d\d \x{2014} 1 planned: 1 create$)")))
            << child<QLabel>(w, "plan_summary")->text().toStdString();
        EXPECT_TRUE(status_of(w).startsWith("Last sync ")) << status_of(w).toStdString();
        EXPECT_TRUE(status_of(w).contains(": 1 written \u00b7 Next sync: when you choose Sync now"))
            << status_of(w).toStdString();
        ASSERT_EQ(ProfileStore().load().size(), 1u);
        id = ProfileStore().load()[0].id();
        EXPECT_EQ(w.profile()->id(), id);
    }
    write_tasks("- [ ] Renew passport @id(passport) @due(2025-03-14)\n- [ ] Call Sam @id(sam)\n");
    Window again;
    again.show();
    type(again, "password", PASSWORD);
    click(again, "preview_button");
    ASSERT_TRUE(idle(again));
    // Unchanged tasks are folded into one counted row.
    EXPECT_EQ(rows_of(child<QTableWidget>(again, "plan_table")),
              "create | Call Sam |  | new local task\n"
              "unchanged | 1 task |  | already on the server as in the file");
    EXPECT_TRUE(log_of(again).contains("Preview: 2 planned: 1 create, 1 unchanged"));
    click(again, "sync_button");
    ASSERT_TRUE(idle(again));
    EXPECT_EQ(again.profile()->id(), id);
    EXPECT_EQ(server_->count_objects(collection_), 2);  // no duplicates

    // A checkbox ticked, then unticked, in the file reads as the planner words it.
    for (const char* box : {"x", " "}) {
        write_tasks(std::string("- [") + box +
                    "] Renew passport @id(passport) @due(2025-03-14)\n- [ ] Call Sam @id(sam)\n");
        click(again, "sync_button");
        ASSERT_TRUE(idle(again));
        EXPECT_EQ(rows_of(child<QTableWidget>(again, "plan_table")),
                  std::string("update | Renew passport | 2025-03-14 | ") +
                      (*box == 'x' ? "ticked" : "unticked") +
                      "\nunchanged | 1 task |  | already on the server as in the file");
    }
}

TEST_F(WindowTest, TestConnectionOffersTheTaskCollectionsFoundFromAServerOrHomeUrl) {
    start_server();
    const std::string errands = server_->make_collection("errands");
    write_tasks("- [ ] Renew passport @id(passport)\n");
    const std::string base = server_->base_url();
    Window w;
    w.show();
    // The server root leads there through the current user's principal; the calendar home
    // lists its calendars directly.
    for (const std::string& start : {base + "/", base + "/alex/"}) {
        SCOPED_TRACE(start);
        fill_form(w, start, PASSWORD);
        click(w, "test_button");
        ASSERT_TRUE(idle(w));
        // The server answered: the log offers the collections, it does not call it a failure.
        EXPECT_TRUE(log_of(w).contains(QString::fromStdString("Week: The collection URL " + start +
                                                              " is ")))
            << log_of(w).toStdString();
        EXPECT_TRUE(log_of(w).endsWith("Choose one of the 2 task collections found there."))
            << log_of(w).toStdString();
        EXPECT_FALSE(log_of(w).contains("Error:")) << log_of(w).toStdString();
        ASSERT_TRUE(child<QGroupBox>(w, "collections")->isVisible());
        const QListWidget* list = child<QListWidget>(w, "collection_list");
        ASSERT_EQ(list->count(), 2);
        EXPECT_EQ(list->item(0)->text().toStdString(), "errands  \u2014  " + errands);
        EXPECT_EQ(list->item(1)->text().toStdString(), "tasks  \u2014  " + collection_);
    }

    // Not a collection: not saved, and the collections stay on offer.
    click(w, "save_button");
    EXPECT_TRUE(log_of(w).endsWith(QString::fromStdString(
        "Error: Not saved: " + base + "/alex/ is not a task collection. Choose one of the "
        "collections found there, then save.")))
        << log_of(w).toStdString();
    EXPECT_TRUE(ProfileStore().load().empty());
    EXPECT_TRUE(child<QGroupBox>(w, "collections")->isVisible());

    child<QListWidget>(w, "collection_list")->setCurrentRow(1);
    click(w, "use_collection_button");
    EXPECT_EQ(child<QLineEdit>(w, "url")->text().toStdString(), collection_);
    EXPECT_TRUE(child<QGroupBox>(w, "collections")->isHidden());
    click(w, "save_button");
    ASSERT_EQ(ProfileStore().load().size(), 1u);
    EXPECT_EQ(ProfileStore().load()[0].collection_url(), collection_);

    click(w, "test_button");
    ASSERT_TRUE(idle(w));
    EXPECT_TRUE(log_of(w).endsWith(
        QString::fromStdString("] Week: Connected to " + collection_ + " (0 VTODO objects)")))
        << log_of(w).toStdString();
    click(w, "sync_button");
    ASSERT_TRUE(idle(w));
    EXPECT_TRUE(log_of(w).contains("Sync complete: 1 planned: 1 create"))
        << log_of(w).toStdString();
    EXPECT_EQ(server_->count_objects(collection_), 1);
    EXPECT_EQ(server_->count_objects(errands), 0);
}

// A profile lost and made again (removed, or set aside with an unreadable profiles file) with
// its state file lost too: its first sync must not write the file's tasks a second time.
TEST_F(WindowTest, TasksOfAnEarlierProfileAreTakenOverInsteadOfDuplicated) {
    start_server();
    write_tasks("- [ ] Renew passport @id(passport)\n- [ ] Call Sam @id(sam)\n- [ ] Buy milk\n");
    {
        Window first;
        fill_form(first, collection_, PASSWORD);
        click(first, "sync_button");
        ASSERT_TRUE(idle(first));
    }
    ASSERT_EQ(server_->count_objects(collection_), 3);

    struct Loss {
        const char* how;
        std::function<void()> lose;
        bool leave_first;  // leave the offer, then meet it again in a preview
    };
    const std::vector<Loss> losses{
        {"removed", [&] { fs::remove(profiles_file()); }, false},
        {"unreadable", [&] { std::ofstream(profiles_file()) << "{ not json"; }, true},
    };
    for (const Loss& loss : losses) {
        SCOPED_TRACE(loss.how);
        const std::string earlier = ProfileStore().load().at(0).id();
        // A profile made again for the same task file and collection would find its state.
        const fs::path earlier_state = state_file(earlier);
        fs::remove(earlier_state);
        fs::remove(earlier_state.string() + ".bak");
        loss.lose();
        Window w;
        w.show();
        fill_form(w, collection_, PASSWORD);
        click(w, "sync_button");
        ASSERT_TRUE(idle(w));
        const std::string id = w.profile()->id();
        ASSERT_NE(id, earlier);
        EXPECT_TRUE(log_of(w).endsWith(
            "Error: Nothing was written: the collection already holds 3 tasks of this task file "
            "from an earlier profile. Take them over to go on syncing."))
            << log_of(w).toStdString();
        ASSERT_TRUE(child<QGroupBox>(w, "other_state")->isVisible());
        EXPECT_TRUE(child<QLabel>(w, "other_state_text")
                        ->text()
                        .startsWith("The collection already holds 3 tasks of this task file"));
        EXPECT_EQ(server_->count_objects(collection_), 3);
        EXPECT_FALSE(fs::exists(state_file(id)));
        EXPECT_EQ(w.overall_state(), TrayState::attention);
        EXPECT_TRUE(status_of(w).contains("Next: take over the tasks already on the server"))
            << status_of(w).toStdString();

        if (loss.leave_first) {
            // Left for now, the next run stops at the same point, a preview too.
            click(w, "leave_other_state_button");
            EXPECT_TRUE(child<QGroupBox>(w, "other_state")->isHidden());
            click(w, "preview_button");
            ASSERT_TRUE(idle(w));
            ASSERT_TRUE(child<QGroupBox>(w, "other_state")->isVisible());
        }

        click(w, "take_over_button");
        ASSERT_TRUE(idle(w));
        EXPECT_TRUE(log_of(w).contains("Took over 3 tasks of this file already on the server."))
            << log_of(w).toStdString();
        EXPECT_TRUE(child<QGroupBox>(w, "other_state")->isHidden());
        if (loss.leave_first) {
            // Taken over from a preview, the preview goes on; the sync comes when asked for.
            EXPECT_TRUE(log_of(w).endsWith("Preview: 3 planned: 3 unchanged"))
                << log_of(w).toStdString();
            click(w, "sync_button");
            ASSERT_TRUE(idle(w));
        }
        EXPECT_TRUE(log_of(w).endsWith("Sync complete: 3 planned: 3 unchanged"))
            << log_of(w).toStdString();
        EXPECT_EQ(server_->count_objects(collection_), 3);
        EXPECT_EQ(w.overall_state(), TrayState::idle);
        EXPECT_EQ(ProfileStore().load().at(0).id(), id);
    }
}

TEST_F(WindowTest, BackgroundSyncFollowsEditsAndIsRememberedAcrossRestarts) {
    start_server();
    const Profile stored = store_profile(0.3);
    CredentialVault().set_password(stored.id(), PASSWORD);
    {
        Window w;
        w.show();
        QPushButton* toggle = child<QPushButton>(w, "auto_button");

        // A directory that does not exist cannot be watched.
        type(w, "source", (fs::path(dir_.path()) / "nowhere" / "week.todo").string());
        click(w, "auto_button");
        EXPECT_TRUE(untimed_log(w).startsWith("Error: ")) << log_of(w).toStdString();
        EXPECT_FALSE(w.background_sync_running());

        // The task file need not exist yet; creating it is an edit like any other.
        type(w, "source", task_file_.string());
        click(w, "auto_button");
        EXPECT_TRUE(log_shows(w, "Background sync is watching the task file.", 0));
        EXPECT_EQ(toggle->text(), "Stop &background sync");
        EXPECT_TRUE(status_of(w).endsWith(
            "Next sync: after the next edit of the task file \u00b7 Background sync on"))
            << status_of(w).toStdString();

        write_tasks("- [ ] One\n");
        EXPECT_TRUE(log_shows(w, "Sync complete: 1 planned: 1 create"));
    }
    EXPECT_TRUE(ProfileStore().load()[0].background_sync());
    Window w;  // a restart: background sync is on again without a click
    ASSERT_TRUE(w.background_sync_running());
    write_tasks("- [ ] One\n- [ ] Two\n");
    EXPECT_TRUE(log_shows(w, "Sync complete: 2 planned: 1 create, 1 unchanged"));
    EXPECT_EQ(server_->count_objects(collection_), 2);

    click(w, "auto_button");
    EXPECT_TRUE(log_of(w).endsWith("Background sync stopped."));
    EXPECT_FALSE(w.background_sync_running());
    EXPECT_FALSE(ProfileStore().load()[0].background_sync());
    write_tasks("- [ ] One\n- [ ] Two\n- [ ] Three\n");
    QTest::qWait(1000);
    settle();
    EXPECT_FALSE(log_of(w).contains("Sync complete: 3")) << log_of(w).toStdString();
}

TEST_F(WindowTest, HiddenWindowNotifiesAFailedBackgroundSync) {
    start_server();
    const Profile stored = store_profile(0.3);
    CredentialVault().set_password(stored.id(), "wrong");
    ProfileStore().upsert([&] {
        Profile::Fields f = stored.fields();
        f.background_sync = true;
        return Profile(f);
    }());
    TrayWindow w;
    QSystemTrayIcon* tray = install_tray(*qApp, w);
    QSignalSpy notes(&w, &Window::notification);
    ASSERT_TRUE(w.background_sync_running());  // remembered from an earlier session
    // The run at start fails already; the edit's run fails the same way and says nothing new.
    write_tasks("- [ ] One\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return notes.count() == 1; }, JOB_TIMEOUT_MS))
        << log_of(w).toStdString();
    EXPECT_EQ(notes[0][0].toString(), "Pellory: background sync failed");
    // A refused password is not called a network failure.
    EXPECT_EQ(notes[0][1].toString(), "The server refused the password for Week: enter it again");
    EXPECT_TRUE(notes[0][2].toBool());
    EXPECT_TRUE(QTest::qWaitFor([&] { return log_of(w).count("refused the password") >= 2; },
                                JOB_TIMEOUT_MS))
        << log_of(w).toStdString();
    settle();
    EXPECT_EQ(notes.count(), 1);
    EXPECT_EQ(tray->property("state").toString(), "error");
    EXPECT_TRUE(tray->toolTip().startsWith("Pellory\nWeek: last sync "))
        << tray->toolTip().toStdString();
    EXPECT_TRUE(tray->toolTip().contains(
        ", failed: The server refused the password for Week: enter it again; retrying at "))
        << tray->toolTip().toStdString();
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

    // The right button opens the menu; it does not bring the window back.
    Q_EMIT tray->activated(QSystemTrayIcon::Context);
    EXPECT_TRUE(w.isHidden());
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

TEST_F(WindowTest, ProfilePickerSwitchesAddsAndRemovesProfiles) {
    const Profile first = store_profile(2.0, "Week");
    const Profile second = store_profile(2.0, "Home");
    CredentialVault().set_password(second.id(), "home secret");
    Window w;
    w.show();
    QComboBox* picker = child<QComboBox>(w, "profile_picker");
    ASSERT_EQ(picker->count(), 2);
    EXPECT_EQ(picker->itemText(0), "Week");
    EXPECT_EQ(picker->itemText(1), "Home");
    EXPECT_EQ(w.profile()->id(), first.id());

    picker->setCurrentIndex(1);
    Q_EMIT picker->activated(1);
    EXPECT_EQ(w.profile()->id(), second.id());
    EXPECT_EQ(child<QLineEdit>(w, "name")->text(), "Home");
    EXPECT_EQ(child<QLineEdit>(w, "password")->text(), "home secret");

    click(w, "add_profile_button");
    EXPECT_FALSE(w.profile().has_value());
    EXPECT_EQ(child<QLineEdit>(w, "name")->text(), "My tasks");
    EXPECT_EQ(child<QLineEdit>(w, "password")->text(), "");
    EXPECT_EQ(picker->currentText(), "My tasks (not saved)");
    fill_form(w, "https://dav.example.org/dav/work/", "work secret");
    type(w, "name", "Work");
    click(w, "save_button");
    ASSERT_EQ(picker->count(), 3);
    EXPECT_EQ(picker->currentText(), "Work");

    // Saving kept the order; removing takes the profile and its password.
    picker->setCurrentIndex(1);
    Q_EMIT picker->activated(1);
    // Asked first; cancelled, nothing goes.
    QString question;
    answer("remove_question", "Cancel", &question);
    click(w, "remove_profile_button");
    EXPECT_EQ(question,
              "Remove the profile \u201cHome\u201d and its saved password? The task file "
              "and the tasks on the server stay as they are.");
    EXPECT_EQ(ProfileStore().load().size(), 3u);
    EXPECT_EQ(CredentialVault().password(second.id()), "home secret");
    answer("remove_question", "&Remove");
    click(w, "remove_profile_button");
    EXPECT_TRUE(log_of(w).contains("Profile \u201cHome\u201d removed.")) << log_of(w).toStdString();
    const auto left = ProfileStore().load();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].name(), "Week");
    EXPECT_EQ(left[1].name(), "Work");
    EXPECT_EQ(CredentialVault().password(second.id()), std::nullopt);
    EXPECT_EQ(picker->count(), 2);
    EXPECT_EQ(w.profile()->id(), first.id());
}

TEST_F(WindowTest, KeyboardRunsTheFocusedButtonAndShowsThePassword) {
    write_tasks("- [ ] One\n");
    Window w;
    w.show();
    type(w, "source", task_file_.string());
    QPushButton* save = child<QPushButton>(w, "save_button");
    save->setFocus();
    QTest::keyClick(save, Qt::Key_Return);
    EXPECT_EQ(untimed_log(w), "Error: Enter a CalDAV password or app token");

    QCheckBox* show = child<QCheckBox>(w, "show_password");
    show->setChecked(true);
    EXPECT_EQ(child<QLineEdit>(w, "password")->echoMode(), QLineEdit::Normal);
    show->setChecked(false);
    EXPECT_EQ(child<QLineEdit>(w, "password")->echoMode(), QLineEdit::Password);
}

TEST_F(WindowTest, LogKeepsTheLastThousandEntriesUntilCleared) {
    Window w;
    for (int i = 1; i <= 1200; ++i)
        w.append(QString::number(i));
    QPlainTextEdit* log = child<QPlainTextEdit>(w, "log");
    EXPECT_EQ(log->blockCount(), 1000);
    EXPECT_TRUE(log->toPlainText().startsWith("201\n"));
    EXPECT_TRUE(log->toPlainText().endsWith("\n1200"));
    click(w, "clear_log_button");
    EXPECT_EQ(log_of(w), "");
}

TEST_F(WindowTest, UnreadableProfilesAreReportedAndKeptAside) {
    fs::create_directories(profiles_file().parent_path());
    std::ofstream(profiles_file()) << "[{\"id\": \"half a profile\"}]";
    Window w;
    EXPECT_TRUE(untimed_log(w).startsWith(QString::fromStdString(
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

TEST_F(WindowTest, KeychainFailureIsShownInPlainWordsAndSavesNothing) {
    store_profile();
    const std::string before = pellory_test::read_text_file(profiles_file().string());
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
              "name: Renamed\n"
              "Error: No keyring service is running. Install and start GNOME Keyring or KWallet, "
              "then try again.\n"
              "Error: No keyring service is running. Install and start GNOME Keyring or KWallet, "
              "then try again.\n")
        << probe.readAllStandardError().toStdString();
    // Both or neither: without the secret, the profile file is not rewritten.
    EXPECT_EQ(pellory_test::read_text_file(profiles_file().string()), before);
}

namespace {

// Child process of KeychainFailureIsShownInPlainWordsAndSavesNothing: no session bus at all.
int start_without_keychain() {
    Window w;
    type(w, "name", "Renamed");
    type(w, "password", PASSWORD);
    w.save();
    std::cout << "name: " << child<QLineEdit>(w, "name")->text().toStdString() << "\n"
              << untimed_log(w).toStdString() << "\n";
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


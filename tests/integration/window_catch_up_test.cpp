// The window catching up by itself (after an outage, at start, after a new password, after the
// keyring opens) and telling profiles, failures and conflicts apart, and the single instance of
// the program around it: real widgets (offscreen),
// a real Secret Service (tests/support/with-keyring.sh), Radicale with a password, real inotify.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QScrollArea>
#include <QScrollBar>

#include "desktop/autostart.hpp"
#include "integration/window_fixture.hpp"
#include "single_instance.hpp"

namespace {

// The Secret Service's data folder as the keyring wrapper set it, before any test moved
// XDG_DATA_HOME: a daemon started again must find the same keyring.
std::string keyring_data_home;

// A window whose desktop has no application for any file.
class NoAppWindow : public TrayWindow {
  protected:
    // Makes the window take its path for a file nothing can open, whatever is installed on the
    // machine running the test.
    bool has_application_for(const QString&) const override { return false; }
};

// Reads the menu afresh at each call, with separators as "-", so a test can compare entries,
// grouping and order in one go.
QStringList menu_texts(QSystemTrayIcon* tray) {
    QStringList entries;
    for (const QAction* a : tray->contextMenu()->actions())
        entries << (a->isSeparator() ? QStringLiteral("-") : a->text());
    return entries;
}

// Locks the keyring's login collection as "Lock" in the desktop's keyring menu would.
void lock_keyring() {
    QDBusMessage lock =
        QDBusMessage::createMethodCall("org.freedesktop.secrets", "/org/freedesktop/secrets",
                                       "org.freedesktop.Secret.Service", "Lock");
    // The list keeps its type inside the QVariant, so it is sent as an array of object paths,
    // which is what Lock takes.
    lock << QVariant::fromValue(
        QList<QDBusObjectPath>{QDBusObjectPath("/org/freedesktop/secrets/collection/login")});
    // The call blocks until the service replies, so the locked state can be checked right after
    // it.
    const QDBusMessage reply = QDBusConnection::sessionBus().call(lock);
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    ASSERT_TRUE(CredentialVault::locked());
}

// The user unlocks it with the login password (a daemon started with it opens the keyring).
void unlock_keyring() {
    QProcess restart;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The tests run with another XDG_DATA_HOME. With that one the new daemon would look in the
    // wrong folder and not find the login keyring.
    env.insert("XDG_DATA_HOME", QString::fromStdString(keyring_data_home));
    restart.setProcessEnvironment(env);
    restart.start("gnome-keyring-daemon", {"--replace", "--unlock", "--components=secrets"});
    ASSERT_TRUE(restart.waitForStarted(30000));
    // The password goes in without a newline, which would count as part of it.
    restart.write("pw");
    // The daemon reads the password up to the end of its input, so the channel must be closed
    // before waiting for the command to finish.
    restart.closeWriteChannel();
    ASSERT_TRUE(restart.waitForFinished(30000));
    ASSERT_FALSE(CredentialVault::locked());
}

// Adds to the window fixture a profile that is ready to sync in the background. Tests store it
// before they build the window, so that the window finds it as it starts.
class WindowCatchUpTest : public WindowTest {
  protected:
    // A saved profile with background sync on and its password in the keyring, as a previous
    // session leaves it.
    Profile background_profile(const std::string& url, const std::string& name = "Week") {
        // Created first and then taken apart into fields, because the debounce and background
        // settings are changed on the copy from which the final profile is built.
        Profile::Fields f = Profile::create({.name = name,
                                             .source_path = task_file_.string(),
                                             .collection_url = url,
                                             .username = USER})
                                .fields();
        // A short debounce, so that an edit of the file leads to a run soon and the tests need not
        // wait long.
        f.debounce_seconds = 0.3;
        f.background_sync = true;
        const Profile p(f);
        ProfileStore().upsert(p);
        // The password is filed under the profile's ID, so it has to be the ID of the profile just
        // stored.
        CredentialVault().set_password(p.id(), PASSWORD);
        return p;
    }
};

}  // namespace

TEST_F(WindowCatchUpTest, AfterAnOutageBackgroundSyncRetriesUntilTheEditIsDelivered) {
    start_server();
    write_tasks("- [ ] One\n");
    // The profile reaches the server through the proxy, while the test counts objects on the
    // server itself. An outage can thus be played without losing sight of what was delivered.
    pellory_test::FaultProxy proxy(server_->port());
    // Atomic, so the test can flip it while the proxy is answering requests.
    std::atomic<bool> down{false};
    proxy.set_rule([&](const pellory_test::ProxyRequest&, int) {
        return down ? pellory_test::Fault::unavailable : pellory_test::Fault::none;
    });
    background_profile(through(proxy));
    TrayWindow w;
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return log_of(w).contains("Sync complete"); }, JOB_TIMEOUT_MS))
        << log_of(w).toStdString();
    // The first sync must be over before the outage starts, or the failure seen below could belong
    // to that run and not to the edit.
    ASSERT_TRUE(idle(w));

    // Server down, file edited: the run fails and a retry is set, first within 5 seconds.
    down = true;
    write_tasks("- [ ] One\n- [ ] Two\n");
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return status_of(w).contains("retrying at"); }, JOB_TIMEOUT_MS))
        << log_of(w).toStdString();
    // The time is taken from the profile's status and then looked for in the status text, so both
    // must tell of the same retry.
    const QDateTime next = w.status_of(w.profile()->id()).next_retry;
    EXPECT_LE(QDateTime::currentDateTime().secsTo(next), 5);
    EXPECT_TRUE(status_of(w).contains("Next sync: retrying at " + next.toString("HH:mm")))
        << status_of(w).toStdString();
    EXPECT_EQ(server_->count_objects(collection_), 1);

    // Server back: the retry delivers the edit without another edit or a click.
    down = false;
    // The retry is at most 5 seconds away, so 15 seconds leave room for the wait and for the run
    // itself.
    EXPECT_TRUE(QTest::qWaitFor([&] { return server_->count_objects(collection_) == 2; }, 15000))
        << log_of(w).toStdString();
    ASSERT_TRUE(idle(w));
    // A successful run clears the retry time; an invalid QDateTime means that none is set.
    EXPECT_FALSE(w.status_of(w.profile()->id()).next_retry.isValid());
    EXPECT_EQ(w.overall_state(), TrayState::idle);
}

TEST_F(WindowCatchUpTest, AtStartAnEditMadeWhileNotRunningIsDelivered) {
    start_server();
    // Written before the window exists, so no file event can announce it: only the catch-up at
    // start can deliver this task.
    write_tasks("- [ ] Ticked while logged out\n");
    background_profile(collection_);
    TrayWindow w;  // as started at login, hidden
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return server_->count_objects(collection_) == 1; }, JOB_TIMEOUT_MS))
        << log_of(w).toStdString();
    ASSERT_TRUE(idle(w));
    EXPECT_TRUE(status_of(w).startsWith("Last sync ")) << status_of(w).toStdString();
}

TEST_F(WindowCatchUpTest, ASavedNewPasswordIsUsedByTheNextBackgroundRun) {
    start_server();
    write_tasks("- [ ] One\n");
    const Profile p = background_profile(collection_);
    // Replaces the right password that background_profile has just stored, so the first background
    // run is refused by the server.
    CredentialVault().set_password(p.id(), "old password");
    TrayWindow w;
    w.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.status_of(p.id()).state == TrayState::error; },
                                JOB_TIMEOUT_MS));
    // A refused password is said as such, with the field ready for the new one.
    EXPECT_TRUE(w.status_of(p.id()).outcome.startsWith(
        "failed: The server refused the password for Week: enter it again"))
        << w.status_of(p.id()).outcome.toStdString();
    EXPECT_EQ(w.focusWidget(), child<QLineEdit>(w, "password"));

    type(w, "password", PASSWORD);
    click(w, "save_button");
    ASSERT_TRUE(idle(w));
    // Nobody clicks sync after saving. This edit has to start a background run, and the run has to
    // use the password just saved.
    write_tasks("- [ ] One\n- [ ] Two\n");
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return server_->count_objects(collection_) == 2; }, JOB_TIMEOUT_MS))
        << log_of(w).toStdString();
    // The refusal did not switch background sync off, and the test never turns it on again itself.
    EXPECT_TRUE(w.background_sync_running(p.id()));
}

TEST_F(WindowCatchUpTest, ALockedKeyringIsNamedAndBackgroundSyncResumesWhenItOpens) {
    start_server();
    write_tasks("- [ ] One\n");
    const Profile p = background_profile(collection_);
    // Locked before the window is built, so its first look at the keyring already finds it shut.
    lock_keyring();
    TrayWindow w;
    // Nothing asked the keyring before the event loop (and the tray icon) ran.
    EXPECT_FALSE(w.background_sync_running(p.id()));
    QSystemTrayIcon* tray = install_tray(*qApp, w);
    // Attached before the event loop runs, so the first notification cannot be missed.
    QSignalSpy notes(&w, &Window::notification);
    ASSERT_TRUE(QTest::qWaitFor([&] { return status_of(w).contains("keyring is locked"); }, 10000))
        << log_of(w).toStdString();
    ASSERT_GE(notes.count(), 1);
    EXPECT_TRUE(notes[0][1].toString().startsWith("Pellory asks your keyring"));
    EXPECT_TRUE(
        status_of(w).contains("Next: the keyring is locked: unlock it to resume background sync"))
        << status_of(w).toStdString();
    // A locked keyring and a missing password need different actions from the user, so the one
    // must not be reported as the other.
    EXPECT_FALSE(status_of(w).contains("needs the password saved"));
    EXPECT_EQ(tray->property("state").toString(), "attention");
    EXPECT_TRUE(log_of(w).contains("Error: The keyring is locked")) << log_of(w).toStdString();
    // Sync now with the prompt dismissed: the password is saved, the keyring is what is shut.
    child<QPlainTextEdit>(w, "log")->clear();
    click(w, "sync_button");
    // Checked without waiting: the click itself ends in the refusal, and no job is left running,
    // as busy() confirms below.
    EXPECT_TRUE(log_of(w).contains(QRegularExpression("keyring (is|stayed) locked")))
        << log_of(w).toStdString();
    EXPECT_FALSE(log_of(w).contains(NEED_PASSWORD_MESSAGE)) << log_of(w).toStdString();
    EXPECT_FALSE(w.busy());

    unlock_keyring();
    // Nothing is clicked after the unlocking. The window has to notice the open keyring by itself
    // and start the profile's background sync.
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.background_sync_running(p.id()); }, 10000))
        << log_of(w).toStdString();
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return server_->count_objects(collection_) == 1; }, JOB_TIMEOUT_MS))
        << log_of(w).toStdString();
    ASSERT_TRUE(idle(w));
    EXPECT_EQ(tray->property("state").toString(), "idle");
    // The form could not be filled with the password while the keyring was locked; it gets it once
    // the keyring opens.
    EXPECT_EQ(child<QLineEdit>(w, "password")->text(), PASSWORD);
}

TEST_F(WindowCatchUpTest, AServerThatIsDownIsNamedByItsHost) {
    write_tasks("- [ ] One\n");
    // No server is started in this test, so connections to this port find nobody listening.
    const int port = pellory_test::free_loopback_port();
    TrayWindow w;
    QSignalSpy notes(&w, &Window::notification);
    fill_form(w, "http://127.0.0.1:" + std::to_string(port) + "/tasks/", PASSWORD);
    click(w, "auto_button");
    ASSERT_TRUE(w.background_sync_running());
    write_tasks("- [ ] One\n- [ ] Two\n");
    // Waits for exactly one notification, so a run that sent several at once would not pass.
    ASSERT_TRUE(QTest::qWaitFor([&] { return notes.count() == 1; }, JOB_TIMEOUT_MS))
        << log_of(w).toStdString();
    // Host and port only, without scheme or path. The same words are then expected behind a
    // different lead in each place: "Week: " in the notification, "failed: " in the status and
    // "Week: Error: " in the log.
    const QString reach = QStringLiteral("Cannot reach 127.0.0.1:%1").arg(port);
    EXPECT_EQ(notes[0][1].toString(), "Week: " + reach);
    EXPECT_TRUE(status_of(w).contains("failed: " + reach)) << status_of(w).toStdString();
    EXPECT_TRUE(log_of(w).contains("Week: Error: " + reach)) << log_of(w).toStdString();
}

TEST_F(WindowCatchUpTest, TwoProfilesAndFiveConflictsAreInViewUntickedWithoutScrolling) {
    start_server();
    write_tasks("- [ ] A @id(a)\n- [ ] B @id(b)\n- [ ] C @id(c)\n- [ ] D @id(d)\n- [ ] E @id(e)\n");
    // Stored before the window opens; the second profile is added through the form, which gives
    // the two rows counted below.
    store_profile(2.0, "Home");
    TrayWindow w;
    w.show();
    click(w, "add_profile_button");
    fill_form(w, collection_, PASSWORD);
    click(w, "sync_button");
    ASSERT_TRUE(idle(w));
    // A title as a phone leaves it: long enough to wrap in its column.
    edit_on_server(SyncService().config_for(*w.profile(), PASSWORD),
                   "Edited on the phone: renew passport and ID card before the trip");
    // The first sync put the five tasks on the server. The file has not changed since, so the five
    // conflicts come from the edits on the server alone.
    click(w, "sync_button");
    ASSERT_TRUE(idle(w));
    QTableWidget* table = child<QTableWidget>(w, "conflict_table");
    ASSERT_EQ(table->rowCount(), 5);
    EXPECT_TRUE(child<QLabel>(w, "plan_summary")->text().endsWith("5 planned: 5 conflicts"));
    EXPECT_EQ(w.findChildren<QFrame*>("profile_row").size(), 2);
    // The window as it opens on a 1366×768 or 1280×800 screen (and at scale 2 on a screen of
    // twice as many pixels, the same in logical pixels).
    for (const QSize screen : {QSize(1366, 768), QSize(1280, 800)}) {
        // Names the screen width in a failure message, since the same checks run for both sizes.
        SCOPED_TRACE(screen.width());
        w.resize(Window::preferred_size(screen));
        // The rows take their heights once the header has given out the new widths (queued).
        for (int i = 0; i < 3; ++i)
            QApplication::processEvents();
        const QScrollArea* scroll = child<QScrollArea>(w, "scroll");
        EXPECT_FALSE(scroll->verticalScrollBar()->isVisible());
        EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible());
        const QRect view = table->viewport()->rect();
        for (int r = 0; r < 5; ++r) {
            // No conflict is ticked beforehand: overwriting a change made on the server is left to
            // the user's choice.
            EXPECT_EQ(table->item(r, 0)->checkState(), Qt::Unchecked) << r;
            // Every value whole: its row is as tall as its wrapped text needs.
            for (int c : {0, 2, 3}) {
                // visualItemRect is in viewport coordinates, so it can be compared with the
                // viewport's own rectangle. A cell that is partly scrolled away is not contained
                // in it.
                const QRect cell = table->visualItemRect(table->item(r, c));
                EXPECT_TRUE(view.contains(cell)) << r << "," << c;
                // Measures the text wrapped to 8 pixels less than the cell's width. The height of
                // 10000 only keeps the rectangle from limiting the result.
                const QRect needed = table->fontMetrics().boundingRect(
                    QRect(0, 0, cell.width() - 8, 10000), Qt::TextWordWrap, table->item(r, c)->text());
                EXPECT_GE(cell.height(), needed.height()) << r << "," << c;
            }
        }
        // The whole box is on screen without scrolling the window.
        const QRect box(child<QGroupBox>(w, "conflicts")->mapTo(scroll->viewport(), QPoint(0, 0)),
                        child<QGroupBox>(w, "conflicts")->size());
        // The box was mapped to the scroll area's viewport, so this compares what is actually in
        // view and not the position within the scrolled content.
        EXPECT_TRUE(scroll->viewport()->rect().contains(box))
            << box.top() << ".." << box.bottom() << " in " << scroll->viewport()->height();
    }
}

// Tasks without an ID of their own get a generated one; a person never sees it.
TEST_F(WindowCatchUpTest, AConflictStoryNamesTasksByTitleInTheWindowTrayAndNotifications) {
    start_server();
    write_tasks("- [ ] Descale the kettle\n- [ ] Water the plants\n- [ ] Call the plumber\n");
    const Profile p = background_profile(collection_);
    TrayWindow w;
    QSystemTrayIcon* tray = install_tray(*qApp, w);
    QSignalSpy notes(&w, &Window::notification);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return server_->count_objects(collection_) == 3; }, JOB_TIMEOUT_MS));
    ASSERT_TRUE(idle(w));
    // Edited on the phone and in the file: the background run syncs the rest and tells.
    edit_on_server(SyncService().config_for(p, PASSWORD), "Edited on the phone");
    // Against the server's edits, the first task has a new title and the third is ticked, the
    // second is as before, and "Buy milk" is new and has nothing to conflict with.
    write_tasks("- [ ] Descale the kettle today\n- [ ] Water the plants\n- [x] Call the plumber\n"
                "- [ ] Buy milk\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return notes.count() >= 1; }, JOB_TIMEOUT_MS))
        << log_of(w).toStdString();
    ASSERT_TRUE(idle(w));
    // And a sync by hand that stops on them.
    w.show();
    type(w, "password", PASSWORD);
    click(w, "preview_button");
    ASSERT_TRUE(idle(w));
    QTableWidget* table = child<QTableWidget>(w, "conflict_table");
    ASSERT_GE(table->rowCount(), 2) << rows_of(table);
    QStringList ids;
    // The ID is not shown in the table; it is kept as user data on the first cell of each row.
    for (int r = 0; r < table->rowCount(); ++r)
        ids << table->item(r, 0)->data(Qt::UserRole).toString();
    // Guards the search below: with IDs from the file instead of generated ones, finding none of
    // them in the texts would prove nothing.
    for (const QString& id : ids)
        ASSERT_TRUE(id.startsWith("auto-")) << id.toStdString();  // generated, as meant

    // Everything a person reads: the window's texts and tooltips, the tray menu and tooltip,
    // and the notifications.
    QStringList texts{tray->toolTip(), log_of(w)};
    // findChildren also returns hidden widgets, so texts that are not on screen at the moment are
    // searched as well.
    for (const QLabel* l : w.findChildren<QLabel*>())
        texts << l->text() << l->toolTip();
    for (const QAbstractButton* b : w.findChildren<QAbstractButton*>())
        texts << b->text() << b->toolTip();
    for (const QTableWidget* t : w.findChildren<QTableWidget*>()) {
        for (int r = 0; r < t->rowCount(); ++r) {
            for (int c = 0; c < t->columnCount(); ++c) {
                // A cell that was never filled has no item, and item() then returns null.
                if (const QTableWidgetItem* item = t->item(r, c))
                    texts << item->text() << item->toolTip();
            }
        }
    }
    for (const QListWidget* list : w.findChildren<QListWidget*>()) {
        for (int r = 0; r < list->count(); ++r)
            texts << list->item(r)->text();
    }
    QTest::qWait(50);  // the menu is rebuilt after the status change
    for (const QAction* a : tray->contextMenu()->actions())
        texts << a->text();
    for (const QList<QVariant>& n : notes)
        texts << n[0].toString() << n[1].toString();
    const QString all = texts.join("\n");
    for (const QString& id : ids)
        EXPECT_FALSE(all.contains(id)) << id.toStdString() << " in:\n" << all.toStdString();
    // Catches any other generated ID too, also one cut short, as long as six hexadecimal digits
    // follow the prefix.
    EXPECT_FALSE(all.contains(QRegularExpression("auto-[0-9a-f]{6}"))) << all.toStdString();
    // What they say instead.
    EXPECT_TRUE(all.contains("\u201cDescale the kettle today\u201d")) << all.toStdString();
    const QFrame* row = w.findChild<QFrame*>("profile_row");
    ASSERT_NE(row, nullptr);
    // The number comes from the rows of the conflict table, so the profile's row and the table
    // must agree.
    EXPECT_EQ(row->findChild<QLabel*>("row_state")->text(),
              QString("Needs you: %1 conflicts").arg(ids.size()));
    const QListWidget* activity = child<QListWidget>(w, "activity");
    ASSERT_GE(activity->count(), 2);
    EXPECT_TRUE(activity->item(0)->text().contains("preview: ")) << 
        activity->item(0)->text().toStdString();  // newest first
    // The background run is told in one line: what it delivered, then what it left for the user.
    EXPECT_TRUE(activity->item(1)->text().contains(
        QRegularExpression("Week: delivered .*\u201cBuy milk\u201d.*; left for you: ")))
        << activity->item(1)->text().toStdString();
}

TEST_F(WindowCatchUpTest, ProfilesKeepTheirOwnPlanStatusLogAndTrayEntries) {
    start_server();
    write_tasks("- [ ] Renew passport @id(passport)\n");
    const fs::path home_file = fs::path(dir_.path()) / "notes" / "home.todo";
    std::ofstream(home_file) << "- [ ] Water plants\n";
    const Profile week = store_profile(2.0, "Week");
    // Home is stored once by the fixture, then again with a file of its own, so that the two
    // profiles do not read the same tasks.
    Profile::Fields f = store_profile(2.0, "Home").fields();
    f.source_path = home_file.string();
    const Profile home(f);
    ProfileStore().upsert(home);
    CredentialVault().set_password(week.id(), PASSWORD);
    CredentialVault().set_password(home.id(), PASSWORD);
    TrayWindow w;
    w.show();
    QSystemTrayIcon* tray = install_tray(*qApp, w);
    EXPECT_EQ(tray->toolTip(), "Pellory\nWeek: not synced yet\nHome: not synced yet");
    // Compares the whole menu, so a missing, extra or misplaced entry fails here. Pause is absent
    // because background sync is not on yet.
    EXPECT_EQ(menu_texts(tray),
              (QStringList{"Show Pellory", "-", "Week: not synced yet", "Sync Week now",
                           "Home: not synced yet", "Sync Home now", "-", "Quit"}));

    // The tray syncs the profile that is not in the form, under its own name.
    tray_action(tray, "Sync Home now")->trigger();
    ASSERT_TRUE(idle(w));
    // Both profiles write to the same log, so each line has to carry the name of its profile.
    EXPECT_TRUE(log_of(w).contains(
        QRegularExpression(R"(\[\d\d:\d\d:\d\d\] Home: Sync complete: 1 planned: 1 create)")))
        << log_of(w).toStdString();
    EXPECT_EQ(rows_of(child<QTableWidget>(w, "plan_table")), "");  // Week's table: no plan yet
    EXPECT_TRUE(status_of(w).startsWith("Not synced yet")) << status_of(w).toStdString();
    QComboBox* picker = child<QComboBox>(w, "profile_picker");
    picker->setCurrentIndex(1);
    // setCurrentIndex does not emit activated, which Qt keeps for a choice made by the user, so
    // the test emits it itself.
    Q_EMIT picker->activated(1);
    EXPECT_EQ(rows_of(child<QTableWidget>(w, "plan_table")),
              "create | Water plants |  | new local task");
    EXPECT_TRUE(status_of(w).contains(": 1 written")) << status_of(w).toStdString();
    picker->setCurrentIndex(0);
    Q_EMIT picker->activated(0);
    // Going back to Week shows its empty plan again: Home's plan was not left behind in the table.
    EXPECT_EQ(rows_of(child<QTableWidget>(w, "plan_table")), "");

    // Background sync on: Pause and Resume in the tray.
    click(w, "auto_button");
    ASSERT_TRUE(w.background_sync_running(week.id()));
    // The menu is rebuilt some time after a change of state, so the entry is waited for before it
    // is used.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return menu_texts(tray).contains("Pause background sync"); }, 5000));
    tray_action(tray, "Pause background sync")->trigger();
    EXPECT_TRUE(w.background_paused());
    write_tasks("- [ ] Renew passport @id(passport)\n- [ ] Call Sam\n");
    // That nothing happens cannot be waited for, so the test allows a fixed time in which a run
    // could have started.
    QTest::qWait(1500);
    EXPECT_EQ(server_->count_objects(collection_), 1);  // Home's task only
    EXPECT_TRUE(status_of(w).endsWith("Background sync paused")) << status_of(w).toStdString();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return menu_texts(tray).contains("Resume background sync"); }, 5000));
    tray_action(tray, "Resume background sync")->trigger();
    // Three objects: Home's "Water plants" and Week's two tasks, the one never synced so far and
    // the one added during the pause.
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return server_->count_objects(collection_) == 3; }, JOB_TIMEOUT_MS))
        << log_of(w).toStdString();
    ASSERT_TRUE(idle(w));
    EXPECT_TRUE(tray->toolTip().contains("\nWeek: last sync ")) << tray->toolTip().toStdString();
}

// A work file and a home file: pausing one leaves the other syncing; the pause for all stays.
TEST_F(WindowCatchUpTest, PauseHoldsOneProfileWhileTheOtherSyncs) {
    start_server();
    // A collection for each profile, so that the count of objects tells which of the two has
    // synced.
    const std::string home_collection = server_->make_collection("home");
    const fs::path home_file = fs::path(dir_.path()) / "notes" / "home.todo";
    write_tasks("- [ ] Week one\n");
    std::ofstream(home_file) << "- [ ] Home one\n";
    const Profile week = background_profile(collection_, "Week");
    // background_profile points each profile at the fixture's task file, so Home is given its own
    // file and stored again before the window opens.
    Profile::Fields f = background_profile(home_collection, "Home").fields();
    f.source_path = home_file.string();
    const Profile home(f);
    ProfileStore().upsert(home);
    TrayWindow w;
    QSystemTrayIcon* tray = install_tray(*qApp, w);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return server_->count_objects(collection_) == 1 &&
                   server_->count_objects(home_collection) == 1;
        },
        JOB_TIMEOUT_MS))
        << log_of(w).toStdString();
    ASSERT_TRUE(idle(w));
    ASSERT_TRUE(QTest::qWaitFor([&] { return menu_texts(tray).contains("Pause Home"); }, 5000))
        << menu_texts(tray).join(", ").toStdString();
    tray_action(tray, "Pause Home")->trigger();
    // A pause of one profile is kept apart from the other profile's and from the pause for all, so
    // the three are checked one by one.
    EXPECT_TRUE(w.profile_paused(home.id()));
    EXPECT_FALSE(w.profile_paused(week.id()));
    EXPECT_FALSE(w.background_paused());

    // Home's edit first, then Week's: Week's is delivered, Home's waits.
    std::ofstream(home_file) << "- [ ] Home one\n- [ ] Home two\n";
    write_tasks("- [ ] Week one\n- [ ] Week two\n");
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return server_->count_objects(collection_) == 2; }, JOB_TIMEOUT_MS))
        << log_of(w).toStdString();
    settle();
    ASSERT_TRUE(idle(w));
    // Home's edit was written before Week's, yet only Week's has arrived, so it is the pause that
    // holds it and not the order of the edits.
    EXPECT_EQ(server_->count_objects(home_collection), 1);
    EXPECT_TRUE(w.status_of(home.id()).last_sync.isValid());
    const auto row_state = [&](const std::string& id) {
        for (const QFrame* row : w.findChildren<QFrame*>("profile_row")) {
            // isVisibleTo asks whether the row would show if the window did. The window is never
            // shown in this test, so isVisible would be false for every row.
            if (row->property("profile_id").toString().toStdString() == id && row->isVisibleTo(&w))
                return row->findChild<QLabel*>("row_state")->text();
        }
        return QString();
    };
    // The row says "Paused" although an edit is waiting, while the other profile goes on as usual.
    EXPECT_EQ(row_state(home.id()), "Paused");
    EXPECT_EQ(row_state(week.id()), "Up to date");
    QTest::qWait(50);
    EXPECT_TRUE(menu_texts(tray).contains("Resume Home"));
    EXPECT_TRUE(menu_texts(tray).contains("Pause Week"));
    EXPECT_TRUE(menu_texts(tray).contains("Pause background sync"));

    // The window's own button resumes it; the held edit goes out.
    for (QFrame* row : w.findChildren<QFrame*>("profile_row")) {
        if (row->property("profile_id").toString().toStdString() == home.id() &&
            row->isVisibleTo(&w))
            QTest::mouseClick(row->findChild<QPushButton*>("row_pause_button"), Qt::LeftButton);
    }
    EXPECT_FALSE(w.profile_paused(home.id()));
    // The file is not touched again after the resume, so the edit made during the pause must have
    // been remembered or found anew.
    EXPECT_TRUE(QTest::qWaitFor([&] { return server_->count_objects(home_collection) == 2; },
                                JOB_TIMEOUT_MS))
        << log_of(w).toStdString();
    ASSERT_TRUE(idle(w));
}

// push takes the time as an argument, so the test can move 2 or 60 seconds on without waiting.
TEST(MessageStack, AMessageWhileTheLastIsOnScreenIsShownWithIt) {
    MessageStack stack;
    const QDateTime t0 = QDateTime::currentDateTime();
    const Notification week{"Pellory: background sync failed", "Week: Cannot reach a", true};
    const Notification home{"Pellory: changed on the server", "Home: \u201cKettle\u201d", false};
    EXPECT_EQ(stack.push(week, t0).text, week.text);
    // Two seconds later the first message still counts as on screen. The texts are joined in order
    // of arrival, the title gives their number, and one failure among them marks the whole as
    // failed.
    const Notification both = stack.push(home, t0.addSecs(2));
    EXPECT_EQ(both.title, "Pellory: 2 messages");
    EXPECT_EQ(both.text, "Week: Cannot reach a\nHome: \u201cKettle\u201d");
    EXPECT_TRUE(both.failed);
    // Once it is gone, the next one stands alone.
    const Notification later = stack.push(home, t0.addSecs(60));
    EXPECT_EQ(later.title, home.title);
    EXPECT_EQ(later.text, home.text);
    EXPECT_FALSE(later.failed);
}

TEST_F(WindowCatchUpTest, BackgroundRunsDeliverTheOthersAndNameTheConflictingTask) {
    start_server();
    write_tasks("- [ ] Renew passport @id(passport)\n");
    const Profile p = background_profile(collection_);
    TrayWindow w;
    QSignalSpy notes(&w, &Window::notification);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return server_->count_objects(collection_) == 1; }, JOB_TIMEOUT_MS));
    ASSERT_TRUE(idle(w));
    edit_on_server(SyncService().config_for(p, PASSWORD), "Renewed on the phone");
    write_tasks("- [ ] Renew passport today @id(passport)\n- [ ] Call Sam\n");
    // One notification covers the whole run: the conflict and the fact that the rest was synced.
    ASSERT_TRUE(QTest::qWaitFor([&] { return notes.count() == 1; }, JOB_TIMEOUT_MS))
        << log_of(w).toStdString();
    // The other task went out all the same; the conflicting one is named by its title.
    EXPECT_EQ(server_->count_objects(collection_), 2);
    EXPECT_EQ(notes[0][1].toString(),
              "Week: \u201cRenew passport today\u201d changed on the server since the last sync; "
              "the other tasks were synced. Open Pellory to choose.");
    EXPECT_FALSE(notes[0][1].toString().contains("auto-"));
    // A conflict waits for a decision by the user and is not a failed sync, so the state is
    // attention and not error.
    EXPECT_EQ(w.overall_state(), TrayState::attention);
}

TEST_F(WindowCatchUpTest, ProgressSaysWhatHappensAndCountsOnlyWrites) {
    start_server();
    write_tasks("- [ ] One @id(one)\n- [ ] Two @id(two)\n- [ ] Three @id(three)\n");
    // The server is reached through a proxy from the start (its URL is the collection's, and
    // so names the state), which later hangs the listing and the second write.
    pellory_test::FaultProxy proxy(server_->port());
    // Off during the first sync, so the three initial writes pass through and are not counted in
    // puts.
    std::atomic<bool> slow{false};
    std::atomic<bool> listing_stalls{true};
    std::atomic<int> puts{0};
    proxy.set_rule([&](const pellory_test::ProxyRequest& r, int) {
        if (!slow)
            return pellory_test::Fault::none;
        if (r.method == "REPORT" && listing_stalls)
            return pellory_test::Fault::stall;
        // puts only goes up for a PUT, since && stops before it otherwise. The first PUT makes it
        // 1 and passes; the second makes it 2 and stalls.
        return r.method == "PUT" && ++puts > 1 ? pellory_test::Fault::stall
                                               : pellory_test::Fault::none;
    });
    TrayWindow w;
    w.show();
    fill_form(w, through(proxy), PASSWORD);
    click(w, "sync_button");
    ASSERT_TRUE(idle(w));
    // Three unchanged, two new; the listing and the second write hang as on a slow server.
    write_tasks(
        "- [ ] One @id(one)\n- [ ] Two @id(two)\n- [ ] Three @id(three)\n"
        "- [ ] Four @id(four)\n- [ ] Five @id(five)\n");
    slow = true;
    // The proxy still holds the requests of the first sync, so new ones are counted from here.
    const std::size_t before = proxy.requests().size();
    click(w, "sync_button");
    ASSERT_TRUE(w.busy());
    EXPECT_TRUE(QTest::qWaitFor([&] { return proxy.requests().size() >= before + 1; }, 10000));
    EXPECT_TRUE(status_of(w).contains("Syncing now: listing the collection\u2026"))
        << status_of(w).toStdString();
    // Cancelling has to end a run that is waiting for an answer that does not come; idle is given
    // 10 seconds for it.
    click(w, "cancel_button");
    ASSERT_TRUE(idle(w, 10000));
    // slow stays on, so the next run gets past the listing and stalls at its second PUT. The
    // cancelled run wrote nothing, so puts is still 0.
    listing_stalls = false;
    click(w, "sync_button");
    QProgressBar* progress = child<QProgressBar>(w, "progress");
    // The value stays at 1 because the second write hangs, which gives the test time to read the
    // texts.
    ASSERT_TRUE(QTest::qWaitFor([&] { return progress->value() == 1; }, JOB_TIMEOUT_MS))
        << log_of(w).toStdString();
    // Five tasks are in the file, but the three unchanged ones need no write, so the total is 2.
    EXPECT_EQ(progress->text(), "1 of 2 written");
    EXPECT_TRUE(status_of(w).contains("Syncing now: 1 of 2 written")) << status_of(w).toStdString();
    click(w, "cancel_button");
    ASSERT_TRUE(idle(w, 10000));
}

TEST_F(WindowCatchUpTest, OpeningWithoutAnApplicationOffersTheFolderAndTheLogFollows) {
    write_tasks("- [ ] One\n");
    NoAppWindow w;
    w.show();
    type(w, "source", task_file_.string());
    QString asked;
    // The answer is arranged before the click, because the question is asked while the click is
    // still being handled.
    answer("open_folder_question", "Cancel", &asked);
    click(w, "open_file_button");
    EXPECT_EQ(asked,
              "No application on this desktop opens week.todo. Open the folder that holds "
              "it instead?");
    // Anchored at both ends, and the dot does not match a line break, so this must be the only
    // line in the log.
    EXPECT_TRUE(log_of(w).contains(QRegularExpression(
        R"(^\[\d\d:\d\d:\d\d\] Error: No application is set to open .*week\.todo$)")))
        << log_of(w).toStdString();

    // The log shows its newest line, however much came before.
    for (int i = 0; i < 300; ++i)
        w.append(QString::number(i));
    QScrollBar* bar = child<QPlainTextEdit>(w, "log")->verticalScrollBar();
    // Scrolled to the top on purpose: the next line has to bring the view down again, and not
    // merely keep it at the bottom.
    bar->setValue(0);
    w.append("newest");
    EXPECT_EQ(bar->value(), bar->maximum());
}

TEST_F(WindowCatchUpTest, TheDefaultWindowFitsASmallScreenAndScrollsRatherThanCuts) {
    TrayWindow w;
    w.show();
    // frameGeometry includes the window frame, so title bar and borders have to fit in the 738
    // pixels as well.
    EXPECT_LE(w.frameGeometry().height(), 768 - 30);  // a 1366×768 screen with a panel
    EXPECT_LE(w.width(), 1366);
    const QScrollArea* scroll = child<QScrollArea>(w, "scroll");
    // Too small for the content: the scroll bar must appear, and the log must keep its 90 pixels
    // instead of being squeezed.
    w.resize(700, 400);
    QApplication::processEvents();
    EXPECT_TRUE(scroll->verticalScrollBar()->isVisible());
    EXPECT_GE(child<QPlainTextEdit>(w, "log")->height(), 90);
}

TEST_F(WindowTest, StartAtLoginWritesAndRemovesTheAutostartEntry) {
    const fs::path entry =
        fs::path(dir_.path()) / "config" / "autostart" / "pellory-desktop.desktop";
    // ASSERT, because the test goes on to write and delete this entry: it must lie in the test's
    // own folder and not in the user's real configuration.
    ASSERT_EQ(autostart_entry_path(), entry);
    {
        Window w;
        child<QCheckBox>(w, "start_at_login")->setChecked(true);
        const std::string text = pellory_test::read_text_file(entry.string());
        EXPECT_NE(text.find("Exec=\"" + QCoreApplication::applicationFilePath().toStdString() +
                            "\" --hidden\n"),
                  std::string::npos)
            << text;
    }
    // A new window, so the ticked box can only come from the entry on disk and not from the first
    // window.
    Window again;
    QCheckBox* login = child<QCheckBox>(again, "start_at_login");
    EXPECT_TRUE(login->isChecked());
    login->setChecked(false);
    EXPECT_FALSE(fs::exists(entry));
    // Inside quotes the Exec key needs a backslash before $, and that backslash is itself doubled
    // in the file. Thus $1 is written as \\$1, which this C++ literal spells with four
    // backslashes.
    EXPECT_EQ(autostart_entry("/opt/my apps/pellory $1"),
              "[Desktop Entry]\nType=Application\nName=Pellory\n"
              "Comment=Plain-text tasks, safely delivered to CalDAV\n"
              "Exec=\"/opt/my apps/pellory \\\\$1\" --hidden\n"
              "Icon=pellory-desktop\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
}

TEST_F(WindowTest, SecondInstanceRaisesTheFirst) {
    // The process ID keeps this name apart from other test runs and from a Pellory the user has
    // open.
    const QString name = QString::fromStdString("pellory-test-" + std::to_string(::getpid()));
    SingleInstance first(name);
    // A socket file left by an instance that died does not count.
    { std::ofstream(first.socket_path().toStdString()) << ""; }
    ASSERT_TRUE(first.claim());
    QSignalSpy raised(&first, &SingleInstance::raise_requested);
    SingleInstance second(name);
    // The failed claim is also what tells the first instance to come forward; the signal arrives
    // through the event loop, so it is waited for.
    EXPECT_FALSE(second.claim());
    EXPECT_TRUE(QTest::qWaitFor([&] { return raised.count() == 1; }, 5000));

    TrayWindow w;
    install_tray(*qApp, w);
    QObject::connect(&first, &SingleInstance::raise_requested, &w, &Window::show_window);
    // The temporary instance is gone by the end of this line, yet its request must still reach the
    // first one and show the window, which was hidden until now.
    EXPECT_FALSE(SingleInstance(name).claim());
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.isVisible(); }, 5000));
}

TEST_F(WindowTest, SecondLaunchOfTheProgramEndsAndLeavesTheFirstRunning) {
    const QString program = QStringLiteral(PELLORY_BINARY_DIR "/pellory-desktop");
    const QString socket = SingleInstance().socket_path();
    QProcess first;
    first.start(program, {});
    ASSERT_TRUE(first.waitForStarted(10000));
    // The socket shows that the first program has made its claim. Starting the second one earlier
    // would leave open which of them becomes the first.
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(socket); }, 20000));
    QProcess second;
    second.start(program, {});
    EXPECT_TRUE(second.waitForFinished(10000));
    // A crash would also end the process, so the normal exit is checked as well as the code.
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_EQ(first.state(), QProcess::Running);
    first.terminate();
    EXPECT_TRUE(first.waitForFinished(10000));
}

// The order matters here: the keyring's folder is noted before the tests move it, and the screen
// file and platform variable are set before QApplication is built, which reads them in its
// constructor.
int main(int argc, char** argv) {
    if (const char* data = std::getenv("XDG_DATA_HOME"))
        keyring_data_home = data;
    // The offscreen desktop as a 1366×768 laptop screen rather than its own 800×600.
    pellory_test::TempDir screen_dir;
    const fs::path screen = fs::path(screen_dir.path()) / "screen.json";
    // The temporary stream closes the file at the end of the statement, so it is complete when Qt
    // reads it; screen_dir lives until main returns.
    std::ofstream(screen)
        << R"({"screens": [{"name": "laptop", "x": 0, "y": 0, "width": 1366, )"
        << R"("height": 768, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})";
    const std::string platform = "offscreen:configfile=" + screen.string();
    ::setenv("QT_QPA_PLATFORM", platform.c_str(), 1);
    QApplication app(argc, argv);
    QApplication::setApplicationName("Pellory");
    // Windows open and close from test to test; without this, closing the last one would ask the
    // application to quit.
    QApplication::setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// The window's skip-conflicts and cancel paths, which lean on those engine features, with real
// widgets (offscreen platform), a real Secret Service (run inside tests/support/with-keyring.sh)
// and a real Radicale behind a fault proxy where a test needs a silent server; a test of its
// own, so that a failure there is told apart from the window's.

#include <gtest/gtest.h>

#include <QApplication>
#include <QGroupBox>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTest>

#include <string>

#include "integration/window_fixture.hpp"
#include "support/dav_server.hpp"
#include "support/fault_proxy.hpp"
#include "tray.hpp"
#include "window.hpp"

// The tests that need the engine's skip-conflicts run and its cancellable transfers.
class WindowEngineTest : public WindowTest {};

TEST_F(WindowEngineTest, SyncingTheOthersLeavesTheConflictingTaskAlone) {
    start_server();
    write_tasks("- [ ] Renew passport @id(passport)\n");
    Window w;
    w.show();
    fill_form(w, collection_, PASSWORD);
    click(w, "sync_button");
    ASSERT_TRUE(idle(w));
    edit_on_server(SyncService().config_for(*w.profile(), PASSWORD), "Edited");
    write_tasks("- [ ] Renew passport now @id(passport)\n- [ ] Call Sam @id(sam)\n");
    click(w, "sync_button");
    ASSERT_TRUE(idle(w));
    ASSERT_TRUE(child<QGroupBox>(w, "conflicts")->isVisible());

    click(w, "skip_conflicts_button");
    ASSERT_TRUE(idle(w));
    EXPECT_TRUE(log_of(w).contains(
        "Sync complete: 2 planned: 1 create, 1 conflict; left untouched because of conflicts: "
        "\u201cRenew passport now\u201d"))
        << log_of(w).toStdString();
    EXPECT_EQ(server_->count_objects(collection_), 2);
    EXPECT_TRUE(child<QGroupBox>(w, "conflicts")->isVisible());  // still there to decide
    EXPECT_TRUE(status_of(w).contains("1 written, conflicts left: \u201cRenew passport now\u201d"))
        << status_of(w).toStdString();
}

TEST_F(WindowEngineTest, SlowServerKeepsTheWindowResponsiveAndCancelEndsTheSyncAtOnce) {
    start_server();
    write_tasks("- [ ] One @id(one)\n- [ ] Two @id(two)\n- [ ] Three @id(three)\n");
    // The first write goes through; every later request hangs as a very slow server would.
    pellory_test::FaultProxy proxy(server_->port());
    proxy.set_rule([](const pellory_test::ProxyRequest& r, int index) {
        return r.method == "PUT" && index > 1 ? pellory_test::Fault::stall
                                              : pellory_test::Fault::none;
    });
    TrayWindow w;
    QSystemTrayIcon* tray = install_tray(*qApp, w);
    w.show();
    fill_form(w, through(proxy), PASSWORD);
    click(w, "sync_button");
    ASSERT_TRUE(w.busy());
    EXPECT_EQ(tray->property("state").toString(), "syncing");
    QProgressBar* progress = child<QProgressBar>(w, "progress");
    ASSERT_TRUE(QTest::qWaitFor([&] { return progress->value() == 1; }, JOB_TIMEOUT_MS));
    EXPECT_TRUE(progress->isVisible());
    EXPECT_EQ(progress->maximum(), 3);
    EXPECT_EQ(progress->text(), "1 of 3 written");

    // Meanwhile the window answers, and no second run can start against the first one's lock.
    for (const char* button : {"sync_button", "preview_button", "test_button"})
        EXPECT_FALSE(child<QPushButton>(w, button)->isEnabled()) << button;
    QTest::keyClick(&w, Qt::Key_F5);
    tray_action(tray, "Sync now")->trigger();  // queued, not refused
    type(w, "name", "Still typing");
    EXPECT_EQ(child<QLineEdit>(w, "name")->text(), "Still typing");

    // The stalled write never ends by itself: only the cancel can end the run, and what the
    // server holds is the one write that went through before it.
    click(w, "cancel_button");
    ASSERT_TRUE(QTest::qWaitFor([&] { return log_of(w).contains("Sync cancelled."); }, 5000))
        << log_of(w).toStdString();
    EXPECT_EQ(server_->count_objects(collection_), 1);
    EXPECT_FALSE(log_of(w).contains("holds the lock")) << log_of(w).toStdString();
    // The state records the write that was made.
    EXPECT_NE(pellory_test::read_text_file(state_file(w.profile()->id()).string()).find("\"one\""),
              std::string::npos);
    // The queued run follows; it too is cancelled.
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.busy(); }, 5000));
    click(w, "cancel_button");
    ASSERT_TRUE(idle(w, 5000));
}

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("Pellory");
    QApplication::setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// The tray icon in a real system tray: Xvfb with trayer docked (tests/support/with-tray.sh),
// inside a private D-Bus session with a keyring (tests/support/with-keyring.sh). The icon is
// embedded by the tray host as on a desktop panel; clicks go to the embedded icon itself.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>
#include <QThreadPool>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/dav_server.hpp"
#include "tray.hpp"
#include "window.hpp"

using namespace pellory_bridge::desktop;
namespace fs = std::filesystem;

namespace {

// The widget Qt embeds into the tray host for the icon.
QWidget* embedded_icon() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (QByteArray(w->metaObject()->className()) == "QSystemTrayIconSys")
            return w;
    }
    return nullptr;
}

QWidget* balloon() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (QByteArray(w->metaObject()->className()) == "QBalloonTip" && w->isVisible())
            return w;
    }
    return nullptr;
}

}  // namespace

TEST(Tray, StatesRightClickAndANotificationForAFailedBackgroundSync) {
    ASSERT_TRUE(QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10000))
        << "no system tray on this display";
    pellory_test::TempDir dir;
    ::setenv("XDG_DATA_HOME", (fs::path(dir.path()) / "data").c_str(), 1);
    const fs::path tasks = fs::path(dir.path()) / "week.todo";

    Window w;
    QSystemTrayIcon* tray = install_tray(*qApp, w);
    QSignalSpy notes(&w, &Window::notification);
    w.show();
    ASSERT_TRUE(
        QTest::qWaitFor([] { return embedded_icon() && embedded_icon()->isVisible(); }, 10000));
    QWidget* icon = embedded_icon();
    EXPECT_EQ(tray->property("state").toString(), "idle");
    const QImage idle = icon->grab().toImage();

    // Right-click on the icon opens the menu and leaves a hidden window hidden.
    EXPECT_FALSE(w.close());  // a tray to hide into: the window only hides
    ASSERT_TRUE(w.isHidden());
    QTest::mouseClick(icon, Qt::RightButton, {}, QPoint(5, 5));
    EXPECT_TRUE(QTest::qWaitFor([&] { return tray->contextMenu()->isVisible(); }, 5000));
    EXPECT_TRUE(w.isHidden());
    tray->contextMenu()->hide();
    // Left click brings the window back.
    QTest::mouseClick(icon, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.isVisible(); }, 5000));

    // Background sync against a port nobody listens on fails; the hidden window notifies.
    w.findChild<QLineEdit*>("source")->setText(QString::fromStdString(tasks.string()));
    w.findChild<QLineEdit*>("url")->setText(QString::fromStdString(
        "http://127.0.0.1:" + std::to_string(pellory_test::free_loopback_port()) + "/tasks/"));
    w.findChild<QLineEdit*>("username")->setText("alex");
    w.findChild<QLineEdit*>("password")->setText("secret");
    w.findChild<QPushButton*>("auto_button")->click();
    ASSERT_TRUE(w.background_sync_running());
    w.hide();
    std::ofstream(tasks) << "- [ ] One\n";
    ASSERT_TRUE(QTest::qWaitFor([&] { return notes.count() == 1; }, 60000));
    EXPECT_EQ(notes[0][0].toString(), "Pellory: background sync failed");
    EXPECT_EQ(tray->property("state").toString(), "error");
    EXPECT_TRUE(tray->toolTip().contains("failed: Cannot reach 127.0.0.1:"))
        << tray->toolTip().toStdString();
    // The embedded icon now shows the error badge, and the message is on screen.
    EXPECT_TRUE(QTest::qWaitFor([&] { return icon->grab().toImage() != idle; }, 5000));
    EXPECT_TRUE(QTest::qWaitFor([] { return balloon() != nullptr; }, 5000));

    w.stop_watching();
    QThreadPool::globalInstance()->waitForDone();
    ::unsetenv("XDG_DATA_HOME");
}

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("Pellory");
    QApplication::setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

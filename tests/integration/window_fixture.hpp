#pragma once
// What the window tests share: a window that believes in a tray, the widget helpers, and a
// fixture with its own data and config directories, a Radicale with a password and a task file.

#include <gtest/gtest.h>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QElapsedTimer>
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
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <vector>
#include "desktop/autostart.hpp"
#include "desktop/credentials.hpp"
#include "desktop/profiles.hpp"
#include "pellory_bridge/engine/store/caldav_store.hpp"
#include "single_instance.hpp"
#include "support/dav_server.hpp"
#include "support/fault_proxy.hpp"
#include "tray.hpp"
#include "window.hpp"

using namespace pellory_bridge;
using namespace pellory_bridge::desktop;
namespace fs = std::filesystem;

namespace window_fixture {

const char* const USER = "alex";
const char* const PASSWORD = "app token ";
constexpr int JOB_TIMEOUT_MS = 60000;

// A desktop that shows tray icons (the offscreen platform has no tray).
class TrayWindow : public Window {
  protected:
    bool tray_available() const override { return true; }
    // The tests open files through a URL handler of their own.
    bool has_application_for(const QString&) const override { return true; }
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

// The log without the "[10:41:07] " that starts each timed line.
QString untimed_log(const Window& w) {
    return log_of(w).replace(QRegularExpression(R"((^|\n)\[\d\d:\d\d:\d\d\] )"), "\\1");
}

QString status_of(const Window& w) {
    return child<QLabel>(w, "status_line")->text();
}

void click(const Window& w, const char* button) {
    QTest::mouseClick(child<QPushButton>(w, button), Qt::LeftButton);
}

void type(const Window& w, const char* field, const std::string& text) {
    child<QLineEdit>(w, field)->setText(QString::fromStdString(text));
}

// Each row as "kind | title | due | reason", one per line.
std::string rows_of(const QTableWidget* table) {
    QStringList rows;
    for (int r = 0; r < table->rowCount(); ++r) {
        QStringList cells;
        for (int c = 0; c < table->columnCount(); ++c)
            cells << (table->item(r, c) ? table->item(r, c)->text() : QString());
        rows << cells.join(" | ");
    }
    return rows.join("\n").toStdString();
}

::testing::AssertionResult log_shows(const Window& w, const QString& text,
                                     int timeout_ms = JOB_TIMEOUT_MS) {
    if (QTest::qWaitFor([&] { return log_of(w).contains(text); }, timeout_ms)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "log lacks \"" << text.toStdString() << "\"; log:\n"
                                         << log_of(w).toStdString();
}

::testing::AssertionResult idle(const Window& w, int timeout_ms = JOB_TIMEOUT_MS) {
    if (QTest::qWaitFor([&] { return !w.busy(); }, timeout_ms))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "still busy; log:\n" << log_of(w).toStdString();
}

// Lets every submitted job finish and delivers its queued outcome.
void settle() {
    QThreadPool::globalInstance()->waitForDone();
    QTest::qWait(50);
}

// Clicks the button of the next message box with this object name once it shows; what the box
// said is kept in `said`.
void answer(const char* box_name, const QString& button, QString* said = nullptr) {
    QTimer::singleShot(0, [=] {
        QMessageBox* box = nullptr;
        (void)QTest::qWaitFor(
            [&] {
                for (QWidget* top : QApplication::topLevelWidgets()) {
                    if (top->objectName() == box_name && top->isVisible())
                        box = qobject_cast<QMessageBox*>(top);
                }
                return box != nullptr;
            },
            5000);
        if (box == nullptr)
            return;
        if (said != nullptr)
            *said = box->text();
        for (QAbstractButton* b : box->buttons()) {
            if (QString(b->text()).remove('&') == QString(button).remove('&'))
                b->click();
        }
    });
}

QAction* tray_action(QSystemTrayIcon* tray, const QString& text) {
    for (QAction* a : tray->contextMenu()->actions()) {
        if (a->text() == text)
            return a;
    }
    throw std::logic_error("no tray action " + text.toStdString());
}

// Someone else changes the summary of every object on the server.
void edit_on_server(const AppConfig& config, const std::string& summary) {
    connected_store(config, [&](CalDAVStore& store) {
        for (const auto& [uid, remote] : store.list_tasks()) {
            store.update(remote, std::regex_replace(remote.raw_data, std::regex("SUMMARY:[^\r\n]*"),
                                                    "SUMMARY:" + summary));
        }
        return 0;
    });
}

class WindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        data_home_ = fs::path(dir_.path()) / "data";
        ::setenv("XDG_DATA_HOME", data_home_.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (fs::path(dir_.path()) / "config").c_str(), 1);
        task_file_ = fs::path(dir_.path()) / "notes" / "week.todo";
        fs::create_directories(task_file_.parent_path());
    }
    void TearDown() override {
        settle();
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("XDG_CONFIG_HOME");
    }

    void start_server() {
        server_ = pellory_test::DavServer::start({.username = USER, .password = PASSWORD});
        collection_ = server_->make_collection("tasks");
    }

    // The collection's URL through a fault proxy in front of the server.
    std::string through(const pellory_test::FaultProxy& proxy) const {
        return std::regex_replace(collection_, std::regex("^http://[^/]+"), proxy.base_url());
    }

    void write_tasks(const std::string& text) const { std::ofstream(task_file_) << text; }

    fs::path profiles_file() const { return data_home_ / "Pellory" / "profiles.json"; }
    // The state file of the saved profile with this ID, wherever the sync service keeps it.
    fs::path state_file(const std::string& id) const {
        for (const Profile& p : ProfileStore().load()) {
            if (p.id() == id)
                return SyncService().config_for(p, PASSWORD).state_path;
        }
        return data_home_ / "Pellory" / "state" / (id + ".json");
    }

    void fill_form(const Window& w, const std::string& url, const std::string& password) const {
        type(w, "name", "Week");
        type(w, "source", task_file_.string());
        type(w, "url", url);
        type(w, "username", USER);
        type(w, "password", password);
    }

    // A stored profile, as a previous session would have left it.
    Profile store_profile(double debounce_seconds = 2.0, const std::string& name = "Week") const {
        Profile::Fields f = Profile::create({.name = name,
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

}  // namespace window_fixture

using namespace window_fixture;

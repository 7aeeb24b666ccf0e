// Renders the README screenshots of the desktop application:
//   pellory-screenshot DIRECTORY
// writes screenshot.png (the window with a preview's plan table), screenshot-conflict.png (a
// sync stopped on five conflicts, with their ways out, at the default size),
// screenshot-password.png (a sync the server refused the password of) and screenshot-tray.png
// (the four tray icon states, idle, syncing, attention and error, over the tray menu of two
// profiles). The plans are real plans of a small task list, made offline (a fresh state and an
// empty collection, then the tasks edited on "the server"); the refusal comes from a loopback
// listener that answers every request with 401. Run in a throwaway home (scripts/screenshot):
// the two profiles are saved there.

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThreadPool>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>

#include "pellory_bridge/engine/plan/planner.hpp"
#include "pellory_bridge/engine/state/state.hpp"
#include "pellory_bridge/ical/vtodo.hpp"
#include "pellory_bridge/taskfile/parser.hpp"
#include "tray.hpp"
#include "window.hpp"

namespace {

constexpr const char* SAMPLE_TASKS =
    "# Week 12\n"
    "- [ ] Renew passport @due(2025-03-14) @id(passport) #admin\n"
    "- [ ] Call the plumber @priority(1) #home\n"
    "- [x] Send the quarterly report @id(q1-report) #work\n"
    "- [ ] Book the dentist @id(dentist) #home\n"
    "- [ ] Pay the electricity bill @due(2025-03-20) @id(bill) #home\n";

using namespace pellory_bridge;

void fill(desktop::Window& window) {
    window.findChild<QLineEdit*>("name")->setText(QStringLiteral("Work"));
    window.findChild<QLineEdit*>("source")->setText(QStringLiteral("/home/alex/notes/week.todo"));
    window.findChild<QLineEdit*>("url")->setText(
        QStringLiteral("https://dav.example.com/dav/tasks/"));
    window.findChild<QLineEdit*>("username")->setText(QStringLiteral("alex"));
    window.findChild<QLineEdit*>("password")->setText(QStringLiteral("app-token-0000"));
}

bool save(QWidget& widget, const QDir& dir, const char* name) {
    QApplication::processEvents();
    const QString path = dir.filePath(QString::fromUtf8(name));
    if (!widget.grab().save(path)) {
        std::fprintf(stderr, "cannot write %s\n", path.toLocal8Bit().constData());
        return false;
    }
    return true;
}

// The conflicts a phone makes: every task edited on the server after the last sync.
desktop::SyncResult conflict_result(const std::vector<LocalTask>& tasks) {
    desktop::SyncResult result;
    result.stopped_on_conflicts = true;
    for (const LocalTask& task : tasks) {
        SyncAction action;
        action.source_id = task.source_id;
        action.task = std::make_shared<const LocalTask>(task);
        RemoteTask remote;
        remote.source_id = task.source_id;
        LocalTask edited = task;
        edited.completed = !task.completed;
        if (task.source_id == "passport")
            edited.title = "Renew passport and ID card";
        remote.raw_data = build_ics(edited, "pellory-" + task.source_id, "bridge");
        action.kind = ActionKind::CONFLICT;
        action.reason = "remote ETag changed since the last successful sync";
        action.remote = std::make_shared<const RemoteTask>(std::move(remote));
        result.actions.push_back(std::move(action));
    }
    result.action_count = result.actions.size();
    return result;
}

// Answers every request with 401, as a server does to a password changed elsewhere.
void refuse_everything(QTcpServer& server) {
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&server] {
        while (QTcpSocket* socket = server.nextPendingConnection()) {
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                socket->readAll();
                socket->write(
                    "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"tasks\"\r\n"
                    "Content-Length: 0\r\nConnection: close\r\n\r\n");
                socket->disconnectFromHost();
            });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Pellory"));
    if (argc != 2) {
        std::fprintf(stderr, "usage: pellory-screenshot DIRECTORY\n");
        return 2;
    }
    const QDir dir(QString::fromLocal8Bit(argv[1]));
    const auto tasks = parse_text(SAMPLE_TASKS);

    desktop::Window window;
    fill(window);
    desktop::SyncResult preview;
    preview.dry_run = true;
    preview.actions = build_plan(tasks, new_state("/home/alex/notes/week.todo"), {}, PlanOptions{});
    preview.action_count = preview.actions.size();
    window.append(QStringLiteral("Profile saved. Secret stored in the system keychain."));
    window.append(QStringLiteral("[09:41:12] Work: Preview: ") +
                  desktop::plan_summary(preview.actions));
    window.present(preview);
    window.show();
    if (!save(window, dir, "screenshot.png"))
        return 1;

    desktop::Window conflicted;
    fill(conflicted);
    const desktop::SyncResult conflicts = conflict_result(tasks);
    QStringList ids;
    for (const std::string& id : conflict_ids(conflicts.actions))
        ids << QString::fromStdString(id);
    conflicted.append(QStringLiteral("[09:52:30] Work: Error: Sync stopped before changes because "
                                     "of conflicts: ") +
                      ids.join(QStringLiteral(", ")));
    conflicted.present(conflicts);
    conflicted.show();
    if (!save(conflicted, dir, "screenshot-conflict.png"))
        return 1;

    // Two saved profiles; "Work" syncs against a server that refuses its password.
    QTcpServer refusing;
    refuse_everything(refusing);
    if (!refusing.listen(QHostAddress::LocalHost)) {
        std::fprintf(stderr, "cannot listen on loopback\n");
        return 1;
    }
    const std::string notes_dir =
        QDir::temp().filePath(QStringLiteral("pellory-notes")).toStdString();
    QDir().mkpath(QString::fromStdString(notes_dir));
    {
        desktop::ProfileStore store;
        store.upsert(desktop::Profile::create(
            {.name = "Work",
             .source_path = notes_dir + "/week.todo",
             .collection_url =
                 "http://127.0.0.1:" + std::to_string(refusing.serverPort()) + "/dav/alex/tasks/",
             .username = "alex"}));
        store.upsert(desktop::Profile::create({.name = "Home",
                                               .source_path = notes_dir + "/home.todo",
                                               .collection_url = "https://dav.example.com/home/",
                                               .username = "alex"}));
        std::ofstream(notes_dir + "/week.todo") << SAMPLE_TASKS;
    }
    desktop::Window refused;
    refused.findChild<QLineEdit*>("password")->setText(QStringLiteral("old-app-token"));
    refused.show();
    QSystemTrayIcon* tray = desktop::install_tray(app, refused);
    refused.sync_now();
    while (refused.busy())
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    QApplication::processEvents();
    if (!save(refused, dir, "screenshot-password.png"))
        return 1;

    // The tray icon as a panel shows it (here waiting for a decision), with its menu below.
    QMenu* menu = tray->contextMenu();
    menu->popup(QPoint(40, 40));
    QApplication::processEvents();
    const QPixmap menu_image = menu->grab();
    const int icon_size = 32;
    const int pad = 8;
    QPixmap shot(qMax(menu_image.width(), 4 * (icon_size + pad)) + 2 * pad,
                 icon_size + menu_image.height() + 3 * pad);
    shot.fill(QColor(0x30, 0x34, 0x38));
    {
        QPainter painter(&shot);
        const desktop::TrayState states[] = {desktop::TrayState::idle, desktop::TrayState::syncing,
                                             desktop::TrayState::attention,
                                             desktop::TrayState::error};
        int x = pad;
        for (const auto state : states) {
            painter.drawPixmap(x, pad, desktop::tray_icon(state).pixmap(icon_size));
            x += icon_size + pad;
        }
        painter.drawPixmap(pad, icon_size + 2 * pad, menu_image);
    }
    const QString path = dir.filePath(QStringLiteral("screenshot-tray.png"));
    if (!shot.save(path)) {
        std::fprintf(stderr, "cannot write %s\n", path.toLocal8Bit().constData());
        return 1;
    }
    return 0;
}

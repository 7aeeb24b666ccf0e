// Renders the README screenshots of the desktop application:
//   pellory-screenshot DIRECTORY [SUFFIX]
// writes, each name ending in SUFFIX ("-2x" for a run at scale 2): screenshot.png (the overview
// of two profiles, one with a preview's plan), screenshot-conflict.png (a sync stopped on five
// conflicts, with their ways out), screenshot-settings.png (the settings page),
// screenshot-password.png (a sync the server refused the password of) and screenshot-tray.png
// (the four tray icon states, idle, syncing, attention and error, over the tray menu of two
// profiles). Each window at the size it opens with on this screen; a page that would need a
// scroll bar there fails the run. The plans are real plans of a small task list, made offline
// (a fresh state and an empty collection, then the tasks edited on "the server"); the refusal
// comes from a loopback listener that answers every request with 401. Run in a throwaway home
// (scripts/screenshot): the two profiles are saved there.

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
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

QString suffix;

bool save(QWidget& widget, const QDir& dir, const char* name) {
    // A few rounds: the tables fit their rows after the first layout, then the page lays out
    // again around them.
    for (int round = 0; round < 4; ++round)
        QApplication::processEvents();
    // Nothing may need scrolling at the size the window opens with.
    if (const auto* scroll = widget.findChild<QScrollArea*>(QStringLiteral("scroll"))) {
        if (scroll->verticalScrollBar()->isVisible() || scroll->horizontalScrollBar()->isVisible()) {
            std::fprintf(stderr, "%s: the window scrolls at %dx%d\n", name, widget.width(),
                         widget.height());
            return false;
        }
    }
    const QString path = dir.filePath(QString::fromUtf8(name) + suffix + QStringLiteral(".png"));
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

// A window as it opens on this screen.
void open_window(desktop::Window& window) {
    window.resize(desktop::Window::preferred_size(window.screen()->availableGeometry().size()));
    window.show();
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Pellory"));
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: pellory-screenshot DIRECTORY [SUFFIX]\n");
        return 2;
    }
    const QDir dir(QString::fromLocal8Bit(argv[1]));
    if (argc == 3)
        suffix = QString::fromLocal8Bit(argv[2]);
    const auto tasks = parse_text(SAMPLE_TASKS);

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
    const auto work = desktop::Profile::create(
        {.name = "Work",
         .source_path = notes_dir + "/week.todo",
         .collection_url =
             "http://127.0.0.1:" + std::to_string(refusing.serverPort()) + "/dav/alex/tasks/",
         .username = "alex"});
    const auto home = desktop::Profile::create({.name = "Home",
                                                .source_path = notes_dir + "/home.todo",
                                                .collection_url = "https://dav.example.com/home/",
                                                .username = "alex"});
    {
        desktop::ProfileStore store;
        store.upsert(work);
        store.upsert(home);
        std::ofstream(notes_dir + "/week.todo") << SAMPLE_TASKS;
        std::ofstream(notes_dir + "/home.todo") << "- [ ] Water the plants\n";
    }
    // Home delivered its task; Work previews its list.
    const auto home_tasks = parse_text("- [ ] Water the plants\n- [ ] Descale the kettle\n");
    desktop::SyncResult delivered;
    delivered.actions =
        build_plan(home_tasks, new_state(notes_dir + "/home.todo"), {}, PlanOptions{});
    delivered.action_count = delivered.actions.size();
    desktop::SyncResult preview;
    preview.dry_run = true;
    preview.actions = build_plan(tasks, new_state(notes_dir + "/week.todo"), {}, PlanOptions{});
    preview.action_count = preview.actions.size();

    desktop::Window window;
    window.show_profile_status(home.id());
    window.present(delivered);
    window.show_profile_status(work.id());
    window.present(preview);
    open_window(window);
    if (!save(window, dir, "screenshot"))
        return 1;

    desktop::Window conflicted;
    conflicted.show_profile_status(home.id());
    conflicted.present(delivered);
    conflicted.show_profile_status(work.id());
    conflicted.present(conflict_result(tasks));
    open_window(conflicted);
    if (!save(conflicted, dir, "screenshot-conflict"))
        return 1;

    conflicted.show_settings();
    if (!save(conflicted, dir, "screenshot-settings"))
        return 1;

    desktop::Window refused;
    refused.findChild<QLineEdit*>("password")->setText(QStringLiteral("old-app-token"));
    open_window(refused);
    QSystemTrayIcon* tray = desktop::install_tray(app, refused);
    refused.sync_now();
    while (refused.busy())
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    QApplication::processEvents();
    if (!save(refused, dir, "screenshot-password"))
        return 1;

    // The tray icon as a panel shows it (here waiting for a decision), with its menu below.
    QMenu* menu = tray->contextMenu();
    menu->popup(QPoint(40, 40));
    QApplication::processEvents();
    const QPixmap menu_image = menu->grab();
    const int icon_size = 32;
    const int pad = 8;
    const qreal ratio = menu_image.devicePixelRatio();
    QPixmap shot(QSize(qMax(qRound(menu_image.width() / ratio), 4 * (icon_size + pad)) + 2 * pad,
                       icon_size + qRound(menu_image.height() / ratio) + 3 * pad) *
                 ratio);
    shot.setDevicePixelRatio(ratio);
    shot.fill(QColor(0x30, 0x34, 0x38));
    {
        QPainter painter(&shot);
        const desktop::TrayState states[] = {desktop::TrayState::idle, desktop::TrayState::syncing,
                                             desktop::TrayState::attention,
                                             desktop::TrayState::error};
        int x = pad;
        for (const auto state : states) {
            painter.drawPixmap(QRect(x, pad, icon_size, icon_size),
                               desktop::tray_icon(state).pixmap(QSize(icon_size, icon_size), ratio));
            x += icon_size + pad;
        }
        painter.drawPixmap(pad, icon_size + 2 * pad, menu_image);
    }
    const QString path = dir.filePath(QStringLiteral("screenshot-tray") + suffix +
                                      QStringLiteral(".png"));
    if (!shot.save(path)) {
        std::fprintf(stderr, "cannot write %s\n", path.toLocal8Bit().constData());
        return 1;
    }
    return 0;
}

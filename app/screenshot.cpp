// Renders the README screenshots of the desktop application:
//   pellory-screenshot DIRECTORY
// writes screenshot.png (the window with a preview's plan table), screenshot-conflict.png (a
// sync stopped on a conflict, with its ways out) and screenshot-tray.png (the four tray icon
// states, idle, syncing, attention and error, over the tray menu). The
// plans are real plans of a small task list, made offline (a fresh state and an empty
// collection, then the same task edited on "the server"), so no server is needed. Nothing is
// saved: no profile, no keychain entry.

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

#include <cstdio>
#include <map>
#include <memory>

#include "pellory_bridge/engine/planner.hpp"
#include "pellory_bridge/engine/state.hpp"
#include "pellory_bridge/ical/vtodo.hpp"
#include "pellory_bridge/taskfile/parser.hpp"
#include "tray.hpp"
#include "window.hpp"

namespace {

constexpr const char* SAMPLE_TASKS =
    "# Week 12\n"
    "- [ ] Renew passport @due(2025-03-14) @id(passport) #admin\n"
    "- [ ] Call the plumber @priority(1) #home\n"
    "- [x] Send the quarterly report @id(q1-report) #work\n";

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

// The conflict a phone makes: the passport task, renamed on the server after the last sync.
desktop::SyncResult conflict_result(const std::vector<LocalTask>& tasks) {
    desktop::SyncResult result;
    result.stopped_on_conflicts = true;
    for (const LocalTask& task : tasks) {
        SyncAction action;
        action.source_id = task.source_id;
        action.task = std::make_shared<const LocalTask>(task);
        if (task.source_id == "passport") {
            RemoteTask remote;
            remote.source_id = task.source_id;
            LocalTask edited = task;
            edited.title = "Renew passport and ID card";
            edited.completed = true;
            remote.raw_data = build_ics(edited, "pellory-passport", "bridge");
            action.kind = ActionKind::CONFLICT;
            action.reason = "remote ETag changed since the last successful sync";
            action.remote = std::make_shared<const RemoteTask>(std::move(remote));
        } else {
            action.kind = ActionKind::NOOP;
            action.reason = "unchanged";
        }
        result.actions.push_back(std::move(action));
    }
    result.action_count = result.actions.size();
    return result;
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
    window.append(
        QStringLiteral("[09:41:07] Profile saved. Secret stored in the system keychain."));
    window.append(QStringLiteral("[09:41:12] Preview: ") + QString::number(preview.action_count) +
                  QStringLiteral(" planned: 3 create"));
    window.present(preview);
    window.show();
    if (!save(window, dir, "screenshot.png"))
        return 1;

    desktop::Window conflicted;
    fill(conflicted);
    conflicted.append(QStringLiteral(
        "[09:52:30] Error: Sync stopped before changes because of conflicts: passport"));
    conflicted.present(conflict_result(tasks));
    conflicted.show();
    if (!save(conflicted, dir, "screenshot-conflict.png"))
        return 1;

    // The tray icon as a panel shows it (here waiting for a decision), with its menu below.
    QSystemTrayIcon* tray = desktop::install_tray(app, window);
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

#include "plan_view.hpp"

#include <QBrush>
#include <QColor>
#include <QFont>
#include <QHeaderView>
#include <QTableWidget>
#include <QTableWidgetItem>

#include <algorithm>
#include <array>
#include <exception>
#include <optional>

#include "pellory_bridge/engine/plan/explain.hpp"
#include "pellory_bridge/ical/vtodo.hpp"
#include "pellory_bridge/taskfile/task.hpp"

namespace pellory_bridge::desktop {

namespace {

QString to_qstring(const std::string& text) {
    return QString::fromStdString(text);
}

QColor kind_colour(ActionKind kind) {
    switch (kind) {
        case ActionKind::CREATE:
            return QColor(0x2f, 0x8a, 0x4c);
        case ActionKind::UPDATE:
        case ActionKind::ADOPT:
        case ActionKind::COMPLETE_LOCAL:
        case ActionKind::REOPEN_LOCAL:
            return QColor(0x2a, 0x62, 0xb0);
        case ActionKind::CANCEL:
        case ActionKind::MARK_MISSING:
        case ActionKind::KEEP_MISSING:
            return QColor(0xb0, 0x6a, 0x1e);
        case ActionKind::CONFLICT:
            return QColor(0xc0, 0x2b, 0x2b);
        case ActionKind::NOOP:
            break;
    }
    return QColor(0x64, 0x70, 0x6a);
}

// The server's reading of the object, when there is one and it can be read.
std::optional<CanonicalTask> remote_reading(const SyncAction& action) {
    if (!action.remote || action.remote->raw_data.empty())
        return std::nullopt;
    try {
        return canonical_from_ics(action.remote->raw_data);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

QString due_of(const SyncAction& action, const std::optional<CanonicalTask>& remote) {
    if (action.task)
        return action.task->due ? to_qstring(*action.task->due) : QString();
    if (remote && remote->due)
        return to_qstring(*remote->due);
    return {};
}

QString quoted_text(const QString& text) {
    return QStringLiteral("\u201c") + text + QStringLiteral("\u201d");
}

QString optional_text(const std::optional<std::string>& value) {
    return value ? quoted_text(to_qstring(*value)) : QStringLiteral("none");
}

QString tags_text(const std::vector<std::string>& tags) {
    QStringList out;
    for (const auto& t : tags)
        out << to_qstring(t);
    return out.isEmpty() ? QStringLiteral("none") : quoted_text(out.join(QStringLiteral(", ")));
}

QString status_text(const std::string& status) {
    if (status == "COMPLETED")
        return QStringLiteral("done");
    if (status == "NEEDS-ACTION")
        return QStringLiteral("open");
    return to_qstring(status).toLower();
}

QString difference_line(const char* field, const QString& file, const QString& server) {
    return QString::fromUtf8(field) + QStringLiteral(": file ") + file +
           QStringLiteral(", server ") + server;
}

QTableWidgetItem* table_item(const QString& text) {
    auto* item = new QTableWidgetItem(text);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    return item;
}

}  // namespace

void fill_plan_table(QTableWidget& table, const std::vector<SyncAction>& plan) {
    table.clearContents();
    table.setRowCount(0);
    std::size_t unchanged = 0;
    for (const SyncAction& action : plan) {
        if (action.kind == ActionKind::NOOP) {
            ++unchanged;
            continue;
        }
        const auto remote = remote_reading(action);
        const int row = table.rowCount();
        table.insertRow(row);
        auto* kind = table_item(kind_label(action.kind));
        kind->setForeground(QBrush(kind_colour(action.kind)));
        QFont bold = kind->font();
        bold.setBold(true);
        kind->setFont(bold);
        table.setItem(row, 0, kind);
        table.setItem(row, 1, table_item(task_title(action)));
        table.setItem(row, 2, table_item(due_of(action, remote)));
        table.setItem(row, 3, table_item(to_qstring(action.reason)));
    }
    if (unchanged > 0) {
        const int row = table.rowCount();
        table.insertRow(row);
        auto* kind = table_item(kind_label(ActionKind::NOOP));
        kind->setForeground(QBrush(kind_colour(ActionKind::NOOP)));
        table.setItem(row, 0, kind);
        auto* count = table_item(unchanged == 1 ? QStringLiteral("1 task")
                                           : QString::number(unchanged) + QStringLiteral(" tasks"));
        QFont italic = count->font();
        italic.setItalic(true);
        count->setFont(italic);
        table.setItem(row, 1, count);
        table.setItem(row, 2, table_item(QString()));
        table.setItem(row, 3, table_item(QStringLiteral("already on the server as in the file")));
    }
    table.resizeRowsToContents();
}

ConflictView describe_conflict(const SyncAction& action) {
    const auto remote = remote_reading(action);
    ConflictView view;
    view.source_id = to_qstring(action.source_id);
    view.title = task_title(action);
    const std::vector<WayOut> ways = ways_out(action);
    view.can_keep_file_version =
        std::find(ways.begin(), ways.end(), WayOut::RESOLVE_LOCAL) != ways.end();
    // The field list says what a person would have to look at; this, why it was left alone.
    view.explanation = !action.task ? QStringLiteral("removed from the file, changed on the server")
                       : !remote    ? QStringLiteral("changed in the file, removed from the server")
                                    : QStringLiteral("changed on the server since the last sync");
    if (!action.task) {
        view.differences << QStringLiteral("The task is no longer in the file");
        return view;
    }
    if (!remote) {
        view.differences << QStringLiteral("The task is no longer on the server");
        return view;
    }
    const CanonicalTask file = canonical_task(*action.task);
    const auto priority = [](const std::optional<std::int64_t>& p) {
        return p ? QString::number(*p) : QStringLiteral("none");
    };
    // The fields another client changes, as the command line lists them; the description holds
    // the file's own line and would only repeat the status or title difference.
    for (const TaskField field : differing_client_fields(file, *remote)) {
        switch (field) {
            case TaskField::TITLE:
                view.differences << difference_line("Title", quoted_text(to_qstring(file.title)),
                                                    quoted_text(to_qstring(remote->title)));
                break;
            case TaskField::DUE:
                view.differences << difference_line("Due", optional_text(file.due),
                                                    optional_text(remote->due));
                break;
            case TaskField::PRIORITY:
                view.differences << difference_line("Priority", priority(file.priority),
                                                    priority(remote->priority));
                break;
            case TaskField::TAGS:
                view.differences << difference_line("Tags", tags_text(file.tags),
                                                    tags_text(remote->tags));
                break;
            case TaskField::STATUS:
                view.differences << difference_line("Status", status_text(file.status),
                                                    status_text(remote->status));
                break;
            case TaskField::DESCRIPTION:
            case TaskField::SOURCE_ID:
                break;
        }
    }
    if (view.differences.isEmpty())
        view.differences << QStringLiteral("Changed on the server since the last sync");
    return view;
}

}  // namespace pellory_bridge::desktop

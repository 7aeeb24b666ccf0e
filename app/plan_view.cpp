/*
 * Turns planned sync actions into display text at two levels: a whole plan as rows in the caller's
 * table, and one conflict as parallel lists of strings. Both entry points first have the server's
 * copy parsed into an optional task, and the helpers then choose wording by which of the two sides
 * is present. Field values in conflicts share one formatter, so a due date or tag list reads the
 * same in each column. Nothing is kept between calls and the actions are left unmodified.
 */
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
#include "pellory_bridge/taskfile/markers.hpp"
#include "pellory_bridge/taskfile/task.hpp"

namespace pellory_bridge::desktop {

namespace {

QString to_qstring(const std::string& text) {
    return QString::fromStdString(text);
}

// The switch has no default label, so a compiler that checks enum switches can point out a kind
// added later. Until such a kind gets a case it falls through to the same grey as NOOP.
QColor kind_colour(ActionKind kind) {
    switch (kind) {
        case ActionKind::CREATE:
            return QColor(0x2f, 0x8a, 0x4c);
        case ActionKind::UPDATE:
        case ActionKind::ADOPT:
        case ActionKind::COMPLETE_LOCAL:
        case ActionKind::REOPEN_LOCAL:
        case ActionKind::ADVANCE:
        case ActionKind::TAKE_REMOTE:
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
    // A missing object and an empty body both count as no reading, so callers have one optional to
    // test.
    if (!action.remote || action.remote->raw_data.empty())
        return std::nullopt;
    // One malformed object must not abort the whole table or conflict view, so a parse failure is
    // absorbed here.
    try {
        return canonical_from_ics(action.remote->raw_data);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

QString due_of(const SyncAction& action, const std::optional<CanonicalTask>& remote) {
    // The file's task decides even when it has no date: with no due in the file and 2025-03-20 on
    // the server, the result is empty. The server's date is used when the action carries no file
    // task.
    if (action.task)
        return action.task->due ? to_qstring(*action.task->due) : QString();
    if (remote && remote->due)
        return to_qstring(*remote->due);
    return {};
}

// The start, repeat, reminders and parent of the file's task, one per line, for the row's
// tooltip; empty for a task without them.
QString markers_of(const SyncAction& action) {
    QStringList lines;
    if (!action.task)
        return {};
    const LocalTask& task = *action.task;
    if (task.start)
        lines << QStringLiteral("Starts ") + to_qstring(*task.start);
    if (task.repeat)
        lines << QStringLiteral("Repeats ") + to_qstring(repeat_words(*task.repeat));
    // Without this check a task with no reminders would get a bare "Reminders: " line.
    if (!task.reminders.empty()) {
        QStringList reminders;
        for (const std::string& reminder : task.reminders)
            reminders << to_qstring(reminder);
        lines << QStringLiteral("Reminders: ") + reminders.join(QStringLiteral(", "));
    }
    if (task.parent)
        lines << QStringLiteral("Subtask of ") + to_qstring(*task.parent);
    return lines.join(QLatin1Char('\n'));
}

QString quoted_text(const QString& text) {
    return QStringLiteral("\u201c") + text + QStringLiteral("\u201d");
}

// One field's value as a person reads it, without naming the field where the value says it.
QString value_text(const std::string& field, const nlohmann::ordered_json& value) {
    // Strings are unwrapped because dump() would keep their JSON quotes; a number such as 1 dumps
    // as plain 1. A null would dump as the word "null", which is why the title, due and priority
    // branches test for it first.
    const auto text = [&] {
        return value.is_string() ? to_qstring(value.get<std::string>())
                                 : to_qstring(value.dump());
    };
    if (field == "title")
        return value.is_null() ? QStringLiteral("no title") : quoted_text(text());
    if (field == "due")
        return value.is_null() ? QStringLiteral("no due date") : QStringLiteral("due ") + text();
    if (field == "priority")
        return value.is_null() ? QStringLiteral("no priority")
                               : QStringLiteral("priority ") + text();
    if (field == "tags") {
        QStringList tags;
        // Any value that is not an array, null included, leaves the list empty and reads as "no
        // tags", just like an empty array. ["home", "admin"] becomes "tags home, admin".
        if (value.is_array()) {
            for (const auto& tag : value)
                tags << (tag.is_string() ? to_qstring(tag.get<std::string>())
                                         : to_qstring(tag.dump()));
        }
        return tags.isEmpty() ? QStringLiteral("no tags")
                              : QStringLiteral("tags ") + tags.join(QStringLiteral(", "));
    }
    if (field == "status") {
        // Comparing JSON with a literal is simply false for a non-string value, so no type check
        // is needed.
        if (value == "COMPLETED")
            return QStringLiteral("done");
        if (value == "NEEDS-ACTION")
            return QStringLiteral("not done");
        return text().toLower();
    }
    return text();
}

// What was delivered of this field, where the difference records it.
template <typename Difference>
QString delivered_text(const Difference& d) {
    // Resolved at compile time, and this has to stay a template for a missing member to select the
    // last branch instead of failing to compile. The has_value test comes first because an
    // optional member would also satisfy the plainer test below it.
    if constexpr (requires { d.delivered_value.has_value(); }) {
        return d.delivered_value ? value_text(d.field, *d.delivered_value) : QString();
    } else if constexpr (requires { d.delivered_value; }) {
        return value_text(d.field, d.delivered_value);
    } else {
        return QString();
    }
}

// The flags leave out editing, so the table is read-only. The caller must hand the item to a
// table, which then owns and deletes it.
QTableWidgetItem* table_item(const QString& text) {
    auto* item = new QTableWidgetItem(text);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    return item;
}

}  // namespace

void fill_plan_table(QTableWidget& table, const std::vector<SyncAction>& plan) {
    // Clears rows but keeps the headers and column count, which the caller must have set up with
    // four columns. Sorting should be off while filling, or a row could move after its first item
    // is set and the rest would land in another row.
    table.clearContents();
    table.setRowCount(0);
    std::size_t unchanged = 0;
    for (const SyncAction& action : plan) {
        if (action.kind == ActionKind::NOOP) {
            ++unchanged;
            continue;
        }
        const auto remote = remote_reading(action);
        // The row count before insertion is the new row's index. It can differ from the action's
        // position in the plan, since NOOP actions are skipped.
        const int row = table.rowCount();
        table.insertRow(row);
        auto* kind = table_item(kind_label(action.kind));
        kind->setForeground(QBrush(kind_colour(action.kind)));
        QFont bold = kind->font();
        bold.setBold(true);
        kind->setFont(bold);
        table.setItem(row, 0, kind);
        auto* title = table_item(task_title(action));
        title->setToolTip(markers_of(action));
        table.setItem(row, 1, title);
        table.setItem(row, 2, table_item(due_of(action, remote)));
        table.setItem(row, 3, table_item(to_qstring(action.reason)));
    }
    // Five actions of which three are NOOP give two rows plus a last one reading "3 tasks". With
    // none unchanged the row is left out, so an empty plan gives an empty table.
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
        // A cell without an item would take the widget's default flags, which allow editing.
        table.setItem(row, 2, table_item(QString()));
        table.setItem(row, 3, table_item(QStringLiteral("already on the server as in the file")));
    }
    table.resizeRowsToContents();
}

// The explanation's conditions are tried in order: an unwritable file takes precedence over a
// missing side, and a missing file task over a missing server reading.
ConflictView describe_conflict(const SyncAction& action) {
    const auto remote = remote_reading(action);
    ConflictView view;
    view.source_id = to_qstring(action.source_id);
    view.title = task_title(action);
    if (action.task)
        view.line = action.task->line_number;
    const std::vector<WayOut> ways = ways_out(action);
    view.can_keep_file_version =
        std::find(ways.begin(), ways.end(), WayOut::RESOLVE_LOCAL) != ways.end();
    // The field list says what a person would have to look at; this, why it was left alone.
    view.explanation =
        action.conflict == ConflictKind::UNWRITABLE_FILE
            ? QStringLiteral("changed on another device; the task file cannot be written safely")
        : !action.task ? QStringLiteral("removed from the file, changed on the server")
        : !remote      ? QStringLiteral("changed in the file, removed from the server")
                       : QStringLiteral("changed on the server since the last sync");
    // With one side absent there are no fields to pair, so each list gets a single entry about the
    // task as a whole.
    if (!action.task || !remote) {
        view.delivered << QString();
        view.file << (action.task ? QStringLiteral("still in the file")
                                  : QStringLiteral("removed from the file"));
        view.server << (remote ? QStringLiteral("changed since the last sync")
                               : QStringLiteral("deleted on the server"));
        return view;
    }
    // The fields another client changes, as the command line lists them; the description holds
    // the file's own line and would only repeat the status or title difference.
    for (const FieldDifference& d : field_differences(action)) {
        // An unknown delivered value is still appended, as an empty string; skipping it would
        // shift later entries against the other two lists.
        view.delivered << delivered_text(d);
        view.file << value_text(d.field, d.file_value);
        view.server << value_text(d.field, d.server_value);
    }
    // The lists grow in step, so testing one covers all three, and the result has at least one
    // entry in each.
    if (view.file.isEmpty()) {
        // Only what no column shows (the description, another client's own properties).
        view.delivered << QString();
        view.file << QStringLiteral("as delivered");
        view.server << QStringLiteral("edited in details Pellory does not show");
    }
    return view;
}

}  // namespace pellory_bridge::desktop

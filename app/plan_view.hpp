#pragma once
// A plan as people read it: a table with one row per action that does something (kind in
// colour, title, due, reason), the unchanged tasks folded into one counted row, and a line of
// counts. Conflicts are described field by field (what the file says, what the server says).

#include <QString>
#include <QStringList>

#include <vector>

#include "pellory_bridge/engine/models.hpp"

class QTableWidget;

namespace pellory_bridge::desktop {

// The word the window shows for a kind: "create", "update", "unchanged", "missing", ...
QString kind_label(ActionKind kind);

// "4 planned: 1 update, 3 unchanged" (kinds in plan order of first appearance is not kept: the
// order is create, update, adopt, cancel, missing, kept missing, conflict, unchanged).
QString plan_summary(const std::vector<SyncAction>& plan);

// Columns: Kind, Title, Due, Reason.
void fill_plan_table(QTableWidget& table, const std::vector<SyncAction>& plan);

// One conflict as the window lists it.
struct ConflictView {
    QString source_id;
    QString title;
    // One line per field that differs: "Title: file “A”, server “B”".
    QStringList differences;
    QString explanation;
};

ConflictView describe_conflict(const SyncAction& action);

}  // namespace pellory_bridge::desktop

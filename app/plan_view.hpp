#pragma once
// A plan as people read it: a table with one row per action that does something (kind in
// colour, title, due, reason), the unchanged tasks folded into one counted row, and a line of
// counts. Conflicts are described field by field (what the file says, what the server says).

#include <QString>
#include <QStringList>

#include <vector>

#include "desktop/outcome.hpp"
#include "pellory_bridge/engine/plan/models.hpp"

class QTableWidget;

namespace pellory_bridge::desktop {

// Columns: Kind, Title, Due, Reason. The reason is the planner's own ("ticked" and "unticked"
// for an update whose only change is the task's checkbox).
void fill_plan_table(QTableWidget& table, const std::vector<SyncAction>& plan);

// One conflict as the window lists it.
struct ConflictView {
    QString source_id;
    QString title;
    // One entry per field that differs: "Title: file “A”, server “B”".
    QStringList differences;
    // Why the task was left alone, in the window's words.
    QString explanation;
    // Whether keeping the file's version (and overwriting the server's copy) settles it.
    bool can_keep_file_version = false;
};

ConflictView describe_conflict(const SyncAction& action);

}  // namespace pellory_bridge::desktop

#pragma once
// A plan as people read it: a table with one row per action that does something (kind in
// colour, title, due, reason), the unchanged tasks folded into one counted row, and a line of
// counts. Conflicts are described field by field: what was last delivered, what the file says,
// what the server holds.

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
    QString source_id;  // for the engine only: never shown
    QString title;
    int line = 0;  // the task's line in the task file; 0 when it left the file
    // One entry per field that differs, the same fields in the same order in each: what was
    // last delivered (empty entries where the plan does not know), what the file says, what
    // the server holds ("“Renew passport”", "due 2025-03-14", "done").
    QStringList delivered;
    QStringList file;
    QStringList server;
    // Why the task was left alone, in the window's words.
    QString explanation;
    // Whether keeping the file's version (and overwriting the server's copy) settles it.
    bool can_keep_file_version = false;
};

ConflictView describe_conflict(const SyncAction& action);

}  // namespace pellory_bridge::desktop

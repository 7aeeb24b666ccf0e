#include "pellory_bridge/engine/run/checkbox_edit.hpp"

#include <algorithm>

#include "pellory_bridge/errors.hpp"
#include "pellory_bridge/taskfile/parser.hpp"

namespace pellory_bridge {

// Both edits are line changes of the one line editor (line_edit.hpp), which touches only the
// spans it changes and reads the result again.

LineChange advance_change(const AdvanceEdit& edit) {
    LineChange change{edit.line_number, {TaskField::STATUS}, {}};
    change.values.status = "NEEDS-ACTION";
    // The next occurrence's dates are written as the repeat computed them.
    change.keep_form = false;
    if (edit.due) {
        change.fields.push_back(TaskField::DUE);
        change.values.due = edit.due;
    }
    if (edit.start) {
        change.fields.push_back(TaskField::START);
        change.values.start = edit.start;
    }
    return change;
}

std::string with_advances(std::string_view text, const std::vector<AdvanceEdit>& edits) {
    if (edits.empty())
        return std::string(text);
    std::vector<LineChange> changes;
    for (const AdvanceEdit& edit : edits)
        changes.push_back(advance_change(edit));
    // A repeat moves its dates on; it never gives a line a marker it lacks (one that lost its
    // @due since the plan leaves the whole edit alone).
    std::vector<LocalTask> tasks;
    try {
        tasks = parse_text(text);
    } catch (const ParseError& e) {
        throw ConflictError(std::string("Cannot move a repeat on: the task file does not read: ") +
                            e.what());
    }
    for (const AdvanceEdit& edit : edits) {
        const auto task = std::find_if(tasks.begin(), tasks.end(), [&](const LocalTask& t) {
            return t.line_number == edit.line_number;
        });
        if (task == tasks.end() || (edit.due && !task->due) || (edit.start && !task->start))
            throw ConflictError("Cannot move the repeat on line " +
                                std::to_string(edit.line_number) +
                                " of the task file on: the line lacks the date to move; the file "
                                "was left as it is");
    }
    return with_line_changes(text, changes);
}

std::string with_checkboxes(std::string_view text, const std::vector<CheckboxEdit>& edits) {
    std::vector<LineChange> changes;
    for (const CheckboxEdit& edit : edits) {
        LineChange change{edit.line_number, {TaskField::STATUS}, {}};
        change.values.status = edit.completed ? "COMPLETED" : "NEEDS-ACTION";
        changes.push_back(std::move(change));
    }
    return with_line_changes(text, changes);
}

}  // namespace pellory_bridge

#include "pellory_bridge/engine/run/checkbox_edit.hpp"

#include "pellory_bridge/errors.hpp"
#include "pellory_bridge/taskfile/parser.hpp"

namespace pellory_bridge {

namespace {

[[noreturn]] void refuse(int line_number, const std::string& why) {
    throw ConflictError("Cannot set the checkbox on line " + std::to_string(line_number) +
                        " of the task file: " + why + "; the file was left as it is");
}

const CheckboxEdit* edit_of(const std::vector<CheckboxEdit>& edits, int line_number) {
    for (const CheckboxEdit& edit : edits) {
        if (edit.line_number == line_number)
            return &edit;
    }
    return nullptr;
}

// The edited text must read as the original did but for the edited tasks' completion.
void check_same_tasks(std::string_view before, std::string_view after,
                      const std::vector<CheckboxEdit>& edits) {
    std::vector<LocalTask> old_tasks;
    std::vector<LocalTask> new_tasks;
    try {
        old_tasks = parse_text(before);
        new_tasks = parse_text(after);
    } catch (const ParseError& e) {
        refuse(edits.empty() ? 0 : edits.front().line_number,
               std::string("the edited file does not read: ") + e.what());
    }
    if (old_tasks.size() != new_tasks.size())
        refuse(edits.front().line_number, "the edit would change the file's tasks");
    for (std::size_t i = 0; i < old_tasks.size(); ++i) {
        LocalTask expected = old_tasks[i];
        const LocalTask& got = new_tasks[i];
        if (const CheckboxEdit* edit = edit_of(edits, expected.line_number)) {
            expected.completed = edit->completed;
            expected.raw_line = got.raw_line;
        }
        if (!(expected == got))
            refuse(expected.line_number, "the edit would change more than the checkbox");
    }
}

}  // namespace

std::string with_checkboxes(std::string_view text, const std::vector<CheckboxEdit>& edits) {
    std::string out(text);
    for (const CheckboxEdit& edit : edits) {
        const std::optional<std::size_t> at = checkbox_offset(text, edit.line_number);
        if (!at)
            refuse(edit.line_number, "the line has no checkbox");
        out[*at] = edit.completed ? 'x' : ' ';
    }
    check_same_tasks(text, out, edits);
    return out;
}

}  // namespace pellory_bridge

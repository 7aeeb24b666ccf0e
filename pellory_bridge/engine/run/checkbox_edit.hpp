#pragma once
// The edits Pellory makes to a task file: setting a task line's checkbox when another client
// completed or reopened the task (exactly one character per edited line changes, the one
// between "[" and "]"), moving a repeating task that was ticked to its next occurrence (its
// box cleared and the values of its @due and @start replaced), and writing other clients'
// changes into a line (line_edit.hpp). Every other byte of the file (line ends, encoding, the
// other lines) stays as it is.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellory_bridge/taskfile/line_edit.hpp"

namespace pellory_bridge {

struct CheckboxEdit {
    int line_number = 0;  // as LocalTask::line_number
    bool completed = false;
};

// A repeating task's line moved on: unticked, with these normalised values in its @due and
// @start markers (a marker the line lacks is not added).
struct AdvanceEdit {
    int line_number = 0;
    std::optional<std::string> due;
    std::optional<std::string> start;
};

// The line change that moves a repeat on (its box cleared, its dates replaced, normalised).
LineChange advance_change(const AdvanceEdit& edit);

// `text` with each advanced line edited. The result is parsed again and must give the same
// tasks but for the edited ones' completion, due and start (and raw line); otherwise, or when
// a line has no checkbox, ConflictError, naming the line.
std::string with_advances(std::string_view text, const std::vector<AdvanceEdit>& edits);

// `text` with the box of each edited line set to "x" (completed) or " " (open). The result is
// parsed again and must give the same tasks but for the edited ones' completion (and raw line);
// otherwise, or when a line has no checkbox, ConflictError, naming the line.
std::string with_checkboxes(std::string_view text, const std::vector<CheckboxEdit>& edits);

}  // namespace pellory_bridge

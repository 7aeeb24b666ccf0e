#pragma once
// The one edit Pellory ever makes to a task file: setting a task line's checkbox when another
// client completed or reopened the task. Exactly one character per edited line changes, the
// one between "[" and "]"; every other byte of the file (line ends, encoding, the other lines)
// stays as it is.

#include <string>
#include <string_view>
#include <vector>

namespace pellory_bridge {

struct CheckboxEdit {
    int line_number = 0;  // as LocalTask::line_number
    bool completed = false;
};

// `text` with the box of each edited line set to "x" (completed) or " " (open). The result is
// parsed again and must give the same tasks but for the edited ones' completion (and raw line);
// otherwise, or when a line has no checkbox, ConflictError, naming the line.
std::string with_checkboxes(std::string_view text, const std::vector<CheckboxEdit>& edits);

}  // namespace pellory_bridge

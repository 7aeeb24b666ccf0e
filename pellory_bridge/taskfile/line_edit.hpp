#pragma once
// Writing another client's change of a task into its line of the task file. Only the spans of
// what changed are touched: the box character, the value of an @due(...), @start(...) or
// @priority(...) marker (or the marker added at the end of the content, or taken away with the white space
// before it), a #tag added or removed, the title's words that changed. A task whose title
// changes and that has no explicit ID gets "@id(<its current ID>)" at the end, so that it
// keeps its identity. Every other byte of the file (bullet, box, indentation, spacing between
// untouched words, line ends, the other lines) stays as it is. Pure: text in, text out.

#include <string>
#include <string_view>
#include <vector>

#include "pellory_bridge/taskfile/task.hpp"

namespace pellory_bridge {

struct LineChange {
    int line_number = 0;  // as LocalTask::line_number
    // The fields to write: TITLE, DUE, START, PRIORITY, TAGS and STATUS; others are refused.
    std::vector<TaskField> fields;
    // Their new values, as canonical_from_ics reads them from the server's copy.
    CanonicalTask values;
    // Dates in the form the line wrote the old value (due_like); false: as `values` has them.
    bool keep_form = true;
};

// `text` with each change written into its line. The result is parsed again and must give the
// same tasks, but for the changed fields (and raw line) of the changed ones; otherwise, or when
// a line cannot hold a value (a status other than completed or open, a box the line lacks, a
// priority outside 0 to 9, a tag no "#word" can spell, a title the file would read otherwise),
// ConflictError naming the line and why. `text` must be valid UTF-8.
std::string with_line_changes(std::string_view text, const std::vector<LineChange>& changes);

// `due` (normalised, as Due::format writes it) in the form `written` used for the line's old
// value where that form can hold it (basic or extended, "Z", minutes without seconds), else
// in the normalised form.
std::string due_like(std::string_view written, const std::string& due);

}  // namespace pellory_bridge

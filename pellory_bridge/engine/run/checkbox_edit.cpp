#include "pellory_bridge/engine/run/checkbox_edit.hpp"

#include <algorithm>
#include <exception>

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

// The byte range of the value of "@name(...)" in the line [begin, end) of `text`: the marker
// at the start of the line or after a space or tab, its value up to the first ")".
std::optional<std::pair<std::size_t, std::size_t>> marker_value(std::string_view text,
                                                                std::size_t begin,
                                                                std::size_t end,
                                                                std::string_view name) {
    const std::string opening = "@" + std::string(name) + "(";
    for (std::size_t at = text.find(opening, begin); at != std::string_view::npos && at < end;
         at = text.find(opening, at + 1)) {
        if (at > begin && text[at - 1] != ' ' && text[at - 1] != '\t')
            continue;
        const std::size_t value = at + opening.size();
        const std::size_t close = text.find(')', value);
        if (close == std::string_view::npos || close >= end || close == value)
            return std::nullopt;
        return std::pair{value, close};
    }
    return std::nullopt;
}

// The advanced lines must read as before but for completion, due and start.
void check_advanced(std::string_view before, std::string_view after,
                    const std::vector<AdvanceEdit>& edits) {
    std::vector<LocalTask> old_tasks;
    std::vector<LocalTask> new_tasks;
    try {
        old_tasks = parse_text(before);
        new_tasks = parse_text(after);
    } catch (const ParseError& e) {
        refuse(edits.front().line_number, std::string("the edited file does not read: ") + e.what());
    }
    if (old_tasks.size() != new_tasks.size())
        refuse(edits.front().line_number, "the edit would change the file's tasks");
    for (std::size_t i = 0; i < old_tasks.size(); ++i) {
        LocalTask expected = old_tasks[i];
        const LocalTask& got = new_tasks[i];
        for (const AdvanceEdit& edit : edits) {
            if (edit.line_number != expected.line_number)
                continue;
            expected.completed = false;
            expected.raw_line = got.raw_line;
            if (edit.due)
                expected.due = edit.due;
            if (edit.start)
                expected.start = edit.start;
        }
        if (!(expected == got))
            refuse(expected.line_number, "the edit would change more than the repeat's dates");
    }
}

}  // namespace

std::string with_advances(std::string_view text, const std::vector<AdvanceEdit>& edits) {
    if (edits.empty())
        return std::string(text);
    std::string out(text);
    // Later lines first, so that the offsets of earlier ones stay valid.
    std::vector<AdvanceEdit> ordered = edits;
    std::sort(ordered.begin(), ordered.end(), [](const AdvanceEdit& a, const AdvanceEdit& b) {
        return a.line_number > b.line_number;
    });
    for (const AdvanceEdit& edit : ordered) {
        const std::optional<std::size_t> box = checkbox_offset(out, edit.line_number);
        if (!box)
            refuse(edit.line_number, "the line has no checkbox");
        out[*box] = ' ';
        const std::size_t line_begin = out.rfind('\n', *box) == std::string::npos
                                           ? 0
                                           : out.rfind('\n', *box) + 1;
        std::size_t line_end = out.find_first_of("\r\n", *box);
        if (line_end == std::string::npos)
            line_end = out.size();
        // The later marker first, for the same reason.
        std::vector<std::pair<std::pair<std::size_t, std::size_t>, std::string>> values;
        for (const auto& [name, value] : {std::pair{"due", edit.due}, std::pair{"start", edit.start}}) {
            if (!value)
                continue;
            const auto range = marker_value(out, line_begin, line_end, name);
            if (!range)
                refuse(edit.line_number, std::string("the line has no @") + name + " to move on");
            values.emplace_back(*range, *value);
        }
        std::sort(values.begin(), values.end(),
                  [](const auto& a, const auto& b) { return a.first.first > b.first.first; });
        for (const auto& [range, value] : values)
            out.replace(range.first, range.second - range.first, value);
    }
    check_advanced(text, out, edits);
    return out;
}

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

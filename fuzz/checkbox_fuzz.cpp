// Feeds arbitrary UTF-8 text to the checkbox edit: for every task of a text that parses, setting
// its box the other way changes exactly one byte, the box character of its own line, and the
// text then reads as the same tasks with only that one's completion changed. A task line without
// a box is refused and the text stays as it was.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "pellory_bridge/engine/run/checkbox_edit.hpp"
#include "pellory_bridge/errors.hpp"
#include "pellory_bridge/taskfile/parser.hpp"
#include "pellory_bridge/text/utf8.hpp"

using namespace pellory_bridge;

using pellory_fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (!is_valid_utf8(text))
        return 0;
    std::vector<LocalTask> tasks;
    try {
        tasks = parse_text(text);
    } catch (const ParseError&) {
        return 0;
    }
    for (std::size_t i = 0; i < tasks.size() && i < 64; ++i) {
        const LocalTask& task = tasks[i];
        const CheckboxEdit edit{task.line_number, !task.completed};
        const std::optional<std::size_t> box = checkbox_offset(text, task.line_number);
        std::string edited;
        try {
            edited = with_checkboxes(text, {edit});
        } catch (const ConflictError&) {
            check(!box, "only a line without a box is refused");
            continue;
        }
        check(box.has_value(), "an edited line has a box");
        check(edited.size() == text.size(), "the length stays");
        std::size_t changed = 0;
        for (std::size_t k = 0; k < text.size(); ++k)
            changed += edited[k] != text[k] ? 1 : 0;
        check(changed == 1 && edited[*box] != text[*box], "exactly the box byte changes");
        check(edited[*box] == (edit.completed ? 'x' : ' '), "the box says the completion");
        const std::vector<LocalTask> again = parse_text(edited);
        check(again.size() == tasks.size() && again[i].completed == edit.completed &&
                  again[i].source_id == task.source_id && again[i].title == task.title,
              "the edited task reads back");
    }
    return 0;
}

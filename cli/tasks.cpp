// pellory tasks FILE [--json]: what the parser makes of a task file. Reads the file only.

#include <iostream>
#include <memory>
#include <string>

#include "cli/commands.hpp"
#include "pellory_bridge/engine/plan/models.hpp"
#include "pellory_bridge/taskfile/markers.hpp"
#include "pellory_bridge/taskfile/parser.hpp"
#include "pellory_bridge/text/json_string.hpp"

namespace pellory_cli {

namespace {

struct TasksOptions {
    std::string file;
    bool json = false;
};

// "3: [x] Call Anna  (call-anna; due 2024-05-01; start 2024-04-29; every week; remind -1d;
// subtask of calls; priority 2; #phone #work)"
std::string task_line(const pellory_bridge::LocalTask& task) {
    std::string details = task.source_id;
    if (task.due)
        details += "; due " + *task.due;
    if (task.start)
        details += "; start " + *task.start;
    if (task.repeat)
        details += "; " + pellory_bridge::repeat_words(*task.repeat);
    if (!task.reminders.empty()) {
        details += "; remind";
        for (std::size_t k = 0; k < task.reminders.size(); ++k)
            details += (k == 0 ? " " : ", ") + task.reminders[k];
    }
    if (task.parent)
        details += "; subtask of " + *task.parent;
    if (task.priority)
        details += "; priority " + std::to_string(*task.priority);
    if (!task.tags.empty()) {
        details += ";";
        for (const std::string& tag : task.tags)
            details += " #" + tag;
    }
    return std::to_string(task.line_number) + ": [" + (task.completed ? "x" : " ") + "] " +
           task.title + "  (" + details + ")";
}

// One task as a member of the array that nlohmann's dump(2) would write for the records
// line_number, source_id, title, completed, due, priority, tags, explicit_id, payload_hash,
// and start, repeat, reminders and parent only when the line has them (so the records of a
// file that uses none of them stay as they were),
// written straight into `out`: a large file would otherwise build a JSON tree of every task
// first. The parser hands over valid UTF-8 only, so the strings need no replacing.
void append_task_record(std::string& out, const pellory_bridge::LocalTask& task) {
    out += "  {\n    \"line_number\": ";
    out += std::to_string(task.line_number);
    out += ",\n    \"source_id\": ";
    pellory_bridge::append_json_string(out, task.source_id);
    out += ",\n    \"title\": ";
    pellory_bridge::append_json_string(out, task.title);
    out += task.completed ? ",\n    \"completed\": true" : ",\n    \"completed\": false";
    out += ",\n    \"due\": ";
    if (task.due) {
        pellory_bridge::append_json_string(out, *task.due);
    } else {
        out += "null";
    }
    out += ",\n    \"priority\": ";
    out += task.priority ? std::to_string(*task.priority) : "null";
    out += ",\n    \"tags\": ";
    if (task.tags.empty()) {
        out += "[]";
    } else {
        out += "[";
        for (std::size_t k = 0; k < task.tags.size(); ++k) {
            out += k == 0 ? "\n      " : ",\n      ";
            pellory_bridge::append_json_string(out, task.tags[k]);
        }
        out += "\n    ]";
    }
    out += task.explicit_id ? ",\n    \"explicit_id\": true" : ",\n    \"explicit_id\": false";
    out += ",\n    \"payload_hash\": \"";
    out += pellory_bridge::task_payload_hash(task);
    out += "\"";
    const auto optional_member = [&](const char* name, const std::optional<std::string>& value) {
        if (!value)
            return;
        out += ",\n    \"";
        out += name;
        out += "\": ";
        pellory_bridge::append_json_string(out, *value);
    };
    optional_member("start", task.start);
    optional_member("repeat", task.repeat);
    if (!task.reminders.empty()) {
        out += ",\n    \"reminders\": [";
        for (std::size_t k = 0; k < task.reminders.size(); ++k) {
            out += k == 0 ? "\n      " : ",\n      ";
            pellory_bridge::append_json_string(out, task.reminders[k]);
        }
        out += "\n    ]";
    }
    optional_member("parent", task.parent);
    out += "\n  }";
}

int run_tasks_command(const TasksOptions& options) {
    const auto tasks = pellory_bridge::parse_file(options.file);
    if (options.json) {
        // Written in pieces of about 64 KiB: the whole array is never held in memory.
        constexpr std::size_t PIECE = 64 * 1024;
        std::string out;
        out.reserve(PIECE + 4096);
        out += tasks.empty() ? "[]" : "[\n";
        for (std::size_t k = 0; k < tasks.size(); ++k) {
            if (k > 0)
                out += ",\n";
            append_task_record(out, tasks[k]);
            if (out.size() >= PIECE) {
                std::cout.write(out.data(), static_cast<std::streamsize>(out.size()));
                if (!std::cout)
                    break;  // reported below
                out.clear();
            }
        }
        out += tasks.empty() ? "\n" : "\n]\n";
        std::cout.write(out.data(), static_cast<std::streamsize>(out.size()));
        finish_output();
    } else if (tasks.empty()) {
        write_output("No tasks found.\n");
    } else {
        for (const auto& task : tasks)
            std::cout << task_line(task) << "\n";
        finish_output();
    }
    return EXIT_OK;
}

}  // namespace

void add_tasks_command(CLI::App& app, Action& action) {
    auto options = std::make_shared<TasksOptions>();
    CLI::App* command = app.add_subcommand("tasks", "Show the tasks that a task file holds");
    command->footer(
        "Parses FILE as a sync would and prints one line per task: line number, checkbox, title,\n"
        "and in parentheses the source ID, due value, start, repeat, reminders, parent task,\n"
        "priority and tags. Reads the file only; needs no configuration or server. Exit code 4\n"
        "when the file cannot be parsed.");
    command->add_option("FILE", options->file, "The task file")->required();
    command->add_flag("--json", options->json,
                      "Print a JSON array, one object per task (line_number, source_id, title, "
                      "completed, due, priority, tags, explicit_id, payload_hash, and start, repeat, "
                      "reminders, parent where the line has them)");
    command->callback([options, &action] { action = [options] { return run_tasks_command(*options); }; });
}

}  // namespace pellory_cli

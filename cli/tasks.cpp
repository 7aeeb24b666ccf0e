// pellory tasks FILE [--json]: what the parser makes of a task file. Reads the file only.

#include <iostream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/commands.hpp"
#include "pellory_bridge/engine/models.hpp"
#include "pellory_bridge/taskfile/parser.hpp"

namespace pellory_cli {

namespace {

struct TasksOptions {
    std::string file;
    bool json = false;
};

// "3: [x] Call Anna  (call-anna; due 2024-05-01; priority 2; #phone #work)"
std::string _task_line(const pellory_bridge::LocalTask& task) {
    std::string details = task.source_id;
    if (task.due)
        details += "; due " + *task.due;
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

nlohmann::ordered_json _task_record(const pellory_bridge::LocalTask& task) {
    nlohmann::ordered_json record;
    record["line_number"] = task.line_number;
    record["source_id"] = task.source_id;
    record["title"] = task.title;
    record["completed"] = task.completed;
    record["due"] = task.due ? nlohmann::ordered_json(*task.due) : nlohmann::ordered_json(nullptr);
    record["priority"] =
        task.priority ? nlohmann::ordered_json(*task.priority) : nlohmann::ordered_json(nullptr);
    record["tags"] = task.tags;
    record["explicit_id"] = task.explicit_id;
    record["payload_hash"] = pellory_bridge::payload_hash(pellory_bridge::canonical_task(task));
    return record;
}

int _run(const TasksOptions& options) {
    const auto tasks = pellory_bridge::parse_file(options.file);
    if (options.json) {
        nlohmann::ordered_json records = nlohmann::ordered_json::array();
        for (const auto& task : tasks)
            records.push_back(_task_record(task));
        std::cout << records.dump(2) << "\n";
    } else if (tasks.empty()) {
        std::cout << "No tasks found.\n";
    } else {
        for (const auto& task : tasks)
            std::cout << _task_line(task) << "\n";
    }
    return EXIT_OK;
}

}  // namespace

void add_tasks_command(CLI::App& app, Action& action) {
    auto options = std::make_shared<TasksOptions>();
    CLI::App* command = app.add_subcommand("tasks", "Show the tasks that a task file holds");
    command->footer(
        "Parses FILE as a sync would and prints one line per task: line number, checkbox, title,\n"
        "and in parentheses the source ID, due value, priority and tags. Reads the file only;\n"
        "needs no configuration or server. Exit code 4 when the file cannot be parsed.");
    command->add_option("FILE", options->file, "The task file")->required();
    command->add_flag("--json", options->json,
                      "Print a JSON array, one object per task (line_number, source_id, title, "
                      "completed, due, priority, tags, explicit_id, payload_hash)");
    command->callback([options, &action] { action = [options] { return _run(*options); }; });
}

}  // namespace pellory_cli

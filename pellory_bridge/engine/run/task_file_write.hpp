#pragma once
// The one way the engine writes the user's task file: an edit that brings changes made on other
// devices home (checkboxes, and any other edit of the file's lines) goes through here.

#include <filesystem>
#include <functional>
#include <string>

#include "pellory_bridge/platform/file_replace.hpp"

namespace pellory_bridge {

// Replaces the task file at `path`, whose content was `read` when the plan was made, by
// `edited` (replace_file_if_unchanged: no concurrent save is ever lost). A file that changed
// meanwhile is left alone and ConflictError says so: the plan no longer fits it, nothing at
// all is written this run, and the next sync starts over. Otherwise the result: REPLACED, or
// why the file could not be replaced safely (left as it was), for the caller to report as a
// conflict of the tasks whose change was to come home while the other tasks go on.
ReplaceResult write_task_file(const std::filesystem::path& path, const std::string& read,
                              const std::string& edited,
                              const std::function<void()>& before_exchange = {});

}  // namespace pellory_bridge

#pragma once
// The task file: a Markdown-like list, one task per line, with @id(...), @due(...),
// @priority(...) markers and #tags. Parsing is all-or-nothing: the first problem raises
// ParseError for the whole file. The file is only ever read.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "pellory_bridge/taskfile/task.hpp"

namespace pellory_bridge {

// Patterns as the system documents them; the matching itself is written by hand with the
// system's own white-space and word-character classes.
inline constexpr const char* CHECKBOX_RE = R"(^\s*(?:[-*+]\s+)?\[([ xX])\]\s+(.+?)\s*$)";
inline constexpr const char* ID_RE = R"((?<!\S)@id\(([^)]+)\))";
inline constexpr const char* DUE_RE = R"((?<!\S)@due\(([^)]+)\))";
inline constexpr const char* PRIORITY_RE = R"((?<!\S)@priority\(([^)]+)\))";
inline constexpr const char* TAG_RE = R"((?<!\S)#([\w-]+))";
inline constexpr const char* VALID_ID_RE = R"(^[A-Za-z0-9][A-Za-z0-9._:-]{0,127}$)";

// Tasks in file order. `text` must be valid UTF-8.
std::vector<LocalTask> parse_text(std::string_view text);

// Reads the whole file, checks UTF-8, and parses it. Messages name `path` as given.
std::vector<LocalTask> parse_file(const std::filesystem::path& path);

}  // namespace pellory_bridge

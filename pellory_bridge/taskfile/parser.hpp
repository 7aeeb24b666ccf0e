#pragma once
// The task file: a Markdown-like list, one task per line, with @id(...), @due(...),
// @priority(...) markers and #tags. Parsing is all-or-nothing: the first problem raises
// ParseError for the whole file. The file is only ever read.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellory_bridge/taskfile/task.hpp"

namespace pellory_bridge {

// The line syntax, as regular expressions over Pellory's white-space set (\s) and Unicode word
// characters (\w); the matching itself is written by hand in parser.cpp:
//   task line   ^\s*(?:[-*+]\s+)?\[([ xX])\]\s+(.+?)\s*$   (other non-blank lines are tasks too)
//   markers     (?<!\S)@id\(([^)]+)\)  @due(...)  @priority(...)      tags  (?<!\S)#([\w-]+)
//   explicit ID ^[A-Za-z0-9][A-Za-z0-9._:-]{0,127}$

// The longest line a task file may hold, in bytes, its line break not counted: far beyond any
// task, and it keeps the memory a hostile file can make the parser use to a small multiple of
// its size. A longer line is a ParseError "Line N: the line is longer than 64 KiB; ...".
inline constexpr std::size_t MAX_LINE_BYTES = std::size_t{64} * 1024;

// Tasks in file order. `text` must be valid UTF-8.
std::vector<LocalTask> parse_text(std::string_view text);

// The byte offset in `text` of the box character of line `line_number` (counted from 1, as
// LocalTask::line_number counts, with the parser's line breaks): the " ", "x" or "X" between
// "[" and "]" of a checkbox line. nullopt when that line is no checkbox line.
std::optional<std::size_t> checkbox_offset(std::string_view text, int line_number);

// The whole file, checked to be UTF-8; ParseError otherwise. Messages name `path` as given.
std::string read_source(const std::filesystem::path& path);

// Reads the whole file, checks UTF-8, and parses it. Messages name `path` as given.
std::vector<LocalTask> parse_file(const std::filesystem::path& path);

}  // namespace pellory_bridge

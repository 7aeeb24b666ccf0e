#pragma once
// Log priorities for output that goes to the systemd journal. A service's standard output and
// error are connected to the journal, which reads a "<N>" at the start of each line as that
// line's priority (sd-daemon(3)); systemd names the stream in JOURNAL_STREAM
// ("{device}:{inode}"), so the prefix is written only to that stream, never to a terminal or a
// file.

#include <string>
#include <string_view>

namespace pellory_cli {

enum class LogPriority { ERR = 3, WARNING = 4, INFO = 6 };

// "<N>" when the file descriptor `fd` is the journal stream JOURNAL_STREAM names, else "".
// Decided once per descriptor.
std::string journal_prefix(int fd, LogPriority priority);

// `text` with journal_prefix(fd, priority) before each of its lines.
std::string with_priority(int fd, LogPriority priority, std::string_view text);

}  // namespace pellory_cli

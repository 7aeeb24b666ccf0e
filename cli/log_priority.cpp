/*
 * Puts a priority in front of lines bound for the systemd journal and leaves other output
 * unchanged. with_priority gets the prefix once per text from journal_prefix, which runs
 * is_journal_stream the first time it sees a descriptor and keeps the answer in a map behind a
 * mutex.
 */
#include "cli/log_priority.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace pellory_cli {

namespace {

bool is_journal_stream(int fd) {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr)
        return false;
    const std::string value(stream);
    const std::size_t colon = value.find(':');
    if (colon == std::string::npos)
        return false;
    char* end = nullptr;
    const unsigned long long device = std::strtoull(value.c_str(), &end, 10);
    // strtoull stops at the first character that is not a digit, so the device number must end
    // exactly at the colon: "8x:12" stops at the x and is rejected.
    if (end != value.c_str() + colon)
        return false;
    const unsigned long long inode = std::strtoull(value.c_str() + colon + 1, &end, 10);
    if (*end != '\0' || end == value.c_str() + colon + 1)
        return false;
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return false;
    return static_cast<unsigned long long>(info.st_dev) == device &&
           static_cast<unsigned long long>(info.st_ino) == inode;
}

}  // namespace

std::string journal_prefix(int fd, LogPriority priority) {
    static std::mutex mutex;
    static std::map<int, bool> known;
    bool journal = false;
    {
        const std::lock_guard lock(mutex);
        const auto it = known.find(fd);
        // The first answer stands for the life of the process, so a descriptor must be redirected
        // before its first use here.
        journal = it != known.end() ? it->second : (known[fd] = is_journal_stream(fd));
    }
    if (!journal)
        return {};
    // Built by appends: gcc 12 -O2 takes a chain of string additions for an overlapping copy.
    std::string prefix = "<";
    prefix += std::to_string(static_cast<int>(priority));
    prefix += '>';
    return prefix;
}

std::string with_priority(int fd, LogPriority priority, std::string_view text) {
    const std::string prefix = journal_prefix(fd, priority);
    if (prefix.empty())
        return std::string(text);
    std::string out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // The end lies past the newline, so each piece keeps its own: "a\nb" at ERR becomes
        // "<3>a\n<3>b", and a final newline adds no extra prefix.
        end = end == std::string_view::npos ? text.size() : end + 1;
        out += prefix;
        out.append(text.substr(start, end - start));
        start = end;
    }
    return out;
}

}  // namespace pellory_cli

/*
 * Appends records through one descriptor that the object holds from construction to destruction,
 * and trims an incomplete tail. The append and trim steps share only that descriptor. Trimming
 * belongs before the first new record, because a later append starts wherever the file then ends.
 */
#include "pellory_bridge/platform/append_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

namespace pellory_bridge {

namespace {

[[noreturn]] void fail_io(const char* what, const std::filesystem::path& path, int error) {
    throw std::filesystem::filesystem_error(what, path,
                                            std::error_code(error, std::system_category()));
}

}  // namespace

AppendFile::AppendFile(const std::filesystem::path& path) : path_(path) {
    // Reading is requested too because drop_unterminated scans the file through this same
    // descriptor.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW,
                 S_IRUSR | S_IWUSR);
    if (fd_ < 0)
        fail_io("cannot open file for appending", path, errno);
}

AppendFile::~AppendFile() {
    if (fd_ >= 0)
        ::close(fd_);
}

void AppendFile::append(std::string_view record) {
    // O_APPEND puts every write at the end; a short write (a full disk) continues there.
    while (!record.empty()) {
        const ssize_t written = ::write(fd_, record.data(), record.size());
        if (written < 0) {
            // EINTR means no byte of this call was written, so repeating it duplicates nothing.
            if (errno == EINTR)
                continue;
            fail_io("cannot append to file", path_, errno);
        }
        record.remove_prefix(static_cast<std::size_t>(written));
    }
}

void AppendFile::drop_unterminated(char terminator) {
    const off_t size = ::lseek(fd_, 0, SEEK_END);
    if (size < 0)
        fail_io("cannot read file", path_, errno);
    std::array<char, 4096> buffer{};
    // Zero doubles as "not found yet": a terminator at offset 0 already gives 1.
    off_t keep = 0;
    // Scans backwards in blocks: 5000 bytes are read as 904 to 5000, then 0 to 904.
    for (off_t end = size; end > 0 && keep == 0;) {
        const off_t start =
            end > static_cast<off_t>(buffer.size()) ? end - static_cast<off_t>(buffer.size()) : 0;
        const ssize_t got =
            ::pread(fd_, buffer.data(), static_cast<std::size_t>(end - start), start);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            fail_io("cannot read file", path_, got < 0 ? errno : EIO);
        for (ssize_t i = got; i > 0; --i) {
            if (buffer[static_cast<std::size_t>(i - 1)] == terminator) {
                // Just past the terminator: with one at offset 5 of a 10-byte file, 6 bytes stay.
                keep = start + i;
                break;
            }
        }
        end = start;
    }
    if (keep < size && ::ftruncate(fd_, keep) != 0)
        fail_io("cannot truncate file", path_, errno);
}

}  // namespace pellory_bridge

#include "pellory_bridge/platform/append_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace pellory_bridge {

namespace {

[[noreturn]] void _fail(const char* what, const std::filesystem::path& path, int error) {
    throw std::filesystem::filesystem_error(what, path,
                                            std::error_code(error, std::system_category()));
}

}  // namespace

AppendFile::AppendFile(const std::filesystem::path& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW,
                 S_IRUSR | S_IWUSR);
    if (fd_ < 0)
        _fail("cannot open file for appending", path, errno);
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
            if (errno == EINTR)
                continue;
            _fail("cannot append to file", path_, errno);
        }
        record.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace pellory_bridge

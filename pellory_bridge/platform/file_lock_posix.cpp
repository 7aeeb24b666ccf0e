// flock(2) locks belong to the open file description, not to the process: two open() calls of
// the same file in one process conflict with each other, which is what keeps two runs in one
// process apart. O_CLOEXEC keeps a child process started meanwhile from inheriting the
// description and holding the lock after we released it.

#include "pellory_bridge/platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace pellory_bridge {

namespace {

// The lock file is opened without following a symbolic link, and created exclusively when
// missing: in a shared directory, a link planted under its name must not make us create or
// open a file elsewhere. Such a link fails with ELOOP.
int open_lock_file(const std::filesystem::path& path) {
    constexpr int FLAGS = O_RDWR | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW;
    for (;;) {
        int fd = ::open(path.c_str(), FLAGS);
        if (fd >= 0)
            return fd;
        if (errno == EINTR)
            continue;
        if (errno == ENOENT) {
            fd = ::open(path.c_str(), FLAGS | O_CREAT | O_EXCL, 0600);
            if (fd >= 0)
                return fd;
            if (errno == EEXIST || errno == EINTR)
                continue;  // made meanwhile by another run: open it as it is
        }
        throw std::system_error(errno, std::generic_category(),
                                "Cannot open lock file " + path.string());
    }
}

}  // namespace

std::optional<FileLock> FileLock::try_acquire(const std::filesystem::path& path) {
    const int fd = open_lock_file(path);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return FileLock(path, fd);
        }
        const int err = errno;
        if (err == EINTR) {
            continue;
        }
        ::close(fd);
        if (err == EWOULDBLOCK || err == EAGAIN) {
            return std::nullopt;
        }
        throw std::system_error(err, std::generic_category(), "Cannot lock " + path.string());
    }
}

FileLock::FileLock(std::filesystem::path path, int handle) noexcept
    : path_(std::move(path)), handle_(handle) {}

FileLock::FileLock(FileLock&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        path_ = std::move(other.path_);
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

FileLock::~FileLock() {
    release();
}

void FileLock::release() noexcept {
    if (handle_ < 0) {
        return;
    }
    // Closing the only descriptor of the open file description drops the lock; an explicit
    // LOCK_UN first also covers a description that a fork() duplicated.
    ::flock(handle_, LOCK_UN);
    ::close(handle_);
    handle_ = -1;
}

bool FileLock::held() const noexcept {
    return handle_ >= 0;
}

}  // namespace pellory_bridge

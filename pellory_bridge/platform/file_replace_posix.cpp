/*
 * Replaces the content of an existing regular file by writing a temporary file beside it and
 * renaming that over the target, and refuses when the target no longer holds the text the caller
 * expects. replace_if_unchanged drives one Replacement through take_metadata_of, write and
 * rename_over. That order matters: the first two need the open descriptor, and write closes it at
 * its end. Failed steps throw, and the destructor then cleans up.
 */
#include "pellory_bridge/platform/file_replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <system_error>
#include <utility>

#include "pellory_bridge/platform/atomic_file.hpp"
#include "pellory_bridge/platform/paths.hpp"
#include "pellory_bridge/platform/random_name.hpp"

namespace pellory_bridge {

namespace {

// The error number is a parameter so that errno is read at the call, before building the exception
// can change it.
[[noreturn]] void fail(const char* what, const std::filesystem::path& path, int error) {
    throw std::filesystem::filesystem_error(what, path,
                                            std::error_code(error, std::system_category()));
}

void check_unchanged(const std::filesystem::path& path, std::string_view expected) {
    if (read_file(path) != expected)
        throw FileChangedError("the file changed while it was being edited: " + path.string());
}

// The temporary file: closed and removed on every way out but the rename.
class Replacement {
  public:
    explicit Replacement(const std::filesystem::path& target) {
        std::string name(1, '.');
        name += target.filename().string();
        name += '.';
        // Only a name that is already taken leads to another try, with a fresh random part, for at
        // most 101 opens.
        for (int attempt = 0;; ++attempt) {
            // Same directory as the target, because rename cannot move a file across file systems.
            path_ = target.parent_path() / (name + random_name_part());
            fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                         S_IRUSR | S_IWUSR);
            if (fd_ >= 0)
                break;
            if (errno != EEXIST || attempt >= 100)
                fail("cannot create temporary file", path_, errno);
        }
    }
    // A copy would close the same descriptor and unlink the same name twice.
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;
    ~Replacement() {
        if (fd_ >= 0)
            ::close(fd_);
        if (!renamed_)
            ::unlink(path_.c_str());
    }

    void take_metadata_of(const struct stat& info) {
        // Owner first: changing it may clear set-user-ID bits, which fchmod then sets again.
        if ((info.st_uid != ::geteuid() || info.st_gid != ::getegid()) &&
            ::fchown(fd_, info.st_uid, info.st_gid) != 0) {
            fail("cannot keep the file's owner and group", path_, errno);
        }
        // The mask drops the file type bits and keeps the permissions with the set-ID and sticky
        // bits.
        if (::fchmod(fd_, info.st_mode & 07777) != 0)
            fail("cannot keep the file's permissions", path_, errno);
    }

    void write(std::string_view content) {
        const char* data = content.data();
        std::size_t size = content.size();
        // One call may write fewer bytes than asked, so the loop goes on from where it stopped.
        while (size > 0) {
            const ssize_t written = ::write(fd_, data, size);
            if (written < 0 && errno == EINTR)
                continue;
            if (written < 0)
                fail("cannot write temporary file", path_, errno);
            data += written;
            size -= static_cast<std::size_t>(written);
        }
        // Synced before the rename, so that the target's name does not come to point at content
        // still missing from the disk.
        if (::fsync(fd_) != 0)
            fail("cannot sync temporary file", path_, errno);
        // Cleared before the close, so the destructor does not close the number again even when
        // close reports an error.
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0)
            fail("cannot close temporary file", path_, errno);
    }

    void rename_over(const std::filesystem::path& target) {
        if (::rename(path_.c_str(), target.c_str()) != 0)
            fail("cannot replace file", target, errno);
        // The temporary name is gone from here on, so the destructor must not unlink it.
        renamed_ = true;
        const std::filesystem::path directory = target.parent_path();
        const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            ::fsync(fd);
            ::close(fd);
        }
    }

  private:
    std::filesystem::path path_;
    int fd_ = -1;
    bool renamed_ = false;
};

}  // namespace

void replace_if_unchanged(const std::filesystem::path& path, std::string_view expected,
                          std::string_view content, const std::function<void()>& before_rename) {
    // Links are followed first; renaming over a link would replace the link and leave its file
    // untouched.
    const std::filesystem::path target = resolve_path(path);
    struct stat info {};
    if (::stat(target.c_str(), &info) != 0)
        fail("cannot read file status", target, errno);
    if (!S_ISREG(info.st_mode))
        fail("not a regular file", target, EINVAL);
    check_unchanged(target, expected);
    Replacement replacement(target);
    replacement.take_metadata_of(info);
    replacement.write(content);
    // Runs before the second check, so a change made during the callback is still noticed.
    if (before_rename)
        before_rename();
    check_unchanged(target, expected);
    replacement.rename_over(target);
}

}  // namespace pellory_bridge

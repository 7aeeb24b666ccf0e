/*
 * Replaces files by filling a temporary one and renaming it over the target, and reads files
 * whole. A TempFile goes through construction, content, sync_and_close and rename_into_place in
 * that order, so the target name does not switch to content that has yet to be synced. An
 * exception at any step before the rename unwinds through its destructor, which removes the
 * temporary file and leaves the target as it was. Copying streams into the same object's
 * descriptor, while the readers share InputFile and read_rest.
 */
#include "pellory_bridge/platform/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "pellory_bridge/platform/random_name.hpp"
#include "pellory_bridge/platform/temp_file.hpp"

namespace pellory_bridge {

// The error number comes in by value, so a caller reads errno before building the exception can
// disturb it.
[[noreturn]] void fail_io(const char* what, const std::filesystem::path& path, int error) {
    throw std::filesystem::filesystem_error(what, path,
                                            std::error_code(error, std::system_category()));
}

// Returns 0 once the kernel has taken every byte, or -1 with errno from the failing write. A short
// write just moves on: if 60 of 100 bytes are taken, the next round offers the remaining 40.
int write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return 0;
}

// Reports no failure: when rename_into_place calls this, the new file already stands under its
// final name. An empty path, which parent_path() gives for a bare file name, stands for the
// current directory.
void sync_directory(const std::filesystem::path& directory) {
    const std::filesystem::path where = directory.empty() ? std::filesystem::path(".") : directory;
    const int fd = ::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

namespace {

int injected_error(const AtomicWriteFault& fault, AtomicWriteStep step,
                   const std::filesystem::path& target) {
    // Calling an empty std::function would throw, so a missing hook counts as no error.
    return fault ? fault(step, target) : 0;
}

[[noreturn]] void fail_io_between(const char* what, const std::filesystem::path& from,
                                  const std::filesystem::path& to, int error) {
    throw std::filesystem::filesystem_error(what, from, to,
                                            std::error_code(error, std::system_category()));
}

// Runs one step: an injected errno wins, else the step itself, which returns -1 with errno set.
template <typename Step>
void run_step(const AtomicWriteFault& fault, AtomicWriteStep kind,
              const std::filesystem::path& target, const char* what,
              const std::filesystem::path& reported, Step&& step) {
    // An injected error skips the real step. After one at CLOSE, for example, fd_ is still open
    // and the destructor closes it.
    if (const int error = injected_error(fault, kind, target); error != 0)
        fail_io(what, reported, error);
    if (std::forward<Step>(step)() != 0)
        fail_io(what, reported, errno);
}

}  // namespace

// The hook is asked before the disk is touched. Afterwards the object owns both an open descriptor
// and the file at path_.
TempFile::TempFile(const std::filesystem::path& target, const AtomicWriteFault& fault,
                   const std::filesystem::path& named)
    : target_(target), fault_(fault) {
    if (const int error = injected_error(fault_, AtomicWriteStep::CREATE, target); error != 0)
        fail_io("cannot create temporary file", target, error);
    const auto create = [this] {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                     S_IRUSR | S_IWUSR);
        return fd_ >= 0;
    };
    if (!named.empty()) {
        path_ = named;
        // Unlinking first: a link planted under that name is removed, never written through.
        if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
            fail_io("cannot replace", path_, errno);
        if (!create())
            fail_io("cannot create temporary file", path_, errno);
    } else {
        // For a target state.json the names look like .state.json.x, with a random part for x.
        // Staying in the target's directory matters because rename cannot cross file systems.
        std::string prefix(1, '.');
        prefix += target.filename().string();
        prefix += '.';
        // O_EXCL never reuses a name; a clash with a leftover or a racing writer picks anew.
        for (int attempt = 0;; ++attempt) {
            path_ = target.parent_path() / (prefix + random_name_part());
            if (create())
                break;
            // Only a name clash is retried, and the 101st clash in a row is reported as the
            // failure.
            if (errno != EEXIST || attempt >= 100)
                fail_io("cannot create temporary file", path_, errno);
        }
    }
    // Owner-only whatever the umask left of 0600. The destructor does not run for a
    // constructor that throws, so clean up here.
    if (::fchmod(fd_, S_IRUSR | S_IWUSR) != 0) {
        // Saved first, since close and unlink may overwrite errno.
        const int error = errno;
        ::close(fd_);
        ::unlink(path_.c_str());
        fail_io("cannot set permissions", path_, error);
    }
}

TempFile::~TempFile() {
    if (fd_ >= 0)
        ::close(fd_);
    if (!renamed_)
        ::unlink(path_.c_str());  // already gone is fine
}

void TempFile::write(std::string_view content) {
    run_step(fault_, AtomicWriteStep::WRITE, target_, "cannot write temporary file", path_,
             [&] { return write_all(fd_, content.data(), content.size()); });
}

void TempFile::sync_and_close() {
    run_step(fault_, AtomicWriteStep::FSYNC, target_, "cannot sync temporary file", path_,
             [&] { return ::fsync(fd_); });
    run_step(fault_, AtomicWriteStep::CLOSE, target_, "cannot close temporary file", path_, [&] {
        // fd_ is cleared before the close, even one that fails, so the destructor cannot close a
        // number the process may have reused meanwhile.
        const int fd = std::exchange(fd_, -1);
        return ::close(fd);  // no retry on EINTR: the descriptor is gone on Linux
    });
}

void TempFile::rename_into_place() {
    run_step(fault_, AtomicWriteStep::RENAME, target_, "cannot replace file", target_,
             [&] { return ::rename(path_.c_str(), target_.c_str()); });
    // From here path_ no longer names this object's file, so the destructor must not unlink it.
    renamed_ = true;
    sync_directory(target_.parent_path());
}

namespace {

// Owns one read descriptor. Copying is disabled because two owners would close the same number,
// and a failed open throws, so the destructor only ever sees a valid one.
class InputFile {
  public:
    explicit InputFile(const std::filesystem::path& path, int flags = 0)
        : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags)) {
        if (fd_ < 0)
            fail_io("cannot open file", path, errno);
    }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile() { ::close(fd_); }
    int fd() const { return fd_; }

  private:
    int fd_;
};

}  // namespace

void atomic_write(const std::filesystem::path& path, std::string_view content,
                  const AtomicWriteFault& fault) {
    atomic_write(path, content, AtomicWriteOptions{{}, fault});
}

void atomic_write(const std::filesystem::path& path, std::string_view content,
                  const AtomicWriteOptions& options) {
    TempFile temp(path, options.fault, options.temporary);
    temp.write(content);
    temp.sync_and_close();
    temp.rename_into_place();
}

namespace {

std::string read_all(const InputFile& source, const std::filesystem::path& path) {
    std::string text;
    if (read_rest(source.fd(), text) != 0)
        fail_io("cannot read file", path, errno);
    return text;
}

}  // namespace

// Appends everything from the descriptor's current position to text and returns 0, or -1 with
// errno, leaving in text what was read until then. The reported size only reserves memory; the end
// is a read of 0 bytes, so a file that grows meanwhile or reports size 0 is still read on.
int read_rest(int fd, std::string& text) {
    struct stat info {};
    if (::fstat(fd, &info) == 0 && info.st_size > 0)
        text.reserve(static_cast<std::size_t>(info.st_size));
    std::array<char, 65536> buffer{};
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (got == 0)
            return 0;
        text.append(buffer.data(), static_cast<std::size_t>(got));
    }
}

std::string read_file(const std::filesystem::path& path) {
    return read_all(InputFile(path), path);
}

std::string read_own_file(const std::filesystem::path& path) {
    // O_NONBLOCK keeps the open from waiting for a writer if a FIFO stands at that path.
    return read_all(InputFile(path, O_NOFOLLOW | O_NONBLOCK), path);
}

void copy_file_with_metadata(const std::filesystem::path& from, const std::filesystem::path& to,
                             const AtomicWriteFault& fault) {
    // The source is opened and examined before the temporary file exists, so an unreadable source
    // leaves nothing to clean up.
    const InputFile source(from);
    struct stat info {};
    if (::fstat(source.fd(), &info) != 0)
        fail_io("cannot read file status", from, errno);

    TempFile temp(to, fault);
    // The copy loop bypasses TempFile::write, so the WRITE hook is asked here, once and before the
    // first byte.
    if (const int error = injected_error(fault, AtomicWriteStep::WRITE, to); error != 0) {
        fail_io_between("cannot copy file", from, temp.path(), error);
    }
    std::array<char, 65536> buffer{};
    for (;;) {
        const ssize_t got = ::read(source.fd(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            fail_io("cannot read file", from, errno);
        if (got == 0)
            break;
        if (write_all(temp.fd(), buffer.data(), static_cast<std::size_t>(got)) != 0) {
            fail_io("cannot write temporary file", temp.path(), errno);
        }
    }
    // Widens or narrows the owner-only mode to the source's; the mask drops the file type, so
    // 0100644 becomes 0644. It follows the content because writing can clear set-user-ID and
    // set-group-ID bits.
    if (::fchmod(temp.fd(), info.st_mode & 07777) != 0) {
        fail_io("cannot set permissions", temp.path(), errno);
    }
    // Times last: writing the content moved the modification time.
    const std::array<timespec, 2> times = {info.st_atim, info.st_mtim};
    if (::futimens(temp.fd(), times.data()) != 0) {
        fail_io("cannot set file times", temp.path(), errno);
    }
    // Syncing after the mode and times are set lets the one fsync cover them as well as the
    // content.
    temp.sync_and_close();
    temp.rename_into_place();
}

}  // namespace pellory_bridge

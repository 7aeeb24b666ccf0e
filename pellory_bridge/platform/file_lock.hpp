#pragma once
// An exclusive, non-blocking lock on a separate lock file.
//
// The lock must exclude a second holder in the same process as well as in other processes, so
// it is taken on a descriptor opened for this acquisition alone: POSIX record locks
// (fcntl/lockf) are owned by the process and would let a second thread in, and closing any
// descriptor of the file would drop them. The lock file itself is left on disk; only its lock
// matters. A holder that dies without releasing loses the lock with its descriptors.

#include <filesystem>
#include <optional>

namespace pellory_bridge {

class FileLock {
  public:
    // One attempt, never waiting. Creates the lock file when missing (its directory must
    // exist), exclusively; a symbolic link in its place is never followed (std::system_error
    // with ELOOP). Returns nullopt when another holder, in this process or another, has the lock;
    // any other failure (opening the file, an unexpected lock error) is thrown as
    // std::system_error with the operating system's error.
    static std::optional<FileLock> try_acquire(const std::filesystem::path& path);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    // Releases the lock now; later calls and the destructor do nothing.
    void release() noexcept;
    bool held() const noexcept;
    const std::filesystem::path& path() const noexcept { return path_; }

  private:
    FileLock(std::filesystem::path path, int handle) noexcept;

    std::filesystem::path path_;
    int handle_ = -1;  // the descriptor on POSIX
};

}  // namespace pellory_bridge

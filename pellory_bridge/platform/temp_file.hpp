#pragma once
// The temporary file beside a file about to be replaced: the one piece every writer of whole
// files shares (atomic_file.hpp for Pellory's own files, file_replace.hpp for the task file).
// Internal to the platform layer.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "pellory_bridge/platform/atomic_file.hpp"

namespace pellory_bridge {

[[noreturn]] void fail_io(const char* what, const std::filesystem::path& path, int error);

// Created exclusively and owner-only beside `target`, as ".{file name}.{random}", or under
// `named` when given (a file left there by an earlier failed write is unlinked first: never
// written through, whatever it is). Unlinked on destruction unless it was renamed into place,
// so it never outlives its writer. Steps fail with std::filesystem::filesystem_error, an
// injected `fault` exactly as the system's own errno would.
class TempFile {
  public:
    TempFile(const std::filesystem::path& target, const AtomicWriteFault& fault,
             const std::filesystem::path& named = {});
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile();

    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }

    void write(std::string_view content);
    // fsync, then close: the content is on stable storage before any name points at it.
    void sync_and_close();
    // Renames the temporary file over the target and syncs the directory.
    void rename_into_place();
    // The name now holds someone else's file (after an exchange): never unlinked.
    void keep() { renamed_ = true; }

  private:
    std::filesystem::path target_;
    const AtomicWriteFault& fault_;
    std::filesystem::path path_;
    int fd_ = -1;
    bool renamed_ = false;
};

// Makes a rename in `directory` durable: without it a power loss can bring back the old name's
// file after the call returned. Best effort: some file systems refuse fsync on a directory.
void sync_directory(const std::filesystem::path& directory);

// Appends what is left to read from `fd` to `text`; -1 with errno set on failure.
int read_rest(int fd, std::string& text);

// Writes all of `size` bytes, going on after EINTR; -1 with errno set on failure.
int write_all(int fd, const char* data, std::size_t size);

}  // namespace pellory_bridge

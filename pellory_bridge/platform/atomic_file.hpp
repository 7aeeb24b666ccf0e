#pragma once
// Atomic replacement of the files the system owns (state, journal, cache, desktop profiles), and a
// copy that keeps permission bits and times. The user's own task file is replaced through
// file_replace.hpp instead, which never loses a concurrent save. Failures are the operating system's: std::filesystem::filesystem_error (a
// std::system_error) carrying errno and the path concerned; nothing is converted here.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace pellory_bridge {

// Test seam, passed to the writers below. Running as root, tests cannot provoke write failures
// through permissions, so the hook is asked before each step; a non-zero errno value it returns
// fails that step exactly as if the system had reported it. `target` is the file being
// replaced (`path` or `to`).
enum class AtomicWriteStep { CREATE, WRITE, FSYNC, CLOSE, RENAME };
using AtomicWriteFault =
    std::function<int(AtomicWriteStep step, const std::filesystem::path& target)>;


struct AtomicWriteOptions {
    // The temporary file's path; empty: ".{file name}.{random}" beside the file. A file left
    // under a fixed name by an earlier failed write is unlinked first (never written through).
    std::filesystem::path temporary;
    AtomicWriteFault fault;
};

// Writes `content` to a new temporary file ".{file name}.{random}" in the directory of `path`,
// created exclusively and readable and writable by its owner only, forces it to stable storage,
// renames it over `path` and syncs the directory. A symbolic link at `path` is replaced, its
// target left alone; the file ends up with the temporary file's owner-only permissions. Every
// file Pellory writes whole goes through here.
// The temporary file never survives the call, whichever step fails.
void atomic_write(const std::filesystem::path& path, std::string_view content,
                  const AtomicWriteFault& fault = {});
void atomic_write(const std::filesystem::path& path, std::string_view content,
                  const AtomicWriteOptions& options);

// The whole content of the file at `path` (a symbolic link followed).
std::string read_file(const std::filesystem::path& path);

// The whole content of a file Pellory itself writes beside its state: a symbolic link there is
// never followed (ELOOP), so a link another user planted cannot make it read elsewhere.
std::string read_own_file(const std::filesystem::path& path);

// Copies the file at `from` (a symbolic link followed) to `to`, replacing any file there, with
// its content, permission bits and access and modification times. The copy goes through a
// temporary file beside `to` and a rename, so a failed copy leaves an earlier `to` as it was.
void copy_file_with_metadata(const std::filesystem::path& from, const std::filesystem::path& to,
                             const AtomicWriteFault& fault = {});

}  // namespace pellory_bridge

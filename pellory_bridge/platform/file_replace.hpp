#pragma once
// Replacing a file the user owns (the task file) with an edited version of itself: the new
// content goes to a temporary file beside it that takes the old file's permission bits, owner
// and group, and is renamed over it only while the file still holds exactly what the edit
// started from. Failures are the operating system's (std::filesystem::filesystem_error), and
// FileChangedError when the file no longer holds the expected bytes.

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string_view>

namespace pellory_bridge {

// The file changed between the read the edit started from and the replacement; nothing was
// written.
class FileChangedError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Replaces the file at `path` (a symbolic link followed: its target is replaced, the link kept)
// by `content` when it still holds `expected`: compared once before the temporary file is
// written and again right before the rename. `before_rename`, a test seam, runs between the
// temporary file's sync and that last comparison. The temporary file never survives the call.
// A file whose owner or group cannot be kept (another user's file) is not replaced.
void replace_if_unchanged(const std::filesystem::path& path, std::string_view expected,
                          std::string_view content,
                          const std::function<void()>& before_rename = {});

}  // namespace pellory_bridge

#pragma once
// Replacing a file the user owns (the task file) with an edited version of itself, the way a
// careful editor saves and better: the new content goes to a temporary file beside it, which
// takes the file's owner, group and permission bits and is synced; then the two are exchanged
// in one step (renameat2 RENAME_EXCHANGE) and what came out is compared with what the edit
// started from. Anything another program wrote or renamed into place before the exchange comes
// out different, and is exchanged back: no save is lost, whatever the file's size. A file whose
// replacement would change what it is (other hard links keeping the old text, extended
// attributes or an ACL a new file lacks, no write permission, another user's file, a folder
// Pellory may not write) is refused without a try. Every ending is a value, never an exception.

#include <filesystem>
#include <functional>
#include <string_view>

namespace pellory_bridge {

// How a replacement ended. Everything but REPLACED left the file as it was.
enum class ReplaceOutcome {
    REPLACED,
    CHANGED,              // the file no longer holds what the edit started from
    NOT_REGULAR,          // not a regular file (or gone)
    HARD_LINKS,           // other names link to the file; they would keep the old text
    EXTENDED_ATTRIBUTES,  // extended attributes or an ACL, which a new file would lack
    READ_ONLY,            // its permission bits deny the user writing it
    OTHER_OWNER,          // another user's file, or of a group the user is not in
    FOLDER_NOT_WRITABLE,  // no file can be made in its folder (permissions, read-only mount)
    NO_EXCHANGE,          // the file system cannot exchange two names in one step
    IO_FAILED,            // reading, writing or syncing failed
};

struct ReplaceResult {
    ReplaceOutcome outcome = ReplaceOutcome::REPLACED;
    int error = 0;               // the errno behind it, when a system call said no
    std::filesystem::path path;  // the file replaced or refused (a symbolic link's target)

    bool replaced() const { return outcome == ReplaceOutcome::REPLACED; }
    bool operator==(const ReplaceResult&) const = default;
};

// Replaces the file at `path` (a symbolic link followed: its target is replaced, the link kept)
// by `content` when it still holds exactly `expected`, keeping its owner, group and permission
// bits. `before_exchange`, a test seam, runs after the temporary file is synced and right
// before the exchange. The temporary file never survives the call.
ReplaceResult replace_file_if_unchanged(const std::filesystem::path& path,
                                        std::string_view expected, std::string_view content,
                                        const std::function<void()>& before_exchange = {});

}  // namespace pellory_bridge

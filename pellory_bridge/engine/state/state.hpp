#pragma once
// The state sidecar: one JSON file per task file remembering the bridge ID and, per source
// task, what was last delivered. Saved atomically with one rolling ".bak" backup.

#include <filesystem>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "pellory_bridge/engine/plan/models.hpp"
#include "pellory_bridge/errors.hpp"
#include "pellory_bridge/platform/atomic_file.hpp"

namespace pellory_bridge {

inline constexpr int SCHEMA_VERSION = 1;

// Where a state file and its listing cache of their own go for this task file and collection:
// "{user_state_dir()}/pellory/{name}-{hash}.json" and
// "{user_cache_dir()}/pellory/{name}-{hash}.cache", {name} being the task file's name
// (characters other than letters, digits, ".", "-" and "_" as "_") and {hash} the first 10 hex
// digits of the SHA-256 of the resolved task file path, a line feed and
// comparable_url(collection_url): so that a person can tell whose a file is, and equivalent
// spellings of one collection give the same file. Without a collection URL (a starter file
// whose collection is not chosen yet), the resolved path of the configuration file that will
// name the state takes the URL's place, so that two such files never share a state.
struct StatePaths {
    std::filesystem::path state;
    std::filesystem::path cache;
};
StatePaths default_state_paths(const std::filesystem::path& source_path,
                               const std::string& collection_url,
                               const std::filesystem::path& config_path = {});

// A fresh state with a new random bridge ID; nothing is written.
BridgeState new_state(const std::filesystem::path& source_path);

// The state file was made for another task file: "State belongs to a different source file:
// {state} was made for {stored}, not {given}". The usual cause is a moved or renamed notes
// folder, whose objects on the server still carry the state's bridge ID, so the state can be
// rebuilt from them.
class SourceMismatchError : public StateError {
  public:
    SourceMismatchError(const std::string& message, std::string bridge_id)
        : StateError(message), bridge_id_(std::move(bridge_id)) {}
    // The state's bridge ID; empty when the file names none.
    const std::string& bridge_id() const noexcept { return bridge_id_; }

  private:
    std::string bridge_id_;
};

// The stored state, or new_state(source_path) when no file exists. Raises StateError
// (SourceMismatchError for a state of another task file). Its successful_syncs takes in the
// count of run_count_path_for(path) where that holds.
BridgeState load_state(const std::filesystem::path& path, const std::filesystem::path& source_path);

// The file's JSON object (members sorted when written).
nlohmann::json state_as_dict(const BridgeState& state);

// The exact text save_state writes: sorted members, two-space indent, trailing line feed.
std::string render_state(const BridgeState& state);

// Copies any existing file to "{path}.bak", then replaces `path` atomically. File-system
// failures reach the caller as std::filesystem::filesystem_error / std::system_error.
// `fault` is the writers' test seam (platform/atomic_file.hpp).
void save_state(const std::filesystem::path& path, const BridgeState& state,
                const AtomicWriteFault& fault = {});

// "{path}.runs": the count of successful runs, kept there instead of in the state file by the
// runs that changed nothing else. It holds for one version of the state file only (its size
// and modification time): a state file written since, or a damaged count, is read as absent.
std::filesystem::path run_count_path_for(const std::filesystem::path& state_path);

// Records the successful run that turned `before` (the state file's content as loaded) into
// `after`. When they differ in successful_syncs alone, neither the state file nor its backup is
// rewritten (that costs two synchronous writes and two renames for a run that delivered
// nothing): the count goes into run_count_path_for(path), one small write, which load_state
// reads back. A count lost to a crash is one run fewer, never a wrong record of a delivery.
// Otherwise as save_state.
void save_state_after_run(const std::filesystem::path& path, const BridgeState& before,
                          const BridgeState& after);

}  // namespace pellory_bridge

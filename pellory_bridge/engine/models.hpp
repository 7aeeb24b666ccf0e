#pragma once
// The records the engine passes around: remote objects, state entries, plan actions and the
// settings of one run. Tasks and their canonical form live in taskfile/task.hpp.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pellory_bridge/taskfile/task.hpp"

namespace pellory_bridge {

inline constexpr const char* VERSION = "0.1.0";

// One VTODO object as listed from the server. raw_data is never part of a diagnostic rendering.
struct RemoteTask {
    std::string uid;
    std::string source_id;
    std::string bridge_id;
    std::string href;
    std::optional<std::string> etag;
    std::string canonical_hash;
    std::string raw_data;

    bool operator==(const RemoteTask&) const = default;
};

// What the state sidecar remembers about one source task.
struct StateEntry {
    std::string source_id;
    std::string uid;
    std::optional<std::string> href;
    std::optional<std::string> etag;
    std::optional<std::string> last_payload_hash;
    std::int64_t missing_observations = 0;
    bool cancelled = false;

    bool operator==(const StateEntry&) const = default;

    nlohmann::json as_dict() const;
    // Throws std::invalid_argument when the mapping is malformed (missing "source_id" or "uid",
    // or a member of the wrong type). The state loader turns that into a StateError.
    static StateEntry from_dict(const nlohmann::json& mapping);
};

// The whole content of one state sidecar. std::map keeps source IDs in byte order, which for
// UTF-8 is code-point order.
struct BridgeState {
    std::string bridge_id;
    std::string source_path;
    std::int64_t successful_syncs = 0;
    std::map<std::string, StateEntry> entries;

    bool operator==(const BridgeState&) const = default;
};

enum class ActionKind { CREATE, UPDATE, ADOPT, NOOP, MARK_MISSING, KEEP_MISSING, CANCEL, CONFLICT };

// The text value shown in plan output: "create", "update", ...
std::string_view to_string(ActionKind kind);

// One step of a plan. The task and remote object it was planned from are immutable, so the
// action holds shared read-only references to them rather than copies: a plan of a large task
// file would otherwise carry a second copy of every task.
struct SyncAction {
    ActionKind kind = ActionKind::NOOP;
    std::string source_id;
    std::string uid;
    std::string reason;
    std::shared_ptr<const LocalTask> task;
    std::shared_ptr<const RemoteTask> remote;
    std::optional<std::string> desired_hash;
};

// The resolved settings of one sync run. The password lives in memory only.
struct AppConfig {
    std::filesystem::path config_path;
    std::filesystem::path source_path;
    std::filesystem::path state_path;
    std::string collection_url;
    std::string username;
    std::string password;
    bool verify_tls = true;
    // A PEM file of certificates trusted besides the system's (caldav.ca_file); empty for none.
    std::filesystem::path ca_file;
    // HTTP authentication: "auto", "basic" or "digest" (caldav::AuthMode).
    std::string auth = "auto";
    // Retired setting, read from older files and ignored.
    std::optional<std::string> server_features;
    std::string missing_policy = "keep";
    std::int64_t missing_grace_observations = 3;
    int retry_max_attempts = 4;
    double retry_initial_seconds = 1.0;
    double debounce_seconds = 2.0;
};

}  // namespace pellory_bridge

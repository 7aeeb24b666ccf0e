#pragma once
// The records every part of the engine passes around, the settings record, and the canonical
// form of a task with its payload hash: the one way local and remote content are compared.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace pellory_bridge {

inline constexpr const char* VERSION = "0.1.0";

// One task read from the task file.
struct LocalTask {
    std::string source_id;
    std::string title;
    bool completed = false;
    int line_number = 0;
    std::string raw_line;
    std::optional<std::string> due;
    std::optional<int> priority;
    std::vector<std::string> tags;
    bool explicit_id = false;

    bool operator==(const LocalTask&) const = default;
};

// The comparable form of a task, from a LocalTask or from a VTODO.
struct CanonicalTask {
    std::string source_id;
    std::string title;
    std::string status;
    std::optional<std::string> due;
    std::optional<std::int64_t> priority;
    std::vector<std::string> tags;
    std::string description;

    bool operator==(const CanonicalTask&) const = default;

    // The seven-member mapping: absent due and priority as null, tags as an array.
    nlohmann::json as_dict() const;
};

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
    std::optional<std::string> server_features;
    std::string missing_policy = "keep";
    std::int64_t missing_grace_observations = 3;
    int retry_max_attempts = 4;
    double retry_initial_seconds = 1.0;
    double debounce_seconds = 2.0;
};

// Canonical form of a parsed task; a non-empty status_override replaces the status.
CanonicalTask canonical_task(const LocalTask& task,
                             std::optional<std::string> status_override = {});

// 64 lower-case hex digits of SHA-256 over the canonical JSON of the value.
std::string payload_hash(const CanonicalTask& value);
std::string payload_hash(const nlohmann::json& mapping);
// payload_hash(canonical_task(task)), computed without building the canonical record.
std::string task_payload_hash(const LocalTask& task);

// The canonical JSON text itself: sorted keys, no white space, non-ASCII as itself.
std::string canonical_json(const nlohmann::json& value);

}  // namespace pellory_bridge

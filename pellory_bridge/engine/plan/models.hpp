#pragma once
// The records the engine passes around: remote objects, state entries, plan actions and the
// settings of one run. Tasks and their canonical form live in taskfile/task.hpp.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pellory_bridge/caldav/auth_mode.hpp"
#include "pellory_bridge/platform/file_replace.hpp"
#include "pellory_bridge/taskfile/task.hpp"

namespace pellory_bridge {

// The release, from the project's version in the build (one place to change it).
inline constexpr const char* VERSION = PELLORY_VERSION;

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
    // Made by rebuild_state from the server's copy, not by a delivery: until the task is next
    // delivered, nobody knows whether the file or the server changed since. Written only when
    // set.
    bool rebuilt = false;
    // The canonical content last delivered, the base a three-sided comparison starts from:
    // a field that differs from it on one side only is that side's change. Absent in a state
    // written before it was recorded (that entry keeps the two-sided rule until its next
    // delivery) and after a cancellation. Written only when set.
    std::optional<CanonicalTask> delivered;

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
    // The collection the tasks were delivered to, without user info; empty in a state written
    // before it was recorded (it is filled in by the next successful run). Written only when
    // set.
    std::string collection_url;
    std::int64_t successful_syncs = 0;
    std::map<std::string, StateEntry> entries;

    bool operator==(const BridgeState&) const = default;
};

// COMPLETE_LOCAL and REOPEN_LOCAL tick or untick the task's checkbox in the task file (the
// server's copy was completed or reopened by another client) and then deliver the file's new
// version as an update. ADVANCE moves a repeating task that was ticked in the file on to its
// next occurrence (unticked, @due and @start moved) and delivers that as an update.
// TAKE_REMOTE writes the fields another client changed (and the file did not) into the task's
// line, then delivers the merged task as an update.
enum class ActionKind {
    CREATE,
    UPDATE,
    ADOPT,
    NOOP,
    MARK_MISSING,
    KEEP_MISSING,
    CANCEL,
    CONFLICT,
    COMPLETE_LOCAL,
    REOPEN_LOCAL,
    ADVANCE,
    TAKE_REMOTE
};

// The text value shown in plan output: "create", "update", ...
std::string_view to_string(ActionKind kind);

// Every kind, in the order summaries list their counts: what will be written first, what
// needs a person last (the conflicts end the line).
inline constexpr std::array<ActionKind, 12> ACTION_KINDS_IN_SUMMARY_ORDER{
    ActionKind::CREATE,         ActionKind::UPDATE,       ActionKind::ADOPT,
    ActionKind::COMPLETE_LOCAL, ActionKind::REOPEN_LOCAL, ActionKind::ADVANCE,
    ActionKind::TAKE_REMOTE,    ActionKind::CANCEL,       ActionKind::MARK_MISSING,
    ActionKind::KEEP_MISSING,   ActionKind::NOOP,         ActionKind::CONFLICT};

// Whether an action of this kind writes a change made on another device into the task file
// before it is delivered.
bool edits_task_file(ActionKind kind);

// Whether carrying out an action of this kind writes to the server (or, for kinds that
// change nothing, would write nothing at all).
bool writes_remote(ActionKind kind);

// Why the planner found a conflict; each kind has its own ways out (explain.hpp). NONE for the
// other kinds of action.
enum class ConflictKind {
    NONE,
    EDITED,                 // the object's ETag moved since the last sync
    COLLIDED,               // a field changed in the file and on the server, differently
    UNWRITABLE,             // another client's change that the task's line cannot hold
    UNRECORDED,             // an object under the task's UID that the state does not record
    REBUILT,                // a rebuilt entry whose task differs from the server's copy
    DELETED,                // the recorded object is gone
    FOREIGN,                // the object under the UID belongs to someone else
    EDITED_BEFORE_CANCEL,   // the task left the file; its object was edited meanwhile
    DELETED_BEFORE_CANCEL,  // the task left the file; its object is gone
    FOREIGN_BEFORE_CANCEL,  // the task left the file; the object under its UID is not ours
    // A change made on another device was to come into the task file, which cannot be
    // replaced safely (SyncAction::file_refusal says why); the other tasks went on.
    UNWRITABLE_FILE,
};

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
    ConflictKind conflict = ConflictKind::NONE;  // for a conflict: why
    // What was last delivered, where the plan compared three sides (an edited conflict, a
    // take_remote); null otherwise.
    std::shared_ptr<const CanonicalTask> delivered;
    // UNWRITABLE_FILE: how the task file refused its replacement.
    std::optional<ReplaceResult> file_refusal;
};

// How many actions of each kind a plan holds.
struct PlanCounts {
    std::array<std::size_t, ACTION_KINDS_IN_SUMMARY_ORDER.size()> by_kind{};
    std::size_t total = 0;

    std::size_t of(ActionKind kind) const;
    // The actions that write to the server when carried out.
    std::size_t writes() const;
};

PlanCounts count_plan(const std::vector<SyncAction>& plan);

// How a summary speaks of the actions: as planned ("1 create", "3 unchanged"), as what a
// preview would do ("1 to create"), or as what a run did ("1 created", "1 conflict skipped").
enum class SummaryTense { PLANNED, TO_DO, DONE };

// The counts of a plan as every summary lists them: each kind the plan holds, in
// ACTION_KINDS_IN_SUMMARY_ORDER, as "{count} {words}" with thousands grouped ("1,204 create"),
// joined by ", "; empty for an empty plan.
std::string plan_counts_text(const PlanCounts& counts, SummaryTense tense);

// The source IDs of the plan's conflicts, in plan order (a source ID that occurs twice is
// listed twice).
std::vector<std::string> conflict_ids(const std::vector<SyncAction>& plan);

// The most connections a run's writes may be given (AppConfig::max_connections).
inline constexpr int MOST_CONNECTIONS = 16;

// What a run does when its plan holds conflicts: write nothing (STOP) or write everything else
// and leave the conflicting tasks as they are (SKIP).
enum class ConflictPolicy { STOP, SKIP };

// What becomes of the server copy of a task that left the file: nothing (KEEP), or it is
// cancelled once the task has been missing for the grace period (CANCEL).
enum class MissingPolicy { KEEP, CANCEL };

// Which tasks keep the file's version where the server's copy changed since the last sync (or
// was never recorded): none, every one, or the chosen source IDs. Conflicts of ownership and
// objects deleted on the server are never resolved this way.
class ResolveLocal {
  public:
    ResolveLocal() = default;  // none
    static ResolveLocal none() { return {}; }
    static ResolveLocal all();
    // The named tasks only; no IDs at all is none.
    static ResolveLocal only(std::set<std::string> source_ids);

    bool applies_to(const std::string& source_id) const;

    bool operator==(const ResolveLocal&) const = default;

  private:
    enum class Scope { NONE, ALL, ONLY };
    Scope scope_ = Scope::NONE;
    std::set<std::string> source_ids_;  // ONLY: the chosen tasks
};

// The resolved settings of one sync run. The password lives in memory only.
struct AppConfig {
    std::filesystem::path config_path;
    std::filesystem::path source_path;
    std::filesystem::path state_path;
    // The listing cache; empty: "{state_path}.cache" (listing_cache.hpp).
    std::filesystem::path cache_path;
    std::string collection_url;
    std::string username;
    std::string password;
    // A program and its arguments whose output's first line is the password; empty for none.
    std::vector<std::string> password_command;
    // The desktop profile whose keyring entry holds the password; empty: the entry of this
    // collection URL.
    std::string profile_id;
    bool verify_tls = true;
    // A PEM file of certificates trusted besides the system's (caldav.ca_file); empty for none.
    std::filesystem::path ca_file;
    // HTTP authentication (caldav.auth).
    caldav::AuthMode auth = caldav::AuthMode::AUTO;
    // Connections the writes of a run may use at once (caldav.max_connections, 1 to
    // MOST_CONNECTIONS); 1 writes one object after another in plan order.
    int max_connections = 4;
    MissingPolicy missing_policy = MissingPolicy::KEEP;
    std::int64_t missing_grace_observations = 3;
    int retry_max_attempts = 4;
    double retry_initial_seconds = 1.0;
    double debounce_seconds = 2.0;
    // sync.on_conflict; unset, each front end uses its own default (a single sync stops, a
    // background one skips).
    std::optional<ConflictPolicy> on_conflict;
    // sync.take_remote_completion: a task completed or reopened on another client, and not
    // edited in the file since, has its checkbox ticked or unticked in the task file.
    bool take_remote_completion = false;
    // sync.take_remote_changes: a field another client changed (title, due, priority, tags,
    // completion) and the file did not is written into the task's line in the task file; a
    // repeating task ticked in the file moves on to its next occurrence, in the file and on the
    // server, instead of completing the series.
    bool take_remote_changes = false;
    // watch.poll_seconds: while a setting brings changes home, how often a watch (or the
    // desktop's background sync) asks the server for them without a local edit.
    double poll_seconds = 300.0;
    // Keys of the file that no setting reads ("sync.missing_polcy"), in key order: a
    // typo, or a setting of another version. Ignored, and left to the caller to mention.
    std::vector<std::string> unknown_settings;
};

// Whether any setting brings changes made on other devices into the task file: then a watch
// also syncs every poll_seconds, not only when the file changes.
bool brings_changes_home(const AppConfig& config);

}  // namespace pellory_bridge

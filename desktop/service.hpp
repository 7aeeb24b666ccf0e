#pragma once
// The desktop's one door to the engine. Given a profile and a password it builds the settings,
// checks the local paths before any network traffic, and opens a CalDAV store that lives for
// exactly one call. Stateless: calls may run on any thread, several at once. Every failure
// reaches the caller unchanged, except the stops a user can act on, which come back as results:
// a run that stops on conflicts (holding the plan, so the caller can show each conflict and
// offer a way out), a run that finds this file's objects under another state (offer to take
// them over), and a connection test of a URL that is not a task collection (offer the task
// collections found from it).

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/profiles.hpp"
#include "pellory_bridge/engine/plan/models.hpp"
#include "pellory_bridge/engine/run/sync.hpp"
#include "pellory_bridge/platform/cancel.hpp"

namespace pellory_bridge::desktop {

// A task file field left empty (it would otherwise name the current directory).
inline constexpr const char* CHOOSE_TASK_FILE_MESSAGE = "Choose a task file";

// Objects of this task file that the collection holds under another state: what a new
// profile ID (a profile made again, or the recovery from an unreadable profiles file) or a lost
// state file leaves behind. A first sync would write every task there a second time.
struct OtherState {
    std::string bridge_id;        // the state holding most of this file's tasks
    std::size_t task_count = 0;   // how many of them it holds
    std::size_t other_count = 0;  // further states holding some as well
    // Objects of that state whose task this file does not have: a sign that they belong to
    // another task file sharing the collection (then start a new state, SyncCallOptions).
    std::size_t not_in_file = 0;
    std::string message;          // the engine's refusal, for the log
};

struct SyncResult {
    std::size_t action_count = 0;  // every kind counted, noop and keep_missing included
    std::string plan_text;         // the plan as text lines (format_plan)
    bool dry_run = false;
    // The run wrote nothing because the plan holds conflicts; `actions` is that plan.
    bool stopped_on_conflicts = false;
    std::vector<SyncAction> actions;
    // Set: the run wrote nothing, not even a state file; the others are empty.
    std::optional<OtherState> other_state;
    // The run began by taking over this many objects of another state.
    std::size_t taken_over = 0;
    // The store's warnings of this run, one line each ("Warning: ..."): an insecure
    // connection, objects skipped or rewritten by the server. For the status line and the log.
    std::vector<std::string> warnings;
};

// A task collection found on the server, as discovery names it.
struct FoundCollection {
    std::string display_name;
    std::string url;  // without user info
};

struct ConnectionReport {
    // The URL is a task collection and answered; `message` is validate()'s line.
    bool connected = false;
    // Otherwise why it was refused: the first line says what the URL is, the next ones list
    // what was found (as the command line prints it).
    std::string message;
    // The task collections reachable from a refused URL (a server root, principal or calendar
    // home); possibly none.
    std::vector<FoundCollection> collections;
};

struct ValidateOptions {
    bool remote = false;
    // Raised: the connection attempt in progress is aborted (CancelledError).
    std::shared_ptr<const CancelToken> cancel;
};

struct SyncCallOptions {
    bool dry_run = false;
    // The tasks whose file version is kept over a server copy changed since the last sync.
    ResolveLocal resolve_local;
    // Write everything else; the conflicting tasks stay untouched and listed. Without it the
    // profile's on_conflict decides, and when that is unset a background run skips and any
    // other run stops.
    bool skip_conflicts = false;
    // A run the background watcher started, not the user.
    bool background = false;
    // Set: before the run, this profile's state is rebuilt from the collection's objects of
    // this bridge ID (see OtherState); only valid while the profile has no state file.
    std::string take_over_bridge_id;
    // Set: a profile without a state file starts a new one even where the collection holds
    // this file's tasks under another state (another task file sharing the collection); those
    // objects stay untouched.
    bool new_state = false;
    std::shared_ptr<const CancelToken> cancel;
    std::function<void(const SyncProgress&)> progress;
};

class SyncService {
  public:
    // Settings for one run of this profile: the state sidecar is app_data_dir()/state/{id}.json
    // where a profile made before states were kept per task file and collection left one, else
    // default_state_paths() of the task file and collection (state.hpp); missing tasks are
    // always kept, retries keep their defaults; on_conflict, take_remote_completion and
    // max_connections (when set) are the profile's.
    AppConfig config_for(const Profile& profile, const std::string& password) const;

    // "Source is readable: {path}", or with remote "Connected to {url} ({n} VTODO objects)".
    std::string validate(const Profile& profile, const std::string& password,
                         ValidateOptions options = {}) const;

    // validate() with remote, except that a URL which answers but is not a task collection
    // comes back as a report listing the task collections found from it. Any other failure
    // is raised.
    ConnectionReport check_connection(const Profile& profile, const std::string& password,
                                      ValidateOptions options = {}) const;

    // A run that meets conflicts comes back with stopped_on_conflicts and the plan, one that
    // finds this file's objects under another state with other_state; any other failure is
    // raised. An older profile state file of another collection than the profile's stays with
    // that collection: the run goes on with the state of the task file and the profile's
    // collection.
    SyncResult sync(const Profile& profile, const std::string& password,
                    SyncCallOptions options = {}) const;
};

}  // namespace pellory_bridge::desktop

#pragma once
// The desktop's one door to the engine. Given a profile and a password it builds the settings,
// checks the local paths before any network traffic, and opens a CalDAV store that lives for
// exactly one call. Stateless: calls may run on any thread, several at once. Every failure
// reaches the caller unchanged, except a run that stops on conflicts, which comes back as a
// result holding the plan so the caller can show each conflict and offer a way out.

#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "desktop/profiles.hpp"
#include "pellory_bridge/engine/models.hpp"
#include "pellory_bridge/engine/sync.hpp"
#include "pellory_bridge/platform/cancel.hpp"

namespace pellory_bridge::desktop {

// A task file field left empty (it would otherwise name the current directory).
inline constexpr const char* CHOOSE_TASK_FILE_MESSAGE = "Choose a task file";

struct SyncResult {
    std::size_t action_count = 0;  // every kind counted, noop and keep_missing included
    std::string plan;              // the plan rendered as text lines
    bool dry_run = false;
    // The run wrote nothing because the plan holds conflicts; `actions` is that plan.
    bool stopped_on_conflicts = false;
    std::vector<SyncAction> actions;
};

struct ValidateOptions {
    bool remote = false;
    // Raised: the connection attempt in progress is aborted (CancelledError).
    std::shared_ptr<const CancelToken> cancel;
};

struct SyncCallOptions {
    bool dry_run = false;
    bool resolve_local = false;
    // Keep the file's version for these tasks only (resolve_local then applies to them).
    std::set<std::string> resolve_local_ids;
    // Write everything else; the conflicting tasks stay untouched and listed.
    bool skip_conflicts = false;
    std::shared_ptr<const CancelToken> cancel;
    std::function<void(const SyncProgress&)> progress;
};

class SyncService {
  public:
    // Settings for one run of this profile: the state sidecar is
    // app_data_dir()/state/{id}.json, missing tasks are always kept, retries keep their defaults.
    AppConfig config_for(const Profile& profile, const std::string& password) const;

    // "Source is readable: {path}", or with remote "Connected to {url} ({n} VTODO objects)".
    std::string validate(const Profile& profile, const std::string& password,
                         ValidateOptions options = {}) const;

    // A run that meets conflicts comes back with stopped_on_conflicts and the plan (read by a
    // second, writing-free pass); any other failure is raised.
    SyncResult sync(const Profile& profile, const std::string& password,
                    SyncCallOptions options = {}) const;
};

}  // namespace pellory_bridge::desktop

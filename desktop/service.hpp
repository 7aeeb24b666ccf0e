#pragma once
// The desktop's one door to the engine. Given a profile and a password it builds the settings,
// checks the local paths before any network traffic, and opens a CalDAV store that lives for
// exactly one call. Stateless: calls may run on any thread, several at once. Every failure
// reaches the caller unchanged.

#include <cstddef>
#include <string>

#include "desktop/profiles.hpp"
#include "pellory_bridge/engine/models.hpp"

namespace pellory_bridge::desktop {

struct SyncResult {
    std::size_t action_count = 0;  // every kind counted, noop and keep_missing included
    std::string plan;              // the plan rendered as text lines
    bool dry_run = false;

    bool operator==(const SyncResult&) const = default;
};

struct ValidateOptions {
    bool remote = false;
};

struct SyncCallOptions {
    bool dry_run = false;
    bool resolve_local = false;
};

class SyncService {
  public:
    // Settings for one run of this profile: the state sidecar is
    // app_data_dir()/state/{id}.json, missing tasks are always kept, retries keep their defaults.
    AppConfig config_for(const Profile& profile, const std::string& password) const;

    // "Source is readable: {path}", or with remote "Connected to {url} ({n} VTODO objects)".
    std::string validate(const Profile& profile, const std::string& password,
                         ValidateOptions options = {}) const;

    SyncResult sync(const Profile& profile, const std::string& password,
                    SyncCallOptions options = {}) const;
};

}  // namespace pellory_bridge::desktop

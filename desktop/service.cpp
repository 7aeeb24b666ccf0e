#include "desktop/service.hpp"

#include "pellory_bridge/engine/config.hpp"
#include "pellory_bridge/engine/caldav_store.hpp"
#include "pellory_bridge/engine/sync.hpp"
#include "pellory_bridge/caldav/url.hpp"

namespace pellory_bridge::desktop {

AppConfig SyncService::config_for(const Profile& profile, const std::string& password) const {
    const std::filesystem::path data_dir = app_data_dir();
    AppConfig config;
    config.config_path = data_dir / "profiles.json";
    config.source_path = normalise_source_path(profile.source_path());
    config.state_path = data_dir / "state" / (profile.id() + ".json");
    config.collection_url = profile.collection_url();
    config.username = profile.username();
    config.password = password;
    config.verify_tls = profile.verify_tls();
    config.debounce_seconds = profile.debounce_seconds();
    return config;
}

std::string SyncService::validate(const Profile& profile, const std::string& password,
                                  ValidateOptions options) const {
    const AppConfig config = config_for(profile, password);
    validate_local_config(config);
    if (!options.remote)
        return "Source is readable: " + config.source_path.string();
    const std::size_t count =
        connected_store(config, [](CalDAVStore& store) { return store.list_tasks().size(); });
    return "Connected to " + caldav::redact_url(profile.collection_url()) + " (" + std::to_string(count) +
           " VTODO objects)";
}

SyncResult SyncService::sync(const Profile& profile, const std::string& password,
                             SyncCallOptions options) const {
    const AppConfig config = config_for(profile, password);
    validate_local_config(config);
    pellory_bridge::SyncOptions run;
    run.dry_run = options.dry_run;
    run.resolve_local = options.resolve_local;
    run.as_json = false;
    const SyncOutcome outcome =
        connected_store(config, [&](CalDAVStore& store) { return run_sync(config, store, run); });
    return SyncResult{outcome.plan.size(), outcome.rendering, options.dry_run};
}

}  // namespace pellory_bridge::desktop

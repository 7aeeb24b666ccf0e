#include "desktop/service.hpp"

#include "pellory_bridge/caldav/url.hpp"
#include "pellory_bridge/engine/caldav_store.hpp"
#include "pellory_bridge/engine/config.hpp"
#include "pellory_bridge/errors.hpp"
#include "pellory_bridge/text/whitespace.hpp"

namespace pellory_bridge::desktop {

namespace {

void _check_source_named(const Profile& profile) {
    if (trim(profile.source_path()).empty())
        throw ConfigError(CHOOSE_TASK_FILE_MESSAGE);
}

}  // namespace

AppConfig SyncService::config_for(const Profile& profile, const std::string& password) const {
    const std::filesystem::path data_dir = app_data_dir();
    AppConfig config;
    config.config_path = data_dir / "profiles.json";
    if (!trim(profile.source_path()).empty())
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
    _check_source_named(profile);
    const AppConfig config = config_for(profile, password);
    validate_local_config(config);
    if (!options.remote)
        return "Source is readable: " + config.source_path.string();
    const std::size_t count = connected_store(
        config, options.cancel, [](CalDAVStore& store) { return store.list_tasks().size(); });
    return "Connected to " + caldav::redact_url(profile.collection_url()) + " (" +
           std::to_string(count) + " VTODO objects)";
}

SyncResult SyncService::sync(const Profile& profile, const std::string& password,
                             SyncCallOptions options) const {
    _check_source_named(profile);
    const AppConfig config = config_for(profile, password);
    validate_local_config(config);
    pellory_bridge::SyncOptions run;
    run.dry_run = options.dry_run;
    run.resolve_local = options.resolve_local || !options.resolve_local_ids.empty();
    run.resolve_local_ids = options.resolve_local_ids;
    run.skip_conflicts = options.skip_conflicts;
    run.cancel = options.cancel;
    run.hooks.progress = options.progress;
    run.as_json = false;
    try {
        SyncOutcome outcome = connected_store(config, options.cancel, [&](CalDAVStore& store) {
            return run_sync(config, store, run);
        });
        SyncResult result;
        result.action_count = outcome.plan.size();
        result.plan = std::move(outcome.rendering);
        result.dry_run = options.dry_run;
        result.actions = std::move(outcome.plan);
        return result;
    } catch (const PlanConflictError& stop) {
        // The run stopped before any write: its plan shows the conflicts and the ways out. A
        // write that met a changed object is a failure of its own and stays one.
        const SyncOutcome& outcome = stop.outcome();
        SyncResult result;
        result.action_count = outcome.plan.size();
        result.plan = outcome.rendering;
        result.actions = outcome.plan;
        result.stopped_on_conflicts = true;
        return result;
    }
}

}  // namespace pellory_bridge::desktop

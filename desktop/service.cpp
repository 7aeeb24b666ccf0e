#include "desktop/service.hpp"

#include <exception>
#include <utility>

#include "pellory_bridge/caldav/client.hpp"
#include "pellory_bridge/caldav/discovery.hpp"
#include "pellory_bridge/caldav/url.hpp"
#include "pellory_bridge/engine/plan/planner.hpp"
#include "pellory_bridge/engine/settings/config.hpp"
#include "pellory_bridge/engine/state/lost_state.hpp"
#include "pellory_bridge/engine/state/state.hpp"
#include "pellory_bridge/engine/store/caldav_store.hpp"
#include "pellory_bridge/errors.hpp"
#include "pellory_bridge/text/whitespace.hpp"

namespace pellory_bridge::desktop {

namespace {

void check_source_named(const Profile& profile) {
    if (trim(profile.source_path()).empty())
        throw ConfigError(CHOOSE_TASK_FILE_MESSAGE);
    // The desktop's own word for it: the form calls it the task file.
    const std::filesystem::path source = normalise_source_path(profile.source_path());
    std::error_code ec;
    if (!std::filesystem::is_regular_file(source, ec))
        throw ConfigError("Task file not found: " + source.string());
}

// The NotTaskCollection somewhere in the chain of `e`, if any.
std::vector<FoundCollection> found_collections(const caldav::Discovery& discovery) {
    std::vector<FoundCollection> found;
    for (const caldav::TaskCollection& c : discovery.collections)
        found.push_back({c.display_name, c.url});
    return found;
}

// The task collections reachable from the refused URL, looked up again when the refusal did
// not carry them. The list is a courtesy: a failure to build it leaves it empty.
std::vector<FoundCollection> collections_after(const ConfigError& refused, const AppConfig& config,
                                               const std::shared_ptr<const CancelToken>& cancel) {
    if (const caldav::NotTaskCollection* refusal = find_in_chain<caldav::NotTaskCollection>(refused))
        return found_collections(refusal->found());
    try {
        caldav::ClientOptions options{config.collection_url, config.username, config.password,
                                      config.verify_tls};
        options.cancel = cancel;
        caldav::Client client(std::move(options));
        return found_collections(caldav::discover(client, config.collection_url));
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

AppConfig SyncService::config_for(const Profile& profile, const std::string& password) const {
    const std::filesystem::path data_dir = app_data_dir();
    AppConfig config;
    config.config_path = data_dir / "profiles.json";
    if (!trim(profile.source_path()).empty())
        config.source_path = normalise_source_path(profile.source_path());
    config.collection_url = profile.collection_url();
    // A profile made before states were kept per task file and collection keeps its file; any
    // other gets the state of its task file and collection, so that two profiles on one
    // collection never share one and a profile moved to another collection finds its own.
    const std::filesystem::path legacy = data_dir / "state" / (profile.id() + ".json");
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(legacy, ec))) {
        config.state_path = legacy;
    } else {
        const StatePaths paths = default_state_paths(config.source_path, config.collection_url);
        config.state_path = paths.state;
        config.cache_path = paths.cache;
    }
    config.username = profile.username();
    config.password = password;
    config.verify_tls = profile.verify_tls();
    config.debounce_seconds = profile.debounce_seconds();
    config.on_conflict = profile.on_conflict();
    config.max_connections = profile.max_connections().value_or(config.max_connections);
    config.take_remote_completion = profile.take_remote_completion();
    config.take_remote_changes = profile.take_remote_changes();
    config.poll_seconds = profile.poll_seconds();
    return config;
}

std::string SyncService::validate(const Profile& profile, const std::string& password,
                                  ValidateOptions options) const {
    check_source_named(profile);
    const AppConfig config = config_for(profile, password);
    validate_local_config(config);
    if (!options.remote)
        return "Source is readable: " + config.source_path.string();
    const std::size_t count = connected_store(
        config, options.cancel, [](CalDAVStore& store) { return store.list_tasks().size(); });
    return "Connected to " + caldav::redact_url(profile.collection_url()) + " (" +
           std::to_string(count) + " VTODO objects)";
}

ConnectionReport SyncService::check_connection(const Profile& profile, const std::string& password,
                                               ValidateOptions options) const {
    check_source_named(profile);
    const AppConfig config = config_for(profile, password);
    validate_local_config(config);
    ConnectionReport report;
    try {
        const std::size_t count = connected_store(
            config, options.cancel, [](CalDAVStore& store) { return store.list_tasks().size(); });
        report.connected = true;
        report.message = "Connected to " + caldav::redact_url(profile.collection_url()) + " (" +
                         std::to_string(count) + " VTODO objects)";
    } catch (const ConfigError& refused) {
        // The local settings were checked above: a ConfigError now is the server's answer
        // that the URL is something other than a task collection.
        report.message = refused.what();
        report.collections = collections_after(refused, config, options.cancel);
    }
    return report;
}

SyncResult SyncService::sync(const Profile& profile, const std::string& password,
                             SyncCallOptions options) const {
    check_source_named(profile);
    const AppConfig config = config_for(profile, password);
    validate_local_config(config);
    pellory_bridge::SyncOptions run;
    run.dry_run = options.dry_run;
    run.resolve_local = options.resolve_local;
    if (options.skip_conflicts)
        run.on_conflict = ConflictPolicy::SKIP;
    run.default_on_conflict = options.background ? ConflictPolicy::SKIP : ConflictPolicy::STOP;
    run.cancel = options.cancel;
    run.hooks.progress = options.progress;
    run.new_state = options.new_state;
    std::size_t taken_over = 0;
    std::vector<std::string> warnings;
    const auto run_once = [&](const AppConfig& settings) {
        return connected_store(settings, options.cancel, [&](CalDAVStore& store) {
            struct Collect {  // on every way out, also when the run stops on conflicts
                CalDAVStore& store;
                std::vector<std::string>& into;
                ~Collect() { into = store.take_warnings(); }
            } collect{store, warnings};
            if (!options.take_over_bridge_id.empty())
                taken_over = rebuild_state(settings, store, options.take_over_bridge_id)
                                 .state.entries.size();
            return run_sync(settings, store, run);
        });
    };
    try {
        SyncOutcome outcome;
        try {
            outcome = run_once(config);
        } catch (const CollectionMismatchError&) {
            const StatePaths own = default_state_paths(config.source_path, config.collection_url);
            if (config.state_path == own.state)
                throw;
            AppConfig moved = config;
            moved.state_path = own.state;
            moved.cache_path = own.cache;
            outcome = run_once(moved);
        }
        SyncResult result;
        result.warnings = std::move(warnings);
        result.taken_over = taken_over;
        result.action_count = outcome.plan.size();
        result.plan_text = format_plan(outcome.plan);
        result.dry_run = options.dry_run;
        result.actions = std::move(outcome.plan);
        return result;
    } catch (const PlanConflictError& stop) {
        // The run stopped before any write: its plan shows the conflicts and the ways out. A
        // write that met a changed object is a failure of its own and stays one.
        const SyncOutcome& outcome = stop.outcome();
        SyncResult result;
        result.action_count = outcome.plan.size();
        result.plan_text = format_plan(outcome.plan);
        result.actions = outcome.plan;
        result.stopped_on_conflicts = true;
        result.taken_over = taken_over;
        result.warnings = std::move(warnings);
        return result;
    } catch (const LostStateError& lost) {
        OtherState other;
        other.bridge_id = lost.likeliest_bridge();
        other.task_count = lost.bridges().at(other.bridge_id);
        other.other_count = lost.bridges().size() - 1;
        if (const auto it = lost.facts().unmatched.find(other.bridge_id);
            it != lost.facts().unmatched.end())
            other.not_in_file = it->second;
        other.message = lost.what();
        SyncResult result;
        result.dry_run = options.dry_run;
        result.other_state = std::move(other);
        return result;
    }
}

}  // namespace pellory_bridge::desktop

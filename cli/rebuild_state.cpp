// pellory rebuild-state [-c FILE] --bridge-id ID: a new state file from the collection's
// objects of one bridge ID, for when the state file was lost and no backup is left.

#include <iostream>
#include <memory>
#include <string>

#include "cli/commands.hpp"
#include "pellory_bridge/engine/caldav_store.hpp"
#include "pellory_bridge/engine/sync.hpp"

namespace pellory_cli {

void add_rebuild_state_command(CLI::App& app, Action& action) {
    struct Options {
        std::string config;
        std::string bridge_id;
    };
    auto options = std::make_shared<Options>();
    CLI::App* command = app.add_subcommand(
        "rebuild-state", "Rebuild a lost state file from the server's objects of one bridge ID");
    command->footer(
        "Every object of the collection carrying the bridge ID is taken as delivered from this\n"
        "task file; the next sync then updates what changed since. The bridge ID is named by the\n"
        "sync that refused to run without a state file. An existing state file is never\n"
        "replaced: move it aside first.");
    add_config_option(*command, options->config);
    command->add_option("--bridge-id", options->bridge_id, "The bridge ID to take over")
        ->required();
    command->callback([options, &action] {
        action = [options] {
            const pellory_bridge::AppConfig config = load_checked_config(options->config);
            const pellory_bridge::BridgeState state =
                pellory_bridge::connected_store(config, [&](pellory_bridge::CalDAVStore& store) {
                    return pellory_bridge::rebuild_state(config, store, options->bridge_id);
                });
            std::cout << "Rebuilt " << config.state_path.string() << " with "
                      << state.entries.size() << " tasks of bridge ID " << state.bridge_id
                      << "\n";
            return EXIT_OK;
        };
    });
}

}  // namespace pellory_cli

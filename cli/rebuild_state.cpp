// pellory rebuild-state [-c FILE] --bridge-id ID: a new state file from the collection's
// objects of one bridge ID, for when the state file was lost and no backup is left.

#include <iostream>
#include <memory>
#include <string>

#include "cli/commands.hpp"
#include "pellory_bridge/engine/run/sync.hpp"
#include "pellory_bridge/engine/store/caldav_store.hpp"

namespace pellory_cli {

// Registers the command; the work happens in the action that main runs after the parse. The action
// loads the configuration, rebuilds the state through a store, and then prints a report from the
// result.
void add_rebuild_state_command(CLI::App& app, Action& action) {
    struct Options {
        std::string config;
        std::string bridge_id;
    };
    auto options = std::make_shared<Options>();
    CLI::App* command = app.add_subcommand(
        "rebuild-state", "Rebuild a lost state file from the server's objects of one bridge ID");
    command->footer(
        "Every object of the collection carrying the bridge ID and the source ID of a task in\n"
        "this file is taken over; objects of that bridge ID for tasks this file does not have\n"
        "(another task file's) and copies made by other clients stay untouched. On the next\n"
        "sync, a task whose file and server versions differ is a conflict, since either may\n"
        "have changed. The bridge ID is named by the sync that refused to run without a state\n"
        "file. An existing state file is never replaced: move it aside first.");
    add_config_option(*command, options->config);
    // Being required, a missing ID already fails the parse, and main returns EXIT_USAGE before the
    // configuration is read or the server asked.
    command->add_option("--bridge-id", options->bridge_id, "The bridge ID to take over")
        ->required();
    command->callback([options, &action] {
        action = [options] {
            const pellory_bridge::AppConfig config = load_checked_config(options->config);
            // The store is used only inside the callback. The report below works from the returned
            // value alone, and a failure in here skips it and goes to the handler in main, which
            // picks the exit code.
            const pellory_bridge::RebuiltState rebuilt =
                with_store(config, nullptr, [&](pellory_bridge::CalDAVStore& store) {
                    return pellory_bridge::rebuild_state(config, store, options->bridge_id);
                });
            std::cout << "Rebuilt " << config.state_path.string() << " with "
                      << rebuilt.state.entries.size() << " tasks of bridge ID "
                      << rebuilt.state.bridge_id << "\n";
            // Says nothing when the count is zero; one gives "1 object", three give "3 objects".
            if (rebuilt.not_in_file > 0) {
                std::cout << "Left alone: " << rebuilt.not_in_file
                          << (rebuilt.not_in_file == 1 ? " object" : " objects")
                          << " of that bridge ID whose task is not in this file (another task "
                             "file's, or tasks removed from it)\n";
            }
            // Each copy is listed with its address and UID so that the user can find it on the
            // server. Copies do not change the exit code, which stays EXIT_OK.
            for (const pellory_bridge::RemoteTask& copy : rebuilt.copies) {
                std::cout << "Foreign copy of " << copy.source_id << " left alone: " << copy.href
                          << " (UID " << copy.uid << ")\n";
            }
            std::cout << "The next sync treats every task whose file and server versions differ "
                         "as a conflict, since either may have changed.\n";
            return EXIT_OK;
        };
    });
}

}  // namespace pellory_cli

// pellory preview [-c FILE] [--json]: the plan of a sync, without writing anything.

#include <memory>
#include <string>

#include "cli/commands.hpp"

namespace pellory_cli {

// Registers the command and leaves an action for main to run after the parse. The work is done by
// run_sync_command, whose result becomes the exit code.
void add_preview_command(CLI::App& app, Action& action) {
    struct Options {
        std::string config;
        bool json = false;
    };
    auto options = std::make_shared<Options>();
    CLI::App* command = app.add_subcommand("preview", "Show what a sync would do, writing nothing");
    command->footer(
        "Lists the collection and prints the plan without touching the server or the state file.\n"
        "Conflicts are shown in the plan instead of stopping the run, and each is explained on\n"
        "standard error (what differs, and the ways out). Same as `pellory sync --dry-run`.");
    add_config_option(*command, options->config);
    command->add_flag("--json", options->json, "Print the plan as a JSON array");
    command->callback([options, &action] {
        action = [options] {
            SyncRequest request;
            // Set here and not tied to an option, so nothing on this command line can turn a
            // preview into a real sync. This line is what keeps the run from writing.
            request.dry_run = true;
            request.as_json = options->json;
            return run_sync_command(options->config, request);
        };
    });
}

}  // namespace pellory_cli

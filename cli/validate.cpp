// pellory validate [-c FILE] [--remote]: check the configuration, and optionally the server.

#include <memory>
#include <string>

#include "cli/commands.hpp"
#include "pellory_bridge/caldav/url.hpp"
#include "pellory_bridge/engine/store/caldav_store.hpp"

namespace pellory_cli {

// Registers the subcommand; parsing only stores the work in `action`, and whoever runs that does
// the checks. They go from local to remote, so the configuration is loaded and reported before a
// connection is tried.
void add_validate_command(CLI::App& app, Action& action) {
    struct Options {
        std::string config;
        bool remote = false;
    };
    // Shared, because the parser fills these fields after this function has returned; both lambdas
    // hold a copy of the pointer to keep them alive.
    auto options = std::make_shared<Options>();
    CLI::App* command =
        app.add_subcommand("validate", "Check the configuration, and with --remote the server");
    command->footer(
        "Checks the configuration file, the credentials in the environment, the task file and the\n"
        "state path. With --remote it also connects to the collection and reports how many VTODO\n"
        "objects it holds (the URL shown without credentials). Writes nothing.");
    add_config_option(*command, options->config);
    command->add_flag("--remote", options->remote,
                      "Also connect to the CalDAV collection and list it");
    // `action` is captured by reference and must therefore outlive the parsing.
    command->callback([options, &action] {
        action = [options] {
            const pellory_bridge::AppConfig config = load_checked_config(options->config);
            // Written before the server is contacted, so a failed connection still leaves the
            // local result on standard output.
            write_output("Configuration is valid: " + config.config_path.string() + "\n" +
                         "Source is readable: " + config.source_path.string() + "\n");
            if (options->remote) {
                // No cancel token is passed here, unlike in a sync; only the number of listed
                // objects leaves the callback.
                const std::size_t count = with_store(
                    config, nullptr,
                    [](pellory_bridge::CalDAVStore& store) { return store.list_tasks().size(); });
                write_output("Connected to " +
                             pellory_bridge::caldav::redact_url(config.collection_url) + " (" +
                             std::to_string(count) + " VTODO objects)\n");
            }
            return EXIT_OK;
        };
    });
}

}  // namespace pellory_cli

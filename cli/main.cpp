// pellory: one-way sync of a plain-text task file into a CalDAV task collection.

#include <unistd.h>

#include <exception>
#include <iostream>

#include <CLI/CLI.hpp>

#include "cli/commands.hpp"
#include "cli/log_priority.hpp"
#include "pellory_bridge/caldav/client.hpp"
#include "pellory_bridge/engine/models.hpp"

int main(int argc, char** argv) {
    using namespace pellory_cli;
    CLI::App app{
        "Pellory keeps a CalDAV task collection in step with a plain-text task file.\n"
        "Settings come from a TOML file (default: pellory.toml in the current directory, else\n"
        "$XDG_CONFIG_HOME/pellory/pellory.toml; `pellory init` writes one);\n"
        "the CalDAV user name and password come only from the environment variables\n"
        "PELLORY_CALDAV_USERNAME and PELLORY_CALDAV_PASSWORD.",
        "pellory"};
    app.set_version_flag("--version", pellory_bridge::VERSION, "Print the version and exit");
    app.require_subcommand(1);
    app.footer(
        "Exit codes: 0 success, 1 internal error, 2 usage, 3 configuration, 4 task file,\n"
        "5 state or lock, 6 server, 7 conflict, 8 file system.");

    // Global options may also follow the command ("pellory sync --verbose").
    app.fallthrough();
    bool verbose = false;
    app.add_flag("--verbose", verbose,
                 "Show every HTTP request and its status on standard error (no bodies, no "
                 "credentials)");

    Action action;
    add_tasks_command(app, action);
    add_sync_command(app, action);
    add_preview_command(app, action);
    add_validate_command(app, action);
    add_watch_command(app, action);
    add_rebuild_state_command(app, action);
    add_discover_command(app, action);
    add_init_command(app, action);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::cerr << "Error: " << e.what() << "\nRun with --help for more information.\n";
        return EXIT_USAGE;
    }

    if (verbose) {
        pellory_bridge::caldav::set_default_request_log(
            [](const std::string& line) { std::cerr << line << std::endl; });
    }
    try {
        return action();
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        std::cout.flush();
        std::cerr << with_priority(STDERR_FILENO, LogPriority::ERR, report_for(failure));
        return exit_code_for(failure);
    }
}

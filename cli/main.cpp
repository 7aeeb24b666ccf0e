// pellory: one-way sync of a plain-text task file into a CalDAV task collection.

#include <unistd.h>

#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "cli/commands.hpp"
#include "cli/log_priority.hpp"
#include "pellory_bridge/caldav/client.hpp"
#include "pellory_bridge/engine/plan/models.hpp"

namespace {

// The first word that is neither a global option nor a global option's value, when it names
// no command.
std::optional<std::string> unknown_command(const CLI::App& app, int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--color") {
            ++i;  // its value
            continue;
        }
        if (word.starts_with("-"))
            continue;
        for (const CLI::App* command : app.get_subcommands({})) {
            if (command->get_name() == word)
                return std::nullopt;
        }
        return word;
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace pellory_cli;
    CLI::App app{
        "Pellory keeps a CalDAV task collection in step with a plain-text task file.\n"
        "Settings come from a TOML file (default: pellory.toml in the current directory, else\n"
        "$XDG_CONFIG_HOME/pellory/pellory.toml; `pellory init` writes one).\n"
        "The CalDAV user name comes from PELLORY_CALDAV_USERNAME or caldav.username; the\n"
        "password from PELLORY_CALDAV_PASSWORD, caldav.password_command, the keyring\n"
        "(`pellory password set`) or the service credential pellory-password, in that order.",
        "pellory"};
    app.set_version_flag("--version", pellory_bridge::VERSION, "Print the version and exit");
    app.require_subcommand(1);
    app.footer(
        "Exit codes: 0 success, 1 internal error, 2 usage, 3 configuration, 4 task file,\n"
        "5 state or lock, 6 server, 7 conflict, 8 file system, 130 interrupted.");

    // Global options may also follow the command ("pellory sync --verbose").
    app.fallthrough();
    bool verbose = false;
    app.add_flag("--verbose", verbose,
                 "Show every HTTP request and its status on standard error (no bodies, no "
                 "credentials)");
    app.add_flag("-q,--quiet", output_style().quiet,
                 "Print no plan, and no summary unless something was written; errors and "
                 "warnings still");
    std::string color = "auto";
    app.add_option("--color", color,
                   "Colour the plan: auto (on a terminal, unless NO_COLOR is set or TERM=dumb), "
                   "always or never")
        ->type_name("WHEN")
        ->check(CLI::IsMember({"auto", "always", "never"}));

    Action action;
    add_tasks_command(app, action);
    add_sync_command(app, action);
    add_preview_command(app, action);
    add_validate_command(app, action);
    add_watch_command(app, action);
    add_rebuild_state_command(app, action);
    add_discover_command(app, action);
    add_init_command(app, action);
    add_password_command(app, action);

    // CLI11 would call a mistyped command a missing one; name it instead.
    if (const std::optional<std::string> unknown = unknown_command(app, argc, argv)) {
        std::cerr << "Error: Unknown command '" << *unknown << "'\nCommands: ";
        std::string separator;
        for (const CLI::App* command : app.get_subcommands({})) {
            std::cerr << separator << command->get_name();
            separator = ", ";
        }
        std::cerr << "\nRun with --help for more information.\n";
        return EXIT_USAGE;
    }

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

    output_style().color = color == "always"  ? ColorMode::ALWAYS
                           : color == "never" ? ColorMode::NEVER
                                              : ColorMode::AUTO;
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

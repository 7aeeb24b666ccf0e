// pellory: one-way sync of a plain-text task file into a CalDAV task collection.

#include <unistd.h>

#include <exception>
#include <memory>
#include <vector>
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
        // These options take the next word as their value, which must not be mistaken for a
        // command: in "pellory -c work.toml snyc" the loop steps over work.toml and returns
        // "snyc". The form "--config=work.toml" is one word and is passed over by the dash test
        // below.
        if (word == "--color" || word == "-c" || word == "--config") {
            ++i;  // its value
            continue;
        }
        if (word.starts_with("-"))
            continue;
        // With a filter argument, even an empty one, CLI11 lists the registered subcommands;
        // without an argument it lists those parsed, and at this point nothing has been parsed.
        for (const CLI::App* command : app.get_subcommands({})) {
            if (command->get_name() == word)
                return std::nullopt;
        }
        return word;
    }
    return std::nullopt;
}

// The global flags on every command and subcommand, so that each one's --help lists them.
void add_global_flags_below(CLI::App& app) {
    // Recurses so that nested commands such as "password set" get the flags too. It sees just what
    // is registered at the time of the call, so main calls it after the last add_..._command.
    for (CLI::App* command : app.get_subcommands({})) {
        pellory_cli::add_global_flags(*command);
        add_global_flags_below(*command);
    }
}

// `pellory help [COMMAND [SUBCOMMAND]]`: the same text as `pellory COMMAND --help`.
void add_help_command(CLI::App& app, pellory_cli::Action& action) {
    // Shared, because CLI11 writes the words during the parse and the action reads them later,
    // both after this function has returned.
    auto words = std::make_shared<std::vector<std::string>>();
    CLI::App* command = app.add_subcommand("help", "Show the help of pellory or of a command");
    command->add_option("COMMAND", *words, "The command (and subcommand) to describe");
    // The callback runs during the parse and only records what to do; main runs the recorded
    // action afterwards. The reference to action therefore has to outlive the parse.
    command->callback([&app, words, &action] {
        action = [&app, words] {
            const CLI::App* shown = &app;
            std::string path = "pellory";  // the words before the one described, for "Usage:"
            for (const std::string& word : *words) {
                // The path grows by the command found in the previous round. For "help password
                // set" it stays "pellory" at the first word and becomes "pellory password" at the
                // second, so the usage line names "pellory password set". Without words the loop
                // is skipped and the program itself is described.
                if (shown != &app)
                    path += " " + shown->get_name();
                const CLI::App* next = nullptr;
                for (const CLI::App* sub : shown->get_subcommands({})) {
                    if (sub->get_name() == word)
                        next = sub;
                }
                if (next == nullptr) {
                    std::cerr << "Error: Unknown command '" << word << "'\n";
                    return pellory_cli::EXIT_USAGE;
                }
                shown = next;
            }
            // The formatter, not help(): help() describes the command parsed ("help").
            const std::string name = shown == &app ? std::string("pellory")
                                                   : path + " " + shown->get_name();
            pellory_cli::write_output(
                shown->get_formatter()->make_help(shown, name, CLI::AppFormatMode::Normal));
            return pellory_cli::EXIT_OK;
        };
    });
}

}  // namespace

// Registers the commands, lets the parse choose one action, applies the global options and then
// runs that action, whose result is the exit code. Keeping the parse apart from the run means that
// usage errors end the program before a command starts, and that a command finds the colour and
// logging settings in place.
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
    // Has to be a reference: the parser writes into this object, and the code after the parse
    // reads the colour and verbose settings back from it.
    GlobalOptions& global = global_options();
    add_global_flags(app);
    app.add_option("-c,--config", global.config,
                   "Configuration file (TOML), for the command that follows (its own -c wins)")
        ->type_name("FILE");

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
    add_help_command(app, action);
    add_global_flags_below(app);

    // CLI11 would call a mistyped command a missing one; name it instead.
    if (const std::optional<std::string> unknown = unknown_command(app, argc, argv)) {
        // Comes before the parse, so an unknown word is reported even when --help or --version
        // stands beside it.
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
        // The help and version exceptions derive from ParseError in CLI11, so their handlers must
        // stand before its own; otherwise --help would be printed as an error and end with
        // EXIT_USAGE.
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

    // A value other than "always" or "never" means AUTO.
    output_style().color = global.color == "always"  ? ColorMode::ALWAYS
                           : global.color == "never" ? ColorMode::NEVER
                                                     : ColorMode::AUTO;
    // Installed before the action runs, so that the log is in place before a command makes its
    // requests. The lines go to standard error and do not mix with a command's output, such as
    // JSON.
    if (global.verbose) {
        pellory_bridge::caldav::set_default_request_log(
            [](const std::string& line) { std::cerr << line << std::endl; });
    }
    try {
        return action();
    } catch (...) {
        // Holding the exception lets the same failure give both the message and the exit code.
        const std::exception_ptr failure = std::current_exception();
        // Pushes out what the command had already printed, so that it comes before the error
        // message when both streams end in the same place.
        std::cout.flush();
        std::cerr << with_priority(STDERR_FILENO, LogPriority::ERR, report_for(failure));
        return exit_code_for(failure);
    }
}

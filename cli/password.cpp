// pellory password set|clear [-c FILE]: the CalDAV password in the system keyring, under the
// entry the other commands read (and the desktop application, for caldav.profile_id).

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>

#include "cli/commands.hpp"
#include "cli/credentials.hpp"
#include "cli/keyring.hpp"
#include "pellory_bridge/caldav/url.hpp"
#include "pellory_bridge/engine/settings/config.hpp"
#include "pellory_bridge/errors.hpp"

namespace pellory_cli {

namespace {

// The terminal as it was before echo was turned off, for the Ctrl-C handler to put back.
termios saved_terminal;

void restore_and_die(int signal_number) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

// One line from standard input; on a terminal after a prompt and without echo.
std::string read_password(const std::string& prompt) {
    std::string line;
    if (::isatty(STDIN_FILENO) != 1) {
        std::getline(std::cin, line);
    } else {
        std::cerr << prompt << std::flush;
        if (::tcgetattr(STDIN_FILENO, &saved_terminal) != 0)
            throw pellory_bridge::ConfigError("Cannot read the password from the terminal");
        termios quiet = saved_terminal;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        struct sigaction action {};
        struct sigaction old_int {};
        struct sigaction old_term {};
        action.sa_handler = restore_and_die;
        ::sigaction(SIGINT, &action, &old_int);
        ::sigaction(SIGTERM, &action, &old_term);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        std::getline(std::cin, line);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
        ::sigaction(SIGINT, &old_int, nullptr);
        ::sigaction(SIGTERM, &old_term, nullptr);
        std::cerr << "\n";
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

pellory_bridge::AppConfig load_for_keyring(const std::string& config_path) {
    pellory_bridge::AppConfig config = load_config_reporting(config_path);
    if (config.username.empty()) {
        throw pellory_bridge::ConfigError(
            "No user name to store a password for: set caldav.username or "
            "PELLORY_CALDAV_USERNAME");
    }
    return config;
}

std::string describe(const pellory_bridge::AppConfig& config) {
    return config.username + " at " + pellory_bridge::caldav::redact_url(config.collection_url);
}

}  // namespace

void add_password_command(CLI::App& app, Action& action) {
    struct Options {
        std::string config;
    };
    auto options = std::make_shared<Options>();
    CLI::App* command =
        app.add_subcommand("password", "Store or remove the CalDAV password in the keyring");
    command->require_subcommand(1);
    command->footer(
        "The password is filed in the system keyring (the Secret Service) under the attributes\n"
        "the desktop application uses: server=" PELLORY_SERVICE_NAME
        " and\n"
        "user=caldav-password:{caldav.profile_id, or else the collection URL}. Commands find it\n"
        "there when neither PELLORY_CALDAV_PASSWORD nor caldav.password_command is set.");

    CLI::App* set = command->add_subcommand(
        "set",
        "Read the password (without echo on a terminal, else one line of standard "
        "input) and store it");
    add_config_option(*set, options->config);
    set->callback([options, &action] {
        action = [options] {
            const pellory_bridge::AppConfig config = load_for_keyring(options->config);
            const std::string secret = read_password("Password for " + describe(config) + ": ");
            if (secret.empty())
                throw pellory_bridge::ConfigError("No password given; nothing was stored");
            keyring_store(keyring_key_for(config), "Pellory: " + describe(config), secret);
            write_output("Stored the password for " + describe(config) + " in the keyring.\n");
            return EXIT_OK;
        };
    });

    CLI::App* clear = command->add_subcommand("clear", "Remove the stored password");
    add_config_option(*clear, options->config);
    clear->callback([options, &action] {
        action = [options] {
            const pellory_bridge::AppConfig config = load_for_keyring(options->config);
            const bool removed = keyring_clear(keyring_key_for(config));
            write_output(removed ? "Removed the password for " + describe(config) +
                                       " from the keyring.\n"
                                 : "No password for " + describe(config) + " in the keyring.\n");
            return EXIT_OK;
        };
    });
}

}  // namespace pellory_cli

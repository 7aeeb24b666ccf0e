// pellory password set|clear [-c FILE]: the CalDAV password in the system keyring, under the
// entry the other commands read (and the desktop application, for caldav.profile_id).

#include <iostream>
#include <memory>
#include <string>

#include "cli/commands.hpp"
#include "cli/credentials.hpp"
#include "cli/keyring.hpp"
#include "cli/terminal.hpp"
#include "pellory_bridge/caldav/url.hpp"
#include "pellory_bridge/engine/settings/config.hpp"
#include "pellory_bridge/errors.hpp"

namespace pellory_cli {

namespace {

// The keyring could not be used: a configuration problem with the ways out in words.
template <typename Work>
auto with_keyring(Work&& work) {
    // Translates a KeyringError alone; other exceptions pass through as they are. The return type
    // follows the work, which lets one helper serve both the store, which returns nothing, and the
    // removal, which returns a bool.
    try {
        return work();
    } catch (const KeyringError& error) {
        throw pellory_bridge::ConfigError("Cannot use the system keyring: " +
                                          keyring_trouble_words(error));
    }
}

pellory_bridge::AppConfig load_for_keyring(const std::string& config_path) {
    // The user name is checked here, ahead of any prompt, so nobody types a password that could
    // not be filed.
    pellory_bridge::AppConfig config = load_config_reporting(config_path);
    if (config.username.empty()) {
        throw pellory_bridge::ConfigError(
            "No user name to store a password for: set caldav.username or "
            "PELLORY_CALDAV_USERNAME");
    }
    return config;
}

std::string describe(const pellory_bridge::AppConfig& config) {
    // This text appears in prompts, in messages and in the label of the keyring entry, so the URL
    // goes through redact_url first.
    return config.username + " at " + pellory_bridge::caldav::redact_url(config.collection_url);
}

}  // namespace

void add_password_command(CLI::App& app, Action& action) {
    struct Options {
        std::string config;
    };
    // One object serves "password", "set" and "clear", so -c fills the same field before or after
    // the second word. The lambdas hold it by shared pointer because they run after this function
    // has returned.
    auto options = std::make_shared<Options>();
    CLI::App* command =
        app.add_subcommand("password", "Store or remove the CalDAV password in the keyring");
    command->require_subcommand(1);
    // Also before the word set or clear ("pellory password -c work.toml set").
    add_config_option(*command, options->config);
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
            const std::string secret = read_secret("Password for " + describe(config) + ": ");
            // Stops before the keyring is touched, so an empty answer leaves an entry stored
            // earlier as it was.
            if (secret.empty())
                throw pellory_bridge::ConfigError("No password given; nothing was stored");
            with_keyring([&] {
                // The key comes from the configuration through keyring_key_for, as it does in
                // "clear". Both must keep using it, or "clear" would miss what "set" stored. An
                // entry already under the key has its secret replaced.
                keyring_store(keyring_key_for(config), "Pellory: " + describe(config), secret);
            });
            write_output("Stored the password for " + describe(config) + " in the keyring.\n");
            return EXIT_OK;
        };
    });

    CLI::App* clear = command->add_subcommand("clear", "Remove the stored password");
    add_config_option(*clear, options->config);
    clear->callback([options, &action] {
        action = [options] {
            const pellory_bridge::AppConfig config = load_for_keyring(options->config);
            const bool removed =
                with_keyring([&] { return keyring_clear(keyring_key_for(config)); });
            // A missing entry is not a failure: the message differs but the exit code is EXIT_OK
            // either way, so a script can run "clear" twice.
            write_output(removed ? "Removed the password for " + describe(config) +
                                       " from the keyring.\n"
                                 : "No password for " + describe(config) + " in the keyring.\n");
            return EXIT_OK;
        };
    });
}

}  // namespace pellory_cli

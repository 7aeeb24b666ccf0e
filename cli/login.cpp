/*
 * Works out the user name and password for a CalDAV server and offers to keep a typed password in
 * the keyring. prepare_login comes first and fills a Login from the settings file or the
 * environment, then through find_password or a prompt; client_options copies it into client
 * settings. When a request without full credentials gets a 401, ask_after_refusal fills the gaps
 * in the same Login. Its password_typed flag decides whether offer_to_keep asks anything.
 */
#include "cli/login.hpp"

#include <cstdlib>
#include <iostream>
#include <string>

#include "cli/commands.hpp"
#include "cli/credentials.hpp"
#include "cli/keyring.hpp"
#include "cli/terminal.hpp"
#include "pellory_bridge/engine/settings/config.hpp"

namespace pellory_cli {

namespace {

std::string env_text(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// Where a user name may be given, for messages.
std::string username_places(const Login& login) {
    std::string places = "give --username NAME, set PELLORY_CALDAV_USERNAME";
    if (!login.settings.config_path.empty())
        places += ", or set caldav.username in " + login.settings.config_path.string();
    else
        places += ", or set caldav.username in the configuration file (-c FILE)";
    return places;
}

std::string password_places() {
    return "PELLORY_CALDAV_PASSWORD, caldav.password_command, the keyring (`pellory password "
           "set`) or the service credential " +
           std::string(SERVICE_CREDENTIAL);
}

}  // namespace

Login prepare_login(const std::string& url, const LoginRequest& request) {
    Login login;
    if (!request.settings.empty()) {
        login.settings = load_login_settings_reporting(request.settings);
    } else {
        login.settings.username = env_text("PELLORY_CALDAV_USERNAME");
        login.settings.password = env_text("PELLORY_CALDAV_PASSWORD");
    }
    // The request can only switch the check off; its default of true does not override a settings
    // file that already says false.
    if (!request.verify_tls)
        login.settings.verify_tls = false;
    // Replaced before find_password runs, so the search for a password is made with the final user
    // name.
    if (!request.username.empty())
        login.settings.username = request.username;
    // The keyring entry of the collection the file names, when it is on this server; else the
    // one kept for the server.
    pellory_bridge::AppConfig& s = login.settings;
    if (s.collection_url.empty() ||
        pellory_bridge::caldav::url_origin(s.collection_url) !=
            pellory_bridge::caldav::url_origin(url)) {
        // The keyring entry goes by the profile id, or else the collection URL, so both have to
        // change here. A profile id left in place would still point at the entry of a collection
        // on another server.
        s.collection_url = pellory_bridge::caldav::url_origin(pellory_bridge::caldav::redact_url(url)) + "/";
        s.profile_id.clear();
    }
    if (s.username.empty())
        return login;  // tried without; a 401 asks (ask_after_refusal)
    std::string keyring_trouble;
    if (find_password(s, keyring_trouble))
        return login;
    if (can_ask()) {
        s.password = read_secret("Password for " + s.username + " at " +
                                 pellory_bridge::caldav::url_origin(url) + ": ");
        // An empty answer counts as not typed and falls through to the error below, which lists
        // the places to set a password.
        login.password_typed = !s.password.empty();
        if (login.password_typed)
            return login;
    }
    std::string message = "No password for the user name " + s.username + ": set " +
                          password_places();
    if (!keyring_trouble.empty())
        message += "\n(the keyring is " + keyring_trouble + ")";
    throw pellory_bridge::ConfigError(message);
}

pellory_bridge::caldav::ClientOptions client_options(const Login& login, const std::string& url) {
    pellory_bridge::caldav::ClientOptions options;
    options.url = url;
    options.username = login.settings.username;
    options.password = login.settings.password;
    options.verify_tls = login.settings.verify_tls;
    options.auth = login.settings.auth;
    options.ca_file = login.settings.ca_file.string();
    return options;
}

bool ask_after_refusal(Login& login, const std::string& url) {
    pellory_bridge::AppConfig& s = login.settings;
    // Both must be present to count as sent. A user name with an empty password goes on to the
    // prompt, which then asks for the password alone.
    if (!s.username.empty() && !s.password.empty())
        return false;  // sent and refused
    const std::string server = pellory_bridge::caldav::redact_url(url);
    if (!can_ask()) {
        // Nothing was refused: nothing was offered.
        throw pellory_bridge::ConfigError(
            "The server at " + server + " asks for a user name and password, and " +
            (s.username.empty() ? std::string("no user name is set: ") + username_places(login) +
                                      "; the password comes from " + password_places()
                                : "no password is set for " + s.username + ": set " +
                                      password_places()));
    }
    std::cerr << "The server at " << server << " asks for a user name and password.\n";
    if (s.username.empty()) {
        s.username = ask_line("User name: ");
        login.username_typed = true;
        if (s.username.empty())
            throw pellory_bridge::ConfigError("No user name given; nothing was asked.");
        // With the user name known, the password may be where a sync would find it (the
        // keyring, kept there by an earlier discovery).
        std::string keyring_trouble;
        // Returns without setting password_typed, so offer_to_keep stays silent about a password
        // that was found and not typed. Trouble with the keyring is not reported here, since the
        // prompt below follows in any case.
        if (find_password(s, keyring_trouble))
            return true;
    }
    s.password = read_secret("Password for " + s.username + ": ");
    if (s.password.empty())
        throw pellory_bridge::ConfigError("No password given; nothing was asked.");
    login.password_typed = true;
    return true;
}

void offer_to_keep(const Login& login, const std::string& key, const std::string& label) {
    // can_ask is checked again because the question below needs someone to answer it.
    if (!login.password_typed || !can_ask())
        return;
    if (!ask_yes("Keep the password in the system keyring, for the next commands?", true))
        return;
    try {
        // Just a KeyringError is turned into a warning, so the command that already did its work
        // does not fail over it; other exceptions go on to the caller.
        keyring_store(key, label, login.settings.password);
        std::cerr << "Kept the password in the keyring.\n";
    } catch (const KeyringError& error) {
        std::cerr << "Warning: the password was not kept: " << keyring_trouble_words(error)
                  << "\n";
    }
}

}  // namespace pellory_cli

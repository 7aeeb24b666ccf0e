#pragma once
// Who `pellory discover` and `pellory init --url` speak to a server as: the user name and
// password found as a sync finds them (the environment, a configuration file's caldav settings,
// the keyring, a service credential), given with --username, or, on a terminal, asked for.

#include <exception>
#include <filesystem>
#include <string>

#include "pellory_bridge/caldav/client.hpp"
#include "pellory_bridge/caldav/url.hpp"
#include "pellory_bridge/engine/plan/models.hpp"
#include "pellory_bridge/errors.hpp"

namespace pellory_cli {

struct LoginRequest {
    std::string username;             // --username: wins over every other source
    std::filesystem::path settings;   // a configuration file to read caldav.* from; empty: none
    bool verify_tls = true;           // false with --no-verify-tls
};

struct Login {
    // username, password, password_command, profile_id, the TLS and authentication settings
    pellory_bridge::AppConfig settings;
    bool password_typed = false;  // typed on the terminal: the user may want it kept
    bool username_typed = false;
};

// The user name and password for `url`, before any request. A user name without a password
// anywhere is asked for on a terminal and otherwise a ConfigError naming the sources.
Login prepare_login(const std::string& url, const LoginRequest& request);

// The client options for `url` as `login`.
pellory_bridge::caldav::ClientOptions client_options(const Login& login, const std::string& url);

// A 401 to requests sent without a user name or password: on a terminal the missing ones are
// asked for and true is returned (try again); elsewhere a ConfigError saying that none are set
// and where to set them. False when credentials were sent (the server refused them).
bool ask_after_refusal(Login& login, const std::string& url);

// Runs `work(client)` with a client for `url` as `login`; a 401 sent without credentials asks
// for them on a terminal and runs it once more. The server's failures are a RemoteError saying
// `what`, the client's failure nested.
template <typename Work>
auto with_login(Login& login, const std::string& url, const std::string& what, Work&& work) {
    for (int attempt = 0;; ++attempt) {
        try {
            pellory_bridge::caldav::Client client(client_options(login, url));
            return work(client);
        } catch (const pellory_bridge::caldav::HttpError& error) {
            if (error.status() == 401 && attempt == 0 && ask_after_refusal(login, url))
                continue;
            std::throw_with_nested(pellory_bridge::RemoteError(what));
        } catch (const pellory_bridge::caldav::Error&) {
            std::throw_with_nested(pellory_bridge::RemoteError(what));
        }
    }
}

// After a password typed on the terminal worked: offers to keep it in the keyring under `key`
// (labelled `label`). Nothing when it was not typed; a keyring that cannot keep it is a
// warning.
void offer_to_keep(const Login& login, const std::string& key, const std::string& label);

}  // namespace pellory_cli

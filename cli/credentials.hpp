#pragma once
// Where the command line finds the CalDAV password, first found first served:
//   1. PELLORY_CALDAV_PASSWORD in the environment (read by load_config);
//   2. caldav.password_command: the first line of the program's standard output;
//   3. the system keyring, under the desktop application's attributes (cli/keyring.hpp);
//   4. $CREDENTIALS_DIRECTORY/pellory-password, a systemd service credential.
// Without a user name there is no authentication, and no password is looked for.

#include <chrono>
#include <string>
#include <vector>

#include "cli/keyring.hpp"
#include "pellory_bridge/engine/plan/models.hpp"
#include "pellory_bridge/errors.hpp"

namespace pellory_cli {

// How long caldav.password_command may take.
inline constexpr std::chrono::seconds PASSWORD_COMMAND_LIMIT{30};
// The systemd credential's name (LoadCredential=pellory-password:...).
inline constexpr const char* SERVICE_CREDENTIAL = "pellory-password";

// No source gave a password, and the keyring, which may hold it, could not be asked (nothing
// answers for it yet, or it is locked). A service waits for it rather than giving up.
class KeyringUnavailableError : public pellory_bridge::ConfigError {
  public:
    using ConfigError::ConfigError;
};

// Fills config.password from the first source that has one. Raises ConfigError when a user
// name is set and no source gives a password (KeyringUnavailableError when the keyring could
// not be asked), when a password is set without a user name, and when the password command
// fails (naming the command, never repeating its output).
void resolve_credentials(pellory_bridge::AppConfig& config);

// The same search without the errors for a missing password: true when a source gave one.
// `keyring_trouble` receives the keyring's failure, if it was asked and failed.
bool find_password(pellory_bridge::AppConfig& config, std::string& keyring_trouble);

// The keyring's failure in words a user can act on: what to install or start, or to unlock it,
// and the other places a password may come from.
std::string keyring_trouble_words(const KeyringError& error);

// The keyring entry key for the server of `url` (its origin): where a password typed for
// discovery is kept, and looked for when no entry of the collection's own is there.
std::string server_keyring_key(const std::string& url);

// The first line of the program's standard output (its standard input and error stay the
// terminal's, for a tool that asks for a passphrase). ConfigError when it cannot be started,
// fails, prints nothing or is still running after `limit` (it is then killed).
std::string run_password_command(const std::vector<std::string>& argv,
                                 std::chrono::milliseconds limit);

// The keyring entry key for this configuration: the desktop profile's when caldav.profile_id
// names one, else one of the collection URL's own.
std::string keyring_key_for(const pellory_bridge::AppConfig& config);

}  // namespace pellory_cli

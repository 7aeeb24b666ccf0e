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

#include "pellory_bridge/engine/plan/models.hpp"

namespace pellory_cli {

// How long caldav.password_command may take.
inline constexpr std::chrono::seconds PASSWORD_COMMAND_LIMIT{30};
// The systemd credential's name (LoadCredential=pellory-password:...).
inline constexpr const char* SERVICE_CREDENTIAL = "pellory-password";

// Fills config.password from the first source that has one. Raises ConfigError when a user
// name is set and no source gives a password, when a password is set without a user name, and
// when the password command fails (naming the command, never repeating its output).
void resolve_credentials(pellory_bridge::AppConfig& config);

// The first line of the program's standard output (its standard input and error stay the
// terminal's, for a tool that asks for a passphrase). ConfigError when it cannot be started,
// fails, prints nothing or is still running after `limit` (it is then killed).
std::string run_password_command(const std::vector<std::string>& argv,
                                 std::chrono::milliseconds limit);

// The keyring entry key for this configuration: the desktop profile's when caldav.profile_id
// names one, else one of the collection URL's own.
std::string keyring_key_for(const pellory_bridge::AppConfig& config);

}  // namespace pellory_cli

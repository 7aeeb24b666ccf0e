#pragma once
// The CalDAV password in the system keyring (the Secret Service, through libsecret), filed
// exactly as the desktop application files a profile's password: the attributes `server` (the
// service name) and `user` (the entry key), so an entry saved by either program serves both.

#include <optional>
#include <string>

#include "pellory_bridge/errors.hpp"

namespace pellory_cli {

// The keyring could not be asked (no session bus, no Secret Service, a locked keyring whose
// unlock was refused) or refused the change. The message is the keyring's own.
class KeyringError : public pellory_bridge::PelloryError {
  public:
    using PelloryError::PelloryError;
};

// The secret stored under the key, or nullopt when there is none. Raises KeyringError.
std::optional<std::string> keyring_lookup(const std::string& key);
// Creates the entry or replaces its secret. Raises KeyringError.
void keyring_store(const std::string& key, const std::string& label, const std::string& secret);
// Removes the entry; true when there was one. Raises KeyringError.
bool keyring_clear(const std::string& key);

}  // namespace pellory_cli

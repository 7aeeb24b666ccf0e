#pragma once
// The CalDAV password in the system keyring (the Secret Service, through libsecret), filed
// exactly as the desktop application files a profile's password: the attributes `server` (the
// service name) and `user` (the entry key), so an entry saved by either program serves both.

#include <optional>
#include <string>

#include "pellory_bridge/errors.hpp"

namespace pellory_cli {

// Why the keyring could not be used: nothing answers for the Secret Service (no session bus,
// no keyring daemon running), the keyring is locked and was not unlocked, or it refused.
enum class KeyringTrouble { UNREACHABLE, LOCKED, REFUSED };

// The keyring could not be asked or refused the change. The message is the keyring's own.
class KeyringError : public pellory_bridge::PelloryError {
  public:
    KeyringError(const std::string& message, KeyringTrouble trouble)
        : PelloryError(message), trouble_(trouble) {}
    KeyringTrouble trouble() const noexcept { return trouble_; }

  private:
    KeyringTrouble trouble_;
};

// The secret stored under the key, or nullopt when there is none. Raises KeyringError.
std::optional<std::string> keyring_lookup(const std::string& key);
// Creates the entry or replaces its secret. Raises KeyringError.
void keyring_store(const std::string& key, const std::string& label, const std::string& secret);
// Removes the entry; true when there was one. Raises KeyringError.
bool keyring_clear(const std::string& key);

}  // namespace pellory_cli

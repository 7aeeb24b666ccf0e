#pragma once
// Profile passwords in the system credential store (Secret Service on Linux, Keychain on macOS,
// Credential Manager on Windows), through QtKeychain. Never in a file of ours: the plain-text
// fallback QtKeychain offers is always off.
//
// Every call blocks until the credential store answers (which may include the desktop asking the
// user to unlock the keychain) by running a local event loop, so it needs a QCoreApplication and
// must be called from the thread that runs it. User input is held back meanwhile so that no
// other action of the window can start half-way through.

#include <optional>
#include <stdexcept>
#include <string>

#ifndef PELLORY_SERVICE_NAME
#error "PELLORY_SERVICE_NAME must be defined by the build"
#endif

namespace pellory_bridge::desktop {

// Reverse-DNS identifier of the application; every entry is filed under it.
inline constexpr const char* SERVICE_NAME = PELLORY_SERVICE_NAME;

// Raised by every operation when no credential store can be used at all: no session bus, or
// nothing on it that answers for the Secret Service.
inline constexpr const char* NO_SECURE_STORAGE_MESSAGE =
    "No keyring service is running. Install and start GNOME Keyring or KWallet, then try again.";
// The user dismissed the keyring's unlock prompt.
inline constexpr const char* KEYRING_LOCKED_MESSAGE =
    "The keyring stayed locked because its unlock prompt was cancelled. Unlock it and try again.";

// Any other failure of the credential store: KEYRING_LOCKED_MESSAGE, or the store's own words.
class KeychainError : public std::runtime_error {
  public:
    KeychainError(int code, const std::string& message)
        : std::runtime_error(message), code_(code) {}
    // QKeychain::Error value.
    int code() const noexcept { return code_; }

  private:
    int code_;
};

// Text values by key under one service name. Holds no secret and no connection.
class KeyringSecureStore {
  public:
    explicit KeyringSecureStore(std::string service_name = SERVICE_NAME);

    const std::string& service_name() const { return service_name_; }

    // nullopt when there is no entry for this key.
    std::optional<std::string> get(const std::string& key) const;
    // Creates the entry or replaces its secret.
    void set(const std::string& key, const std::string& value) const;
    // Removes the entry; a missing entry is not an error. ("delete" is a keyword.)
    void remove(const std::string& key) const;

  private:
    std::string service_name_;
};

// Names each profile's password entry "caldav-password:{profile_id}".
class CredentialVault {
  public:
    CredentialVault() = default;
    explicit CredentialVault(KeyringSecureStore store) : store_(std::move(store)) {}

    static std::string key_for(const std::string& profile_id);

    // The password exactly as stored (never trimmed), or nullopt when none is stored.
    std::optional<std::string> password(const std::string& profile_id) const;
    void set_password(const std::string& profile_id, const std::string& password) const;
    void delete_password(const std::string& profile_id) const;

    const KeyringSecureStore& store() const { return store_; }

    // The credential store is there and locked: reading a password now would bring up its
    // unlock prompt. Asks without prompting; false when it cannot tell.
    static bool locked();

  private:
    KeyringSecureStore store_;
};

}  // namespace pellory_bridge::desktop

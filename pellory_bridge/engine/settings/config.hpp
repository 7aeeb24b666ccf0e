#pragma once
// Settings from a TOML file; the user name and password from the environment (the user name
// also from the file). Other password sources are the caller's to consult.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <string_view>

#include "pellory_bridge/engine/plan/models.hpp"
#include "pellory_bridge/errors.hpp"

namespace pellory_bridge {

// A setting that must be given is not (in the file nor in the environment).
class UnsetSettingError : public ConfigError {
  public:
    UnsetSettingError(std::string setting, const std::string& message)
        : ConfigError(message), setting_(std::move(setting)) {}
    const std::string& setting() const noexcept { return setting_; }

  private:
    std::string setting_;
};

// Raises ConfigError with the first failed check (UnsetSettingError for a collection URL set
// nowhere). Reads the file and the environment only.
AppConfig load_config(const std::filesystem::path& path);

// Only what reaching a server takes, from a file that may lack everything else: the user name,
// the password from the environment, caldav.password_command, caldav.profile_id, the
// collection URL when set ("" when not), and the TLS and authentication settings. The file
// must exist; ConfigError for a setting of the wrong kind.
AppConfig load_login_settings(const std::filesystem::path& path);

// Every "table.key" a configuration file may hold; anything else lands in
// AppConfig::unknown_settings.
std::span<const std::string_view> known_settings();

// The words of the file for the settings read into types, and back: "keep" and "cancel"
// (sync.missing_policy); "stop" and "skip" (sync.on_conflict, and a desktop profile's
// on_conflict); "auto", "basic" and "digest" (caldav.auth). Exactly these, in lower case; any
// other text reads as nullopt.
std::optional<MissingPolicy> missing_policy_from_text(std::string_view text);
std::string_view missing_policy_text(MissingPolicy policy);
std::optional<ConflictPolicy> conflict_policy_from_text(std::string_view text);
std::string_view conflict_policy_text(ConflictPolicy policy);
std::optional<caldav::AuthMode> auth_mode_from_text(std::string_view text);
std::string_view auth_mode_text(caldav::AuthMode mode);

// The system keyring's entry for a CalDAV password, "caldav-password:{id}": `id` is a desktop
// profile's ID (the command line finds that profile's password there too) or, for a
// configuration without one, its collection URL without user info.
std::string keyring_password_key(const std::string& id);

// The task file must exist as a regular file and pass check_source_apart_from_state.
void validate_local_config(const AppConfig& config);

// Raises ConfigError when the task file is one of the files the state writer writes: the
// state file, its ".bak", ".lock" or ".journal", or a temporary file of the writer beside them,
// by any spelling (symbolic link, hard link, "..", a relative path). The state file itself
// gives "state.path must not be the source file".
void check_source_apart_from_state(const std::filesystem::path& source_path,
                                   const std::filesystem::path& state_path);

}  // namespace pellory_bridge

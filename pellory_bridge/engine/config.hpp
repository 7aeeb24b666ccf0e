#pragma once
// Settings from a TOML file, credentials from the environment only.

#include <filesystem>

#include "pellory_bridge/engine/models.hpp"

namespace pellory_bridge {

// Raises ConfigError with the first failed check. Reads the file and the environment only.
AppConfig load_config(const std::filesystem::path& path);

// The task file must exist as a regular file, and the state path must not be the task file.
void validate_local_config(const AppConfig& config);

}  // namespace pellory_bridge

#pragma once
// sabre/dav for tests: PHP's built-in web server running a small server script over an SQLite
// database, both written into the work directory. The package's database authentication is
// HTTP Digest only, so this server is where Digest meets a real implementation.

#include <filesystem>
#include <string>

#include "support/process.hpp"

namespace pellory_test::sabre {

// The realm of the Digest challenge.
inline constexpr const char* REALM = "Pellory test";

// Starts the server in `work_dir` (which must exist; the caller removes it) with one calendar
// user; the process joins `processes`. Throws std::runtime_error with the relevant log.
void start(ServerProcesses& processes, const std::filesystem::path& work_dir, int port,
           const std::string& username, const std::string& password);

}  // namespace pellory_test::sabre

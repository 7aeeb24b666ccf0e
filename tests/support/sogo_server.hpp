#pragma once
// SOGo for tests: a private PostgreSQL cluster (listening on loopback, as SOGo connects over
// TCP), a private memcached and sogod, every setting given on sogod's command line so nothing
// under /etc is read or changed. HTTP Basic only.

#include <filesystem>
#include <string>

#include "support/process.hpp"

namespace pellory_test::sogo {

// Starts the three processes in `work_dir` (which must exist; the caller removes it) with one
// calendar user; they join `processes`. Throws std::runtime_error with the relevant log.
void start(ServerProcesses& processes, const std::filesystem::path& work_dir, int port,
           const std::string& username, const std::string& password);

}  // namespace pellory_test::sogo

#pragma once
// Cyrus IMAP's CalDAV service for tests: the master process with its own imapd.conf and
// cyrus.conf in the work directory, running httpd on a loopback port and imapd on a Unix socket
// (used once, to create the user's mailbox). Authentication stays as the package ships it, so
// its 401 offers SCRAM, Digest (md5-sess), NTLM and Basic.

#include <filesystem>
#include <string>

#include "support/process.hpp"

namespace pellory_test::cyrus {

// Starts the server in `work_dir` (which must exist; the caller removes it) with one calendar
// user; the processes join `processes`. Throws std::runtime_error with the relevant log.
void start(ServerProcesses& processes, const std::filesystem::path& work_dir, int port,
           const std::string& username, const std::string& password);

}  // namespace pellory_test::cyrus

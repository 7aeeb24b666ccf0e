#pragma once
// A private PostgreSQL cluster for the test servers that keep their data in one: its own data
// directory and socket directory, no system configuration, fsync off.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace pellory_test::postgres {

// PostgreSQL refuses to run as root: when the tests run as root, the cluster belongs to the
// "postgres" account the postgresql package creates. Otherwise it runs as the caller.
std::optional<Account> account();

// An empty cluster in `data` (which must not exist), superuser "postgres", trust authentication.
void init_cluster(const std::filesystem::path& data, const std::filesystem::path& log,
                  const std::optional<Account>& as);

struct Cluster {
    std::filesystem::path data;
    std::filesystem::path socket_dir;
    int port = 0;
    pid_t pid = -1;

    // libpq's environment for psql as the superuser over the socket.
    std::vector<std::string> client_env() const;
};

// Starts the cluster whose data directory is `dir`/pg, with its socket in `dir`/sock and its log
// in `dir`/postgres.log, and waits until it accepts connections. It listens on the socket only,
// or also on 127.0.0.1 with `tcp`. The caller stops it (SIGINT: fast shutdown).
Cluster start(const std::filesystem::path& dir, const std::optional<Account>& as, bool tcp);

// Runs psql on `database` with ON_ERROR_STOP; throws with the log on failure.
void psql(const Cluster& cluster, const std::string& database, const std::vector<std::string>& args,
          const std::filesystem::path& log, const std::string& what);

}  // namespace pellory_test::postgres

/*
 * Finds the newest installed PostgreSQL, creates a throwaway cluster with it, runs its server as a
 * child process and feeds it through psql. init_cluster must have filled the "pg" subdirectory
 * before start is called on its parent, and both need the same account, since the files are handed
 * over to it. The port and socket directory chosen in start reach psql as environment variables.
 */
#include "support/postgres.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/dav_server.hpp"

namespace fs = std::filesystem;

namespace pellory_test::postgres {

namespace {

// Versions are compared as integers, so 10 beats 9, which a string comparison would get wrong.
fs::path bin_dir() {
    fs::path best;
    int best_version = -1;
    std::error_code ec;
    // With the error code, a missing directory gives an empty loop instead of a filesystem
    // exception.
    for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
        const std::string name = entry.path().filename().string();
        // Only all-digit names may reach std::stoi, which throws on a name without a leading
        // number.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const int version = std::stoi(name);
        if (version > best_version && fs::exists(entry.path() / "bin" / "postgres")) {
            best_version = version;
            best = entry.path() / "bin";
        }
    }
    if (best.empty())
        throw std::runtime_error("test server: PostgreSQL is not installed");
    return best;
}

}  // namespace

std::optional<Account> account() {
    return account_when_root("postgres", "postgresql");
}

void init_cluster(const fs::path& data, const fs::path& log, const std::optional<Account>& as) {
    fs::create_directories(data);
    give_to(data, as);
    run({.argv = {(bin_dir() / "initdb").string(), "-D", data.string(), "-A", "trust", "-U",
                  "postgres", "-E", "UTF8", "--locale=C", "--no-sync"},
         .log = log,
         .env = {},
         .as = as},
        "PostgreSQL");
}

std::vector<std::string> Cluster::client_env() const {
    return {"PGHOST=" + socket_dir.string(), "PGPORT=" + std::to_string(port), "PGUSER=postgres",
            "PGOPTIONS=--client-min-messages=warning"};
}

Cluster start(const fs::path& dir, const std::optional<Account>& as, bool tcp) {
    Cluster pg;
    pg.data = dir / "pg";
    pg.socket_dir = dir / "sock";
    fs::create_directories(pg.socket_dir);
    ::chmod(pg.socket_dir.c_str(), 0700);
    give_to(pg.socket_dir, as);
    // Needed without TCP too: the number is part of the socket's file name, so client_env passes
    // it on.
    pg.port = free_loopback_port();
    const fs::path log = dir / "postgres.log";
    pg.pid = spawn(
        {.argv = {(bin_dir() / "postgres").string(), "-D", pg.data.string(), "-k",
                  pg.socket_dir.string(), "-p", std::to_string(pg.port), "-c",
                  tcp ? "listen_addresses=127.0.0.1" : "listen_addresses=", "-c", "fsync=off"},
         .log = log,
         .env = {},
         .as = as,
         // Fast shutdown: roll back and disconnect clients.
         .death_signal = SIGINT});
    // The postmaster writes "ready" into postmaster.pid once it accepts connections (the
    // status line pg_ctl waits for).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (read_text_file(pg.data / "postmaster.pid").find("ready") == std::string::npos) {
        int status = 0;
        // This reaps the child, so its id must not be signalled afterwards.
        if (::waitpid(pg.pid, &status, WNOHANG) == pg.pid) {
            pg.pid = -1;
            throw std::runtime_error("test server: PostgreSQL exited at start:\n" +
                                     read_text_file(log));
        }
        if (std::chrono::steady_clock::now() > deadline) {
            // SIGQUIT is PostgreSQL's immediate shutdown, which does not wait for clients.
            stop_process(pg.pid, SIGQUIT);
            throw std::runtime_error("test server: PostgreSQL did not become ready:\n" +
                                     read_text_file(log));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pg;
}

void psql(const Cluster& cluster, const std::string& database, const std::vector<std::string>& args,
          const fs::path& log, const std::string& what) {
    // -X skips psqlrc, so personal settings cannot change the result. ON_ERROR_STOP turns a failed
    // statement into a nonzero exit status, which run reports.
    std::vector<std::string> argv = {"/usr/bin/psql", "-qXAt", "-v", "ON_ERROR_STOP=1"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(database);
    run({.argv = argv, .log = log, .env = cluster.client_env()}, what);
}

}  // namespace pellory_test::postgres

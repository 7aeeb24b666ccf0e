#include "support/sogo_server.hpp"

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <stdexcept>
#include <thread>

#include "support/dav_server.hpp"
#include "support/postgres.hpp"

namespace fs = std::filesystem;

namespace pellory_test::sogo {

namespace {

const char* const SOGOD = "/usr/sbin/sogod";
const char* const MEMCACHED = "/usr/bin/memcached";
constexpr int WORKERS = 4;
const char* const READY = "notified the watchdog that we are ready";

}  // namespace

void start(ServerProcesses& processes, const fs::path& work_dir, int port,
           const std::string& username, const std::string& password) {
    if (!fs::exists(SOGOD) || !fs::exists(MEMCACHED)) {
        throw std::runtime_error("SOGo test server: sogo and memcached are not installed");
    }
    const auto postgres_ids = postgres::account();
    const auto sogo_ids = account_when_root("sogo", "sogo");
    const auto memcache_ids = account_when_root("memcache", "memcached");
    ::chmod(work_dir.c_str(), 0711);

    postgres::init_cluster(work_dir / "pg", work_dir / "initdb.log", postgres_ids);
    postgres::Cluster pg = postgres::start(work_dir, postgres_ids, true);
    processes.adopt(pg.pid, SIGINT);
    // SOGo creates its own tables on first use; it needs the user table only. md5 is the
    // password form the user source below names.
    write_text_file(work_dir / "setup.sql",
                    "CREATE ROLE sogo LOGIN;\n"
                    "CREATE DATABASE sogo OWNER sogo;\n"
                    "\\connect sogo\n"
                    "SET ROLE sogo;\n"
                    "CREATE TABLE sogo_users (c_uid varchar(255) PRIMARY KEY, c_name varchar(255),"
                    " c_password varchar(255), c_cn varchar(255), mail varchar(255));\n"
                    "INSERT INTO sogo_users VALUES (:'username', :'username', md5(:'password'),"
                    " 'Test user', :'username' || '@localhost');\n");
    postgres::psql(pg, "postgres",
                   {"-v", "username=" + username, "-v", "password=" + password, "-f",
                    (work_dir / "setup.sql").string()},
                   work_dir / "setup.log", "SOGo");

    const int memcached_port = free_loopback_port();
    const fs::path memcached_log = work_dir / "memcached.log";
    const pid_t memcached = processes.start(
        {.argv = {MEMCACHED, "-l", "127.0.0.1", "-p", std::to_string(memcached_port), "-U", "0"},
         .log = memcached_log,
         .env = {},
         .as = memcache_ids},
        SIGTERM);
    wait_for_port(memcached, memcached_port, memcached_log, "SOGo (memcached)", 30);

    // sogod writes its log, its pid and ~/GNUstep; without a writable place it exits silently.
    const fs::path home = work_dir / "sogo";
    fs::create_directories(home);
    give_to(home, sogo_ids);
    const std::string database =
        "postgresql://sogo@127.0.0.1:" + std::to_string(pg.port) + "/sogo/";
    const fs::path log = home / "sogo.log";
    // A worker serves one connection at a time and holds it while the client keeps it alive;
    // the watchdog drops a connection that finds no free worker ("No child available"). Two
    // clients at once (a test's own requests beside Pellory's) need more than one.
    const std::string workers = std::to_string(WORKERS);
    // The watchdog waits for its worker on SIGTERM; the worker is in the watchdog's process
    // group, and a test server's state is thrown away anyway: the group is killed.
    const pid_t sogod =
        processes.start({.argv = {SOGOD,
                                  "-WONoDetach",
                                  "YES",
                                  "-WOPort",
                                  "127.0.0.1:" + std::to_string(port),
                                  "-WOWorkersCount",
                                  workers,
                                  "-WOLogFile",
                                  log.string(),
                                  "-WOPidFile",
                                  (home / "sogo.pid").string(),
                                  "-SOGoProfileURL",
                                  database + "sogo_user_profile",
                                  "-OCSFolderInfoURL",
                                  database + "sogo_folder_info",
                                  "-OCSSessionsFolderURL",
                                  database + "sogo_sessions_folder",
                                  "-OCSEMailAlarmsFolderURL",
                                  database + "sogo_alarms_folder",
                                  "-SOGoMemcachedHost",
                                  "127.0.0.1:" + std::to_string(memcached_port),
                                  "-SOGoTimeZone",
                                  "UTC",
                                  "-SOGoMailDomain",
                                  "localhost",
                                  "-SOGoUserSources",
                                  "({type = sql; id = users; viewURL = \"" + database +
                                      "sogo_users\"; canAuthenticate = YES; isAddressBook = NO;"
                                      " userPasswordAlgorithm = md5;})"},
                         .log = home / "sogod.out",
                         .env = {"HOME=" + home.string()},
                         .as = sogo_ids,
                         .death_signal = SIGKILL,
                         .own_group = true},
                        SIGKILL);
    wait_for_port(sogod, port, log, "SOGo", 60);
    // The watchdog listens before its workers are ready; each says so in the log.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        const std::string text = read_text_file(log);
        int ready = 0;
        for (auto pos = text.find(READY); pos != std::string::npos; pos = text.find(READY, pos + 1))
            ++ready;
        if (ready >= WORKERS)
            break;
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("SOGo test server: the workers did not start:\n" + text);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace pellory_test::sogo

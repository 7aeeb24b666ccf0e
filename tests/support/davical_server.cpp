#include "support/davical_server.hpp"
#include "support/dav_server.hpp"
#include "support/postgres.hpp"
#include "support/process.hpp"

#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace pellory_test::davical {

namespace {

const char* const HTDOCS = "/usr/share/davical/htdocs";
const char* const CREATE_DATABASE = "/usr/share/davical/dba/create-database.sh";
// DAViCal includes "/etc/davical/<SERVER_NAME>-conf.php" when it exists (always.php).
const char* const CONFIG_DIR = "/etc/davical";

// A stopped cluster holding an empty DAViCal database, built once per test process and
// copied for each server: the schema load alone takes several seconds.
class Template {
  public:
    Template() : dir_(make_temp_dir("pellory-davical-template")) {
        try {
            build();
        } catch (...) {
            std::error_code ec;
            fs::remove_all(dir_, ec);
            throw;
        }
    }
    ~Template() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    Template(const Template&) = delete;
    Template& operator=(const Template&) = delete;

    fs::path data_dir() const { return dir_ / "pg"; }

  private:
    void build() {
        if (!fs::exists(CREATE_DATABASE) || !fs::is_directory(CONFIG_DIR)) {
            throw std::runtime_error("DAViCal test server: the davical package is not installed");
        }
        const auto ids = postgres::account();
        ::chmod(dir_.c_str(), 0711);
        postgres::init_cluster(dir_ / "pg", dir_ / "initdb.log", ids);
        postgres::Cluster pg = postgres::start(dir_, ids, false);
        try {
            // Creates the roles davical_dba and davical_app, the database "davical", its schema
            // and the administrator row (user_no 1) that each server renames to its user. The
            // administrator password given here is replaced before any server listens.
            std::vector<std::string> env = pg.client_env();
            env.push_back("TMPDIR=" + dir_.string());
            run({.argv = {"/bin/sh", CREATE_DATABASE, "davical", "replaced-at-start"},
                 .log = dir_ / "create-database.log",
                 .env = env},
                "DAViCal");
        } catch (...) {
            stop_process(pg.pid, SIGINT);
            throw;
        }
        stop_process(pg.pid, SIGINT);
    }

    fs::path dir_;
};

const Template& config_template() {
    static const Template instance;
    return instance;
}

}  // namespace

Instance start(const std::string& work_dir, int port, const std::string& username,
               const std::string& password, int php_workers) {
    const Template& templ = config_template();
    const auto ids = postgres::account();
    const fs::path dir = work_dir;
    // The postgres account must reach its data and socket directories inside.
    ::chmod(dir.c_str(), 0711);
    run({.argv = {"/bin/cp", "-a", templ.data_dir().string(), (dir / "pg").string()},
         .log = dir / "copy.log"},
        "DAViCal");

    Instance instance;
    postgres::Cluster pg = postgres::start(dir, ids, false);
    instance.database_pid = pg.pid;
    try {
        // psql variables keep the credentials out of the SQL text (:'name' quotes a literal).
        // "**" marks a plain-text password in DAViCal's usr table.
        write_text_file(dir / "user.sql",
                        "UPDATE usr SET username = :'username', password = '**' || :'password'"
                        " WHERE user_no = 1 RETURNING user_no;\n");
        postgres::psql(pg, "davical",
                       {"-v", "username=" + username, "-v", "password=" + password, "-f",
                        (dir / "user.sql").string()},
                       dir / "user.log", "DAViCal");
        if (read_text_file(dir / "user.log").find('1') == std::string::npos) {
            throw std::runtime_error(
                "DAViCal test server: the database has no administrator row:\n" +
                read_text_file(dir / "user.log"));
        }

        // The router names this configuration through SERVER_NAME: "/etc/davical/" followed by
        // "../.." leads back to the root, so nothing is written under /etc. The configuration
        // then puts the real host back before DAViCal builds its URLs from it.
        const fs::path conf = dir / "davical-conf.php";
        write_text_file(
            conf,
            "<?php\n"
            "$_SERVER['SERVER_NAME'] = '127.0.0.1';\n"
            "$c->domain_name = '127.0.0.1';\n"
            "$c->system_name = 'Pellory test server';\n"
            "$c->pg_connect[] = " +
                php_single_quoted("dbname=davical user=davical_app host=" + pg.socket_dir.string() +
                                  " port=" + std::to_string(pg.port)) +
                ";\n");
        const std::string server_name = "../.." + (dir / "davical").string();
        // PHP's built-in server gives no PATH_INFO to a script named in the middle of the path
        // the way Apache does; the router sets it for /caldav.php/... and runs the script.
        const fs::path router = dir / "router.php";
        write_text_file(router,
                        "<?php\n"
                        "$_SERVER['SERVER_NAME'] = " +
                            php_single_quoted(server_name) +
                            ";\n"
                            "$path = parse_url($_SERVER['REQUEST_URI'], PHP_URL_PATH);\n"
                            // RFC 6764 bootstrapping, as DAViCal's Apache configuration sets it up.
                            "if ($path === '/.well-known/caldav') {\n"
                            "  header('Location: /caldav.php/', true, 301);\n"
                            "  return true;\n"
                            "}\n"
                            "if (!preg_match('#^/caldav\\.php(/.*)?$#', $path, $m)) return false;\n"
                            "$_SERVER['SCRIPT_NAME'] = '/caldav.php';\n"
                            "$_SERVER['SCRIPT_FILENAME'] = '" +
                            std::string(HTDOCS) +
                            "/caldav.php';\n"
                            "$_SERVER['PHP_SELF'] = $path;\n"
                            "$_SERVER['PATH_INFO'] = isset($m[1]) ? rawurldecode($m[1]) : '';\n"
                            "chdir('" +
                            std::string(HTDOCS) +
                            "');\n"
                            "require '" +
                            std::string(HTDOCS) +
                            "/caldav.php';\n"
                            "return true;\n");

        const fs::path log = dir / "php.log";
        std::vector<std::string> web_env;
        if (php_workers > 1)
            web_env.push_back("PHP_CLI_SERVER_WORKERS=" + std::to_string(php_workers));
        instance.web_pid =
            spawn({.argv = {"/usr/bin/php", "-S", "127.0.0.1:" + std::to_string(port), "-t", HTDOCS,
                            router.string()},
                   .log = log,
                   .env = web_env,
                   // PHP's workers outlive their parent when only it is stopped.
                   .own_group = true});
        wait_for_port(instance.web_pid, port, log, "DAViCal", 30);
    } catch (...) {
        stop(instance);
        throw;
    }
    return instance;
}

void stop(Instance& instance) {
    stop_process(instance.web_pid, SIGTERM, true);
    stop_process(instance.database_pid, SIGINT);
}

}  // namespace pellory_test::davical

#include "support/davical_server.hpp"
#include "support/dav_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace pellory_test::davical {

namespace {

const char* const HTDOCS = "/usr/share/davical/htdocs";
const char* const CREATE_DATABASE = "/usr/share/davical/dba/create-database.sh";
// DAViCal includes "/etc/davical/<SERVER_NAME>-conf.php" when it exists (always.php).
const char* const CONFIG_DIR = "/etc/davical";

struct Ids {
    uid_t uid;
    gid_t gid;
};

// PostgreSQL refuses to run as root: when the tests run as root, the cluster belongs to the
// "postgres" account the postgresql package creates. Otherwise it runs as the caller.
std::optional<Ids> _postgres_ids() {
    if (::geteuid() != 0)
        return std::nullopt;
    const passwd* pw = ::getpwnam("postgres");
    if (pw == nullptr) {
        throw std::runtime_error(
            "DAViCal test server: no \"postgres\" account (install postgresql)");
    }
    return Ids{pw->pw_uid, pw->pw_gid};
}

fs::path _postgres_bin() {
    fs::path best;
    int best_version = -1;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const int version = std::stoi(name);
        if (version > best_version && fs::exists(entry.path() / "bin" / "postgres")) {
            best_version = version;
            best = entry.path() / "bin";
        }
    }
    if (best.empty())
        throw std::runtime_error("DAViCal test server: PostgreSQL is not installed");
    return best;
}


void _own(const fs::path& path, const std::optional<Ids>& ids) {
    if (ids && ::chown(path.c_str(), ids->uid, ids->gid) != 0) {
        throw std::runtime_error("chown failed: " + path.string());
    }
}

fs::path _make_temp_dir(const std::string& prefix) {
    std::string templ = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(templ.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    return templ;
}

struct Spawn {
    std::vector<std::string> argv;
    fs::path log;
    std::vector<std::string> env;  // "NAME=value" added to the inherited environment
    std::optional<Ids> as;         // switch to this account before exec
    int death_signal = SIGTERM;    // sent when the test process dies
};

pid_t _spawn(const Spawn& s) {
    std::vector<char*> args;
    for (const auto& a : s.argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e)
        envp.push_back(*e);
    for (const auto& e : s.env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int fd = ::open(s.log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        const int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0)
            ::dup2(devnull, 0);
        if (s.as) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(s.as->gid) != 0 ||
                ::setuid(s.as->uid) != 0) {
                ::_exit(126);
            }
        }
        // Set after the account switch: a credential change clears it.
        ::prctl(PR_SET_PDEATHSIG, s.death_signal);
        if (::getppid() != parent)
            ::_exit(1);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

void _run(const Spawn& s) {
    const pid_t pid = _spawn(s);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("DAViCal test server: " + s.argv[0] + " failed:\n" +
                                 read_text_file(s.log));
    }
}

void _stop(pid_t& pid, int signal) {
    if (pid <= 0)
        return;
    ::kill(pid, signal);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid = -1;
}



// A cluster in `dir`/pg with its socket in `dir`/sock; the postmaster only listens there (no
// TCP). The caller stops it.
struct Postgres {
    fs::path data;
    fs::path socket_dir;
    int port = 0;
    pid_t pid = -1;

    std::vector<std::string> client_env() const {
        return {"PGHOST=" + socket_dir.string(), "PGPORT=" + std::to_string(port),
                "PGUSER=postgres", "PGOPTIONS=--client-min-messages=warning"};
    }
};

Postgres _start_postgres(const fs::path& dir, const std::optional<Ids>& ids) {
    Postgres pg;
    pg.data = dir / "pg";
    pg.socket_dir = dir / "sock";
    fs::create_directories(pg.socket_dir);
    ::chmod(pg.socket_dir.c_str(), 0700);
    _own(pg.socket_dir, ids);
    pg.port = free_loopback_port();
    const fs::path log = dir / "postgres.log";
    pg.pid = _spawn({.argv = {(_postgres_bin() / "postgres").string(), "-D", pg.data.string(), "-k",
                              pg.socket_dir.string(), "-p", std::to_string(pg.port), "-c",
                              "listen_addresses=", "-c", "fsync=off"},
                     .log = log,
                     .env = {},
                     .as = ids,
                     // Fast shutdown: roll back and disconnect clients.
                     .death_signal = SIGINT});
    // The postmaster writes "ready" into postmaster.pid once it accepts connections (the
    // status line pg_ctl waits for).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (read_text_file(pg.data / "postmaster.pid").find("ready") == std::string::npos) {
        int status = 0;
        if (::waitpid(pg.pid, &status, WNOHANG) == pg.pid) {
            pg.pid = -1;
            throw std::runtime_error("DAViCal test server: PostgreSQL exited at start:\n" +
                                     read_text_file(log));
        }
        if (std::chrono::steady_clock::now() > deadline) {
            _stop(pg.pid, SIGQUIT);
            throw std::runtime_error("DAViCal test server: PostgreSQL did not become ready:\n" +
                                     read_text_file(log));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pg;
}

// A stopped cluster holding an empty DAViCal database, built once per test process and
// copied for each server: the schema load alone takes several seconds.
class Template {
  public:
    Template() : dir_(_make_temp_dir("pellory-davical-template")) {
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
        const auto ids = _postgres_ids();
        ::chmod(dir_.c_str(), 0711);
        fs::create_directories(dir_ / "pg");
        _own(dir_ / "pg", ids);
        _run({.argv = {(_postgres_bin() / "initdb").string(), "-D", (dir_ / "pg").string(), "-A",
                       "trust", "-U", "postgres", "-E", "UTF8", "--locale=C", "--no-sync"},
              .log = dir_ / "initdb.log",
              .env = {},
              .as = ids});
        Postgres pg = _start_postgres(dir_, ids);
        try {
            // Creates the roles davical_dba and davical_app, the database "davical", its schema
            // and the administrator row (user_no 1) that each server renames to its user. The
            // administrator password given here is replaced before any server listens.
            std::vector<std::string> env = pg.client_env();
            env.push_back("TMPDIR=" + dir_.string());
            _run({.argv = {"/bin/sh", CREATE_DATABASE, "davical", "replaced-at-start"},
                  .log = dir_ / "create-database.log",
                  .env = env});
        } catch (...) {
            _stop(pg.pid, SIGINT);
            throw;
        }
        _stop(pg.pid, SIGINT);
    }

    fs::path dir_;
};

const Template& _template() {
    static const Template instance;
    return instance;
}

void _write(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

std::string _php_single_quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\\' || c == '\'')
            out += '\\';
        out += c;
    }
    return out + "'";
}

}  // namespace

Instance start(const std::string& work_dir, int port, const std::string& username,
               const std::string& password) {
    const Template& templ = _template();
    const auto ids = _postgres_ids();
    const fs::path dir = work_dir;
    // The postgres account must reach its data and socket directories inside.
    ::chmod(dir.c_str(), 0711);
    _run({.argv = {"/bin/cp", "-a", templ.data_dir().string(), (dir / "pg").string()},
          .log = dir / "copy.log"});

    Instance instance;
    Postgres pg = _start_postgres(dir, ids);
    instance.database_pid = pg.pid;
    try {
        // psql variables keep the credentials out of the SQL text (:'name' quotes a literal).
        // "**" marks a plain-text password in DAViCal's usr table.
        _write(dir / "user.sql",
               "UPDATE usr SET username = :'username', password = '**' || :'password'"
               " WHERE user_no = 1 RETURNING user_no;\n");
        _run({.argv = {"/usr/bin/psql", "-qXAt", "-v", "ON_ERROR_STOP=1", "-v",
                       "username=" + username, "-v", "password=" + password, "-f",
                       (dir / "user.sql").string(), "davical"},
              .log = dir / "user.log",
              .env = pg.client_env()});
        if (read_text_file(dir / "user.log").find('1') == std::string::npos) {
            throw std::runtime_error(
                "DAViCal test server: the database has no administrator row:\n" +
                read_text_file(dir / "user.log"));
        }

        // The router names this configuration through SERVER_NAME: "/etc/davical/" followed by
        // "../.." leads back to the root, so nothing is written under /etc. The configuration
        // then puts the real host back before DAViCal builds its URLs from it.
        const fs::path conf = dir / "davical-conf.php";
        _write(conf,
               "<?php\n"
               "$_SERVER['SERVER_NAME'] = '127.0.0.1';\n"
               "$c->domain_name = '127.0.0.1';\n"
               "$c->system_name = 'Pellory test server';\n"
               "$c->pg_connect[] = " +
                   _php_single_quoted("dbname=davical user=davical_app host=" +
                                      pg.socket_dir.string() + " port=" + std::to_string(pg.port)) +
                   ";\n");
        const std::string server_name = "../.." + (dir / "davical").string();
        // PHP's built-in server gives no PATH_INFO to a script named in the middle of the path
        // the way Apache does; the router sets it for /caldav.php/... and runs the script.
        const fs::path router = dir / "router.php";
        _write(router,
               "<?php\n"
               "$_SERVER['SERVER_NAME'] = " +
                   _php_single_quoted(server_name) +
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
        instance.web_pid =
            _spawn({.argv = {"/usr/bin/php", "-S", "127.0.0.1:" + std::to_string(port), "-t",
                             HTDOCS, router.string()},
                    .log = log});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!loopback_port_open(port)) {
            int status = 0;
            if (::waitpid(instance.web_pid, &status, WNOHANG) == instance.web_pid) {
                instance.web_pid = -1;
                throw std::runtime_error("DAViCal test server: php exited at start:\n" +
                                         read_text_file(log));
            }
            if (std::chrono::steady_clock::now() > deadline) {
                throw std::runtime_error("DAViCal test server: php did not open its port:\n" +
                                         read_text_file(log));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    } catch (...) {
        stop(instance);
        throw;
    }
    return instance;
}

void stop(Instance& instance) {
    _stop(instance.web_pid, SIGTERM);
    _stop(instance.database_pid, SIGINT);
}

}  // namespace pellory_test::davical

#pragma once
// Child processes of the test servers: started with their output in a log file, optionally under
// another account (the servers that refuse to run as root, or drop to their own user, when the
// tests run as root), and stopped with a signal, killed when they do not stop in time.

#include <sys/types.h>

#include <csignal>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pellory_test {

struct Account {
    uid_t uid;
    gid_t gid;
};

// The named system account when this process runs as root, nothing otherwise (the server then
// runs as the caller). Throws when root is running and the account is missing; `package` names
// what creates it.
std::optional<Account> account_when_root(const char* name, const char* package);

// Gives `path` to the account (no-op without one).
void give_to(const std::filesystem::path& path, const std::optional<Account>& account);

struct Spawn {
    std::vector<std::string> argv;
    std::filesystem::path log;
    std::vector<std::string> env;  // "NAME=value" added to the inherited environment
    std::optional<Account> as;     // switch to this account before exec
    int death_signal = SIGTERM;    // sent when the test process dies
    // Its own process group: stopping it signals the group, so workers it forks stop too.
    bool own_group = false;
};

pid_t spawn(const Spawn& s);

// Runs to the end; throws with the log when the command fails. `what` names the server.
void run(const Spawn& s, const std::string& what);

// Sends `signal` (to the whole group with `group`) and waits up to `grace_seconds` for the
// process to end, then kills it; pid becomes -1. No-op for pid <= 0.
void stop_process(pid_t& pid, int signal, bool group = false, int grace_seconds = 10);

// Waits until `port` on 127.0.0.1 accepts connections; throws with the log when the process
// exits first or the time runs out.
void wait_for_port(pid_t pid, int port, const std::filesystem::path& log, const std::string& what,
                   int seconds = 60);

std::filesystem::path make_temp_dir(const std::string& prefix);
void write_text_file(const std::filesystem::path& path, const std::string& text);
// A PHP single-quoted string literal holding `text`.
std::string php_single_quoted(const std::string& text);

// The processes of one server, stopped in reverse order of start (the web front before the
// database it needs) when the object goes away.
class ServerProcesses {
  public:
    ServerProcesses() = default;
    ~ServerProcesses() { stop_all(); }
    ServerProcesses(const ServerProcesses&) = delete;
    ServerProcesses& operator=(const ServerProcesses&) = delete;

    pid_t start(const Spawn& s, int stop_signal);
    // A process started elsewhere, stopped with the others.
    void adopt(pid_t pid, int stop_signal, bool group = false);
    void stop_all();

  private:
    struct Entry {
        pid_t pid;
        int stop_signal;
        bool group;
    };
    std::vector<Entry> entries_;
};

}  // namespace pellory_test

/*
 * Starts the test servers and their helper commands, watches them come up and ends them. Both run
 * and ServerProcesses::start go through spawn, which prepares the arguments and environment before
 * the fork and leaves redirection, account switch and death signal to the child. ServerProcesses
 * remembers how each process is to be stopped and passes that to stop_process, last one first.
 * wait_for_port only observes a process, so it still has to be stopped afterwards.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "support/dav_server.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace pellory_test {

std::optional<Account> account_when_root(const char* name, const char* package) {
    if (::geteuid() != 0)
        return std::nullopt;
    // The result points to static storage that a later lookup may overwrite, so the ids are copied
    // out at once.
    const passwd* pw = ::getpwnam(name);
    if (pw == nullptr) {
        throw std::runtime_error(std::string("test server: no \"") + name + "\" account (install " +
                                 package + ")");
    }
    return Account{pw->pw_uid, pw->pw_gid};
}

void give_to(const fs::path& path, const std::optional<Account>& account) {
    if (account && ::chown(path.c_str(), account->uid, account->gid) != 0) {
        throw std::runtime_error("chown failed: " + path.string());
    }
}

pid_t spawn(const Spawn& s) {
    // The arrays point into the strings of `s` and are built before the fork, so the child need
    // not allocate memory while another thread's lock on the allocator may be frozen.
    std::vector<char*> args;
    for (const auto& a : s.argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
        // A variable given in `env` replaces the inherited one.
        const std::string_view entry(*e);
        // The name keeps its "=", so a given "PGPORT=1" replaces "PGPORT=5432" but not
        // "PGPORTX=2".
        const std::string_view name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const auto& own : s.env)
            replaced = replaced || std::string_view(own).substr(0, name.size()) == name;
        if (!replaced)
            envp.push_back(*e);
    }
    for (const auto& e : s.env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // Read before the fork, for the child to compare with its getppid.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (s.own_group)
            ::setpgid(0, 0);
        // Opened before the account switch, so the log need not be writable for that account.
        // O_APPEND keeps what earlier commands wrote.
        const int fd = ::open(s.log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        const int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0)
            ::dup2(devnull, 0);
        if (s.as) {
            // Groups and gid come first: after setuid the process no longer has the right to
            // change them.
            if (::setgroups(0, nullptr) != 0 || ::setgid(s.as->gid) != 0 ||
                ::setuid(s.as->uid) != 0) {
                ::_exit(126);
            }
        }
        // Set after the account switch: a credential change clears it.
        ::prctl(PR_SET_PDEATHSIG, s.death_signal);
        // If the parent died before prctl took effect, no death signal would come, but the child
        // then has a different parent and leaves by itself.
        if (::getppid() != parent)
            ::_exit(1);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    // Also here, so a stop right after the start cannot miss the group.
    if (s.own_group)
        ::setpgid(pid, pid);
    return pid;
}

void run(const Spawn& s, const std::string& what) {
    const pid_t pid = spawn(s);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Death by a signal counts as failure, as do the codes 126 and 127 that spawn's child exits
    // with.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(what + " test server: " + s.argv[0] + " failed:\n" +
                                 read_text_file(s.log));
    }
}

void stop_process(pid_t& pid, int signal, bool group, int grace_seconds) {
    if (pid <= 0)
        return;
    ::kill(group ? -pid : pid, signal);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(grace_seconds);
    int status = 0;
    // Zero means still running; the pid or an error ends the loop.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(group ? -pid : pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Whatever of the group outlived its leader goes too.
    if (group)
        ::kill(-pid, SIGKILL);
    // Makes a second call a no-op, so an id the system has reused is not signalled.
    pid = -1;
}

void wait_for_port(pid_t pid, int port, const fs::path& log, const std::string& what, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!loopback_port_open(port)) {
        // Peek only: whoever stops the process reaps it, so its id is never reused meanwhile.
        siginfo_t info{};
        // waitid also returns 0 when nothing has exited, so the zeroed si_pid tells the two cases
        // apart.
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid) {
            throw std::runtime_error(what + " test server exited at start:\n" +
                                     read_text_file(log));
        }
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error(what + " test server did not open its port:\n" +
                                     read_text_file(log));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

fs::path make_temp_dir(const std::string& prefix) {
    std::string templ = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    // mkdtemp replaces the X's in place, so `templ` then holds the real name.
    if (::mkdtemp(templ.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    return templ;
}

void write_text_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

// Only the backslash and the quote are special in such a literal: it's becomes 'it\'s'.
std::string php_single_quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\\' || c == '\'')
            out += '\\';
        out += c;
    }
    return out + "'";
}

pid_t ServerProcesses::start(const Spawn& s, int stop_signal) {
    const pid_t pid = spawn(s);
    entries_.push_back({pid, stop_signal, s.own_group});
    return pid;
}

void ServerProcesses::adopt(pid_t pid, int stop_signal, bool group) {
    entries_.push_back({pid, stop_signal, group});
}

void ServerProcesses::stop_all() {
    while (!entries_.empty()) {
        // The entry leaves the list before its process is stopped, so a repeated stop_all finds
        // nothing left to do.
        Entry e = entries_.back();
        entries_.pop_back();
        stop_process(e.pid, e.stop_signal, e.group);
    }
}

}  // namespace pellory_test

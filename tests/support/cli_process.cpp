/*
 * Starts a program as a child process with a controlled environment and redirected streams, then
 * lets a test watch its output and collect its exit status. Standard output and error normally go
 * to files, not pipes, so the child can't block on a full pipe and the parent can reread
 * everything written so far. The polling calls and the final wait share one cached status:
 * whichever reaps the child stores it, and later calls use it instead of waiting on the pid again.
 */
#include "support/cli_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

#include "support/dav_server.hpp"

extern char** environ;

namespace pellory_test {

namespace fs = std::filesystem;

namespace {

// The test's environment without PELLORY_* and without the keys given, then the given ones.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& extra) {
    // The filter runs before the given entries are added, so a PELLORY_ variable reaches the child
    // only if the caller passes it. Dropping inherited copies of given keys avoids duplicate
    // names.
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        if (name.rfind("PELLORY_", 0) == 0 || extra.count(name) != 0)
            continue;
        out.push_back(entry);
    }
    for (const auto& [name, value] : extra)
        out.push_back(name + "=" + value);
    return out;
}

}  // namespace

// The exit code means something only after a normal exit, so a child killed by a signal matches no
// code here.
bool CliResult::exited_with(int code) const {
    return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

bool CliResult::killed_by(int sig) const {
    return WIFSIGNALED(status) && WTERMSIG(status) == sig;
}

std::string CliResult::describe() const {
    if (WIFEXITED(status))
        return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

CliProcess::CliProcess(const fs::path& program, const std::vector<std::string>& args,
                       const CliOptions& options) {
    fs::path dir = options.output_dir;
    if (dir.empty()) {
        // mkdtemp overwrites the X's in place, so the string must be writable and afterwards holds
        // the real path. Setting own_dir_ only here keeps the destructor from deleting a directory
        // the caller supplied.
        std::string pattern = (fs::temp_directory_path() / "pellory-cli-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("cannot make a directory for the program's output");
        dir = own_dir_ = pattern;
    }
    // The pid and counter keep file names apart when several runs share one output directory.
    static int serial = 0;
    const std::string stem = "cli-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
    out_path_ = dir / (stem + ".out");
    err_path_ = dir / (stem + ".err");

    std::vector<std::string> argv_text = {program.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // These pointers refer into argv_text, which must not change or go away before the spawn; envp
    // depends on env_text likewise.
    std::vector<char*> argv;
    for (auto& a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = child_environment(options.env);
    std::vector<char*> envp;
    for (auto& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(
        &actions, 0, options.stdin_path.empty() ? "/dev/null" : options.stdin_path.c_str(),
        O_RDONLY, 0);
    // There is no O_CREAT here, so the caller's target must already exist.
    if (!options.stdout_path.empty()) {
        out_captured_ = false;
        posix_spawn_file_actions_addopen(&actions, 1, options.stdout_path.c_str(), O_WRONLY, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    if (options.stderr_with_stdout && !options.stdout_path.empty())
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Actions run in the order added, so relative redirection paths resolve before the directory
    // changes, but a relative program path resolves after it.
    if (!options.cwd.empty())
        posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so the message uses rc, not errno.
    if (rc != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + program.string() + ": " + std::strerror(rc));
    }
}

CliProcess::~CliProcess() {
    // An empty status_ means the child is not yet reaped. A reaped pid may be reused, so it must
    // not be signalled.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (!own_dir_.empty()) {
        std::error_code ec;
        fs::remove_all(own_dir_, ec);
    }
}

std::string CliProcess::out_so_far() const {
    return out_captured_ ? read_text_file(out_path_) : std::string();
}

std::string CliProcess::err_so_far() const {
    return read_text_file(err_path_);
}

bool CliProcess::running() {
    if (status_)
        return false;
    int status = 0;
    // WNOHANG makes waitpid return 0 while the child still runs.
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        status_ = status;
        return false;
    }
    return true;
}

namespace {

template <typename Read>
bool poll_for(const std::string& needle, std::chrono::milliseconds limit, Read&& read,
              const std::function<bool()>& alive) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (read().find(needle) != std::string::npos)
            return true;
        // The child may write its last output between the read above and its exit, so one more
        // read is needed before giving up.
        if (!alive())
            return read().find(needle) != std::string::npos;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

bool CliProcess::wait_for_out(const std::string& needle, std::chrono::milliseconds limit) {
    return poll_for(
        needle, limit, [this] { return out_so_far(); }, [this] { return running(); });
}

bool CliProcess::wait_for_err(const std::string& needle, std::chrono::milliseconds limit) {
    return poll_for(
        needle, limit, [this] { return err_so_far(); }, [this] { return running(); });
}

CliResult CliProcess::wait() {
    if (!status_) {
        int status = 0;
        // A signal handled by the test process can interrupt the wait, which then has to be
        // retried. There is no time limit.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        status_ = status;
    }
    return CliResult{*status_, out_so_far(), err_so_far()};
}

void CliProcess::signal(int sig) const {
    if (pid_ > 0 && !status_)
        ::kill(pid_, sig);
}

CliResult run_cli(const fs::path& program, const std::vector<std::string>& args,
                  const CliOptions& options) {
    CliProcess process(program, args, options);
    // The result holds the output as strings, read before the destructor removes any temporary
    // directory.
    return process.wait();
}

fs::path pellory_binary() {
    return fs::path(PELLORY_BINARY_DIR) / "pellory";
}

}  // namespace pellory_test

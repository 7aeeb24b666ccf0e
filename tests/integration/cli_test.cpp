// The `pellory` program as users run it: a subprocess against a real server on loopback
// (Radicale, or the family PELLORY_TEST_SERVER names).

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "pellory_bridge/crypto/digest.hpp"
#include "support/dav_server.hpp"
#include "support/files.hpp"

// Runs the built program in child processes and checks exit codes, both output streams, the files
// left in a temporary directory and the objects on a CalDAV server. `Child` starts a process and
// collects its output. The fixture's `run()` wraps it for commands that end by themselves, while
// tests that need a terminal or a long-running watch use `Child` directly. The server is shared by
// the tests in one process, so each test that calls `use_server()` gets a collection named after
// itself, and this has to come before anything that needs `url_` or a configuration. `snapshot()`
// taken before and after a run shows whether it touched the disk.
extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using pellory_test::read_file;
using pellory_test::write_file;

const std::string PELLORY = std::string(PELLORY_BINARY_DIR) + "/pellory";
// Distinctive on purpose: `run()` searches both output streams for this text, so it must not be a
// word that the program could print for another reason.
const std::string PASSWORD = "pw-Zq81-never-shown";

// Names, sizes and contents of everything under a directory: "nothing was written" compares two.
// Every file under `dir` but the listing cache, which a run may refresh whatever it then does:
// it only holds what the server already said.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        // Only the entry itself is left out. Directories are recorded as "(dir)", so even a new
        // empty directory makes two snapshots differ.
        if (entry.path().extension() == ".cache")
            continue;
        files[entry.path().string()] = entry.is_regular_file() ? read_file(entry.path()) : "(dir)";
    }
    return files;
}

// One run of the program with its own environment, working directory and captured output.
class Child {
  public:
    // With `stderr_on_terminal`, standard error is a pseudo-terminal, as in an interactive shell.
    Child(const std::vector<std::string>& args, const fs::path& cwd,
          const std::map<std::string, std::optional<std::string>>& env,
          bool stderr_on_terminal = false) {
        // Starts from the environment of the test process and applies `env` on top. A map keeps
        // one value for each name, so an override replaces the inherited variable instead of
        // standing beside it.
        std::map<std::string, std::string> merged;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry(*e);
            const auto eq = entry.find('=');
            if (eq != std::string::npos)
                merged[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        for (const auto& [name, value] : env) {
            // An empty optional removes the variable, which is different from setting it to an
            // empty string.
            if (value) {
                merged[name] = *value;
            } else {
                merged.erase(name);
            }
        }
        std::vector<std::string> env_text;
        for (const auto& [name, value] : merged)
            env_text.push_back(name + "=" + value);
        std::vector<std::string> argv_text = {PELLORY};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        // These arrays point into the strings of `argv_text` and `env_text`, so both vectors must
        // be complete before the first pointer is taken and must not change until `execve`.
        // Building everything before the fork also leaves the child with only simple system calls
        // to make.
        std::vector<char*> argv;
        std::vector<char*> envp;
        for (auto& a : argv_text)
            argv.push_back(a.data());
        for (auto& e : env_text)
            envp.push_back(e.data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);

        int out[2];
        int err[2];
        // Close-on-exec keeps the original descriptors out of the program. The copies that `dup2`
        // makes on 1 and 2 do not carry the flag, so those stay open across `execve`.
        if (::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        if (stderr_on_terminal) {
            // `err[0]` is the side the test reads and `err[1]` the terminal the program sees.
            // `openpty` takes no close-on-exec flag, so it is set on both ends afterwards.
            if (::openpty(&err[0], &err[1], nullptr, nullptr, nullptr) != 0) {
                throw std::runtime_error("openpty");
            }
            ::fcntl(err[0], F_SETFD, FD_CLOEXEC);
            ::fcntl(err[1], F_SETFD, FD_CLOEXEC);
        } else if (::pipe2(err, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        pid_ = ::fork();
        if (pid_ < 0)
            throw std::runtime_error("fork");
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            const int devnull = ::open("/dev/null", O_RDONLY);
            ::dup2(devnull, 0);
            // A failed change of directory ends the child with 126 and a failed `execve` with 127.
            // `finish()` returns these like any exit code of the program. `_exit` skips the exit
            // handlers and stream buffers copied from the test process.
            if (::chdir(cwd.c_str()) != 0)
                ::_exit(126);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        // The parent has closed its copies of the write ends by now. If it kept them, the streams
        // would never reach their end and `pump()` could not report that the program is done.
        fds_[0] = out[0];
        fds_[1] = err[0];
    }
    // Kills and reaps a program that is still running, for instance when a failed assertion leaves
    // the test early or `finish()` ran out of time. Once `exited_` is set the process ID is no
    // longer ours and may belong to another process, so it must not be signalled.
    ~Child() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (const int fd : fds_) {
            if (fd >= 0)
                ::close(fd);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Reads what is available within `timeout`; returns false once both streams are closed.
    bool pump(std::chrono::milliseconds timeout) {
        // `poll` ignores entries with a negative descriptor and reports no events for them, so a
        // stream that has already been closed can stay in the array.
        pollfd p[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
        if (fds_[0] < 0 && fds_[1] < 0)
            return false;
        // A time-out and an interrupted call both count as "nothing yet". The result is still
        // true, so callers have to watch their own deadline.
        if (::poll(p, 2, static_cast<int>(timeout.count())) <= 0)
            return true;
        for (int i = 0; i < 2; ++i) {
            // Tests for any event, not just `POLLIN`, because a closed pipe may report only a
            // hang-up. The read below then returns 0 and the stream is retired.
            if (fds_[i] < 0 || p[i].revents == 0)
                continue;
            char buffer[4096];
            const ssize_t n = ::read(fds_[i], buffer, sizeof buffer);
            // End of file gives 0. A pseudo-terminal whose other side is closed gives an error on
            // Linux instead, so both are taken as the end of the stream.
            if (n <= 0) {
                ::close(fds_[i]);
                fds_[i] = -1;
            } else {
                (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
            }
        }
        return true;
    }

    // Waits until the standard output (or error) holds `text`.
    bool wait_for_output(const std::string& text, bool on_stderr, std::chrono::seconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            if ((on_stderr ? err_ : out_).find(text) != std::string::npos)
                return true;
            if (!pump(50ms))
                return (on_stderr ? err_ : out_).find(text) != std::string::npos;
        }
        return false;
    }

    void signal(int sig) { ::kill(pid_, sig); }

    // Reads to the end and returns the exit code (-1 when it did not end within the time).
    int finish(std::chrono::seconds timeout = 120s) {
        const auto deadline = Clock::now() + timeout;
        while (pump(100ms)) {
            if (Clock::now() > deadline)
                return -1;
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        exited_ = true;
        // Death by a signal is reported the way a shell does it: SIGKILL, number 9, gives 137. A
        // program that catches the signal and exits normally gives its own code.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

  private:
    pid_t pid_ = -1;
    bool exited_ = false;
    int fds_[2] = {-1, -1};
    std::string out_;
    std::string err_;
};

struct Result {
    int code;
    std::string out;
    std::string err;
};

// Counts the plan lines of one kind. Leading spaces are skipped because the kinds are padded to a
// common width, and the two spaces after the kind are part of the match. For "create" the 8
// characters "create  " are compared, so a title containing that word is not counted. Coloured
// output would not match, since an escape sequence comes before the kind.
std::size_t count_lines_starting(const std::string& text, const std::string& kind) {
    std::size_t n = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const auto first = line.find_first_not_of(' ');
        if (first != std::string::npos && line.compare(first, kind.size() + 2, kind + "  ") == 0) {
            ++n;
        }
    }
    return n;
}

// Counts newline characters, so a last line without one is not included.
std::size_t count_lines(const std::string& text) {
    std::size_t n = 0;
    for (const char c : text)
        n += c == '\n' ? 1 : 0;
    return n;
}

// A loopback port that nothing listens on: one the kernel handed out and that was closed again.
int closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port is left at 0 by the initialisation, which asks the kernel to choose a free one.
    // `getsockname` then tells which it was.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

const char* const TASKS =
    "# Errands\n"
    "- [ ] Renew passport @id(passport) @due(2025-03-14) @priority(1) #admin\n"
    "- [x] Pay the electricity bill @id(power-bill) #finance\n"
    "- [ ] Buy milk\n";

// A task file and a configuration in a temporary directory; the environment gives the
// credentials, never the command line.
class CliTest : public ::testing::Test {
  protected:
    // PELLORY_TEST_SERVER picks the server kind (default: Radicale without authentication).
    // Others but Xandikos (which has no authentication) get the user and password the runs put
    // in the environment.
    static pellory_test::DavServer& server() {
        // Started on first use and kept until the process ends. Tests that only parse files never
        // call this, so they run without a server.
        static std::unique_ptr<pellory_test::DavServer> instance = [] {
            const char* kind = std::getenv("PELLORY_TEST_SERVER");
            if (kind == nullptr || *kind == '\0')
                return pellory_test::DavServer::start();
            if (std::string(kind) == "xandikos")
                return pellory_test::DavServer::start({.kind = kind});
            return pellory_test::DavServer::start(
                {.kind = kind, .username = "test", .password = PASSWORD});
        }();
        return *instance;
    }

    void SetUp() override {
        // Canonical, because the expected messages contain absolute paths and a temporary
        // directory may be reached through a symbolic link.
        dir_ = fs::canonical(tmp_.path());
        write_file(dir_ / "tasks.md", TASKS);
    }

    void use_server() {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ASSERT_NO_THROW(url_ = server().make_collection(name));
        write_config(url_);
    }

    // Replaces the whole file, so settings from an earlier call are gone. `extra` follows the
    // `[watch]` table and therefore has to open a table of its own, as in "[sync]\n...", or its
    // keys would land in `[watch]`. The relative paths work because the runs start in `dir_`.
    void write_config(const std::string& url, const std::string& extra = "") {
        write_file(dir_ / "pellory.toml",
                   "[source]\npath = \"tasks.md\"\n"
                   "[state]\npath = \"state/pellory.json\"\n"
                   "[caldav]\ncollection_url = \"" +
                       url + "\"\n[watch]\ndebounce_seconds = 0.3\n" + extra);
    }

    std::map<std::string, std::optional<std::string>> env() const {
        // The collection URL is removed so that a value in the developer's own environment cannot
        // reach the program.
        return {{"PELLORY_CALDAV_USERNAME", "test"},
                {"PELLORY_CALDAV_PASSWORD", PASSWORD},
                {"PELLORY_CALDAV_COLLECTION_URL", std::nullopt}};
    }

    // `environment` takes the place of `env()` as a whole and is not merged with it. The password
    // is searched for in both streams after each run made here; tests that use `Child` directly do
    // not get that check.
    Result run(const std::vector<std::string>& args,
               std::optional<std::map<std::string, std::optional<std::string>>> environment = {}) {
        Child child(args, dir_, environment ? *environment : env());
        const int code = child.finish();
        Result result{code, child.out(), child.err()};
        EXPECT_EQ(result.out.find(PASSWORD), std::string::npos) << result.out;
        EXPECT_EQ(result.err.find(PASSWORD), std::string::npos) << result.err;
        return result;
    }

    pellory_test::TempDir tmp_;
    fs::path dir_;
    std::string url_;
};

// Another client's requests, with the server's own credentials and authentication scheme.
pellory_test::DavServer::Reply http(pellory_test::DavServer& server, const std::string& method,
                                    const std::string& url, const std::string& body = "") {
    return server.request(method, url, body, {"Content-Type: text/calendar; charset=utf-8"});
}

std::string href_of(const fs::path& state_file, const std::string& source_id,
                    pellory_test::DavServer& server) {
    const auto state = nlohmann::json::parse(read_file(state_file));
    std::string href = state["entries"][source_id]["href"];
    // The state may hold a full URL or just a path. A path is appended to the server's base URL as
    // it stands.
    if (href.rfind("http", 0) != 0)
        href = server.base_url() + href;
    return href;
}

TEST_F(CliTest, TasksShowsTheParsedTaskFile) {
    const Result text = run({"tasks", "tasks.md"});
    ASSERT_EQ(text.code, 0) << text.err;
    EXPECT_EQ(count_lines(text.out), 3U);
    EXPECT_NE(
        text.out.find("2: [ ] Renew passport  (passport; due 2025-03-14; priority 1; #admin)"),
        std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("3: [x] Pay the electricity bill"), std::string::npos);

    const Result json = run({"tasks", "tasks.md", "--json"});
    ASSERT_EQ(json.code, 0) << json.err;
    const auto tasks = nlohmann::ordered_json::parse(json.out);
    ASSERT_EQ(tasks.size(), 3U);
    // The ordered JSON type keeps the members as they were printed, so this checks their order as
    // well as their names. The plain type would sort them.
    std::vector<std::string> members;
    for (const auto& [key, value] : tasks[0].items())
        members.push_back(key);
    EXPECT_EQ(members,
              (std::vector<std::string>{"line_number", "source_id", "title", "completed", "due",
                                        "priority", "tags", "explicit_id", "payload_hash"}));
    EXPECT_EQ(tasks[0]["due"], "2025-03-14");
    EXPECT_EQ(tasks[0]["priority"], 1);
    EXPECT_EQ(tasks[0]["tags"], nlohmann::json::array({"admin"}));
    EXPECT_EQ(tasks[0]["explicit_id"], true);
    EXPECT_EQ(tasks[1]["completed"], true);
    EXPECT_TRUE(tasks[2]["due"].is_null());
    EXPECT_TRUE(tasks[2]["priority"].is_null());
    EXPECT_EQ(tasks[2]["explicit_id"], false);
    // The same derived ID is part of the hashed text below, so a change in how IDs are derived
    // affects both expectations.
    EXPECT_EQ(tasks[2]["source_id"], "auto-933260194ce59178528d-1");
    // The hash of the canonical form, as documented for this line.
    EXPECT_EQ(tasks[2]["payload_hash"],
              pellory_bridge::sha256_hex(
                  R"({"description":"- [ ] Buy milk","due":null,"priority":null,)"
                  R"("source_id":"auto-933260194ce59178528d-1","status":"NEEDS-ACTION",)"
                  R"("tags":[],"title":"Buy milk"})"));

    // The shipped example parses.
    const Result example = run({"tasks", std::string(PELLORY_SOURCE_DIR) + "/examples/tasks.md"});
    EXPECT_EQ(example.code, 0) << example.err;

    write_file(dir_ / "bad.md", "- [ ] Fine\n- [ ] Too urgent @priority(12)\n");
    const Result bad = run({"tasks", "bad.md"});
    EXPECT_EQ(bad.code, 4);
    EXPECT_EQ(bad.err, "Error: Line 2: priority must be 0 through 9\n");
    EXPECT_EQ(bad.out, "");
    const Result missing = run({"tasks", "missing.md"});
    EXPECT_EQ(missing.code, 4);
    EXPECT_EQ(missing.err, "Error: Cannot read source file: missing.md\n");
}

TEST_F(CliTest, TasksShowsRemindersStartRepeatAndParent) {
    write_file(dir_ / "week.md",
               "- [ ] Trip @id(trip) @start(2025-03-10) @due(2025-03-14) @every(2 weeks)\n"
               "  - [ ] Hotel @due(2025-03-12T18:00+01:00) @remind(-1d, 0)\n");
    const Result text = run({"tasks", "week.md"});
    ASSERT_EQ(text.code, 0) << text.err;
    EXPECT_NE(text.out.find("1: [ ] Trip  (trip; due 2025-03-14; start 2025-03-10; every 2 weeks)"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("; remind -1d, 0; subtask of trip)"), std::string::npos) << text.out;

    const Result json = run({"tasks", "week.md", "--json"});
    ASSERT_EQ(json.code, 0) << json.err;
    const auto tasks = nlohmann::json::parse(json.out);
    EXPECT_EQ(tasks[0]["start"], "2025-03-10");
    EXPECT_EQ(tasks[0]["repeat"], "FREQ=WEEKLY;INTERVAL=2");
    // Absent and not null. The exact member list in the test above relies on the same rule: these
    // additional fields appear only for tasks that use them.
    EXPECT_FALSE(tasks[0].contains("parent"));
    EXPECT_EQ(tasks[1]["reminders"], nlohmann::json::array({"-1d", "0"}));
    EXPECT_EQ(tasks[1]["parent"], "trip");
}

TEST_F(CliTest, UsageVersionAndHelp) {
    const Result version = run({"--version"});
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out, "0.1.0\n");
    // No command, an unknown command, an unknown option, a missing argument, and a password on the
    // command line, which is refused as a usage error like the others.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {}, {"frobnicate"}, {"sync", "--force"}, {"tasks"}, {"sync", "--password", "x"}}) {
        const Result usage = run(args);
        EXPECT_EQ(usage.code, 2) << args.size();
        EXPECT_EQ(usage.err.rfind("Error: ", 0), 0U) << usage.err;
    }
    for (const std::string command : {"tasks", "sync", "preview", "validate", "watch"}) {
        const Result help = run({command, "--help"});
        EXPECT_EQ(help.code, 0);
        EXPECT_NE(help.out.find("Usage: pellory " + command), std::string::npos) << help.out;
    }
    EXPECT_NE(run({"sync", "--help"}).out.find("--resolve-local"), std::string::npos);
}

TEST_F(CliTest, PreviewSyncAndResync) {
    use_server();
    const Result preview = run({"preview"});
    ASSERT_EQ(preview.code, 0) << preview.err;
    EXPECT_EQ(count_lines_starting(preview.out, "create"), 3U) << preview.out;
    // A preview leaves neither a state file nor an object behind, so the sync below still has
    // three tasks to create.
    EXPECT_FALSE(fs::exists(dir_ / "state" / "pellory.json"));
    EXPECT_EQ(server().count_objects(url_), 0);

    const Result json = run({"preview", "--json"});
    ASSERT_EQ(json.code, 0) << json.err;
    const auto plan = nlohmann::ordered_json::parse(json.out);
    ASSERT_EQ(plan.size(), 3U);
    EXPECT_EQ(plan[0]["action"], "create");
    EXPECT_EQ(plan[0]["source_id"], "passport");

    const Result sync = run({"sync"});
    ASSERT_EQ(sync.code, 0) << sync.err;
    // The summary only: no progress display when standard error is no terminal.
    EXPECT_EQ(sync.err, "Synced: 3 created\n");
    EXPECT_EQ(count_lines_starting(sync.out, "create"), 3U) << sync.out;
    EXPECT_EQ(server().count_objects(url_), 3);
    EXPECT_TRUE(fs::exists(dir_ / "state" / "pellory.json"));

    // A sync that writes nothing says nothing with --quiet (before or after the command);
    // colour only when asked for, the plan's bytes otherwise unchanged.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"sync", "--quiet"}, {"-q", "preview"}, {"sync", "-q", "--dry-run"}}) {
        const Result quiet = run(args);
        EXPECT_EQ(quiet.code, 0) << args[0] << args[1] << ": " << quiet.err;
        EXPECT_EQ(quiet.out + quiet.err, "") << args[0] << args[1];
    }
    // Its standard output also serves as the reference for the uncoloured preview below: with
    // nothing to do, both commands print the same plan.
    const Result noop = run({"sync"});
    EXPECT_EQ(noop.err, "Synced: 3 unchanged\n");
    const Result coloured = run({"sync", "--color=always"});
    // The escape sequence comes after the padding, so colour does not disturb the alignment of the
    // column.
    EXPECT_NE(coloured.out.find("        \033[2mnoop\033[0m"), std::string::npos) << coloured.out;
    const Result plain = run({"--color", "never", "preview"});
    EXPECT_EQ(plain.out, noop.out);
    EXPECT_EQ(plain.err, "Preview: 3 unchanged; nothing written\n");

    const Result again = run({"sync", "--json"});
    ASSERT_EQ(again.code, 0) << again.err;
    const auto noops = nlohmann::json::parse(again.out);
    ASSERT_EQ(noops.size(), 3U);
    for (const auto& action : noops)
        EXPECT_EQ(action["action"], "noop");

    // One edited task gives one update; the rest stay as they are.
    std::string text = TASKS;
    // Two edits with different effects. "Buy milk" has no `@id`, so its new title gives a new ID
    // and a create; the passport task keeps its explicit ID and becomes an update. With the
    // untouched bill that makes one update and one noop, and 3 + 1 = 4 objects on the server.
    text.replace(text.find("Buy milk"), 8, "Buy oat milk");
    text.replace(text.find("Renew passport"), 14, "Renew the passport");
    write_file(dir_ / "tasks.md", text);
    const Result edited = run({"sync"});
    ASSERT_EQ(edited.code, 0) << edited.err;
    EXPECT_EQ(count_lines_starting(edited.out, "update"), 1U) << edited.out;
    EXPECT_EQ(count_lines_starting(edited.out, "noop"), 1U) << edited.out;

    const Result validate = run({"validate", "--remote"});
    ASSERT_EQ(validate.code, 0) << validate.err;
    // The derived ID changed with the title: a new object, the old one left alone.
    EXPECT_NE(validate.out.find("Connected to " + url_ + " (4 VTODO objects)"), std::string::npos)
        << validate.out;
}

TEST_F(CliTest, SyncShowsProgressOnATerminal) {
    use_server();
    // Only fragments of standard error are compared, since a terminal may change line ends and a
    // progress display may redraw its line.
    Child sync({"sync"}, dir_, env(), true);
    ASSERT_EQ(sync.finish(), 0) << sync.err();
    EXPECT_NE(sync.err().find("Applied action 1 of 3: create passport"), std::string::npos)
        << sync.err();
    EXPECT_NE(sync.err().find("Applied action 3 of 3"), std::string::npos) << sync.err();
    // The plan itself goes to standard output, untouched by the progress display.
    EXPECT_EQ(count_lines_starting(sync.out(), "create"), 3U) << sync.out();
    EXPECT_EQ(sync.out().find("Applied"), std::string::npos);
}

TEST_F(CliTest, ServerEditSinceTheLastSyncStopsWithAConflict) {
    use_server();
    ASSERT_EQ(run({"sync"}).code, 0);
    const std::string href = href_of(dir_ / "state" / "pellory.json", "passport", server());

    // Another client edits the object on the server.
    std::string ics = http(server(), "GET", href).body;
    const auto summary = ics.find("SUMMARY:");
    ASSERT_NE(summary, std::string::npos) << ics;
    // "SUMMARY:" is 8 characters long, so the text goes in front of the title and the original
    // title remains in the object.
    ics.insert(summary + 8, "Changed elsewhere: ");
    ASSERT_LT(http(server(), "PUT", href, ics).status, 300);
    // Read back from the server instead of reusing `ics`, because a server may store an object in
    // a slightly different form than it was sent.
    const std::string server_copy = http(server(), "GET", href).body;
    // Taken after the first sync, so it includes the state file: a run stopped by a conflict must
    // leave that unchanged too.
    const auto before = snapshot(dir_);

    const Result conflict = run({"sync"});
    EXPECT_EQ(conflict.code, 7);
    // The first line as it always was; the explanation follows it.
    EXPECT_EQ(conflict.err.rfind(
                  "Error: Sync stopped before changes because of conflicts: passport\n\n", 0),
              0U)
        << conflict.err;
    EXPECT_EQ(snapshot(dir_), before);
    EXPECT_EQ(http(server(), "GET", href).body, server_copy);

    // A preview shows the conflict without failing.
    const Result preview = run({"preview"});
    EXPECT_EQ(preview.code, 0);
    EXPECT_EQ(count_lines_starting(preview.out, "conflict"), 1U) << preview.out;

    // The user settles it for the task file: the server copy takes the local text, and the
    // next run has nothing to do.
    const Result resolved = run({"sync", "--resolve-local"});
    ASSERT_EQ(resolved.code, 0) << resolved.err;
    EXPECT_EQ(count_lines_starting(resolved.out, "update"), 1U) << resolved.out;
    const std::string now = http(server(), "GET", href).body;
    EXPECT_EQ(now.find("Changed elsewhere"), std::string::npos) << now;
    EXPECT_NE(now.find("Renew passport"), std::string::npos) << now;
    const Result settled = run({"sync"});
    ASSERT_EQ(settled.code, 0) << settled.err;
    EXPECT_EQ(count_lines_starting(settled.out, "noop"), 3U) << settled.out;
}

TEST_F(CliTest, CancelPolicyCancelsATaskGoneFromTheFile) {
    use_server();
    // With a grace of one observation, the first sync that finds the task gone already cancels it.
    write_config(url_, "[sync]\nmissing_policy = \"cancel\"\nmissing_grace_observations = 1\n");
    ASSERT_EQ(run({"sync"}).code, 0);
    // Looked up while the task is still in the file and its state entry is certain to be there.
    const std::string href = href_of(dir_ / "state" / "pellory.json", "passport", server());

    std::string text = TASKS;
    const auto line = text.find("- [ ] Renew passport");
    // Removes the line together with its newline, so no blank line is left in its place.
    text.erase(line, text.find('\n', line) + 1 - line);
    write_file(dir_ / "tasks.md", text);
    const Result cancelled = run({"sync"});
    ASSERT_EQ(cancelled.code, 0) << cancelled.err;
    EXPECT_EQ(count_lines_starting(cancelled.out, "cancel"), 1U) << cancelled.out;
    EXPECT_EQ(count_lines_starting(cancelled.out, "noop"), 2U) << cancelled.out;
    const std::string object = http(server(), "GET", href).body;
    EXPECT_NE(object.find("STATUS:CANCELLED"), std::string::npos) << object;
    // Cancelling changes the status of the object and does not delete it, so the count stays at
    // three.
    EXPECT_EQ(server().count_objects(url_), 3);
}

TEST_F(CliTest, BadInputGivesItsMessageAndExitCodeAndWritesNothing) {
    use_server();
    const std::string lock_url = url_;
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::vector<std::string> args;
        int code;
        std::string message;  // after "Error: "; a trailing "*" matches any rest
    };
    const auto reset = [&] { write_config(lock_url); };
    std::map<std::string, std::optional<std::string>> no_password = env();
    no_password["PELLORY_CALDAV_PASSWORD"] = std::nullopt;

    // The cases run in this order and build on each other: an arrangement stays in place until a
    // later one replaces it.
    const std::vector<Case> cases = {
        {"missing config",
         reset,
         {"sync", "-c", "nowhere.toml"},
         3,
         "Config file not found: " + (dir_ / "nowhere.toml").string() + "\nRun `pellory init`*"},
        {"broken config",
         [&] { write_file(dir_ / "pellory.toml", "[source\n"); },
         {"sync"},
         3,
         "Cannot read config: *"},
        {"missing task file",
         [&] {
             // The case before left a broken configuration, which would otherwise be reported
             // before the missing task file.
             reset();
             fs::rename(dir_ / "tasks.md", dir_ / "tasks.md.away");
         },
         {"sync"},
         3,
         "Source file not found: " + (dir_ / "tasks.md").string()},
        {"state is the task file",
         [&] {
             // Puts back the task file that the case before moved away. The state path is then
             // spelled "./tasks.md", so comparing the two settings as plain text would not find
             // that they name one file.
             fs::rename(dir_ / "tasks.md.away", dir_ / "tasks.md");
             write_file(dir_ / "pellory.toml",
                        "[source]\npath = \"tasks.md\"\n[state]\npath = \"./tasks.md\"\n"
                        "[caldav]\ncollection_url = \"" +
                            lock_url + "\"\n");
         },
         {"sync"},
         3,
         "state.path must not be the source file"},
        {"unreachable server",
         [&] { write_config("http://127.0.0.1:" + std::to_string(closed_port()) + "/x/"); },
         {"sync"},
         6,
         "Cannot connect to the configured CalDAV collection\nCause: PROPFIND "
         "http://127.0.0.1:*"},
        {"invalid setting",
         [&] { write_config(lock_url, "[sync]\nretry_max_attempts = 0\n"); },
         {"preview"},
         3,
         "sync.retry_max_attempts must be between 1 and 10"},
    };
    for (const Case& c : cases) {
        c.arrange();
        // After the arrangement and before the run, so only what the program itself changes can
        // make a difference.
        const auto before = snapshot(dir_);
        const Result result = run(c.args);
        EXPECT_EQ(result.code, c.code) << c.name << ": " << result.err;
        const std::string expected = "Error: " + c.message;
        // With a trailing "*" the rest of the message must be a prefix of standard error. Without
        // one the output has to match completely, including the single newline at its end.
        if (!expected.empty() && expected.back() == '*') {
            EXPECT_EQ(result.err.rfind(expected.substr(0, expected.size() - 1), 0), 0U)
                << c.name << ": " << result.err;
        } else {
            EXPECT_EQ(result.err, expected + "\n") << c.name;
        }
        EXPECT_EQ(result.out, "") << c.name;
        EXPECT_EQ(snapshot(dir_), before) << c.name;
    }

    // The last case left an invalid setting behind, which would hide the credentials error.
    reset();
    const Result credentials = run({"validate"}, no_password);
    EXPECT_EQ(credentials.code, 3);
    EXPECT_EQ(credentials.err.rfind("Error: No password for the user name test: set "
                                    "PELLORY_CALDAV_PASSWORD or caldav.password_command",
                                    0),
              0U)
        << credentials.err;

    // Another run holds the state lock: exit code 5, and the run changes nothing.
    fs::create_directories(dir_ / "state");
    const fs::path lock_path = dir_ / "state" / "pellory.json.lock";
    // The test takes the lock itself, on the state path with ".lock" added. Close-on-exec matters
    // here: the lock belongs to the open file, and the program must not inherit that descriptor.
    const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock_fd, 0);
    ASSERT_EQ(::flock(lock_fd, LOCK_EX | LOCK_NB), 0);
    // The lock file and its directory already exist at this point, so they do not count as changes
    // made by the run.
    const auto before = snapshot(dir_);
    const Result locked = run({"sync"});
    ::close(lock_fd);
    EXPECT_EQ(locked.code, 5);
    EXPECT_EQ(locked.err,
              "Error: Another Pellory process holds the lock: " + lock_path.string() + "\n");
    EXPECT_EQ(snapshot(dir_), before);
    // Covers the whole test: none of the failing runs above created an object in the collection.
    EXPECT_EQ(server().count_objects(lock_url), 0);
}

TEST_F(CliTest, ValidateShowsTheUrlWithoutCredentials) {
    use_server();
    ASSERT_EQ(run({"sync"}).code, 0);
    // Radicale without authentication ignores the credentials in the URL.
    std::string with_credentials = url_;
    with_credentials.insert(with_credentials.find("//") + 2, "test:" + PASSWORD + "@");
    write_config(with_credentials);
    const Result result = run({"validate", "--remote"});
    ASSERT_EQ(result.code, 0) << result.err;
    EXPECT_EQ(result.out, "Configuration is valid: " + (dir_ / "pellory.toml").string() +
                              "\nSource is readable: " + (dir_ / "tasks.md").string() +
                              "\nConnected to " + url_ + " (3 VTODO objects)\n");
}

TEST_F(CliTest, WatchSyncsAfterAnEditUntilInterrupted) {
    use_server();
    Child watch({"watch"}, dir_, env());
    // Status messages go to standard error and sync results to standard output, which is why the
    // waits look at different streams.
    ASSERT_TRUE(watch.wait_for_output("press Ctrl-C to stop", true, 30s)) << watch.err();
    // What the file held before the watch began is delivered at once.
    ASSERT_TRUE(watch.wait_for_output("Sync complete: 3 planned actions (3 create)", false, 60s))
        << watch.out() << watch.err() << "exit code " << watch.finish(1s);
    // The temporary stream is closed at the end of the statement, so the line is in the file
    // before the wait begins.
    std::ofstream(dir_ / "tasks.md", std::ios::app) << "- [ ] Water the plants\n";
    ASSERT_TRUE(watch.wait_for_output("(1 create, 3 unchanged)", false, 60s))
        << watch.out() << watch.err();
    std::ofstream(dir_ / "tasks.md", std::ios::app) << "- [ ] Call Anna @id(anna)\n";
    // The number of unchanged tasks grows from 3 to 4, which keeps this text from matching the
    // line of the sync before.
    ASSERT_TRUE(watch.wait_for_output("(1 create, 4 unchanged)", false, 60s))
        << watch.out() << watch.err();
    EXPECT_EQ(server().count_objects(url_), 5);

    watch.signal(SIGINT);
    EXPECT_EQ(watch.finish(30s), 0) << watch.err();
    // One line for each of the three syncs. A further line would mean that an edit was synced
    // twice or that a status message went to standard output.
    EXPECT_EQ(count_lines(watch.out()), 3U) << watch.out();
}

}  // namespace

// A new user's first session against a Radicale that asks for a password, as the README writes
// it: run on a terminal (a pseudo-terminal here, answering the questions) with the password
// kept in a private keyring, and without one, with the credentials in the user's configuration
// file; a fresh account without a task list; the messages a first session may meet, each with
// its exit code; and the names `discover --create` turns into URLs. The whole program runs
// under tests/support/with-keyring.sh: HOME and the XDG directories are its own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/cli_process.hpp"
#include "support/dav_server.hpp"
#include "support/files.hpp"

extern char** environ;

using namespace pellory_test;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace fs = std::filesystem;

namespace {

const std::string USER = "alice";
const std::string PASSWORD = "first session secret";

// One Radicale asking for alice's password, for the whole program.
DavServer& server() {
    static std::unique_ptr<DavServer> shared =
        DavServer::start({.kind = "radicale", .username = USER, .password = PASSWORD});
    return *shared;
}

// The commands of the README's "A first session", the example server's URL in them replaced.
std::vector<std::vector<std::string>> readme_session(const std::string& url) {
    const std::string readme = read_file(fs::path(PELLORY_SOURCE_DIR) / "README.md");
    const std::size_t start = readme.find("A first session:\n\n");
    EXPECT_NE(start, std::string::npos) << "the README has no first session";
    std::vector<std::vector<std::string>> commands;
    std::size_t at = readme.find('\n', start) + 2;
    while (at < readme.size() && readme.compare(at, 4, "    ") == 0) {
        const std::size_t end = readme.find('\n', at);
        std::string line = readme.substr(at + 4, end - at - 4);
        at = end + 1;
        std::vector<std::string> words;
        std::string word;
        for (std::size_t i = 0; i <= line.size(); ++i) {
            if (i == line.size() || line[i] == ' ') {
                if (!word.empty())
                    words.push_back(word == "https://dav.example.org/" ? url : word);
                word.clear();
            } else {
                word += line[i];
            }
        }
        EXPECT_EQ(words.front(), "pellory") << line;
        words.erase(words.begin());
        commands.push_back(words);
    }
    EXPECT_GE(commands.size(), 3u);
    return commands;
}

// The test's environment without PELLORY_* and with `extra` on top, as for a program the user
// starts.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::size_t eq = entry.find('=');
        if (eq == std::string::npos || entry.starts_with("PELLORY_"))
            continue;
        env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : extra)
        env[name] = value;
    std::vector<std::string> out;
    for (const auto& [name, value] : env)
        out.push_back(name + "=" + value);
    return out;
}

struct TerminalRun {
    int status = 0;
    std::string transcript;  // everything the program wrote to the terminal
};

// Runs pellory on a pseudo-terminal. Each (question, answer): once `question` has appeared
// in what it wrote, `answer` and a line feed are typed. A guard against a program that hangs
// ends it after two minutes (a failure, never a measure).
TerminalRun run_on_terminal(const std::vector<std::string>& args, const fs::path& cwd,
                            const std::map<std::string, std::string>& env,
                            const std::vector<std::pair<std::string, std::string>>& dialogue) {
    std::vector<std::string> argv_text{pellory_binary().string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    const std::vector<std::string> env_text = child_environment(env);
    std::vector<char*> argv;
    for (const std::string& a : argv_text)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env_text)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0)
        throw std::runtime_error("forkpty failed");
    if (pid == 0) {
        if (::chdir(cwd.c_str()) != 0)
            ::_exit(127);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    TerminalRun run;
    std::size_t next = 0;
    std::size_t searched_from = 0;
    int waited = 0;
    for (;;) {
        pollfd fd{master, POLLIN, 0};
        const int ready = ::poll(&fd, 1, 1000);
        if (ready == 0) {
            if (++waited > 120) {
                ::kill(pid, SIGKILL);
                break;
            }
            continue;
        }
        char buffer[4096];
        const ssize_t got = ::read(master, buffer, sizeof buffer);
        if (got <= 0)
            break;  // EIO: the program closed its terminal
        run.transcript.append(buffer, static_cast<std::size_t>(got));
        while (next < dialogue.size()) {
            const std::size_t found = run.transcript.find(dialogue[next].first, searched_from);
            if (found == std::string::npos)
                break;
            searched_from = found + dialogue[next].first.size();
            const std::string typed = dialogue[next].second + "\n";
            EXPECT_EQ(::write(master, typed.data(), typed.size()),
                      static_cast<ssize_t>(typed.size()));
            ++next;
        }
    }
    ::close(master);
    ::waitpid(pid, &run.status, 0);
    EXPECT_EQ(next, dialogue.size()) << "unanswered: " << dialogue[next < dialogue.size() ? next : 0].first
                                     << "\n" << run.transcript;
    return run;
}

bool exited_with(int status, int code) {
    return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

class FirstSession : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(work);
        // Tasks of this test alone: the tests share one server, whose collections others may
        // have been delivered into.
        const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        write_file(work / "tasks.md", "- [ ] Renew passport @id(passport-" + test +
                                          ")\n- [ ] Buy milk for " + test + "\n");
        // A home of its own, so that no keyring entry or configuration of another test shows.
        env = {{"HOME", home.string()},
               {"XDG_CONFIG_HOME", (home / ".config").string()},
               {"XDG_STATE_HOME", (home / ".local/state").string()},
               {"XDG_CACHE_HOME", (home / ".cache").string()}};
        fs::create_directories(home);
    }

    CliResult run(const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& extra = {}) {
        std::map<std::string, std::string> all = env;
        for (const auto& [name, value] : extra)
            all[name] = value;
        return run_cli(pellory_binary(), args, {.env = all, .cwd = work});
    }

    std::string root() const { return server().base_url() + "/"; }

    // The collection init chose (other tests' collections are on the shared server too) and
    // the objects in it.
    std::string chosen() {
        std::smatch m;
        const std::string written = read_file(work / "pellory.toml");
        std::regex_search(written, m, std::regex("\ncollection_url = \"([^\"]+)\""));
        return m.empty() ? std::string() : m[1].str();
    }
    int objects_in_chosen() { return server().count_objects(chosen()); }
    // The objects the session added to the chosen collection.
    int delivered() { return objects_in_chosen() - before; }

    int before = 0;

    TempDir tmp;
    fs::path work = fs::path(tmp.path()) / "notes";
    fs::path home = fs::path(tmp.path()) / "home";
    std::map<std::string, std::string> env;
};

}  // namespace

// Without a terminal: the user name and the password command in the user's configuration
// file serve discover and init, and init writes both into the new file.
TEST_F(FirstSession, ReadmeSessionWithThePasswordCommand) {
    const std::string tasks = server().make_collection("command-tasks");
    write_file(home / "secret", PASSWORD + "\n");
    fs::create_directories(home / ".config/pellory");
    write_file(home / ".config/pellory/pellory.toml",
               "[caldav]\nusername = \"" + USER + "\"\npassword_command = [\"cat\", \"" +
                   (home / "secret").string() + "\"]\n");
    for (const std::vector<std::string>& command : readme_session(root())) {
        if (command.front() == "validate")
            before = objects_in_chosen();
        const CliResult r = run(command);
        ASSERT_TRUE(r.exited_with(0)) << command.front() << ": " << r.describe() << "\n"
                                      << r.out << r.err;
        EXPECT_THAT(r.out + r.err, Not(HasSubstr(PASSWORD)));
        if (command.front() == "discover") {
            EXPECT_THAT(r.out, HasSubstr(tasks));
        }
    }
    const std::string written = read_file(work / "pellory.toml");
    EXPECT_THAT(written, HasSubstr("\nusername = \"alice\"\n"));
    EXPECT_THAT(written, HasSubstr("\npassword_command = [\"cat\", "));
    EXPECT_THAT(written, Not(HasSubstr(PASSWORD)));
    EXPECT_EQ(delivered(), 2);
}

// On a terminal, as a user types: discover asks for the user name and password and keeps the
// password in the keyring for the server; init asks only for the user name (the keyring has
// the password) and writes it into the file; the rest runs from the keyring.
TEST_F(FirstSession, ReadmeSessionOnATerminalWithTheKeyring) {
    const std::string tasks = server().make_collection("typed-tasks");
    const std::vector<std::vector<std::string>> session = readme_session(root());
    ASSERT_EQ(session[0].front(), "discover");
    ASSERT_EQ(session[1].front(), "init");

    const TerminalRun discover = run_on_terminal(
        session[0], work, env,
        {{"User name: ", USER}, {"Password for alice: ", PASSWORD}, {"[Y/n] ", ""}});
    ASSERT_TRUE(exited_with(discover.status, 0)) << discover.transcript;
    EXPECT_THAT(discover.transcript, HasSubstr("asks for a user name and password"));
    EXPECT_THAT(discover.transcript, HasSubstr(tasks));
    EXPECT_THAT(discover.transcript, HasSubstr("Kept the password in the keyring."));
    EXPECT_THAT(discover.transcript, Not(HasSubstr(PASSWORD)));  // typed without echo

    const TerminalRun init = run_on_terminal(session[1], work, env, {{"User name: ", USER}});
    ASSERT_TRUE(exited_with(init.status, 0)) << init.transcript;
    EXPECT_THAT(init.transcript, Not(HasSubstr("Password for")));
    EXPECT_THAT(read_file(work / "pellory.toml"), HasSubstr("\nusername = \"alice\"\n"));

    before = objects_in_chosen();
    for (std::size_t i = 2; i < session.size(); ++i) {
        const CliResult r = run(session[i]);
        ASSERT_TRUE(r.exited_with(0)) << session[i].front() << ": " << r.describe() << "\n"
                                      << r.err;
    }
    EXPECT_EQ(delivered(), 2);
}

// A fresh account: discover says there is no task list and how to make one; init writes
// nothing and says the same; the command given, as it is, makes one; then init and sync work.
TEST_F(FirstSession, FreshAccountGetsTheCreateCommand) {
    // A user of its own: nothing of the other tests is in its home.
    const std::string user = "fresh";
    const std::string password = "fresh-password";
    auto fresh = DavServer::start({.kind = "radicale", .username = user, .password = password});
    const std::string url = fresh->base_url() + "/";
    const std::map<std::string, std::string> login = {{"PELLORY_CALDAV_USERNAME", user},
                                                      {"PELLORY_CALDAV_PASSWORD", password}};

    const CliResult discover = run({"discover", url}, login);
    ASSERT_TRUE(discover.exited_with(0)) << discover.describe() << discover.err;
    const std::string hint = "Make one with: pellory discover " + url + " --create Tasks";
    EXPECT_THAT(discover.out, HasSubstr("No task collection found.\n" + hint + "\n"));

    const CliResult init = run({"init", "--url", url}, login);
    EXPECT_TRUE(init.exited_with(6)) << init.describe();
    EXPECT_THAT(init.err, HasSubstr("nothing written.\n" + hint + ", then run `pellory init` again."));
    EXPECT_FALSE(fs::exists(work / "pellory.toml"));

    std::vector<std::string> create = {"discover", url, "--create", "Tasks"};
    const CliResult made = run(create, login);
    ASSERT_TRUE(made.exited_with(0)) << made.describe() << made.err;
    EXPECT_THAT(made.out, StartsWith("Created the task collection \"Tasks\": " + url));

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"init", "--url", url}, {"sync"}}) {
        const CliResult r = run(args, login);
        ASSERT_TRUE(r.exited_with(0)) << args.front() << ": " << r.describe() << r.err;
    }
    EXPECT_EQ(fresh->count_objects(fresh->base_url() + "/" + user + "/tasks/"), 2);
}

// What a first session may meet, each message with its exit code: nothing is left unsaid
// about where to set what.
TEST_F(FirstSession, MessagesSayWhatIsMissingAndWhere) {
    const std::string tasks = server().make_collection("message-tasks");
    const std::string config = (work / "pellory.toml").string();
    ASSERT_TRUE(run({"init"}).exited_with(0));
    // A configuration that names the collection but no user name.
    write_file(work / "named.toml", "[source]\npath = \"tasks.md\"\n[state]\npath = \"s.json\"\n"
                                    "[caldav]\ncollection_url = \"" + tasks + "\"\n");

    struct Case {
        std::string what;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int exit_code;
        std::vector<std::string> says;
        std::string typed = {};  // standard input
    };
    const std::string no_bus = "unix:path=" + (fs::path(tmp.path()) / "no-bus").string();
    const std::vector<Case> cases = {
        {"validate after a bare init",
         {"validate"},
         {},
         3,
         {"Error: caldav.collection_url is not set in " + config,
          "`pellory discover https://your.server/` lists the task collections"}},
        {"no user name, the server asks for one",
         {"-c", "named.toml", "validate", "--remote"},
         {},
         3,
         {"asks for a user name and password, and no user name is set (nothing was sent): set "
          "username under [caldav] in " + (work / "named.toml").string()}},
        {"discover with no credentials anywhere",
         {"discover", root()},
         {},
         3,
         {"asks for a user name and password, and no user name is set: give --username NAME",
          "PELLORY_CALDAV_PASSWORD, caldav.password_command, the keyring"}},
        {"discover with a user name and no password",
         {"discover", root(), "--username", USER},
         {{"DBUS_SESSION_BUS_ADDRESS", no_bus}},
         3,
         {"No password for the user name alice: set PELLORY_CALDAV_PASSWORD"}},
        {"password set with no keyring running",
         {"password", "-c", "named.toml", "set"},
         {{"DBUS_SESSION_BUS_ADDRESS", no_bus}, {"PELLORY_CALDAV_USERNAME", USER}},
         3,
         {"Error: Cannot use the system keyring: no system keyring answers",
          "Install and start a Secret Service keyring (gnome-keyring",
          "PELLORY_CALDAV_PASSWORD, caldav.password_command, or the service credential"},
         PASSWORD + "\n"},
        {"an unknown command",
         {"-c", "named.toml", "frobnicate"},
         {},
         2,
         {"Error: Unknown command 'frobnicate'"}},
    };
    for (const Case& c : cases) {
        std::map<std::string, std::string> all = env;
        for (const auto& [name, value] : c.env)
            all[name] = value;
        CliOptions options{.env = all, .cwd = work};
        if (!c.typed.empty()) {
            write_file(fs::path(tmp.path()) / "typed", c.typed);
            options.stdin_path = fs::path(tmp.path()) / "typed";
        }
        const CliResult r = run_cli(pellory_binary(), c.args, options);
        EXPECT_TRUE(r.exited_with(c.exit_code)) << c.what << ": " << r.describe() << "\n" << r.err;
        for (const std::string& text : c.says)
            EXPECT_THAT(r.err, HasSubstr(text)) << c.what;
        EXPECT_THAT(r.err, Not(HasSubstr("did not accept the user name or password"))) << c.what;
    }
}

// The global -c before the command, `help COMMAND`, and two starters for one task file.
TEST_F(FirstSession, GlobalConfigOptionHelpAndStartersApart) {
    const std::string tasks = server().make_collection("option-tasks");
    write_file(work / "work.toml", "[source]\npath = \"tasks.md\"\n[state]\npath = \"s.json\"\n"
                                   "[caldav]\ncollection_url = \"" + tasks +
                                       "\"\nusername = \"alice\"\n");
    const std::map<std::string, std::string> password = {{"PELLORY_CALDAV_PASSWORD", PASSWORD}};
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-c", "work.toml", "sync"}, {"--config", "work.toml", "preview"},
          {"--verbose", "-c", "work.toml", "validate"}}) {
        const CliResult r = run(args, password);
        EXPECT_TRUE(r.exited_with(0)) << args[2] << ": " << r.describe() << r.err;
    }
    EXPECT_EQ(server().count_objects(tasks), 2);

    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"sync"}, {"password", "set"}}) {
        std::vector<std::string> help = {"help"};
        help.insert(help.end(), command.begin(), command.end());
        std::vector<std::string> asked = command;
        asked.push_back("--help");
        const CliResult by_help = run(help);
        EXPECT_TRUE(by_help.exited_with(0)) << by_help.err;
        EXPECT_EQ(by_help.out, run(asked).out);
        EXPECT_THAT(by_help.out, HasSubstr("--verbose"));
    }

    ASSERT_TRUE(run({"init", "-c", "a.toml"}).exited_with(0));
    ASSERT_TRUE(run({"init", "-c", "b.toml"}).exited_with(0));
    const auto state_of = [&](const std::string& file) {
        std::smatch m;
        const std::string text = read_file(work / file);
        std::regex_search(text, m, std::regex("\\[state\\]\n(?:#[^\n]*\n)*path = \"([^\"]+)\""));
        return m.empty() ? std::string() : m[1].str();
    };
    EXPECT_FALSE(state_of("a.toml").empty());
    EXPECT_NE(state_of("a.toml"), state_of("b.toml"));
}

// `discover --create NAME` for names that are not plain ASCII words: each gets a collection of
// its own with its display name (never the main list), and asking again finds it.
TEST_F(FirstSession, CreateNamesKeepTheirLetters) {
    const std::map<std::string, std::string> login = {{"PELLORY_CALDAV_USERNAME", USER},
                                                      {"PELLORY_CALDAV_PASSWORD", PASSWORD}};
    const std::string principal = server().base_url() + "/" + USER + "/";
    std::string long_name;  // 300 characters (27 times 11, and 3)
    for (int i = 0; i < 27; ++i)
        long_name += "Список дел ";
    long_name += "дел";
    ASSERT_TRUE(run({"discover", principal, "--create", "My Tasks"}, login).exited_with(0));

    struct Case {
        std::string name;
        std::string segment;  // the URL's last segment, decoded; empty: not checked
    };
    const std::vector<Case> cases = {
        {"Работа", "работа"},
        {"Дом", "дом"},
        {"工作", "工作"},
        {"My-Tasks", "my-tasks-2"},  // "my-tasks" is the collection "My Tasks"
        {"..", "tasks"},
        {long_name, ""},
    };
    std::set<std::string> urls;
    for (const Case& c : cases) {
        const CliResult made = run({"discover", principal, "--create", c.name, "--json"}, login);
        ASSERT_TRUE(made.exited_with(0)) << c.name << ": " << made.describe() << made.err;
        const auto record = nlohmann::json::parse(made.out);
        EXPECT_EQ(record["created"], true) << c.name;
        const std::string url = record["collection"]["url"];
        EXPECT_TRUE(urls.insert(url).second) << c.name << " took " << url;
        EXPECT_THAT(url, StartsWith(principal)) << c.name;
        std::string segment = url.substr(principal.size());
        ASSERT_FALSE(segment.empty());
        segment.pop_back();  // the trailing "/"
        EXPECT_EQ(segment.find('/'), std::string::npos) << url;
        EXPECT_NE(segment, "..");
        if (!c.segment.empty()) {
            std::string decoded;
            for (std::size_t i = 0; i < segment.size(); ++i) {
                if (segment[i] == '%' && i + 2 < segment.size() + 1) {
                    decoded += static_cast<char>(std::stoi(segment.substr(i + 1, 2), nullptr, 16));
                    i += 2;
                } else {
                    decoded += segment[i];
                }
            }
            EXPECT_EQ(decoded, c.segment) << c.name;
        }
        EXPECT_LE(segment.size(), 48u * 6) << c.name;

        const CliResult again = run({"discover", principal, "--create", c.name, "--json"}, login);
        ASSERT_TRUE(again.exited_with(0)) << again.err;
        const auto found = nlohmann::json::parse(again.out);
        EXPECT_EQ(found["created"], false) << c.name;
        EXPECT_EQ(found["collection"]["url"], url) << c.name;
        EXPECT_EQ(found["collection"]["display_name"], c.name);
    }
}

// The service's start with the password in a keyring that does not answer yet: said once,
// waited for, not an exit with a configuration error.
TEST_F(FirstSession, WatchWaitsForAKeyringThatDoesNotAnswer) {
    const std::string tasks = server().make_collection("watch-tasks");
    write_file(work / "pellory.toml", "[source]\npath = \"tasks.md\"\n[state]\npath = \"s.json\"\n"
                                      "[caldav]\ncollection_url = \"" + tasks +
                                          "\"\nusername = \"alice\"\n");
    std::map<std::string, std::string> all = env;
    all["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (fs::path(tmp.path()) / "no-bus").string();
    CliProcess watch(pellory_binary(), {"watch"}, {.env = all, .cwd = work});
    ASSERT_TRUE(watch.wait_for_err("Waiting for the system keyring", std::chrono::seconds(60)))
        << watch.err_so_far();
    // Still there after a second try, said once: the first retry comes after 2 s.
    watch.signal(SIGINT);
    const CliResult ended = watch.wait();
    EXPECT_TRUE(ended.exited_with(0)) << ended.describe() << ended.err;
    EXPECT_EQ(ended.err.find("Waiting for the system keyring"),
              ended.err.rfind("Waiting for the system keyring"));
    EXPECT_THAT(ended.err, HasSubstr("Stopped watching."));
    EXPECT_EQ(server().count_objects(tasks), 0);
}

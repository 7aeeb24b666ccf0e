// Where the CalDAV password goes: full flows of the command-line program and of the desktop
// sync service against a Radicale that requires it, then a search for it (and for the Basic
// credentials made from it) in every file the system wrote, every line it printed, every error
// it raised and the command line of the running program.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/cli_process.hpp"
#include "support/dav_server.hpp"

#ifdef PELLORY_AUDIT_DESKTOP
#include "desktop/profiles.hpp"
#include "desktop/service.hpp"
#include "pellory_bridge/errors.hpp"
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pellory_test::CliResult;

// The user name alone is not a needle, since messages such as the keyring one print it. A needle
// must be text that ordinary output would not contain, or expect_clean fails on a harmless line.
const std::string USER = "audit-user";
const std::string SECRET = "Zq7-SECRET-pellory-Xw9";
const std::string WRONG = "Kp3-WRONG-pellory-Vb8";

// Standard Base64 with padding: three bytes form a 24-bit number that is cut into four 6-bit
// indexes into the alphabet. "Man" is 0x4D616E, which gives 19, 22, 5 and 46, so "TWFu".
std::string base64_of(const std::string& in) {
    static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Adding to i, not subtracting from size(), keeps inputs of zero or one byte right: size() - 2
    // would wrap to a huge unsigned value.
    for (; i + 2 < in.size(); i += 3) {
        // The casts matter where char is signed: a byte above 127 would be sign-extended, set the
        // high bits of v and push the first index past the table's end.
        const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                           (static_cast<unsigned char>(in[i + 1]) << 8) |
                           static_cast<unsigned char>(in[i + 2]);
        // v has at most 24 bits, so v >> 18 is at most 63 and needs no mask.
        out += {digits[v >> 18], digits[(v >> 12) & 63], digits[(v >> 6) & 63], digits[v & 63]};
    }
    // One byte is left: its 8 bits fill two digits, the second padded with four zero bits. "M"
    // becomes "TQ==".
    if (i + 1 == in.size()) {
        const unsigned v = static_cast<unsigned char>(in[i]) << 16;
        out += {digits[v >> 18], digits[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        // Two bytes are left: 16 bits fill three digits, the last padded with two zero bits. "Ma"
        // becomes "TWE=". A length divisible by three enters neither branch and gets no padding.
        const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                           (static_cast<unsigned char>(in[i + 1]) << 8);
        out += {digits[v >> 18], digits[(v >> 12) & 63], digits[(v >> 6) & 63], '='};
    }
    return out;
}

// The forms in which a password could leak: itself, and inside an HTTP Basic header.
const std::vector<std::pair<std::string, std::string>>& leak_forms() {
    // The credentials are encoded as one "user:password" string because Base64 depends on
    // alignment. "audit-user:" is 11 bytes, so the password starts at the third byte of a group,
    // and its own encoding would not appear inside the header's.
    static const std::vector<std::pair<std::string, std::string>> needles = {
        {"the password", SECRET},
        {"the wrong password", WRONG},
        {"Basic credentials", base64_of(USER + ":" + SECRET)},
        {"Basic credentials (wrong)", base64_of(USER + ":" + WRONG)},
    };
    return needles;
}

void expect_clean(const std::string& text, const std::string& where) {
    // EXPECT, not ASSERT, so one hit does not stop the search for the other forms. `what` names
    // the form and `where` the place in the failure message.
    for (const auto& [what, needle] : leak_forms())
        EXPECT_EQ(text.find(needle), std::string::npos) << what << " in " << where << ":\n" << text;
}

// Every file (and every name) under `root`; returns how many files were read.
int expect_tree_clean(const fs::path& root) {
    // The count lets callers demand a minimum, because a tree with nothing in it would otherwise
    // pass without one file having been read.
    int files = 0;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        // Names are checked before the type test, so directories, links and sockets have theirs
        // searched too.
        expect_clean(it->path().string(), "a file name");
        // is_regular_file() follows links, hence the separate symlink test. Entries such as
        // sockets and pipes are not opened; reading a pipe with no writer could block the test.
        if (it->is_regular_file() && !it->is_symlink()) {
            ++files;
            expect_clean(pellory_test::read_text_file(it->path()), it->path().string());
        }
    }
    return files;
}

// The NUL-separated arguments of a running process.
std::vector<std::string> cmdline_of(pid_t pid) {
    const std::string raw =
        pellory_test::read_text_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> args;
    std::string current;
    // Linux ends each argument with a NUL, the last one included, so an argument is complete when
    // its NUL is seen. "watch\0-c\0" gives {"watch", "-c"}, and an empty argument is kept as an
    // empty string.
    for (char c : raw) {
        if (c == '\0') {
            args.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    return args;
}

// One server and one collection serve the whole suite, while each test gets its own temporary
// trees and so its own configuration, tasks and state. Tasks that one test syncs therefore stay on
// the server for the tests after it.
class SecretsAudit : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The server accepts this one login, so a run with WRONG is refused by a real
        // authentication check and not by a scripted answer.
        server_ = pellory_test::DavServer::start({.username = USER, .password = SECRET});
        collection_ = server_->make_collection("tasks");
    }
    // Lets go of the server when the suite ends, not during static destruction at program exit.
    static void TearDownTestSuite() { server_.reset(); }

    void SetUp() override {
        home_ = root_ / "home";
        // The tests write the configuration and the task file with std::ofstream, which creates no
        // directories, so those must exist first.
        for (const fs::path& d :
             {home_ / ".config" / "pellory", home_ / ".local" / "share", home_ / ".local" / "state",
              home_ / ".cache", root_ / "run", root_ / "tmp", home_ / "notes"})
            fs::create_directories(d);
        // The XDG base directory specification wants the runtime directory accessible to its owner
        // alone.
        fs::permissions(root_ / "run", fs::perms::owner_all);
    }

    // A private home: every place a program might write to lies under root_.
    std::map<std::string, std::string> environment(const std::string& password) const {
        // Both credentials are included here; a test that wants them unset, which is not the same
        // as empty, erases them from the returned copy.
        return {{"HOME", home_.string()},
                {"XDG_CONFIG_HOME", (home_ / ".config").string()},
                {"XDG_DATA_HOME", (home_ / ".local" / "share").string()},
                {"XDG_STATE_HOME", (home_ / ".local" / "state").string()},
                {"XDG_CACHE_HOME", (home_ / ".cache").string()},
                {"XDG_RUNTIME_DIR", (root_ / "run").string()},
                {"TMPDIR", (root_ / "tmp").string()},
                {"PELLORY_CALDAV_USERNAME", USER},
                {"PELLORY_CALDAV_PASSWORD", password}};
    }

    CliResult run(std::vector<std::string> args, const std::string& password = SECRET) {
        // Appended at the end so that args.front() stays the subcommand, which labels the output
        // checks below. The list passed in must not be empty.
        args.insert(args.end(), {"-c", config_file().string()});
        // Checked before the program starts, so a test that puts a full password into an argument
        // fails here.
        for (const auto& a : args)
            expect_clean(a, "the command line");
        CliResult r =
            pellory_test::run_cli(pellory_test::pellory_binary(), args,
                                  {.env = environment(password), .output_dir = outputs_.path()});
        check_output(r, args.front());
        return r;
    }

    // Also called directly for processes that do not go through run(), such as watch.
    void check_output(const CliResult& r, const std::string& what) {
        expect_clean(r.out, "standard output of " + what);
        expect_clean(r.err, "standard error of " + what);
    }

    fs::path config_file() const { return home_ / ".config" / "pellory" / "pellory.toml"; }
    // The configuration names this file as ~/notes/tasks.md, so the two agree only while HOME is
    // home_.
    fs::path tasks_file() const { return home_ / "notes" / "tasks.md"; }

    static std::unique_ptr<pellory_test::DavServer> server_;
    static std::string collection_;
    pellory_test::TempDir tree_;     // everything the system may write to
    pellory_test::TempDir outputs_;  // captured output, outside the audited tree
    // Initialised from tree_, so it must stay declared after it: members are initialised in the
    // order of their declaration.
    fs::path root_ = tree_.path();
    fs::path home_;
};

std::unique_ptr<pellory_test::DavServer> SecretsAudit::server_;
std::string SecretsAudit::collection_;

// The steps build on one another: the first sync creates the state, the second the backup, the
// verbose one needs nothing to have changed, and the file search comes last to cover what all of
// them wrote.
TEST_F(SecretsAudit, CommandLineKeepsThePasswordToItself) {
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before the program reads it.
    std::ofstream(config_file()) << "[source]\npath = \"~/notes/tasks.md\"\n"
                                 << "[state]\npath = \"~/.local/state/pellory/tasks.json\"\n"
                                 << "[caldav]\ncollection_url = \"" << collection_ << "\"\n"
                                 << "[watch]\ndebounce_seconds = 0.2\n";
    std::ofstream(tasks_file()) << "- [ ] Pay rent @id(rent) #home\n- [ ] Call Anna\n";

    CliResult r = run({"validate", "--remote"});
    ASSERT_TRUE(r.exited_with(0)) << r.describe() << "\n" << r.err;
    // Holds only while no earlier test has synced to the shared collection, so a test that syncs
    // has to come after this one.
    EXPECT_NE(r.out.find("(0 VTODO objects)"), std::string::npos) << r.out;
    r = run({"preview"});
    ASSERT_TRUE(r.exited_with(0)) << r.err;
    r = run({"sync"});
    ASSERT_TRUE(r.exited_with(0)) << r.err;
    std::ofstream(tasks_file(), std::ios::app) << "- [x] Water plants\n";
    r = run({"sync", "--json"});  // a second save: the backup now exists too
    ASSERT_TRUE(r.exited_with(0)) << r.err;
    EXPECT_TRUE(fs::exists(home_ / ".local/state/pellory/tasks.json.bak"));

    // The wrong password is refused (401) without the message echoing either password.
    for (const std::string command : {"sync", "validate"}) {
        r = run(command == "sync" ? std::vector<std::string>{"sync"}
                                  : std::vector<std::string>{"validate", "--remote"},
                WRONG);
        // Exit code 6 is a login the server refused; a password that cannot be obtained at all
        // ends with 3 in the next test.
        EXPECT_TRUE(r.exited_with(6)) << command << ": " << r.describe() << "\n" << r.err;
        // The whole of standard error is compared, so an extra line would fail as well as a
        // changed one.
        EXPECT_EQ(r.err, "Error: Cannot connect to the configured CalDAV collection\n"
                         "Cause: PROPFIND " + collection_ +
                             ": HTTP 401 Unauthorized (the server did not accept the user name "
                             "or password)\n"
                             "Hint: check PELLORY_CALDAV_USERNAME and PELLORY_CALDAV_PASSWORD\n");
    }

    // --verbose shows each request and status, and nothing that travels in a header. Nothing
    // changed since the last run: its one request is the listing of what changed.
    r = run({"sync", "--verbose"});
    ASSERT_TRUE(r.exited_with(0)) << r.err;
    EXPECT_NE(r.err.find("> REPORT " + collection_ + "\n< 207 Multi-Status\n"),
              std::string::npos)
        << r.err;
    // The first letter is left off so that "Authorization" and "authorization" both match.
    EXPECT_EQ(r.err.find("uthorization"), std::string::npos) << r.err;

    // watch: the password never appears among the running program's arguments.
    {
        pellory_test::CliProcess watch(pellory_test::pellory_binary(),
                                       {"watch", "-c", config_file().string()},
                                       {.env = environment(SECRET), .output_dir = outputs_.path()});
        // Waiting for this line proves that the program itself is running; read too early, /proc
        // could still show the process before its exec.
        ASSERT_TRUE(watch.wait_for_err("press Ctrl-C", 20s)) << watch.err_so_far();
        const std::vector<std::string> argv = cmdline_of(watch.pid());
        // The program, "watch", "-c" and the path. ASSERT, because argv[1] is read next.
        ASSERT_EQ(argv.size(), 4u);
        EXPECT_EQ(argv[1], "watch");
        for (const auto& a : argv)
            expect_clean(a, "/proc/<pid>/cmdline");
        // Changing the watched file is what sets off the sync; the arguments are then read again
        // once it has completed.
        std::ofstream(tasks_file(), std::ios::app) << "- [ ] Book dentist @due(2030-01-07)\n";
        EXPECT_TRUE(watch.wait_for_out("Sync complete", 30s))
            << watch.out_so_far() << watch.err_so_far();
        for (const auto& a : cmdline_of(watch.pid()))
            expect_clean(a, "/proc/<pid>/cmdline");
        // Ctrl-C is the normal way to end watch, so SIGINT must lead to exit code 0. wait() then
        // gives the output for the final check.
        watch.signal(SIGINT);
        const CliResult ended = watch.wait();
        EXPECT_TRUE(ended.exited_with(0)) << ended.describe() << "\n" << ended.err;
        check_output(ended, "watch");
    }

    // No option takes a password: none is offered, and one tried is a usage error.
    for (const std::string command : {"", "sync", "preview", "validate", "watch", "tasks"}) {
        std::vector<std::string> args;
        // The empty name stands for the program's own help, run as "--help" alone.
        if (!command.empty())
            args.push_back(command);
        args.push_back("--help");
        const CliResult help =
            pellory_test::run_cli(pellory_test::pellory_binary(), args,
                                  {.env = environment(SECRET), .output_dir = outputs_.path()});
        EXPECT_TRUE(help.exited_with(0)) << command;
        std::istringstream lines(help.out);
        for (std::string line; std::getline(lines, line);) {
            // Only lines whose first character after the spaces is a dash are examined, as those
            // list options. Other help text may speak of passwords, for example in naming
            // PELLORY_CALDAV_PASSWORD.
            const auto first = line.find_first_not_of(' ');
            if (first == std::string::npos || line[first] != '-')
                continue;
            std::string lower = line;
            // std::tolower is undefined for negative values other than EOF, hence the cast to
            // unsigned char.
            for (char& c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            EXPECT_EQ(lower.find("pass"), std::string::npos) << command << ": " << line;
        }
    }
    // Three characters, "Zq7", are enough to try the option; the full password would fail run()'s
    // own check of the arguments.
    r = run({"sync", "--password", SECRET.substr(0, 3)});
    EXPECT_TRUE(r.exited_with(2)) << r.describe();

    EXPECT_GE(expect_tree_clean(root_), 4);  // config, tasks, state, backup, lock at least
    EXPECT_TRUE(fs::exists(home_ / ".local/state/pellory/tasks.json.lock"));
}

// Each password source in its order of precedence, against the real Secret Service this test
// runs with (tests/support/with-keyring.sh): the highest source set is the one used, and a
// wrong one there is not made good by a lower one. Whatever the source, the password reaches
// no argument, no output and no file Pellory writes.
TEST_F(SecretsAudit, PasswordSourcesServeInTheirOrder) {
    const fs::path outside = outputs_.path();  // the secrets' own files, outside the audit
    const fs::path command_file = outside / "command-password";
    const fs::path credentials = outside / "credentials";
    fs::create_directories(credentials);
    // The value ends in a newline, as a typed line or a tool's output does, so a login from such a
    // file succeeds only if that newline is not sent as part of the password.
    const auto write_secret = [](const fs::path& path, const std::string& value) {
        std::ofstream(path, std::ios::trunc) << value << "\n";
    };
    // Rewrites the whole file. `extra` and password_command follow [caldav] and so belong to that
    // table. Pass a password_command in `extra` only with with_command false, as TOML forbids a
    // key given twice.
    const auto configure = [&](bool with_command, const std::string& extra = "") {
        std::ofstream out(config_file(), std::ios::trunc);
        out << "[source]\npath = \"~/notes/tasks.md\"\n"
            << "[state]\npath = \"~/.local/state/pellory/tasks.json\"\n"
            << "[caldav]\ncollection_url = \"" << collection_ << "\"\n"
            << "username = \"" << USER << "\"\n"
            << extra;
        if (with_command)
            out << "password_command = [\"cat\", \"" << command_file.string() << "\"]\n";
    };
    std::ofstream(tasks_file()) << "- [ ] Pay rent @id(rent)\n";

    // The environment without PELLORY_CALDAV_*, plus what a case adds.
    const auto env = [&](std::optional<std::string> password, bool with_credentials) {
        // The variables are erased, not left empty, so these sources are truly absent. The user
        // name then comes from the configuration file.
        std::map<std::string, std::string> e = environment("");
        e.erase("PELLORY_CALDAV_USERNAME");
        e.erase("PELLORY_CALDAV_PASSWORD");
        if (password)
            e["PELLORY_CALDAV_PASSWORD"] = *password;
        // CREDENTIALS_DIRECTORY is the variable systemd sets for a service's credentials; the
        // password lies there in a file named pellory-password.
        if (with_credentials)
            e["CREDENTIALS_DIRECTORY"] = credentials.string();
        return e;
    };
    // Despite its name it runs whatever subcommand `args` holds: "password set" and "password
    // clear" go through it too, with their output checked the same way.
    const auto validate = [&](const std::map<std::string, std::string>& e,
                              const fs::path& stdin_path = {},
                              std::vector<std::string> args = {"validate", "--remote"}) {
        args.insert(args.end(), {"-c", config_file().string()});
        CliResult r = pellory_test::run_cli(
            pellory_test::pellory_binary(), args,
            {.env = e, .output_dir = outputs_.path(), .stdin_path = stdin_path});
        check_output(r, args.front());
        return r;
    };
    // Puts a password in the keyring through standard input. A later call for the same user and
    // collection takes the place of the earlier one, which the cases below rely on.
    const auto stored = [&](const std::string& value) {
        write_secret(outside / "typed", value);
        const CliResult r =
            validate(env(std::nullopt, false), outside / "typed", {"password", "set"});
        EXPECT_TRUE(r.exited_with(0)) << r.describe() << "\n" << r.err;
        EXPECT_EQ(r.out,
                  "Stored the password for " + USER + " at " + collection_ + " in the keyring.\n");
    };

    // Every lower source starts out wrong, so a case that expects success can pass only through
    // the source it has just made right.
    write_secret(credentials / "pellory-password", WRONG);
    write_secret(command_file, WRONG);
    configure(true);
    stored(WRONG);
    // `env_password` without a value leaves the variable unset, and `code` is the exit code
    // expected.
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::optional<std::string> env_password;
        int code;
    };
    // The order matters, for each arrange() leaves its changes to the cases after it. When the
    // keyring's turn comes, for instance, the command is gone from the configuration and the
    // credential still holds WRONG.
    const std::vector<Case> cases = {
        {"environment first", [] {}, SECRET, 0},
        {"a wrong environment password is not made good", [] {}, WRONG, 6},
        {"then the command", [&] { write_secret(command_file, SECRET); }, std::nullopt, 0},
        {"a wrong command password is not made good", [&] { write_secret(command_file, WRONG); },
         std::nullopt, 6},
        {"then the keyring",
         [&] {
             // The command must go first: it ranks above the keyring and would still supply WRONG.
             configure(false);
             stored(SECRET);
         },
         std::nullopt, 0},
        {"a wrong keyring password is not made good", [&] { stored(WRONG); }, std::nullopt, 6},
        {"then the service credential",
         [&] {
             // Clearing the keyring lets the lookup fall through to the credential, which is set
             // right just below.
             const CliResult r = validate(env(std::nullopt, false), {}, {"password", "clear"});
             EXPECT_TRUE(r.exited_with(0)) << r.err;
             write_secret(credentials / "pellory-password", SECRET);
         },
         std::nullopt, 0},
    };
    for (const Case& c : cases) {
        c.arrange();
        const CliResult r = validate(env(c.env_password, true));
        EXPECT_TRUE(r.exited_with(c.code)) << c.name << ": " << r.describe() << "\n" << r.err;
    }

    // Nothing anywhere: said so, with the ways to give one.
    CliResult r = validate(env(std::nullopt, false));
    EXPECT_TRUE(r.exited_with(3)) << r.describe();
    // rfind with position 0 tests for a prefix, so the text after these words is left open.
    EXPECT_EQ(r.err.rfind("Error: No password for the user name " + USER +
                              ": set PELLORY_CALDAV_PASSWORD or caldav.password_command",
                          0),
              0u)
        << r.err;

    // A password the desktop application saved for a profile serves the command line.
    {
        const std::string profile = "2b1f7c4e-0d7a-4c2e-9a51-6f0f3c1d9e77";
        // The password goes in through standard input, so it is not among secret-tool's arguments
        // either.
        const std::string store =
            "secret-tool store --label=Pellory server " + std::string(PELLORY_TEST_SERVICE_NAME) +
            " user caldav-password:" + profile + " < " + (outside / "typed").string();
        write_secret(outside / "typed", SECRET);
        fs::resize_file(outside / "typed", SECRET.size());  // secret-tool keeps a newline
        // ASSERT, since without the stored entry the login below would say nothing about profiles.
        ASSERT_EQ(std::system(store.c_str()), 0);
        // The entry for the user and collection was cleared above, so the profile's entry is the
        // one that can make this login succeed.
        configure(false, "profile_id = \"" + profile + "\"\n");
        r = validate(env(std::nullopt, false));
        EXPECT_TRUE(r.exited_with(0)) << r.describe() << "\n" << r.err;
    }

    // A failing command is named, never its output; a hanging one is stopped.
    struct Failing {
        // `command` is the TOML array as written into the file; `message` is all that Pellory
        // itself may print to standard error.
        std::string command;
        std::string message;
    };
    // The script prints the password on standard output, a marker on standard error, and then
    // fails. It is run through sh, so it needs no execute permission.
    write_secret(outside / "loud.sh", "echo " + SECRET + "; echo tool-says-no >&2; exit 3");
    const std::vector<Failing> failing = {
        {"[\"sh\", \"" + (outside / "loud.sh").string() + "\"]",
         "Error: caldav.password_command (sh " + (outside / "loud.sh").string() +
             ") failed with exit status 3\n"},
        {"[\"true\"]", "Error: caldav.password_command (true) printed no password\n"},
        {"[\"sleep\", \"30\"]",
         "Error: caldav.password_command (sleep 30) did not finish within 1 s\n"},
        {"[\"/nonexistent/pw-tool\"]",
         "Error: Cannot run caldav.password_command (/nonexistent/pw-tool): No such file or "
         "directory\n"},
    };
    for (const Failing& f : failing) {
        configure(false, "password_command = " + f.command + "\n");
        std::map<std::string, std::string> e = env(std::nullopt, false);
        // Cuts the limit to one second, so that "sleep 30" is stopped early and the message can
        // name the exact time.
        e["PELLORY_PASSWORD_COMMAND_SECONDS"] = "1";
        // validate() searches both outputs as well, which is what shows that the password echoed
        // by loud.sh goes no further.
        r = validate(e);
        EXPECT_TRUE(r.exited_with(3)) << f.command << ": " << r.describe();
        // The command's own standard error passes through (a passphrase prompt must); what
        // Pellory says of it holds no output of the command.
        std::string own = r.err;
        // 13 is the length of "tool-says-no" and its newline. The marker is removed only from the
        // front, so it must come before Pellory's message.
        if (own.rfind("tool-says-no\n", 0) == 0)
            own = own.substr(13);
        EXPECT_EQ(own, f.message) << f.command;
    }

    // Nothing is synced in this test, so the configuration and the task file are all that is sure
    // to exist.
    EXPECT_GE(expect_tree_clean(root_), 2);
}

#ifdef PELLORY_AUDIT_DESKTOP

// Sets environment variables for the life of the object, restoring the old values after.
class ScopedEnv {
  public:
    // Changes the environment of the whole process, so an object of this class must outlive
    // whatever reads these variables.
    explicit ScopedEnv(const std::map<std::string, std::string>& values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name.c_str());
            // The old value is copied before setenv(), which may invalidate the pointer from
            // getenv(). No value records that the variable was not set, so that the destructor
            // removes it and does not leave it empty.
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }
    ~ScopedEnv() {
        for (const auto& [name, old] : saved_) {
            if (old)
                ::setenv(name.c_str(), old->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The service runs inside the test process, so there is no output to capture: returned texts,
// exceptions and files are searched instead.
TEST_F(SecretsAudit, DesktopServiceKeepsThePasswordToItself) {
    using namespace pellory_bridge;
    using namespace pellory_bridge::desktop;
    std::map<std::string, std::string> env = environment(SECRET);
    // The password is passed to each service call as an argument, so this test does not set the
    // variables.
    env.erase("PELLORY_CALDAV_USERNAME");
    env.erase("PELLORY_CALDAV_PASSWORD");
    // Has to come before the profile store and the service are used, so that paths taken from the
    // environment lie under root_. Declared first, it is also destroyed last.
    const ScopedEnv scoped(env);

    std::ofstream(tasks_file()) << "- [ ] Renew passport @id(passport)\n- [ ] Buy bread\n";
    const Profile profile = Profile::create({.name = "Audit",
                                             .source_path = tasks_file().string(),
                                             .collection_url = collection_,
                                             .username = USER});
    ProfileStore().upsert(profile);
    const SyncService service;

    const std::string connected = service.validate(profile, SECRET, {.remote = true});
    expect_clean(connected, "validate");
    EXPECT_EQ(connected.rfind("Connected to ", 0), 0u) << connected;
    // The dry run comes first, while the plan still has tasks to create; the real sync then writes
    // the state file checked below.
    expect_clean(service.sync(profile, SECRET, {.dry_run = true}).plan_text, "preview");
    expect_clean(service.sync(profile, SECRET).plan_text, "sync");

    // Counts the refusals because a call that wrongly succeeded would pass the catch block by
    // without a failure. An exception of another type leaves the loop and fails the test.
    int refused = 0;
    for (const bool remote_validate : {false, true}) {
        try {
            if (remote_validate)
                service.validate(profile, WRONG, {.remote = true});
            else
                service.sync(profile, WRONG);
        } catch (const RemoteError& e) {
            ++refused;
            EXPECT_STREQ(e.what(), "Cannot connect to the configured CalDAV collection");
            // Searches the nested causes too, as what() gives the outermost message alone.
            expect_clean(pellory_test::failure_chain(e), "the failure and its causes");
        }
    }
    EXPECT_EQ(refused, 2);

    EXPECT_TRUE(fs::exists(app_data_dir() / "profiles.json"));
    // Asks the service for the state path instead of repeating how it is derived.
    EXPECT_TRUE(fs::exists(service.config_for(profile, SECRET).state_path));
    EXPECT_GE(expect_tree_clean(root_), 3);  // tasks, profiles, state at least
}

#endif

}  // namespace

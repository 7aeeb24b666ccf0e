#include "pellory_bridge/engine/settings/config.hpp"
#include "pellory_bridge/engine/state/listing_cache.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pellory_bridge/errors.hpp"
#include "support/dav_server.hpp"
#include "support/files.hpp"

namespace fs = std::filesystem;
using pellory_bridge::AppConfig;
using pellory_bridge::ConfigError;
using pellory_bridge::load_config;
using pellory_bridge::MissingPolicy;
using pellory_bridge::validate_local_config;
using pellory_bridge::caldav::AuthMode;

namespace {

using pellory_test::write_file;

const char* const URL_VAR = "PELLORY_CALDAV_COLLECTION_URL";
const char* const USER_VAR = "PELLORY_CALDAV_USERNAME";
const char* const PASSWORD_VAR = "PELLORY_CALDAV_PASSWORD";

void set_env(const char* name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
}

// Every test runs in one process: the environment is saved before and restored after each one,
// and each starts with a user name and password set and no URL override.
class ConfigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : {URL_VAR, USER_VAR, PASSWORD_VAR, "HOME"}) {
            const char* value = std::getenv(name);
            saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
        }
        set_env(URL_VAR, std::nullopt);
        set_env(USER_VAR, "alice");
        set_env(PASSWORD_VAR, "s3cret");
        dir_ = fs::canonical(tmp_.path());
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_)
            set_env(name.c_str(), value);
    }

    // A configuration file with the given text in the temporary directory.
    fs::path config(const std::string& text, const std::string& name = "pellory.toml") {
        const fs::path path = dir_ / name;
        write_file(path, text);
        return path;
    }

    // The minimal valid file, with extra lines appended to the given table.
    static std::string valid(const std::string& sync_lines = "", const std::string& watch = "",
                             const std::string& caldav_lines = "") {
        return "[source]\npath = \"tasks.md\"\n[state]\npath = \".pellory-state.json\"\n"
               "[caldav]\ncollection_url = \"https://dav.example.org/cal/tasks/\"\n" +
               caldav_lines + "\n[sync]\n" + sync_lines + "\n[watch]\n" + watch + "\n";
    }

    std::string message_of(const fs::path& path) {
        return pellory_test::message_of<ConfigError>([&] { load_config(path); });
    }

    pellory_test::TempDir tmp_;
    fs::path dir_;
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(ConfigTest, LoadsEveryKeyAndResolvesRelativePaths) {
    fs::create_directory(dir_ / "sub");
    const fs::path path = config(R"(
[source]
path = "sub/../tasks.md"
[state]
path = "/var/lib/pellory/../pellory/state.json"
[caldav]
collection_url = "http://127.0.0.1:5232/alice/tasks/"
verify_tls = false
ca_file = "sub/../ca.pem"
auth = "digest"
max_connections = 16
server_features = "radicale"
username = "ignored"
password = "ignored"
[sync]
missing_policy = "cancel"
missing_grace_observations = 5
retry_max_attempts = 2
retry_initial_seconds = 0.25
on_conflict = "skip"
take_remote_completion = true
[watch]
debounce_seconds = 0.1
poll_seconds = 30
[unknown]
key = 1
)");
    write_file(dir_ / "ca.pem", "");
    const AppConfig c = load_config(path);
    EXPECT_EQ(c.config_path, path);
    EXPECT_EQ(c.ca_file, dir_ / "ca.pem");
    EXPECT_EQ(c.source_path, dir_ / "tasks.md");
    // Absolute paths are taken as written, ".." included.
    EXPECT_EQ(c.state_path, fs::path("/var/lib/pellory/../pellory/state.json"));
    EXPECT_EQ(c.collection_url, "http://127.0.0.1:5232/alice/tasks/");
    EXPECT_EQ(c.username, "alice");
    EXPECT_EQ(c.password, "s3cret");
    EXPECT_FALSE(c.verify_tls);
    EXPECT_EQ(c.auth, AuthMode::DIGEST);
    EXPECT_EQ(c.max_connections, 16);
    // The retired server_features is read without complaint, unlike a password in the file
    // or a table no setting reads.
    EXPECT_EQ(c.unknown_settings, (std::vector<std::string>{"caldav.password", "unknown"}));
    EXPECT_EQ(c.missing_policy, MissingPolicy::CANCEL);
    EXPECT_EQ(c.missing_grace_observations, 5);
    EXPECT_EQ(c.retry_max_attempts, 2);
    EXPECT_DOUBLE_EQ(c.retry_initial_seconds, 0.25);
    EXPECT_DOUBLE_EQ(c.debounce_seconds, 0.1);
    EXPECT_EQ(c.on_conflict, pellory_bridge::ConflictPolicy::SKIP);
    EXPECT_TRUE(c.take_remote_completion);
    EXPECT_DOUBLE_EQ(c.poll_seconds, 30.0);
}

TEST_F(ConfigTest, ShippedExampleLoads) {
    const fs::path examples = fs::path(PELLORY_SOURCE_DIR) / "examples";
    const AppConfig c = load_config(examples / "pellory.toml");
    EXPECT_EQ(c.source_path, fs::canonical(examples / "tasks.md"));
    EXPECT_EQ(c.missing_policy, MissingPolicy::KEEP);
    EXPECT_TRUE(c.unknown_settings.empty());
    EXPECT_NO_THROW(validate_local_config(c));
}

TEST_F(ConfigTest, DefaultsForLeftOutKeys) {
    const AppConfig c = load_config(config(valid()));
    EXPECT_EQ(c.state_path, dir_ / ".pellory-state.json");
    EXPECT_EQ(c.cache_path, fs::path());  // beside the state file
    EXPECT_TRUE(c.verify_tls);
    EXPECT_TRUE(c.ca_file.empty());
    EXPECT_EQ(c.auth, AuthMode::AUTO);
    EXPECT_EQ(c.max_connections, 4);
    EXPECT_EQ(c.missing_policy, MissingPolicy::KEEP);
    EXPECT_EQ(c.missing_grace_observations, 3);
    EXPECT_EQ(c.retry_max_attempts, 4);
    EXPECT_DOUBLE_EQ(c.retry_initial_seconds, 1.0);
    EXPECT_DOUBLE_EQ(c.debounce_seconds, 2.0);
    EXPECT_FALSE(c.on_conflict.has_value());  // each front end's own default
    EXPECT_FALSE(c.take_remote_completion);
    EXPECT_DOUBLE_EQ(c.poll_seconds, 300.0);
}

TEST_F(ConfigTest, EachFailureHasItsMessage) {
    const std::string url = "https://dav.example.org/cal/";
    struct Case {
        std::string toml;
        std::string message;
    };
    const std::vector<Case> cases = {
        // Not set at all is not a malformed URL.
        {"", "caldav.collection_url is not set in " + (dir_ / "pellory.toml").string() +
                 " (nor PELLORY_CALDAV_COLLECTION_URL)"},
        {"[caldav]\ncollection_url = \"\"\n",
         "caldav.collection_url is not set in " + (dir_ / "pellory.toml").string() +
             " (nor PELLORY_CALDAV_COLLECTION_URL)"},
        {"[caldav]\ncollection_url = \"" + url + "\"\n", "source.path is required"},
        {"sync = 5\n", "[sync] must be a TOML table"},
        {"[[sync]]\nretry_max_attempts = 2\n", "[sync] must be a TOML table"},
        {"watch = [1, 2]\nsource = \"tasks.md\"\n", "[source] must be a TOML table"},
        {"state = \"x\"\n[sync]\nmissing_policy = 1\n", "[state] must be a TOML table"},
        {"[caldav]\ncollection_url = \"ftp://dav.example.org/\"\n",
         "caldav.collection_url must be an HTTP or HTTPS URL"},
        {"[caldav]\ncollection_url = \"HTTPS://dav.example.org/\"\n",
         "caldav.collection_url must be an HTTP or HTTPS URL"},
        {"[caldav]\ncollection_url = 42\n", "caldav.collection_url must be an HTTP or HTTPS URL"},
        {valid("missing_policy = \"Keep\""), "sync.missing_policy must be 'keep' or 'cancel'"},
        {valid("missing_policy = 1"), "sync.missing_policy must be 'keep' or 'cancel'"},
        {valid("on_conflict = \"Skip\""), "sync.on_conflict must be 'stop' or 'skip'"},
        {valid("on_conflict = true"), "sync.on_conflict must be 'stop' or 'skip'"},
        // It edits the task file: only a real boolean turns it on.
        {valid("take_remote_completion = \"false\""),
         "sync.take_remote_completion must be true or false"},
        {valid("take_remote_completion = 1"), "sync.take_remote_completion must be true or false"},
        {valid("missing_grace_observations = 0"),
         "sync.missing_grace_observations must be at least 1"},
        {valid("missing_grace_observations = 0.9"),
         "sync.missing_grace_observations must be at least 1"},
        {valid("missing_grace_observations = inf"),
         "sync.missing_grace_observations must be at least 1"},
        {valid("missing_grace_observations = \"many\""),
         "sync.missing_grace_observations must be at least 1"},
        {valid("missing_grace_observations = 2024-01-01"),
         "sync.missing_grace_observations must be at least 1"},
        {valid("retry_max_attempts = 0"), "sync.retry_max_attempts must be between 1 and 10"},
        {valid("retry_max_attempts = 11"), "sync.retry_max_attempts must be between 1 and 10"},
        {valid("retry_max_attempts = \"five\""),
         "sync.retry_max_attempts must be between 1 and 10"},
        {valid("retry_max_attempts = nan"), "sync.retry_max_attempts must be between 1 and 10"},
        {valid("retry_max_attempts = []"), "sync.retry_max_attempts must be between 1 and 10"},
        {valid("retry_initial_seconds = 0"), "retry and debounce values must be positive"},
        {valid("retry_initial_seconds = nan"), "retry and debounce values must be positive"},
        {valid("retry_initial_seconds = \"NaN\""), "retry and debounce values must be positive"},
        {valid("retry_initial_seconds = -1.5"), "retry and debounce values must be positive"},
        {valid("retry_initial_seconds = {}"), "retry and debounce values must be positive"},
        {valid("", "debounce_seconds = 0.09"), "retry and debounce values must be positive"},
        {valid("", "debounce_seconds = 0"), "retry and debounce values must be positive"},
        {valid("", "debounce_seconds = \"soon\""), "retry and debounce values must be positive"},
        {valid("", "poll_seconds = 0.5"), "watch.poll_seconds must be at least 1"},
        {valid("", "poll_seconds = \"hourly\""), "watch.poll_seconds must be at least 1"},
        {"[source]\npath = \" \\t\\u3000 \"\n[caldav]\ncollection_url = \"" + url + "\"\n",
         "source.path is required"},
        {"[source]\npath = 5\n[caldav]\ncollection_url = \"" + url + "\"\n",
         "source.path is required"},
        {"[source]\npath = \"t.md\"\n[caldav]\ncollection_url = \"" + url + "\"\n",
         "state.path is required"},
        {"[caldav]\ncollection_url = \"" + url +
             "\"\nserver_features = 1\n"
             "[source]\npath = \"t.md\"\n[state]\npath = \"s.json\"\n",
         "caldav.server_features must be a string"},
        {"[caldav]\ncollection_url = \"" + url +
             "\"\nauth = \"Basic\"\n[source]\npath = \"t.md\"\n[state]\npath = \"s.json\"\n",
         "caldav.auth must be 'auto', 'basic' or 'digest'"},
        {"[caldav]\ncollection_url = \"" + url +
             "\"\nauth = 1\n[source]\npath = \"t.md\"\n[state]\npath = \"s.json\"\n",
         "caldav.auth must be 'auto', 'basic' or 'digest'"},
        {valid("", "", "ca_file = \"certs/missing.pem\""),
         "caldav.ca_file not found: " + (dir_ / "certs" / "missing.pem").string()},
        {valid("", "", "ca_file = 1"), "caldav.ca_file must be a string"},
        {valid("", "", "max_connections = 0"), "caldav.max_connections must be between 1 and 16"},
        {valid("", "", "max_connections = 17"), "caldav.max_connections must be between 1 and 16"},
        {valid("", "", "max_connections = \"four\""),
         "caldav.max_connections must be between 1 and 16"},
        // Order: a missing source.path only shows once every sync and watch value passed.
        {"[caldav]\ncollection_url = \"" + url + "\"\n[watch]\ndebounce_seconds = 0\n",
         "retry and debounce values must be positive"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(message_of(config(c.toml)), c.message) << c.toml;
    }
}

TEST_F(ConfigTest, UserNameFromTheEnvironmentOrTheFilePasswordNeverFromTheFile) {
    const fs::path with_user =
        config(valid("", "", "username = \"bob\"\npassword = \"pw\""), "with-user.toml");
    const fs::path without_user = config(valid());
    struct Case {
        fs::path file;
        std::optional<std::string> user, password;
        std::string loaded_user, loaded_password;
    };
    const std::vector<Case> cases = {
        {with_user, std::nullopt, std::nullopt, "bob", ""},  // the file's password is not read
        {with_user, "alice", "s3cret", "alice", "s3cret"},   // the environment wins
        {with_user, "", "", "bob", ""},                      // empty counts as unset
        {without_user, std::nullopt, std::nullopt, "", ""},  // no authentication: loads
        {without_user, " ", "\t", " ", "\t"},                // white space counts as set
    };
    for (const Case& c : cases) {
        set_env(USER_VAR, c.user);
        set_env(PASSWORD_VAR, c.password);
        const AppConfig loaded = load_config(c.file);
        EXPECT_EQ(loaded.username, c.loaded_user) << c.file;
        EXPECT_EQ(loaded.password, c.loaded_password) << c.file;
    }
    EXPECT_EQ(message_of(config(valid("", "", "username = 5"))),
              "caldav.username must be a string");
}

TEST_F(ConfigTest, PasswordCommandIsAListOfWords) {
    const AppConfig loaded =
        load_config(config(valid("", "", "password_command = [\"pass\", \"show\", \"a b\"]")));
    EXPECT_EQ(loaded.password_command, (std::vector<std::string>{"pass", "show", "a b"}));
    EXPECT_TRUE(load_config(config(valid())).password_command.empty());
    const std::string message =
        "caldav.password_command must be a list of strings: the program and its arguments, such "
        "as [\"pass\", \"show\", \"dav\"]";
    for (const std::string written :
         {"\"pass show dav\"", "[]", "[\"pass\", 1]", "[\"\"]", "[[\"pass\"]]"}) {
        EXPECT_EQ(message_of(config(valid("", "", "password_command = " + written))), message)
            << written;
    }
}

TEST_F(ConfigTest, UnknownSettingsAreListedNotRefused) {
    const AppConfig loaded = load_config(
        config(valid("missing_polcy = \"cancel\"", "", "pasword = \"x\"") + "[extras]\nx = 1\n"));
    EXPECT_EQ(loaded.unknown_settings,
              (std::vector<std::string>{"caldav.pasword", "extras", "sync.missing_polcy"}));
    EXPECT_EQ(loaded.missing_policy, MissingPolicy::KEEP);
    EXPECT_TRUE(load_config(config(valid())).unknown_settings.empty());
}

// The words of the file and the values they are read into, both ways; the file's words only,
// in lower case.
TEST(ConfigWords, SettingsReadIntoTypesRoundTrip) {
    using pellory_bridge::auth_mode_from_text;
    using pellory_bridge::auth_mode_text;
    using pellory_bridge::missing_policy_from_text;
    using pellory_bridge::missing_policy_text;
    const std::vector<std::pair<MissingPolicy, std::string>> policies = {
        {MissingPolicy::KEEP, "keep"}, {MissingPolicy::CANCEL, "cancel"}};
    for (const auto& [policy, word] : policies) {
        EXPECT_EQ(missing_policy_text(policy), word);
        EXPECT_EQ(missing_policy_from_text(word), policy);
    }
    const std::vector<std::pair<AuthMode, std::string>> modes = {
        {AuthMode::AUTO, "auto"}, {AuthMode::BASIC, "basic"}, {AuthMode::DIGEST, "digest"}};
    for (const auto& [mode, word] : modes) {
        EXPECT_EQ(auth_mode_text(mode), word);
        EXPECT_EQ(auth_mode_from_text(word), mode);
    }
    for (const std::string other : {"Keep", "CANCEL", " keep", "delete", ""})
        EXPECT_EQ(missing_policy_from_text(other), std::nullopt) << other;
    for (const std::string other : {"Basic", "DIGEST", "auto ", "none", ""})
        EXPECT_EQ(auth_mode_from_text(other), std::nullopt) << other;
}

TEST_F(ConfigTest, CollectionUrlFromTheEnvironment) {
    const fs::path path = config(valid());
    set_env(URL_VAR, "");
    EXPECT_EQ(load_config(path).collection_url, "https://dav.example.org/cal/tasks/");
    set_env(URL_VAR, "http://127.0.0.1:1/other/");
    EXPECT_EQ(load_config(path).collection_url, "http://127.0.0.1:1/other/");
    set_env(URL_VAR, "ftp://127.0.0.1/other/");
    EXPECT_EQ(message_of(path), "caldav.collection_url must be an HTTP or HTTPS URL");
    // The override also supplies a URL the file lacks.
    set_env(URL_VAR, "https://dav.example.org/x/");
    EXPECT_EQ(message_of(config("")), "source.path is required");
}

TEST_F(ConfigTest, IntegerKeysConvertWhatTheUserWrote) {
    const std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {"5", 5},
        {"\"5\"", 5},
        {"true", 1},
        {"false", std::nullopt},  // 0: below every bound
        {"2.9", 2},
        {"-0.5", std::nullopt},  // cut toward zero: 0
        {"\" +1_0 \"", 10},
        {"\"\\u00a07\\u2003\"", 7},  // the system's white space around it
        {"\"\\u0663\"", 3},          // ARABIC-INDIC DIGIT THREE
        {"\"1__0\"", std::nullopt},
        {"\"_1\"", std::nullopt},
        {"\"1_\"", std::nullopt},
        {"\"1.0\"", std::nullopt},
        {"\"0x10\"", std::nullopt},
        {"\"\"", std::nullopt},
        {"\"\\u200b5\"", std::nullopt},  // U+200B is not white space
        {"1e300", MAX},                  // saturates; there is no upper bound
        {"\"99999999999999999999999\"", MAX},
    };
    for (const auto& [written, expected] : cases) {
        const fs::path path = config(valid("missing_grace_observations = " + written));
        if (expected) {
            EXPECT_EQ(load_config(path).missing_grace_observations, *expected) << written;
        } else {
            EXPECT_EQ(message_of(path), "sync.missing_grace_observations must be at least 1")
                << written;
        }
    }
    EXPECT_EQ(load_config(config(valid("retry_max_attempts = \"5\""))).retry_max_attempts, 5);
    EXPECT_EQ(load_config(config(valid("retry_max_attempts = 10.99"))).retry_max_attempts, 10);
}

TEST_F(ConfigTest, NumberKeysConvertWhatTheUserWrote) {
    const double INF = std::numeric_limits<double>::infinity();
    const std::vector<std::pair<std::string, std::optional<double>>> cases = {
        {"3", 3.0},
        {"true", 1.0},
        {"\"1.5\"", 1.5},
        {"\".5\"", 0.5},
        {"\"5.\"", 5.0},
        {"\"1e3\"", 1000.0},
        {"\" 2_5.0_5e-1_0 \"", 25.05e-10},
        {"\"+1E+2\"", 100.0},
        {"\"INFinity\"", INF},
        {"\"inf\"", INF},
        {"inf", INF},  // too large to wait on, yet accepted
        {"\"1e999\"", INF},
        {"\"1e-999\"", std::nullopt},  // 0.0
        {"\"-inf\"", std::nullopt},
        {"\"1_.5\"", std::nullopt},
        {"\".\"", std::nullopt},
        {"\"1e\"", std::nullopt},
        {"\"e3\"", std::nullopt},
        {"\"infinit\"", std::nullopt},
        {"\"1.5s\"", std::nullopt},
        {"1979-05-27T07:32:00Z", std::nullopt},
    };
    for (const auto& [written, expected] : cases) {
        const fs::path path = config(valid("retry_initial_seconds = " + written));
        if (expected) {
            EXPECT_DOUBLE_EQ(load_config(path).retry_initial_seconds, *expected) << written;
        } else {
            EXPECT_EQ(message_of(path), "retry and debounce values must be positive") << written;
        }
    }
}

TEST_F(ConfigTest, VerifyTlsTakesTheValuesTruth) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"true", true}, {"false", false}, {"\"false\"", true}, {"\"\"", false},      {"0", false},
        {"2", true},    {"0.0", false},   {"-0.0", false},     {"nan", true},        {"[]", false},
        {"[0]", true},  {"{}", false},    {"{a = 0}", true},   {"1979-05-27", true},
    };
    for (const auto& [written, expected] : cases) {
        EXPECT_EQ(load_config(config(valid("", "", "verify_tls = " + written))).verify_tls,
                  expected)
            << written;
    }
}

TEST_F(ConfigTest, PathsExpandHomeAndFollowTheConfigThroughLinks) {
    const fs::path home = dir_ / "home";
    fs::create_directory(home);
    set_env("HOME", home.string());
    const std::string rest =
        "[caldav]\ncollection_url = \"https://x.example/\"\n[state]\npath = \"state.json\"\n";

    for (const char* written : {"~/tasks.md", "~//tasks.md", "~///tasks.md"}) {
        EXPECT_EQ(load_config(config("[source]\npath = \"" + std::string(written) + "\"\n" + rest))
                      .source_path,
                  home / "tasks.md")
            << written;
    }
    // Text after a NUL would silently be cut off by every system call.
    EXPECT_EQ(message_of(config("[source]\npath = \"tasks.md\\u0000.bak\"\n" + rest)),
              "source.path must not contain a NUL character");
    EXPECT_EQ(message_of(""), "Config file path is empty");
    // Surrounding white space is part of the name.
    EXPECT_EQ(load_config(config("[source]\npath = \"tasks.md \"\n" + rest)).source_path,
              dir_ / "tasks.md ");

    // A configuration reached through a link: paths are relative to the real file's directory,
    // and the home shorthand works for the configuration path as well.
    fs::create_directory(dir_ / "real");
    write_file(dir_ / "real" / "pellory.toml", "[source]\npath = \"tasks.md\"\n" + rest);
    fs::create_symlink(dir_ / "real" / "pellory.toml", home / "link.toml");
    const AppConfig linked = load_config("~/link.toml");
    EXPECT_EQ(linked.config_path, dir_ / "real" / "pellory.toml");
    EXPECT_EQ(linked.source_path, dir_ / "real" / "tasks.md");
    EXPECT_EQ(linked.state_path, dir_ / "real" / "state.json");
}

TEST_F(ConfigTest, UnreadableFilesAreReportedWithTheReadersReason) {
    EXPECT_EQ(message_of(dir_), "Config file not found: " + dir_.string());
    EXPECT_EQ(message_of(dir_ / "sub" / ".." / "missing.toml"),
              "Config file not found: " + (dir_ / "missing.toml").string());

    const std::string prefix = "Cannot read config: ";
    const std::vector<std::string> unreadable = {
        "\xEF\xBB\xBF[source]\npath = \"t.md\"\n",  // byte-order mark
        "[source]\npath = \"t\xFF.md\"\n",          // not UTF-8
        "# caf\xE9\n",                              // Latin-1 in a comment
        "[source\n",
        "a = 1\na = 2\n",
    };
    for (const std::string& bytes : unreadable) {
        const std::string message = message_of(config(bytes));
        EXPECT_EQ(message.substr(0, prefix.size()), prefix) << bytes;
        EXPECT_GT(message.size(), prefix.size()) << bytes;
    }
}

// The listing cache may live elsewhere (pellory init puts it under the cache directory); it is
// rewritten after every run, so it must not be the task file.
TEST_F(ConfigTest, CachePathIsReadAndKeptApartFromTheTaskFile) {
    write_file(dir_ / "tasks.md", "- [ ] Task\n");
    const std::string file =
        "[source]\npath = \"tasks.md\"\n[state]\npath = \"s.json\"\ncache_path = \"%s\"\n"
        "[caldav]\ncollection_url = \"https://dav.example.org/cal/tasks/\"\n";
    const auto with = [&](const std::string& cache) {
        std::string text = file;
        text.replace(text.find("%s"), 2, cache);
        return config(text);
    };
    AppConfig c = load_config(with("cache/listing.cache"));
    EXPECT_EQ(c.cache_path, dir_ / "cache" / "listing.cache");
    EXPECT_EQ(listing_cache_path(c), dir_ / "cache" / "listing.cache");
    c.cache_path.clear();
    EXPECT_EQ(listing_cache_path(c), dir_ / "s.json.cache");
    EXPECT_EQ(message_of(with(" ")), "state.cache_path must be a file path");
    c = load_config(with("tasks.md"));
    try {
        validate_local_config(c);
        ADD_FAILURE() << "a cache path on the task file was taken";
    } catch (const ConfigError& error) {
        EXPECT_STREQ(error.what(), "state.cache_path must not be the source file");
    }
}

TEST_F(ConfigTest, ValidateLocalConfigChecksTheTaskFileThenTheStatePath) {
    const auto message_for = [](const AppConfig& c) -> std::string {
        try {
            validate_local_config(c);
        } catch (const ConfigError& error) {
            return error.what();
        }
        return "(valid)";
    };
    write_file(dir_ / "tasks.md", "- [ ] Task\n");
    fs::create_directory(dir_ / "sub");
    fs::create_symlink(dir_ / "tasks.md", dir_ / "link.md");

    AppConfig c;
    c.source_path = dir_ / "tasks.md";
    c.state_path = dir_ / "state.json";
    EXPECT_EQ(message_for(c), "(valid)");

    for (const fs::path& state :
         {dir_ / "tasks.md", dir_ / "sub" / ".." / "tasks.md", dir_ / "link.md"}) {
        c.state_path = state;
        EXPECT_EQ(message_for(c), "state.path must not be the source file") << state;
    }

    // Nor any file the state writer writes beside the state, however it is spelled.
    c.state_path = dir_ / "sub" / "state.json";
    fs::create_hard_link(dir_ / "tasks.md", dir_ / "sub" / "hard.json");
    fs::create_symlink(dir_ / "tasks.md", dir_ / "sub" / "sym.json.lock");
    const std::vector<std::pair<fs::path, std::string>> companions = {
        {dir_ / "sub" / "state.json.bak", "source.path must not be the state backup: "},
        {dir_ / "sub" / ".." / "sub" / "state.json.journal",
         "source.path must not be the state journal: "},
        {dir_ / "sub" / "state.json.lock", "source.path must not be the state lock file: "},
        {dir_ / "sub" / ".state.json.Ab3dE6gH9jK1",
         "source.path must not be a temporary file of the state file: "},
        {dir_ / "sub" / ".state.json.bak.000000000000",
         "source.path must not be a temporary file of the state backup: "},
    };
    for (const auto& [source, message] : companions) {
        write_file(source, "- [ ] Task\n");
        c.source_path = source;
        EXPECT_EQ(message_for(c).substr(0, message.size()), message) << source;
        fs::remove(source);
    }
    c.source_path = dir_ / "tasks.md";
    c.state_path = dir_ / "sub" / "hard.json";  // a hard link to the task file
    EXPECT_EQ(message_for(c), "state.path must not be the source file");
    c.state_path = dir_ / "sub" / "sym.json";  // its lock file is a link to the task file
    EXPECT_EQ(message_for(c).substr(0, 45), "source.path must not be the state lock file: ");
    // Names that only look alike pass.
    c.state_path = dir_ / "sub" / "state.json";
    for (const char* name : {".state.json.short", "state.json.bak2", ".state.json.Ab3dE6gH9jK1x"}) {
        write_file(dir_ / "sub" / name, "- [ ] Task\n");
        c.source_path = dir_ / "sub" / name;
        EXPECT_EQ(message_for(c), "(valid)") << name;
    }

    // A missing or non-regular task file is reported first, even when the paths are equal.
    for (const fs::path& source : {dir_ / "missing.md", dir_ / "sub"}) {
        c.source_path = source;
        c.state_path = source;
        EXPECT_EQ(message_for(c), "Source file not found: " + source.string());
    }
    // Nothing was written.
    EXPECT_FALSE(fs::exists(dir_ / "state.json"));
}

}  // namespace

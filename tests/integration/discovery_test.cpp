// Discovery of task collections and the collection check on connect, against real Radicale,
// Xandikos and DAViCal on loopback; `pellory discover`, `pellory init` and the lookup of the
// configuration file as users run them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "integration/remote_fixtures.hpp"
#include "pellory_bridge/caldav/client.hpp"
#include "pellory_bridge/caldav/discovery.hpp"
#include "pellory_bridge/engine/caldav_store.hpp"
#include "pellory_bridge/errors.hpp"
#include "support/cli_process.hpp"
#include "support/dav_server.hpp"
#include "support/scripted_http_server.hpp"

using namespace pellory_bridge;
using namespace pellory_test;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

bool lists(const caldav::Discovery& found, const std::string& url) {
    return std::any_of(found.collections.begin(), found.collections.end(),
                       [&](const caldav::TaskCollection& c) { return c.url == url; });
}

class Discovery : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        server = DavServer::start({GetParam()});
        tasks = server->make_collection("tasks");
        // Radicale without authentication still wants a user name for its root and principal
        // (any name is accepted); DAViCal always asks for its user.
        username = server->username().empty() ? "test" : server->username();
        password = server->password().empty() ? "unused" : server->password();
        const std::string base = server->base_url();
        if (GetParam() == "radicale") {
            principal = home = base + "/test/";
        } else if (GetParam() == "xandikos") {
            principal = base + "/user/";
            home = base + "/user/calendars/";
        } else {
            principal = home = base + "/caldav.php/" + username + "/";
        }
        events = home + "events/";
        // A calendar for events only. Xandikos ignores the set and reports all components,
        // so there it is a task collection as well.
        caldav::Client client(events, username, password, true, std::nullopt);
        const caldav::Response made = client.request(
            "MKCALENDAR", events, {caldav::XML_TYPE},
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<C:mkcalendar xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><D:set>"
            "<D:prop><C:supported-calendar-component-set><C:comp name=\"VEVENT\"/>"
            "</C:supported-calendar-component-set></D:prop></D:set></C:mkcalendar>");
        ASSERT_EQ(made.status, 201) << made.body;
    }

    bool honours_component_sets() const { return GetParam() != "xandikos"; }

    caldav::Discovery discover(const std::string& url) {
        caldav::Client client(url, username, password, true, std::nullopt);
        return caldav::discover(client, url);
    }

    std::map<std::string, std::string> env(const std::string& collection_url = {}) const {
        std::map<std::string, std::string> out = {{"PELLORY_CALDAV_USERNAME", username},
                                                  {"PELLORY_CALDAV_PASSWORD", password}};
        if (!collection_url.empty())
            out["PELLORY_CALDAV_COLLECTION_URL"] = collection_url;
        return out;
    }

    TempDir dir;
    std::unique_ptr<DavServer> server;
    std::string username, password;
    std::string tasks, events, principal, home;
};

}  // namespace

TEST_P(Discovery, FindsTheTaskCollectionFromTheServerRootAPrincipalAndACalendarHome) {
    const std::string base = server->base_url();
    struct Case {
        std::string url;
        caldav::ResourceKind kind;
    };
    std::vector<Case> cases = {
        {base + "/", caldav::ResourceKind::SERVER_ROOT},
        {base + "/.well-known/caldav", caldav::ResourceKind::SERVER_ROOT},
        {principal,
         principal == home ? caldav::ResourceKind::CALENDAR_HOME : caldav::ResourceKind::PRINCIPAL},
        {home, caldav::ResourceKind::CALENDAR_HOME},
        {tasks, caldav::ResourceKind::TASK_COLLECTION},
    };
    if (honours_component_sets())
        cases.push_back({events, caldav::ResourceKind::CALENDAR_WITHOUT_TASKS});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const caldav::Discovery found = discover(c.url);
        EXPECT_EQ(found.start.kind, c.kind) << caldav::describe(found.start);
        EXPECT_EQ(found.requested, c.url);
        ASSERT_TRUE(lists(found, tasks)) << caldav::format_collections(found.collections);
        const auto entry = std::find_if(found.collections.begin(), found.collections.end(),
                                        [&](const auto& t) { return t.url == tasks; });
        EXPECT_EQ(entry->display_name, "tasks");
        if (c.kind == caldav::ResourceKind::TASK_COLLECTION)
            EXPECT_EQ(found.collections.size(), 1u);
        else
            EXPECT_EQ(lists(found, events), !honours_component_sets());
    }
}

TEST_P(Discovery, ConnectRefusesWhatIsNotATaskCollectionAndNamesTheOnesFound) {
    struct Case {
        std::string url;
        std::string what;
    };
    std::vector<Case> cases = {{home, "a calendar home"}};
    if (principal != home)
        cases.push_back({principal, "a principal"});
    if (honours_component_sets())
        cases.push_back({events, "a calendar without tasks (it takes VEVENT)"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        CalDAVStore store(config_for(c.url, dir.path(), username, password));
        const std::string message = fails_with<ConfigError>([&] { store.connect(); }).message;
        EXPECT_THAT(message, StartsWith("The collection URL " + c.url + " is " + c.what +
                                        ", not a task collection\n"));
        EXPECT_THAT(message, ContainsRegex("\n  tasks +" + tasks));
        EXPECT_FALSE(store.connected());
    }
    // The task collection itself passes, also when written without the trailing slash (the
    // servers redirect or answer for the same collection).
    for (const std::string& url : {tasks, tasks.substr(0, tasks.size() - 1)}) {
        EXPECT_EQ(connected_store(config_for(url, dir.path(), username, password),
                                  [](CalDAVStore& s) { return s.list_tasks().size(); }),
                  0u)
            << url;
    }

    // A path with nothing there is the server's 404, whichever way the server says it
    // (Xandikos: a 207 whose only response has status 404).
    CalDAVStore missing(config_for(home + "nothing/", dir.path(), username, password));
    const Failure f = fails_with<RemoteError>([&] { missing.connect(); });
    EXPECT_EQ(f.message, "Cannot connect to the configured CalDAV collection");
    EXPECT_EQ(f.cause, "PROPFIND request failed: HTTP 404 Not Found");
}

// The program as users run it: discover, and a home URL refused by validate and sync.
TEST_P(Discovery, CommandLineDiscoversAndRefusesAHome) {
    const CliResult text =
        run_cli(pellory_binary(), {"discover", server->base_url() + "/"}, {.env = env()});
    ASSERT_TRUE(text.exited_with(0)) << text.describe() << text.err;
    EXPECT_THAT(text.out, StartsWith(server->base_url() + "/ is a server root.\n"));
    EXPECT_THAT(text.out, ContainsRegex("\n  tasks +" + tasks + "\n"));

    const CliResult json =
        run_cli(pellory_binary(), {"discover", "--json", principal}, {.env = env()});
    ASSERT_TRUE(json.exited_with(0)) << json.describe() << json.err;
    const auto record = nlohmann::json::parse(json.out);
    EXPECT_EQ(record["url"], principal);
    EXPECT_EQ(record["kind"], principal == home ? "calendar_home" : "principal");
    EXPECT_THAT(record["collections"].dump(),
                HasSubstr("{\"display_name\":\"tasks\",\"url\":\"" + tasks + "\"}"));

    write_file(dir.path() + "/tasks.md", "- [ ] Buy milk\n");
    write_file(dir.path() + "/pellory.toml",
               "[source]\npath = \"tasks.md\"\n[state]\npath = \"state.json\"\n");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"validate", "--remote"}, {"sync"}}) {
        const CliResult refused =
            run_cli(pellory_binary(), args, {.env = env(home), .cwd = dir.path()});
        EXPECT_TRUE(refused.exited_with(3)) << args[0] << ": " << refused.describe();
        EXPECT_THAT(refused.err, StartsWith("Error: The collection URL " + home +
                                            " is a calendar home, not a task collection\n"));
        EXPECT_THAT(refused.err, ContainsRegex("\n  tasks +" + tasks + "\n"));
    }
    EXPECT_FALSE(fs::exists(dir.path() + "/state.json"));
    EXPECT_EQ(server->count_objects(tasks), 0);
}

// `pellory init --url` takes the first task collection found and lists the others; the file
// it writes is one the other commands accept as it is.
TEST_P(Discovery, InitWritesTheDiscoveredCollection) {
    write_file(dir.path() + "/tasks.md", "- [ ] Buy milk\n");
    const CliResult init =
        run_cli(pellory_binary(), {"init", "--url", principal}, {.env = env(), .cwd = dir.path()});
    ASSERT_TRUE(init.exited_with(0)) << init.describe() << init.err;
    const std::string written = read_file(dir.path() + "/pellory.toml");
    // Besides ours, servers make default calendars (Xandikos: one taking every component).
    std::vector<std::string> urls;
    for (const caldav::TaskCollection& c : discover(principal).collections)
        urls.push_back(c.url);
    ASSERT_NE(std::find(urls.begin(), urls.end(), tasks), urls.end());
    EXPECT_EQ(std::find(urls.begin(), urls.end(), events) != urls.end(), !honours_component_sets());
    EXPECT_THAT(written, HasSubstr("\ncollection_url = \"" + urls.front() + "\"\n"));
    for (std::size_t i = 1; i < urls.size(); ++i)
        EXPECT_THAT(written, HasSubstr("\n# collection_url = \"" + urls[i] + "\""));

    const CliResult sync = run_cli(pellory_binary(), {"sync"}, {.env = env(), .cwd = dir.path()});
    ASSERT_TRUE(sync.exited_with(0)) << sync.describe() << sync.err;
    EXPECT_EQ(server->count_objects(urls.front()), 1);
}

INSTANTIATE_TEST_SUITE_P(Servers, Discovery, ::testing::Values("radicale", "xandikos", "davical"),
                         [](const auto& param_info) { return param_info.param; });

// The credentials go with every request, so discovery never follows a principal, a home or a
// member on another host, whatever the server names.
TEST(DiscoveryOrigin, NeverLeavesTheHostOfTheUrlGiven) {
    const auto answer = [](const std::string& responses) {
        return ScriptedResponse{207,
                                {{"Content-Type", "application/xml; charset=utf-8"}},
                                "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\" "
                                "xmlns:c=\"urn:ietf:params:xml:ns:caldav\">" +
                                    responses + "</d:multistatus>",
                                false};
    };
    const auto member = [](const std::string& href, const std::string& type,
                           const std::string& extra = {}) {
        return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop><d:resourcetype>" +
               type + "</d:resourcetype>" + extra +
               "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
    };
    const std::string elsewhere = "http://127.0.0.2:1";
    const std::string calendar = "<d:collection/><c:calendar/>";
    ScriptedHttpServer server;
    server
        .expect("PROPFIND", "/",
                answer(member("/", "<d:collection/>",
                              "<d:current-user-principal><d:href>" + elsewhere +
                                  "/p/</d:href></d:current-user-principal>")))
        .expect("PROPFIND", "/p/",
                answer(member("/p/", "<d:principal/>",
                              "<c:calendar-home-set><d:href>/p/</d:href><d:href>" + elsewhere +
                                  "/h/</d:href></c:calendar-home-set>")))
        .expect("PROPFIND", "/p/",
                answer(member("/p/", "<d:principal/>") + member("/p/tasks/", calendar) +
                       member(elsewhere + "/x/", calendar)));
    const std::string base = server.base_url();
    caldav::Client client(base + "/", "u", "secret", true, std::nullopt);

    const caldav::Discovery root = caldav::discover(client, base + "/");
    EXPECT_EQ(root.start.kind, caldav::ResourceKind::SERVER_ROOT);
    EXPECT_THAT(root.collections, IsEmpty());

    const caldav::Discovery principal = caldav::discover(client, base + "/p/");
    EXPECT_EQ(principal.start.kind, caldav::ResourceKind::CALENDAR_HOME);
    ASSERT_EQ(principal.collections.size(), 1u);
    EXPECT_EQ(principal.collections[0].url, base + "/p/tasks/");
    EXPECT_EQ(principal.collections[0].display_name, "tasks");
    EXPECT_THAT(server.problems(), IsEmpty());
}

namespace {

// `pellory init` without a server, and the lookup of the configuration file.
class FirstStart : public ::testing::Test {
  protected:
    CliResult run(const std::vector<std::string>& args, const fs::path& cwd,
                  std::map<std::string, std::string> extra = {}) {
        std::map<std::string, std::string> env = {
            {"PELLORY_CALDAV_USERNAME", "u"},
            {"PELLORY_CALDAV_PASSWORD", "p"},
            {"PELLORY_CALDAV_COLLECTION_URL", "http://127.0.0.1:9/tasks/"},
            {"HOME", home.string()},
            {"XDG_CONFIG_HOME", ""},
        };
        for (auto& [name, value] : extra)
            env[name] = value;
        return run_cli(pellory_binary(), args, {.env = env, .cwd = cwd});
    }

    TempDir tmp;
    fs::path root = tmp.path();
    fs::path home = root / "home";
    fs::path work = root / "work";
    void SetUp() override {
        fs::create_directories(home);
        fs::create_directories(work);
    }
};

}  // namespace

// Without --url the starter names the task file and leaves the collection to the user; the
// file loads as it is. A task file whose name needs TOML escapes, outside the configuration
// file's directory, comes back as the same path.
TEST_F(FirstStart, InitWritesAStarterTheOtherCommandsAccept) {
    write_file(work / "tasks.md", "- [ ] One\n");
    const CliResult init = run({"init"}, work);
    ASSERT_TRUE(init.exited_with(0)) << init.describe() << init.err;
    EXPECT_THAT(init.out, StartsWith("Wrote " + (work / "pellory.toml").string() + "\n"));
    const std::string written = read_file(work / "pellory.toml");
    EXPECT_THAT(written, HasSubstr("\npath = \"tasks.md\"\n"));
    EXPECT_THAT(written, HasSubstr("\n# collection_url = "));
    const CliResult valid = run({"validate"}, work);
    EXPECT_TRUE(valid.exited_with(0)) << valid.err;
    EXPECT_THAT(valid.out, HasSubstr("Source is readable: " + (work / "tasks.md").string()));

    const fs::path odd = work / "odd \"name\" \\ here.md";
    write_file(odd, "- [ ] Two\n");
    const fs::path elsewhere = root / "conf" / "nested" / "p.toml";
    const CliResult init2 = run({"init", "-c", elsewhere.string(), odd.filename().string()}, work);
    ASSERT_TRUE(init2.exited_with(0)) << init2.describe() << init2.err;
    const CliResult valid2 = run({"validate", "-c", elsewhere.string()}, work);
    EXPECT_TRUE(valid2.exited_with(0)) << valid2.err;
    EXPECT_THAT(valid2.out, HasSubstr("Source is readable: " + odd.string() + "\n"));
}

TEST_F(FirstStart, InitNeverOverwrites) {
    for (const std::string& existing : {std::string("mine = 1\n"), std::string()}) {
        write_file(work / "pellory.toml", existing);
        const CliResult init = run({"init"}, work);
        EXPECT_TRUE(init.exited_with(3)) << init.describe();
        EXPECT_THAT(init.err, StartsWith("Error: Config file already exists: " +
                                         (work / "pellory.toml").string()));
        EXPECT_EQ(read_file(work / "pellory.toml"), existing);
    }
    // A dangling symbolic link is not followed to create its target.
    fs::remove(work / "pellory.toml");
    fs::create_symlink(root / "target.toml", work / "pellory.toml");
    EXPECT_TRUE(run({"init"}, work).exited_with(3));
    EXPECT_FALSE(fs::exists(root / "target.toml"));
}

// Which file a command reads when -c is not given.
TEST_F(FirstStart, ConfigLookupPrefersTheCurrentDirectoryThenTheUserConfig) {
    write_file(work / "tasks.md", "- [ ] One\n");
    const auto config_in = [&](const fs::path& dir) {
        fs::create_directories(dir);
        write_file(dir / "pellory.toml", "[source]\npath = \"" + (work / "tasks.md").string() +
                                             "\"\n[state]\npath = \"s.json\"\n");
        return dir / "pellory.toml";
    };
    const auto reads = [&](std::map<std::string, std::string> env = {}) {
        const CliResult r = run({"validate"}, work, std::move(env));
        EXPECT_TRUE(r.exited_with(0)) << r.err;
        const std::string prefix = "Configuration is valid: ";
        return r.out.substr(prefix.size(), r.out.find('\n') - prefix.size());
    };

    const CliResult missing = run({"validate"}, work);
    EXPECT_TRUE(missing.exited_with(3));
    EXPECT_EQ(missing.err, "Error: Config file not found: " + (work / "pellory.toml").string() +
                               "\nRun `pellory init` to write a starter file, or start from "
                               "examples/pellory.toml; without -c, " +
                               (home / ".config/pellory/pellory.toml").string() +
                               " is also read.\n");

    const fs::path in_home = config_in(home / ".config" / "pellory");
    EXPECT_EQ(reads(), in_home.string());
    const fs::path in_xdg = config_in(root / "xdg" / "pellory");
    EXPECT_EQ(reads({{"XDG_CONFIG_HOME", (root / "xdg").string()}}), in_xdg.string());
    // A relative XDG_CONFIG_HOME is not valid and is ignored.
    EXPECT_EQ(reads({{"XDG_CONFIG_HOME", "xdg"}}), in_home.string());
    const fs::path here = config_in(work);
    EXPECT_EQ(reads({{"XDG_CONFIG_HOME", (root / "xdg").string()}}), here.string());

    // -c names the file; it is never looked for elsewhere.
    const CliResult named = run({"validate", "-c", "other.toml"}, work);
    EXPECT_TRUE(named.exited_with(3));
    EXPECT_EQ(named.err, "Error: Config file not found: " + (work / "other.toml").string() +
                             "\nRun `pellory init` to write a starter file, or start from "
                             "examples/pellory.toml.\n");
}

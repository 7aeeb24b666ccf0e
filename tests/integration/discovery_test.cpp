// Discovery of task collections and the collection check on connect, against real Radicale,
// Xandikos, DAViCal, Cyrus, sabre/dav and SOGo on loopback; `pellory discover`, `pellory init`
// and the lookup of the configuration file as users run them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "integration/remote_fixtures.hpp"
#include "pellory_bridge/caldav/client.hpp"
#include "pellory_bridge/caldav/discovery.hpp"
#include "pellory_bridge/engine/store/caldav_store.hpp"
#include "pellory_bridge/errors.hpp"
#include "support/cli_process.hpp"
#include "support/dav_server.hpp"
#include "support/files.hpp"
#include "support/scripted_http_server.hpp"

using namespace pellory_bridge;
using namespace pellory_test;
using ::testing::ContainsRegex;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

namespace fs = std::filesystem;

namespace {

using pellory_test::read_file;
using pellory_test::write_file;

bool lists(const caldav::Discovery& found, const std::string& url) {
    return std::any_of(found.collections.begin(), found.collections.end(),
                       [&](const caldav::TaskCollection& c) { return c.url == url; });
}

// Where each server keeps a user's principal and calendar home, and what it cannot do; the
// tests below are the same for every server.
struct Layout {
    std::string kind;
    std::string principal;  // paths below the base URL; "{user}" is the test user
    std::string home;
    // The path of the WebDAV tree when the server's root is something else: SOGo's root and
    // its /.well-known/caldav are its web interface (the redirect is the front web server's
    // job, and there is none here). Discovery cannot start from such a root.
    std::string dav_root = "/";
    // The server serves /.well-known/caldav itself (RFC 6764 section 5); sabre/dav 1.8 with
    // the plugins the tests load answers 404.
    bool well_known = true;
    // The server keeps a calendar's component set and reports it (Xandikos and SOGo report
    // every component whatever was asked for).
    bool honours_component_sets = true;
};

const std::vector<Layout> LAYOUTS = {
    {"radicale", "/{user}/", "/{user}/"},
    {"xandikos", "/user/", "/user/calendars/", "/", true, false},
    {"davical", "/caldav.php/{user}/", "/caldav.php/{user}/"},
    {"cyrus", "/dav/principals/user/{user}/", "/dav/calendars/user/{user}/"},
    {"sabre", "/principals/{user}/", "/calendars/{user}/", "/", false},
    {"sogo", "/SOGo/dav/{user}/", "/SOGo/dav/{user}/Calendar/", "/SOGo/dav/", false, false},
};

const Layout& layout_of(const std::string& kind) {
    return *std::find_if(LAYOUTS.begin(), LAYOUTS.end(),
                         [&](const Layout& l) { return l.kind == kind; });
}

std::string replace_user(std::string path, const std::string& user) {
    const std::string token = "{user}";
    if (const auto at = path.find(token); at != std::string::npos)
        path.replace(at, token.size(), user);
    return path;
}

class Discovery : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        layout = &layout_of(GetParam());
        server = &shared_server(GetParam());
        name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        name = name.substr(0, name.find('/'));
        tasks = server->make_collection(name);
        // Radicale without authentication still wants a user name for its root and principal
        // (any name is accepted); the others but Xandikos always ask for their user.
        username = server->username().empty() ? "test" : server->username();
        password = server->password().empty() ? "unused" : server->password();
        principal = server->base_url() + replace_user(layout->principal, username);
        home = server->base_url() + replace_user(layout->home, username);
        events = home + name + "-events/";
        // A calendar for events only. Where the server ignores the set and reports all
        // components, it is a task collection as well.
        caldav::Client client(events, username, password, true);
        const caldav::Response made = client.request(
            "MKCALENDAR", events, {caldav::XML_TYPE},
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<C:mkcalendar xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><D:set>"
            "<D:prop><C:supported-calendar-component-set><C:comp name=\"VEVENT\"/>"
            "</C:supported-calendar-component-set></D:prop></D:set></C:mkcalendar>");
        ASSERT_EQ(made.status, 201) << made.body;
    }

    bool honours_component_sets() const { return layout->honours_component_sets; }
    bool dav_at_root() const { return layout->dav_root == "/"; }

    caldav::Discovery discover(const std::string& url) {
        caldav::Client client(url, username, password, true);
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
    DavServer* server = nullptr;
    std::string name;  // of the test, and the display name of its task collection
    std::string username, password;
    std::string tasks, events, principal, home;
    const Layout* layout = nullptr;
};

}  // namespace

TEST_P(Discovery, FindsTheTaskCollectionFromTheServerRootAPrincipalAndACalendarHome) {
    const std::string base = server->base_url();
    // The row's word on /.well-known/caldav: a redirect or an answer of the server's own.
    const long known =
        server->request("PROPFIND", base + "/.well-known/caldav", {}, {"Depth: 0"}).status;
    EXPECT_EQ(known == 207 || (known >= 301 && known <= 308), layout->well_known) << known;

    struct Case {
        std::string url;
        caldav::ResourceKind kind;
    };
    std::vector<Case> cases = {
        {principal,
         principal == home ? caldav::ResourceKind::CALENDAR_HOME : caldav::ResourceKind::PRINCIPAL},
        {home, caldav::ResourceKind::CALENDAR_HOME},
        {tasks, caldav::ResourceKind::TASK_COLLECTION},
    };
    if (dav_at_root()) {
        // Without a well-known URI of its own, the root answers for it.
        cases.push_back({base + "/", caldav::ResourceKind::SERVER_ROOT});
        cases.push_back({base + "/.well-known/caldav", caldav::ResourceKind::SERVER_ROOT});
    } else {
        // The WebDAV tree's root is a plain collection that knows the current user.
        cases.push_back({base + layout->dav_root, caldav::ResourceKind::COLLECTION});
    }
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
        EXPECT_EQ(entry->display_name, name);
        if (c.kind == caldav::ResourceKind::TASK_COLLECTION)
            EXPECT_EQ(found.collections.size(), 1u);
        else
            EXPECT_EQ(lists(found, events), !honours_component_sets());
    }

    // A wrong password is the answer from the server root too, also where the root answers
    // without asking who is there (Cyrus).
    if (!server->username().empty()) {
        const std::string root = base + layout->dav_root;
        caldav::Client client(root, username, password + "x", true);
        try {
            caldav::discover(client, root);
            ADD_FAILURE() << "nothing thrown";
        } catch (const caldav::HttpError& e) {
            EXPECT_EQ(e.status(), 401);
        }
    }

    // A root that is a web page leads nowhere, and discovery says so rather than finding
    // nothing.
    if (!dav_at_root()) {
        for (const std::string& url : {base + "/", base + "/.well-known/caldav"}) {
            SCOPED_TRACE(url);
            try {
                discover(url);
                ADD_FAILURE() << "nothing thrown";
            } catch (const caldav::Error& e) {
                EXPECT_EQ(e.context().kind, caldav::ErrorKind::BAD_RESPONSE);
                EXPECT_EQ(e.context().url, url);
                EXPECT_THAT(e.what(), EndsWith(", not a WebDAV multistatus: no WebDAV service "
                                               "answers here"));
            }
        }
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
        EXPECT_THAT(message, ContainsRegex("\n  " + name + " +" + tasks));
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
    const std::string root = server->base_url() + "/";
    const CliResult text = run_cli(pellory_binary(), {"discover", root}, {.env = env()});
    if (dav_at_root()) {
        ASSERT_TRUE(text.exited_with(0)) << text.describe() << text.err;
        EXPECT_THAT(text.out, StartsWith(root + " is a server root.\n"));
        EXPECT_THAT(text.out, ContainsRegex("\n  " + name + " +" + tasks + "\n"));
    } else {
        EXPECT_TRUE(text.exited_with(6)) << text.describe();
        EXPECT_THAT(text.out, IsEmpty());
        EXPECT_THAT(text.err, StartsWith("Error: Cannot discover task collections at " + root +
                                         "\nCause: PROPFIND " + root +
                                         ": the answer could not be read (PROPFIND got HTTP 200 "
                                         "OK (text/html), not a WebDAV multistatus: no WebDAV "
                                         "service answers here)\n"));
    }

    const CliResult json =
        run_cli(pellory_binary(), {"discover", "--json", principal}, {.env = env()});
    ASSERT_TRUE(json.exited_with(0)) << json.describe() << json.err;
    const auto record = nlohmann::json::parse(json.out);
    EXPECT_EQ(record["url"], principal);
    EXPECT_EQ(record["kind"], principal == home ? "calendar_home" : "principal");
    EXPECT_THAT(record["collections"].dump(),
                HasSubstr("{\"display_name\":\"" + name + "\",\"url\":\"" + tasks + "\"}"));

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
        EXPECT_THAT(refused.err, ContainsRegex("\n  " + name + " +" + tasks + "\n"));
    }
    EXPECT_FALSE(fs::exists(dir.path() + "/state.json"));
    EXPECT_EQ(server->count_objects(tasks), 0);
}

// `pellory discover --create NAME` makes a task collection in the user's calendar home once;
// asked again it names the one there, and a sync delivers into it.
TEST_P(Discovery, CommandLineCreatesATaskCollectionOnce) {
    const std::string display = name + " & more";
    const CliResult made =
        run_cli(pellory_binary(), {"discover", principal, "--create", display}, {.env = env()});
    ASSERT_TRUE(made.exited_with(0)) << made.describe() << made.err;
    // Its URL segment: the name's letters and digits in lower case, other runs one "-".
    std::string segment = name;
    std::transform(segment.begin(), segment.end(), segment.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::string url = home + segment + "-more/";
    EXPECT_EQ(made.out, "Created the task collection \"" + display + "\": " + url +
                            "\nSet it as caldav.collection_url.\n");
    const caldav::Discovery found = discover(principal);
    const auto it = std::find_if(found.collections.begin(), found.collections.end(),
                                 [&](const caldav::TaskCollection& c) { return c.url == url; });
    ASSERT_NE(it, found.collections.end());
    // DAViCal escapes the name's "&" once more as it answers.
    EXPECT_EQ(it->display_name, GetParam() == "davical" ? name + " &amp; more" : display);
    if (honours_component_sets()) {
        EXPECT_TRUE(caldav::takes_only_tasks(*it));
    }

    const CliResult again = run_cli(
        pellory_binary(), {"discover", principal, "--create", display, "--json"}, {.env = env()});
    ASSERT_TRUE(again.exited_with(0)) << again.describe() << again.err;
    const auto record = nlohmann::json::parse(again.out);
    EXPECT_EQ(record["created"], false);
    EXPECT_EQ(record["collection"]["url"], url);

    write_file(dir.path() + "/tasks.md", "- [ ] Buy milk\n");
    write_file(dir.path() + "/pellory.toml",
               "[source]\npath = \"tasks.md\"\n[state]\npath = \"state.json\"\n");
    const CliResult sync =
        run_cli(pellory_binary(), {"sync"}, {.env = env(url), .cwd = dir.path()});
    ASSERT_TRUE(sync.exited_with(0)) << sync.describe() << sync.err;
    EXPECT_EQ(server->count_objects(url), 1);
}

// `pellory init --url` takes the first task collection found and lists the others; the file
// it writes is one the other commands accept as it is.
TEST_P(Discovery, InitWritesTheDiscoveredCollection) {
    write_file(dir.path() + "/tasks.md", "- [ ] Buy milk\n");
    fs::create_directories(dir.path() + "/elsewhere");
    const CliResult init =
        run_cli(pellory_binary(), {"init", "--url", principal}, {.env = env(), .cwd = dir.path()});
    ASSERT_TRUE(init.exited_with(0)) << init.describe() << init.err;
    const std::string written = read_file(dir.path() + "/pellory.toml");
    // Besides ours, servers make default calendars (Xandikos: one taking every component).
    // The one taking only tasks is chosen where the server says which that is; elsewhere the
    // first, with a warning.
    std::vector<std::string> urls;
    std::string chosen;
    for (const caldav::TaskCollection& c : discover(principal).collections) {
        urls.push_back(c.url);
        if (chosen.empty() && caldav::takes_only_tasks(c))
            chosen = c.url;
    }
    ASSERT_NE(std::find(urls.begin(), urls.end(), tasks), urls.end());
    EXPECT_EQ(std::find(urls.begin(), urls.end(), events) != urls.end(), !honours_component_sets());
    // Where the server says which collections take only tasks, one of those is chosen (other
    // tests on the shared server leave theirs too), never the events calendar.
    if (honours_component_sets()) {
        EXPECT_FALSE(chosen.empty());
        EXPECT_NE(chosen, events);
    }
    if (chosen.empty()) {
        chosen = urls.front();
        EXPECT_THAT(init.err, HasSubstr("Warning: none of the task collections")) << init.err;
    }
    EXPECT_THAT(written, HasSubstr("\ncollection_url = \"" + chosen + "\"\n"));
    for (const std::string& url : urls) {
        if (url != chosen) {
            EXPECT_THAT(written, HasSubstr("\n# collection_url = \"" + url + "\""));
        }
    }

    const CliResult sync = run_cli(pellory_binary(), {"sync"}, {.env = env(), .cwd = dir.path()});
    ASSERT_TRUE(sync.exited_with(0)) << sync.describe() << sync.err;
    EXPECT_EQ(server->count_objects(chosen), 1);

    // A server that asks for credentials, asked without any: none were refused, none were set
    // (a configuration problem, with the places to set them).
    const CliResult bare =
        run_cli(pellory_binary(), {"discover", principal}, {.cwd = dir.path() + "/elsewhere"});
    if (!bare.exited_with(0)) {
        EXPECT_TRUE(bare.exited_with(3)) << bare.describe();
        EXPECT_THAT(bare.err, StartsWith("Error: The server at " + principal +
                                         " asks for a user name and password, and no user name "
                                         "is set: give --username NAME, set "
                                         "PELLORY_CALDAV_USERNAME"));
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, Discovery,
                         ::testing::Values("radicale", "xandikos", "davical", "cyrus", "sabre",
                                           "sogo"),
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
    caldav::Client client(base + "/", "u", "secret", true);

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
    EXPECT_EQ(
        missing.err,
        "Error: Config file not found: " + (work / "pellory.toml").string() +
            "\nRun `pellory init` to write a starter file, or start from " PELLORY_EXAMPLES_DIR
            "/pellory.toml; without -c, " +
            (home / ".config/pellory/pellory.toml").string() + " is also read.\n");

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
    EXPECT_EQ(
        named.err,
        "Error: Config file not found: " + (work / "other.toml").string() +
            "\nRun `pellory init` to write a starter file, or start from " PELLORY_EXAMPLES_DIR
            "/pellory.toml.\n");
}

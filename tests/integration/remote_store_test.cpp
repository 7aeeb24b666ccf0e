// CalDAVStore against a scripted server: the connection and the listing, with and without the
// listing cache, in the failures real servers will not produce on demand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "integration/remote_fixtures.hpp"
#include "integration/scripted_store.hpp"
#include "pellory_bridge/engine/state/listing_cache.hpp"
#include "pellory_bridge/engine/state/state.hpp"
#include "pellory_bridge/engine/store/caldav_store.hpp"
#include "pellory_bridge/errors.hpp"
#include "pellory_bridge/ical/vtodo.hpp"
#include "pellory_bridge/platform/atomic_file.hpp"
#include "support/scripted_http_server.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

using namespace pellory_bridge;
using namespace pellory_test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

TEST_F(ScriptedStore, ListingSkipsUnreadableObjectsAndTrustsOnlyTheMarker) {
    const std::string not_ics = "hello, world";
    const std::string event_only =
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:x\r\nBEGIN:VEVENT\r\nUID:ev\r\n"
        "DTSTAMP:20240101T000000Z\r\nDTSTART:20240101T000000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    const std::string no_uid = lf(todo_ics("", "No UID"));
    const std::string wrong_marker =
        todo_ics("e", "E", "X-PELLORY-BRIDGE:yes\r\nX-PELLORY-BRIDGE-ID:bridge-1\r\n");
    const std::string no_marker = todo_ics("f", "F", "X-PELLORY-BRIDGE-ID:bridge-1\r\n");
    connect();
    listing({{"/cal/a.ics", "\"ea\"", A},
             {"/cal/junk.ics", "\"j\"", not_ics},
             {"/cal/event.ics", "\"v\"", event_only},
             {"/cal/nouid.ics", "\"n\"", no_uid},
             {"/cal/e.ics", "\"ee\"", wrong_marker},
             {"/cal/f.ics", "\"ef\"", no_marker},
             {"/cal/g.ics", "W/\"weak\"", todo_ics("g")}});
    const auto tasks = store->list_tasks();

    EXPECT_THAT(keys(tasks), ElementsAre("a", "e", "f", "g"));
    const RemoteTask& a = tasks.at("a");
    EXPECT_EQ(a.source_id, "src-a");
    EXPECT_EQ(a.bridge_id, "bridge-1");
    EXPECT_EQ(a.href, base + "/cal/a.ics");
    EXPECT_EQ(a.etag, "\"ea\"");
    EXPECT_EQ(a.raw_data, lf(A));
    EXPECT_EQ(a.canonical_hash, canonical_hash_from_ics(A));
    EXPECT_EQ(tasks.at("e").bridge_id, "");
    EXPECT_EQ(tasks.at("f").bridge_id, "");
    EXPECT_EQ(tasks.at("f").source_id, "");
    EXPECT_EQ(tasks.at("g").etag, "W/\"weak\"");
}

TEST_F(ScriptedStore, DuplicateUidsFailTheWholeListing) {
    connect();
    listing({{"/cal/1.ics", "\"1\"", todo_ics("same", "One")},
             {"/cal/2.ics", "\"2\"", todo_ics("same", "Two")}});
    EXPECT_EQ(fails_with<RemoteError>([&] { store->list_tasks(); }).message,
              "Duplicate VTODO UID returned by server: same");
}

TEST_F(ScriptedStore, ListingWithoutEtagsFetchesOnePerObjectIntoTheHandle) {
    connect();
    listing({{"/cal/a.ics", std::nullopt, A}, {"/cal/b.ics", std::nullopt, todo_ics("b")}});
    server.expect("PROPFIND", "/cal/a.ics", multistatus({{"/cal/a.ics", "\"fa\"", std::nullopt}}))
        .expect("PROPFIND", "/cal/b.ics", multistatus({{"/cal/b.ics", "\"fb\"", std::nullopt}}));
    const auto tasks = store->list_tasks();
    EXPECT_EQ(tasks.at("a").etag, "\"fa\"");
    EXPECT_EQ(tasks.at("b").etag, "\"fb\"");

    // The fetched ETag is the one the handle holds: the update is not a false conflict, and
    // its PUT is conditional on that ETag.
    server.expect("PUT", "/cal/a.ics", {204, {}, "", false});
    read_back("/cal/a.ics", "\"new\"", A);
    EXPECT_EQ(store->update(tasks.at("a"), A).etag, "\"new\"");
    EXPECT_EQ(server.requests().at(4).header("if-match"), "\"fa\"");
}

TEST_F(ScriptedStore, EtagFetchFailures) {
    struct Case {
        ScriptedResponse fetch;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{500, {}, "", false}, "Cannot read ETag for remote task a"},
        {multistatus({{"/cal/a.ics", std::nullopt, std::nullopt}}),
         "Server did not provide an ETag for remote task a"},
    };
    connect();
    for (const Case& c : cases) {
        listing({{"/cal/a.ics", std::nullopt, A}});
        server.expect("PROPFIND", "/cal/a.ics", c.fetch);
        const Failure f = fails_with<RemoteError>([&] { store->list_tasks(); });
        EXPECT_EQ(f.message, c.message);
    }
    listing({{"/cal/a.ics", std::nullopt, A}});
    server.expect("PROPFIND", "/cal/a.ics", {500, {}, "", false});
    EXPECT_EQ(fails_with<RemoteError>([&] { store->list_tasks(); }).cause,
              "PROPFIND request failed: HTTP 500 Internal Server Error");
}

TEST_F(ScriptedStore, FailedSearchKeepsTheCache) {
    connect();
    listing({{"/cal/a.ics", "\"1\"", A}});
    const RemoteTask a = store->list_tasks().at("a");
    server.expect("REPORT", "/cal/", {500, {}, "", false});
    const Failure f = fails_with<RemoteError>([&] { store->list_tasks(); });
    EXPECT_EQ(f.message, "Cannot list VTODO objects from the configured collection");
    EXPECT_EQ(f.cause, "REPORT request failed: HTTP 500 Internal Server Error");

    // Still cached: the update goes straight to the PUT.
    server.expect("PUT", "/cal/a.ics", {204, {}, "", false});
    read_back("/cal/a.ics", "\"2\"", A);
    EXPECT_EQ(store->update(a, A).etag, "\"2\"");
}

TEST_F(ScriptedStore, ConnectionLifecycle) {
    CalDAVStore unconnected(config_for(base + "/cal/"));
    EXPECT_FALSE(unconnected.connected());
    for (
        const auto& call : std::vector<std::function<void()>>{
            [&] { unconnected.list_tasks(); }, [&] { unconnected.create(A); },
            [&] {
                unconnected.update(RemoteTask{"a", "", "", base + "/cal/a.ics", "\"1\"", "", A}, A);
            }}) {
        EXPECT_EQ(fails_with<RemoteError>(call).message, "CalDAV store is not connected");
    }
    unconnected.close();
    unconnected.close();

    // A failed connect leaves the store unconnected; its message holds no URL, user or password.
    server.expect("PROPFIND", "/cal/", {401, {}, "", false});
    CalDAVStore refused(config_for(base + "/cal/", "/tmp", "alice", "hunter2"));
    const Failure f = fails_with<RemoteError>([&] { refused.connect(); });
    EXPECT_EQ(f.message, "Cannot connect to the configured CalDAV collection");
    EXPECT_EQ(f.cause, "PROPFIND request failed: HTTP 401 Unauthorized");
    EXPECT_FALSE(refused.connected());
    EXPECT_EQ(fails_with<RemoteError>([&] { refused.list_tasks(); }).message,
              "CalDAV store is not connected");

    connect();
    EXPECT_TRUE(store->connected());
    store->close();
    EXPECT_FALSE(store->connected());
    EXPECT_EQ(fails_with<RemoteError>([&] { store->list_tasks(); }).message,
              "CalDAV store is not connected");
}

TEST_F(ScriptedStore, ConnectedStoreClosesOnEveryPath) {
    server.expect("PROPFIND", "/cal/", displayname_response("/cal/"));
    CalDAVStore* seen = nullptr;
    EXPECT_THROW(connected_store(config_for(base + "/cal/"),
                                 [&](CalDAVStore& s) -> int {
                                     seen = &s;
                                     EXPECT_TRUE(s.connected());
                                     throw ConflictError("stop");
                                 }),
                 ConflictError);
    EXPECT_NE(seen, nullptr);

    server.expect("PROPFIND", "/cal/", {500, {}, "", false});
    bool ran = false;
    EXPECT_THROW(connected_store(config_for(base + "/cal/"), [&](CalDAVStore&) { ran = true; }),
                 RemoteError);
    EXPECT_FALSE(ran);
}

// Another client's object that cannot be read never stops the listing: it is skipped and named.
// One of our own is a conflict naming its task.
TEST_F(ScriptedStore, UnreadableObjects) {
    connect();
    listing({{"/cal/a.ics", "\"1\"", A},
             {"/cal/p.ics", "\"2\"", todo_ics("p", "P", "PRIORITY:high\r\n")},
             {"/cal/junk.ics", "\"3\"", "hello, world"},
             {"/cal/nouid.ics", "\"4\"", lf(todo_ics("", "No UID"))}});
    EXPECT_THAT(keys(store->list_tasks()), ElementsAre("a"));
    const auto warnings = store->take_warnings();
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_THAT(warnings[0], StartsWith("Warning: skipped unreadable object " + base + "/cal/p.ics: "));
    EXPECT_THAT(warnings[1], StartsWith("Warning: skipped unreadable object " + base + "/cal/junk.ics: "));
    EXPECT_EQ(warnings[2], "Warning: skipped unreadable object " + base + "/cal/nouid.ics: no UID");
    EXPECT_THAT(store->take_warnings(), IsEmpty());

    for (const std::string& ours :
         {owned_ics("o", "src-o", "bridge-1", "Mine", "PRIORITY:high\r\n"),
          std::string("BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nX-PELLORY-BRIDGE:1\r\n"
                      "X-PELLORY-SOURCE-ID:src-o\r\nSUMMARY:cut off")}) {
        listing({{"/cal/a.ics", "\"1\"", A}, {"/cal/o.ics", "\"5\"", ours}});
        EXPECT_THAT(fails_with<ConflictError>([&] { store->list_tasks(); }).message,
                    StartsWith("Remote task of source ID src-o cannot be read (" + base + "/cal/o.ics): "));
    }
}

// A control character in one object's text makes the whole answer invalid XML: the answer is
// read around it and that object is fetched on its own.
TEST_F(ScriptedStore, UnreadableMultistatusIsReadAround) {
    connect();
    server.expect("REPORT", "/cal/",
                  {207, {{"Content-Type", "application/xml"}},
                   "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\"><D:response>"
                   "<D:href>/cal/v.ics</D:href>\x0b</D:response></D:multistatus>",
                   false});
    read_back("/cal/v.ics", "\"2\"", todo_ics("v"));
    const auto tasks = store->list_tasks();
    EXPECT_THAT(keys(tasks), ElementsAre("v"));
    EXPECT_EQ(tasks.at("v").etag, "\"2\"");
}

// A member the listing names but the server will not give: one removed since it was listed is
// left out, any other refusal ends the listing (a task of ours is never taken for missing).
TEST_F(ScriptedStore, ListedObjectsTheServerWillNotGive) {
    const std::string garbled = todo_ics("v",
                                         "line\x0b"
                                         "break");
    connect();
    for (const int status : {404, 410, 500}) {
        SCOPED_TRACE(status);
        listing({{"/cal/a.ics", "\"1\"", A}, {"/cal/v.ics", "\"2\"", garbled}});
        server.expect("GET", "/cal/v.ics", {status, {}, "", false});
        if (status != 500) {
            EXPECT_THAT(keys(store->list_tasks()), ElementsAre("a"));
            continue;
        }
        const Failure f = fails_with<RemoteError>([&] { store->list_tasks(); });
        EXPECT_EQ(f.message, "Cannot list VTODO objects from the configured collection");
        EXPECT_EQ(f.cause, "GET request failed: HTTP 500 Internal Server Error");
    }
}

// Every record of a large listing matches its own object, and a duplicate UID fails the listing.
TEST_F(ScriptedStore, LargeListingsReportAsInServerOrder) {
    auto members = [](int count) {
        std::vector<DavMember> out;
        for (int i = 0; i < count; ++i) {
            const std::string n = std::to_string(i);
            out.push_back({"/cal/" + n + ".ics", "\"" + n + "\"", todo_ics("u" + n, "Task " + n)});
        }
        return out;
    };
    connect();
    listing(members(300));
    const auto tasks = store->list_tasks();
    ASSERT_EQ(tasks.size(), 300u);
    for (const auto& [uid, task] : tasks) {
        EXPECT_EQ(task.canonical_hash, canonical_hash_from_ics(task.raw_data)) << uid;
        EXPECT_EQ(std::string("u").append(task.etag->substr(1, task.etag->size() - 2)), uid);
    }

    auto broken = members(300);
    broken[120].data = todo_ics("u10", "Again");
    listing(broken);
    EXPECT_EQ(fails_with<RemoteError>([&] { store->list_tasks(); }).message,
              "Duplicate VTODO UID returned by server: u10");
}

namespace {

// A store whose state file (and so whose listing cache) lives in a directory of its own.
class CachedStore : public ScriptedStore {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/pellory-cache-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        config = config_for(base + "/cal/", dir);
        const BridgeState state = new_state(config.source_path);
        save_state(config.state_path, state);
        bridge_id = state.bridge_id;
    }
    void TearDown() override {
        ScriptedStore::TearDown();
        std::filesystem::remove_all(dir);
    }

    // Expects the check of the collection (PROPFIND Depth 0), answered with the sync token
    // `value` or, by default, none (a server without RFC 6578). The first listing after it
    // asks for no token of its own.
    void check(const std::optional<std::string>& value = std::nullopt) {
        if (!value) {
            server.expect("PROPFIND", "/cal/", displayname_response("/cal/"));
            return;
        }
        server.expect("PROPFIND", "/cal/",
                      {207,
                       {{"Content-Type", "application/xml"}},
                       "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\"><d:response>"
                       "<d:href>/cal/</d:href><d:propstat><d:prop><d:resourcetype><d:collection/>"
                       "<c:calendar xmlns:c=\"urn:ietf:params:xml:ns:caldav\"/></d:resourcetype>"
                       "<d:sync-token>" +
                           *value +
                           "</d:sync-token></d:prop><d:status>HTTP/1.1 200 OK</d:status>"
                           "</d:propstat></d:response></d:multistatus>",
                       false});
    }

    // `checked`: the connection checks the collection before anything else; false where the
    // cache holds a sync token for it, whose REPORT goes first and vouches for it.
    CalDAVStore& open(bool checked = true, const std::optional<std::string>& token = std::nullopt) {
        if (checked)
            check(token);
        store = std::make_unique<CalDAVStore>(config);
        store->use_cache_of(bridge_id);
        store->connect();
        return *store;
    }

    // Expects the PROPFIND Depth 0 for the collection's sync token, answered with `token` or,
    // by default, with none (a server without RFC 6578).
    void token(const std::optional<std::string>& value = std::nullopt) {
        if (!value) {
            server.expect("PROPFIND", "/cal/",
                          multistatus({{"/cal/", std::nullopt, std::nullopt}}));
            return;
        }
        server.expect("PROPFIND", "/cal/",
                      {207,
                       {{"Content-Type", "application/xml"}},
                       "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\"><d:response>"
                       "<d:href>/cal/</d:href><d:propstat><d:prop><d:sync-token>" +
                           *value +
                           "</d:sync-token></d:prop><d:status>HTTP/1.1 200 OK</d:status>"
                           "</d:propstat></d:response></d:multistatus>",
                       false});
    }

    // Expects the sync token (unless the check just before gave it) and then the ETag-only
    // listing (calendar-query REPORT) answered with `members` (href, ETag).
    void etags(const std::vector<std::pair<std::string, std::string>>& members,
               bool after_check = false) {
        if (!after_check)
            token();
        std::vector<DavMember> listed;
        for (const auto& [href, etag] : members)
            listed.push_back({href, etag, std::nullopt});
        server.expect("REPORT", "/cal/", multistatus(listed));
    }

    // Expects a sync-collection REPORT answered with `changed` (href, ETag), `removed` hrefs
    // and the new token.
    void changes(const std::vector<std::pair<std::string, std::string>>& changed,
                 const std::vector<std::string>& removed, const std::string& new_token) {
        std::string body = "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\">";
        for (const auto& [href, etag] : changed)
            body += "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop><d:getetag>" +
                    etag + "</d:getetag></d:prop><d:status>HTTP/1.1 200 OK</d:status>"
                    "</d:propstat></d:response>";
        for (const std::string& href : removed)
            body += "<d:response><d:href>" + href +
                    "</d:href><d:status>HTTP/1.1 404 Not Found</d:status></d:response>";
        body += "<d:sync-token>" + new_token + "</d:sync-token></d:multistatus>";
        server.expect("REPORT", "/cal/", {207, {{"Content-Type", "application/xml"}}, body, false});
    }

    std::filesystem::path cache_path() const { return listing_cache_path(config); }

    std::string dir;
    AppConfig config;
    std::string bridge_id;  // of the state saved in the directory
};

const std::string B = owned_ics("b", "src-b", "bridge-1", "Beta");
const std::string EVENT =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:x\r\nBEGIN:VEVENT\r\nUID:ev\r\n"
    "DTSTAMP:20240101T000000Z\r\nDTSTART:20240101T000000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

}  // namespace

// The second listing sends one ETag-only listing and downloads only what changed; every
// listing reports exactly what a full listing would.
TEST_F(CachedStore, ListingDownloadsOnlyChangedObjects) {
    open();
    listing({{"/cal/a.ics", "\"a1\"", A}, {"/cal/b.ics", "\"b1\"", B}});
    const auto full = store->list_tasks();
    ASSERT_TRUE(std::filesystem::exists(cache_path()));

    etags({{"/cal/a.ics", "\"a1\""}, {"/cal/b.ics", "\"b1\""}});
    EXPECT_EQ(store->list_tasks(), full);
    EXPECT_THAT(server.requests().back().body, HasSubstr("calendar-query"));
    EXPECT_THAT(server.requests().back().body, Not(HasSubstr("calendar-data")));

    // b changed, an event and a new task appeared: one multiget of exactly those three.
    const std::string b2 = owned_ics("b", "src-b", "bridge-1", "Beta 2");
    const std::string c = todo_ics("c", "Gamma");
    etags({{"/cal/a.ics", "\"a1\""}, {"/cal/b.ics", "\"b2\""}, {"/cal/ev.ics", "\"e1\""},
           {"/cal/c.ics", "\"c1\""}});
    server.expect("REPORT", "/cal/",
                  multistatus({{"/cal/b.ics", "\"b2\"", b2}, {"/cal/ev.ics", "\"e1\"", EVENT},
                               {"/cal/c.ics", "\"c1\"", c}}));
    auto tasks = store->list_tasks();
    const std::string multiget = server.requests().back().body;
    EXPECT_THAT(multiget, HasSubstr("calendar-multiget"));
    EXPECT_THAT(multiget, Not(HasSubstr("/cal/a.ics")));
    EXPECT_THAT(multiget, HasSubstr("<D:href>/cal/ev.ics</D:href>"));
    EXPECT_THAT(keys(tasks), ElementsAre("a", "b", "c"));
    EXPECT_EQ(tasks.at("a"), full.at("a"));
    EXPECT_EQ(tasks.at("b").raw_data, lf(b2));
    EXPECT_EQ(tasks.at("b").etag, "\"b2\"");
    EXPECT_EQ(tasks.at("c").canonical_hash, canonical_hash_from_ics(c));

    // A new store (the next run) reads the cache; the event is known not to be a task, and a
    // deleted object is simply gone.
    store->close();
    open();
    etags({{"/cal/b.ics", "\"b2\""}, {"/cal/ev.ics", "\"e1\""}, {"/cal/c.ics", "\"c1\""}}, true);
    tasks.erase("a");
    EXPECT_EQ(store->list_tasks(), tasks);

    // The handle an update needs comes from the cache too.
    server.expect("PUT", "/cal/b.ics", {204, {}, "", false});
    read_back("/cal/b.ics", "\"b3\"", B);
    EXPECT_EQ(store->update(tasks.at("b"), B).etag, "\"b3\"");
    EXPECT_EQ(server.requests().at(server.requests().size() - 2).header("if-match"), "\"b2\"");
}

// The changed objects come in one calendar-multiget; one whose text its answer cannot carry (a
// control character XML forbids), and all of them when the server refuses the report, are
// read with one GET each.
TEST_F(CachedStore, ChangedObjectsTheMultigetCannotCarryAreReadOneByOne) {
    const std::string c = todo_ics("c",
                                   "line\x0b"
                                   "break");
    open();
    listing({{"/cal/a.ics", "\"a1\"", A}, {"/cal/b.ics", "\"b1\"", B}});
    store->list_tasks();

    const std::string b2 = owned_ics("b", "src-b", "bridge-1", "Beta 2");
    etags({{"/cal/a.ics", "\"a1\""}, {"/cal/b.ics", "\"b2\""}, {"/cal/c.ics", "\"c1\""}});
    server.expect("REPORT", "/cal/",
                  multistatus({{"/cal/b.ics", "\"b2\"", b2}, {"/cal/c.ics", "\"c1\"", c}}));
    server.expect("GET", "/cal/c.ics", {200, {{"ETag", "\"c1\""}}, c, false});
    auto tasks = store->list_tasks();
    EXPECT_THAT(keys(tasks), ElementsAre("a", "b", "c"));
    EXPECT_EQ(tasks.at("b").raw_data, lf(b2));
    EXPECT_EQ(tasks.at("c").canonical_hash, canonical_hash_from_ics(c));

    for (const int status : {400, 501}) {
        SCOPED_TRACE(status);
        const std::string etag = "\"b" + std::to_string(status) + "\"";
        etags({{"/cal/a.ics", "\"a1\""}, {"/cal/b.ics", etag}, {"/cal/c.ics", "\"c1\""}});
        server.expect("REPORT", "/cal/", {status, {}, "", false});
        server.expect("GET", "/cal/b.ics", {200, {{"ETag", etag}}, B, false});
        tasks = store->list_tasks();
        EXPECT_THAT(keys(tasks), ElementsAre("a", "b", "c"));
        EXPECT_EQ(tasks.at("b").etag, etag);
    }
}

// An unreadable object is named once per ETag: a later listing (the next run's included) that
// finds it unchanged only counts it; a new ETag names it again.
TEST_F(CachedStore, UnreadableObjectIsNamedOncePerEtag) {
    const std::string warning = "Warning: skipped unreadable object " + base + "/cal/junk.ics: ";
    open();
    listing({{"/cal/a.ics", "\"a1\"", A}, {"/cal/junk.ics", "\"j1\"", "hello, world"}});
    store->list_tasks();
    auto warnings = store->take_warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], StartsWith(warning));
    EXPECT_EQ(store->unreadable_named_before(), 0u);

    store->close();
    open();
    etags({{"/cal/a.ics", "\"a1\""}, {"/cal/junk.ics", "\"j1\""}}, true);
    EXPECT_THAT(keys(store->list_tasks()), ElementsAre("a"));
    EXPECT_THAT(store->take_warnings(), IsEmpty());
    EXPECT_EQ(store->unreadable_named_before(), 1u);

    etags({{"/cal/a.ics", "\"a1\""}, {"/cal/junk.ics", "\"j2\""}});
    server.expect("REPORT", "/cal/", multistatus({{"/cal/junk.ics", "\"j2\"", "still junk"}}));
    store->list_tasks();
    warnings = store->take_warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], StartsWith(warning));
    EXPECT_EQ(store->unreadable_named_before(), 0u);
}

// Whatever is wrong with the cache or the listing, the answer is a full listing.
TEST_F(CachedStore, UnusableCachesAndEtagsFallBackToAFullListing) {
    open(true, "t1");
    listing({{"/cal/a.ics", "\"a1\"", A}});
    const auto full = store->list_tasks();
    store->close();
    const std::string good = read_file(cache_path());

    struct Case {
        std::string name;
        std::function<void()> spoil;
        // The cache was usable, its token asked for first; the listing was not.
        bool token_first;
    };
    auto write = [&](const std::string& text) {
        std::ofstream(cache_path(), std::ios::binary | std::ios::trunc) << text;
    };
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    const std::vector<Case> cases = {
        {"missing", [&] { std::filesystem::remove(cache_path()); }, false},
        {"damaged", [&] { write(good.substr(0, good.size() / 2)); }, false},
        {"empty", [&] { write(""); }, false},
        {"other collection", [&] { write(replaced(base + "/cal/", base + "/other/")); }, false},
        {"other bridge",
         [&] {
             const BridgeState state = load_state(config.state_path, config.source_path);
             write(replaced(state.bridge_id, "another-bridge"));
         },
         false},
        {"other version", [&] { write(replaced("\"version\":1", "\"version\":2")); }, false},
        {"sync token refused, weak etag listed",
         [&] {
             server.expect("REPORT", "/cal/", {403, {}, "", false});
             check();
             etags({{"/cal/a.ics", "W/\"a1\""}}, true);
             token();  // the full listing asks again
         },
         true},
        {"sync token refused, etag missing",
         [&] {
             server.expect("REPORT", "/cal/", {409, {}, "", false});
             check();
             server.expect("REPORT", "/cal/",
                           multistatus({{"/cal/a.ics", std::nullopt, std::nullopt}}));
             token();
         },
         true},
        {"changed member without etag",
         [&] {
             changes({{"/cal/a.ics", ""}}, {}, "t2");
             token();  // no check made: the listing asks for the token itself
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write(good);
        open(!c.token_first);
        c.spoil();
        listing({{"/cal/a.ics", "\"a1\"", A}});
        EXPECT_EQ(store->list_tasks(), full);
        EXPECT_EQ(server.requests().back().method, "REPORT");
        EXPECT_THAT(server.requests().back().body, HasSubstr("calendar-query"));
        store->close();
    }
}

// With a sync token the next run asks only for what changed since (RFC 6578): a removal and an
// edit, the edit downloaded alone, under another spelling of its href; the listing equals what
// a full listing gives, and the new token is kept for the run after.
TEST_F(CachedStore, ChangesSinceTheSyncTokenAreAppliedToTheCache) {
    const std::string c = todo_ics("c", "Gamma");
    open(true, "t1");
    listing({{"/cal/a.ics", "\"a1\"", A}, {"/cal/b.ics", "\"b1\"", B}, {"/cal/c.ics", "\"c1\"", c}});
    store->list_tasks();
    store->close();
    EXPECT_THAT(read_file(cache_path()), HasSubstr("\"sync_token\":\"t1\""));

    const std::string b2 = owned_ics("b", "src-b", "bridge-1", "Beta 2");
    open(false);
    changes({{"/cal/%62.ics", "\"b2\""}}, {"/cal/c.ics"}, "t2");
    server.expect("REPORT", "/cal/", multistatus({{"/cal/%62.ics", "\"b2\"", b2}}));
    const auto incremental = store->list_tasks();
    EXPECT_THAT(server.requests().at(server.requests().size() - 2).body,
                HasSubstr("<D:sync-token>t1</D:sync-token>"));
    EXPECT_EQ(server.requests().at(server.requests().size() - 2).header("depth"), "0");
    EXPECT_THAT(server.requests().back().body, Not(HasSubstr("a.ics")));
    store->close();
    EXPECT_THAT(read_file(cache_path()), HasSubstr("\"sync_token\":\"t2\""));

    std::filesystem::remove(cache_path());
    open(true, "t2");
    listing({{"/cal/a.ics", "\"a1\"", A}, {"/cal/%62.ics", "\"b2\"", b2}});
    EXPECT_EQ(store->list_tasks(), incremental);
    EXPECT_THAT(keys(incremental), ElementsAre("a", "b"));

    // Nothing changed: no object is downloaded, and the cache is not rewritten.
    store->close();
    const auto written = std::filesystem::last_write_time(cache_path());
    open(false);
    changes({}, {}, "t2");
    EXPECT_EQ(store->list_tasks(), incremental);
    store->close();
    EXPECT_EQ(std::filesystem::last_write_time(cache_path()), written);
}

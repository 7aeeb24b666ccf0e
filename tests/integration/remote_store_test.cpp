// CalDAVStore against a scripted server: the failures real servers will not produce on demand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "integration/remote_fixtures.hpp"
#include "pellory_bridge/errors.hpp"
#include "pellory_bridge/engine/caldav_store.hpp"
#include "pellory_bridge/ical/vtodo.hpp"
#include "support/scripted_http_server.hpp"

using namespace pellory_bridge;
using namespace pellory_test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

// XML parsers turn CRLF inside calendar-data into LF (XML 1.0 section 2.11).
std::string lf(std::string text) {
    std::erase(text, '\r');
    return text;
}

std::vector<std::string> keys(const std::map<std::string, RemoteTask>& listing) {
    std::vector<std::string> out;
    for (const auto& [uid, task] : listing)
        out.push_back(uid);
    return out;
}

class ScriptedStore : public ::testing::Test {
  protected:
    void TearDown() override { EXPECT_THAT(server.problems(), IsEmpty()); }

    CalDAVStore& connect() {
        server.expect("PROPFIND", "/cal/", displayname_response("/cal/"));
        store = std::make_unique<CalDAVStore>(config_for(base + "/cal/", "/tmp", "alice", "pw"));
        store->connect();
        return *store;
    }

    // Expects a listing REPORT answered with `members`.
    void listing(const std::vector<DavMember>& members) {
        server.expect("REPORT", "/cal/", multistatus(members));
    }

    ScriptedHttpServer server;
    const std::string base = server.base_url();
    std::unique_ptr<CalDAVStore> store;
};

const std::string A = owned_ics("a", "src-a", "bridge-1", "Alpha");

}  // namespace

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
    listing({{"/cal/a.ics", "\"new\"", A}, {"/cal/b.ics", "\"fb\"", todo_ics("b")}});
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
    listing({{"/cal/a.ics", "\"2\"", A}});
    EXPECT_EQ(store->update(a, A).etag, "\"2\"");
}

TEST_F(ScriptedStore, Create) {
    const std::string created = owned_ics("pellory-n@local", "n", "bridge-1");
    connect();
    server.expect("PUT", "/cal/pellory-n%40local.ics", {201, {{"ETag", "\"put\""}}, "", false});
    listing({{"/cal/pellory-n%40local.ics", "\"listed\"", created}});
    const RemoteTask task = store->create(created);
    EXPECT_EQ(task.uid, "pellory-n@local");
    EXPECT_EQ(task.href, base + "/cal/pellory-n%40local.ics");
    EXPECT_EQ(task.etag, "\"listed\"");  // the listing's, not the PUT's
    const auto put = server.requests().at(1);
    EXPECT_EQ(put.header("if-none-match"), "*");
    EXPECT_EQ(put.body, created);

    // The server took it but lists it nowhere.
    server.expect("PUT", "/cal/pellory-n%40local.ics", {201, {}, "", false});
    listing({});
    EXPECT_EQ(fails_with<RemoteError>([&] { store->create(created); }).message,
              "Server did not return created task pellory-n@local");
}

TEST_F(ScriptedStore, CreateFailures) {
    connect();
    for (const int status : {412, 500}) {
        server.expect("PUT", "/cal/a.ics", {status, {}, "", false});
        const Failure f = fails_with<RemoteError>([&] { store->create(A); });
        EXPECT_EQ(f.message, "Cannot create remote task a");
        EXPECT_THAT(f.cause, HasSubstr("HTTP " + std::to_string(status)));
    }
    // Text that is not iCalendar never reaches the server.
    EXPECT_EQ(fails_with<RemoteError>([&] { store->create("garbage"); }).message,
              "Server returned malformed iCalendar data");
}

TEST_F(ScriptedStore, UpdateFailures) {
    connect();
    listing({{"/cal/a.ics", "\"1\"", A}});
    const RemoteTask a = store->list_tasks().at("a");

    server.expect("PUT", "/cal/a.ics", {412, {}, "", false});
    Failure f = fails_with<ConflictError>([&] { store->update(a, A); });
    EXPECT_EQ(f.message, "Remote ETag changed during update: a");
    EXPECT_EQ(f.cause, "PUT request failed: HTTP 412 Precondition Failed");

    server.expect("PUT", "/cal/a.ics", {500, {}, "", false});
    f = fails_with<RemoteError>([&] { store->update(a, A); });
    EXPECT_EQ(f.message, "Cannot update remote task a");
    EXPECT_EQ(f.cause, "PUT request failed: HTTP 500 Internal Server Error");

    // The server took the write but the object is gone from the next listing.
    server.expect("PUT", "/cal/a.ics", {204, {}, "", false});
    listing({});
    EXPECT_EQ(fails_with<RemoteError>([&] { store->update(a, A); }).message,
              "Server did not return updated task a");
}

TEST_F(ScriptedStore, UpdateOfAnObjectThatVanishedOrMoved) {
    connect();
    listing({{"/cal/a.ics", "\"1\"", A}});
    const RemoteTask a = store->list_tasks().at("a");

    // Another client changed it; a later listing (here another update's) saw the new ETag.
    listing({{"/cal/a.ics", "\"2\"", A}});
    store->list_tasks();
    EXPECT_EQ(fails_with<ConflictError>([&] { store->update(a, A); }).message,
              "Remote ETag changed: a");

    // Deleted between the plan's listing and the update: one more listing, then the conflict.
    RemoteTask gone = a;
    gone.href = base + "/cal/gone.ics";
    listing({{"/cal/a.ics", "\"2\"", A}});
    EXPECT_EQ(fails_with<ConflictError>([&] { store->update(gone, A); }).message,
              "Remote task disappeared: a");
    // No PUT was sent for either.
    for (const auto& r : server.requests())
        EXPECT_NE(r.method, "PUT");
}

TEST_F(ScriptedStore, UpdateMatchesHrefSpellingsAndSkipsTheCheckForAnEmptyEtag) {
    connect();
    listing({{"/cal/a%40x.ics", "W/\"w1\"", A}});
    RemoteTask a = store->list_tasks().at("a");
    // The state file may hold the href as an earlier listing spelled it.
    a.href = base + "/cal/a@x.ics";
    a.etag = "";
    server.expect("PUT", "/cal/a%40x.ics", {204, {}, "", false});
    listing({{"/cal/a%40x.ics", "W/\"w2\"", A}});
    EXPECT_EQ(store->update(a, A).etag, "W/\"w2\"");
    // The save stays conditional on what the handle holds, weak ETag as the server sent it.
    EXPECT_EQ(server.requests().at(2).header("if-match"), "W/\"w1\"");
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

// Another client's object whose PRIORITY is not an integer is unreadable: skipped like text
// that is not iCalendar, never an end of the listing.
TEST_F(ScriptedStore, InvalidPrioritySkipsTheObject) {
    connect();
    listing({{"/cal/a.ics", "\"1\"", A},
             {"/cal/p.ics", "\"2\"", todo_ics("p", "P", "PRIORITY:high\r\n")}});
    const auto tasks = store->list_tasks();
    EXPECT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks.count("p"), 0u);
}

// Large listings are decoded on several threads; what the listing reports must not depend on
// that: the first failure in server order wins, and every record matches its own object.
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
    broken[200].data = todo_ics("u200", "P", "PRIORITY:high\r\n");
    listing(broken);
    EXPECT_EQ(fails_with<RemoteError>([&] { store->list_tasks(); }).message,
              "Duplicate VTODO UID returned by server: u10");
    broken[120].data = todo_ics("u120");
    listing(broken);
    EXPECT_EQ(store->list_tasks().size(), 299u);
}

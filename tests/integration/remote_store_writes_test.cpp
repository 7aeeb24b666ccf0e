// CalDAVStore against a scripted server: the writes and the read-back of what the server stored,
// in the failures real servers will not produce on demand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "integration/remote_fixtures.hpp"
#include "integration/scripted_store.hpp"
#include "pellory_bridge/engine/store/caldav_store.hpp"
#include "pellory_bridge/errors.hpp"
#include "pellory_bridge/ical/vtodo.hpp"

using namespace pellory_bridge;
using namespace pellory_test;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A write learns the server's record from the object alone: its GET, not the PUT answer (some
// servers answer with a strong ETag for a copy they rewrote), and no listing.
TEST_F(ScriptedStore, CreateReadsTheObjectBack) {
    const std::string created = owned_ics("pellory-n@local", "n", "bridge-1");
    const std::string stored =
        owned_ics("pellory-n@local", "n", "bridge-1", "Task", "CLASS:PUBLIC\r\n");
    connect();
    server.expect("PUT", "/cal/pellory-n%40local.ics", {201, {{"ETag", "\"put\""}}, "", false});
    read_back("/cal/pellory-n%40local.ics", "\"stored\"", stored);
    const RemoteTask task = store->create(created);
    EXPECT_EQ(task.uid, "pellory-n@local");
    EXPECT_EQ(task.href, base + "/cal/pellory-n%40local.ics");
    EXPECT_EQ(task.etag, "\"stored\"");
    EXPECT_EQ(task.raw_data, lf(stored));  // line ends as a listing gives them
    EXPECT_EQ(task.canonical_hash, canonical_hash_from_ics(created));
    EXPECT_THAT(store->take_warnings(), IsEmpty());  // an added property changes nothing
    const auto put = server.requests().at(1);
    EXPECT_EQ(put.header("if-none-match"), "*");
    EXPECT_EQ(put.body, created);

    // Filed elsewhere: one full listing finds it.
    server.expect("PUT", "/cal/pellory-n%40local.ics", {201, {}, "", false});
    server.expect("GET", "/cal/pellory-n%40local.ics", {404, {}, "", false});
    listing({{"/cal/elsewhere.ics", "\"e\"", created}});
    EXPECT_EQ(store->create(created).href, base + "/cal/elsewhere.ics");

    // The server took it but lists it nowhere.
    server.expect("PUT", "/cal/pellory-n%40local.ics", {201, {}, "", false});
    server.expect("GET", "/cal/pellory-n%40local.ics", {404, {}, "", false});
    listing({});
    EXPECT_EQ(fails_with<RemoteError>([&] { store->create(created); }).message,
              "Server did not return created task pellory-n@local");

    server.expect("PUT", "/cal/pellory-n%40local.ics", {201, {}, "", false});
    server.expect("GET", "/cal/pellory-n%40local.ics", {500, {}, "", false});
    const Failure f = fails_with<RemoteError>([&] { store->create(created); });
    EXPECT_EQ(f.message, "Cannot read back remote task pellory-n@local");
    EXPECT_EQ(f.cause, "GET request failed: HTTP 500 Internal Server Error");
}

// What writes left is read back in one calendar-multiget: the server's ETags and forms, a
// warning for a task the server changed, and one GET (then a listing) for an object the answer
// leaves out. An answer that names none of the objects asked for, or a refusal other than a
// failed login, has them read one by one for the rest of the run.
TEST_F(ScriptedStore, WrittenObjectsAreReadBackInOneMultiget) {
    const std::string a = owned_ics("pellory-a@local", "a", "bridge-1");
    const std::string b = owned_ics("pellory-b@local", "b", "bridge-1");
    const std::string b_stored = owned_ics("pellory-b@local", "b", "bridge-1", "Retitled");
    const std::string c = owned_ics("pellory-c@local", "c", "bridge-1");
    const std::string pa = "/cal/pellory-a%40local.ics";
    const std::string pb = "/cal/pellory-b%40local.ics";
    const std::string pc = "/cal/pellory-c%40local.ics";
    const std::vector<SentWrite> sent = {
        {"pellory-a@local", base + pa, "\"put-a\"", a, std::nullopt, "a",
         canonical_hash_from_ics(a)},
        {"pellory-b@local", base + pb, std::nullopt, b, std::nullopt, "b",
         canonical_hash_from_ics(b)},
        {"pellory-c@local", base + pc, std::nullopt, c, std::nullopt, "c",
         canonical_hash_from_ics(c)},
    };
    connect();
    server.expect("REPORT", "/cal/", multistatus({{pa, "\"sa\"", a}, {pb, "\"sb\"", b_stored}}));
    server.expect("GET", pc, {404, {}, "", false});
    listing({{"/cal/elsewhere.ics", "\"e\"", c}});
    const auto records = store->read_written_all(sent);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0]->etag, "\"sa\"");
    EXPECT_EQ(records[0]->href, base + pa);
    EXPECT_EQ(records[1]->etag, "\"sb\"");
    EXPECT_EQ(records[1]->canonical_hash, canonical_hash_from_ics(b_stored));
    EXPECT_EQ(records[2]->href, base + "/cal/elsewhere.ics");
    EXPECT_EQ(store->take_warnings(),
              std::vector<std::string>{"Warning: the server changed the title of task b as it "
                                       "stored it; its form is kept as delivered"});
    const std::string body = server.requests().at(1).body;
    EXPECT_NE(body.find("calendar-multiget"), std::string::npos);
    for (const std::string& path : {pa, pb, pc})
        EXPECT_NE(body.find(path), std::string::npos) << path;

    // A failed login is the read-back's failure, for the caller to retry.
    server.expect("REPORT", "/cal/", {401, {}, "", false});
    EXPECT_EQ(fails_with<RemoteError>([&] { store->read_written_all({sent[0]}); }).message,
              "Cannot read back remote tasks");

    // An answer without the objects: one GET each, and no more multigets this run.
    server.expect("REPORT", "/cal/", multistatus({}));
    server.expect("GET", pa, {200, {{"ETag", "\"ga\""}}, a, false});
    EXPECT_EQ(store->read_written_all({sent[0]}).at(0)->etag, "\"ga\"");
    server.expect("GET", pa, {200, {{"ETag", "\"ga2\""}}, a, false});
    EXPECT_EQ(store->read_written_all({sent[0]}).at(0)->etag, "\"ga2\"");
}

TEST_F(ScriptedStore, RefusedMultigetIsReadWithGets) {
    const std::string a = owned_ics("pellory-a@local", "a", "bridge-1");
    const std::string pa = "/cal/pellory-a%40local.ics";
    const SentWrite sent{"pellory-a@local", base + pa, std::nullopt, a, std::nullopt};
    for (const int status : {400, 403, 404, 501, 503}) {
        SCOPED_TRACE(status);
        connect();
        server.expect("REPORT", "/cal/", {status, {}, "", false});
        server.expect("GET", pa, {200, {{"ETag", "\"g\""}}, a, false});
        EXPECT_EQ(store->read_written_all({sent}).at(0)->etag, "\"g\"");
        store.reset();
    }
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
    EXPECT_EQ(fails_with<CalendarDataError>([&] { store->create("garbage"); }).message,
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

    // The server took the write but the object is gone, from its href and from the listing.
    server.expect("PUT", "/cal/a.ics", {204, {}, "", false});
    server.expect("GET", "/cal/a.ics", {404, {}, "", false});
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
    read_back("/cal/a%40x.ics", "W/\"w2\"", A);
    EXPECT_EQ(store->update(a, A).etag, "W/\"w2\"");
    // The save stays conditional on what the handle holds, weak ETag as the server sent it.
    EXPECT_EQ(server.requests().at(2).header("if-match"), "W/\"w1\"");
}

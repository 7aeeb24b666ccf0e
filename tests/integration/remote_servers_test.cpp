// CalDAVStore against real Radicale, Xandikos, DAViCal, Cyrus, sabre/dav and SOGo started on
// loopback by the test itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <map>
#include <memory>

#include "cli/failure_words.hpp"
#include "integration/remote_fixtures.hpp"
#include "pellory_bridge/caldav/client.hpp"
#include "pellory_bridge/engine/run/failure.hpp"
#include "pellory_bridge/engine/run/sync.hpp"
#include "pellory_bridge/engine/settings/config.hpp"
#include "pellory_bridge/engine/state/state.hpp"
#include "pellory_bridge/engine/store/caldav_store.hpp"
#include "pellory_bridge/errors.hpp"
#include "pellory_bridge/ical/vtodo.hpp"
#include "support/dav_server.hpp"

using namespace pellory_bridge;
using pellory_cli::failure_details;
using namespace pellory_test;
using ::testing::Each;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

std::string collection_name() {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    return name.substr(0, name.find('/'));
}

class RealServer : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        server = &shared_server(GetParam());
        url = server->make_collection(collection_name());
    }

    // Each server's own test user; Radicale and Xandikos here ask for no credentials.
    AppConfig config() const {
        return config_for(url, dir.path(), server->username(), server->password());
    }

    TempDir dir;
    DavServer* server = nullptr;
    std::string url;
};

}  // namespace

TEST_P(RealServer, ConnectsAndListsAnEmptyCollection) {
    const auto count =
        connected_store(config(), [](CalDAVStore& s) { return s.list_tasks().size(); });
    EXPECT_EQ(count, 0u);
}

TEST_P(RealServer, CreateListsTheObjectBackAndNeverOverwrites) {
    CalDAVStore store(config());
    store.connect();
    const std::string ics = owned_ics("pellory-one@local", "one", "bridge-1", "First");
    const RemoteTask created = store.create(ics);
    EXPECT_EQ(created.uid, "pellory-one@local");
    EXPECT_EQ(created.source_id, "one");
    EXPECT_EQ(created.bridge_id, "bridge-1");
    EXPECT_THAT(created.href, StartsWith(url));
    ASSERT_TRUE(created.etag.has_value());
    EXPECT_FALSE(created.etag->empty());
    // The server re-serialises the object; its canonical form stays what we wrote.
    EXPECT_EQ(created.canonical_hash, canonical_hash_from_ics(ics));
    EXPECT_EQ(server->count_objects(url), 1);
    if (GetParam() == "sogo") {
        // SOGo 5.8 ignores If-None-Match: * and replaces the object (204): no client can keep
        // it from overwriting there.
        return;
    }

    const auto [message, cause] = fails_with<RemoteError>(
        [&] { store.create(owned_ics("pellory-one@local", "one", "bridge-1", "Second")); });
    EXPECT_EQ(message, "Cannot create remote task pellory-one@local");
    EXPECT_THAT(cause, HasSubstr("412"));
    const RemoteTask after = store.list_tasks().at("pellory-one@local");
    EXPECT_EQ(after.etag, created.etag);
    EXPECT_EQ(after.raw_data, created.raw_data);
    EXPECT_EQ(server->count_objects(url), 1);
    store.close();
}

TEST_P(RealServer, UpdateWithTheListedEtag) {
    CalDAVStore store(config());
    store.connect();
    const RemoteTask created = store.create(owned_ics("pellory-u@local", "u", "b", "Before"));
    const std::string changed = owned_ics("pellory-u@local", "u", "b", "After");
    const RemoteTask updated = store.update(created, changed);
    EXPECT_EQ(updated.href, created.href);
    EXPECT_NE(updated.etag, created.etag);
    EXPECT_THAT(updated.raw_data, HasSubstr("After"));
    EXPECT_EQ(updated.canonical_hash, canonical_hash_from_ics(changed));
    EXPECT_EQ(server->count_objects(url), 1);
}

TEST_P(RealServer, UpdateAfterAnotherClientChangedTheObjectIsAConflict) {
    CalDAVStore ours(config());
    ours.connect();
    const RemoteTask planned = ours.create(owned_ics("pellory-c@local", "c", "b", "Ours"));

    connected_store(config(), [&](CalDAVStore& theirs) {
        theirs.update(theirs.list_tasks().at("pellory-c@local"),
                      owned_ics("pellory-c@local", "c", "b", "Theirs"));
    });
    // Our cache still holds the old ETag: the conditional PUT is refused by the server.
    auto [message, cause] = fails_with<ConflictError>(
        [&] { ours.update(planned, owned_ics("pellory-c@local", "c", "b", "Mine")); });
    EXPECT_EQ(message, "Remote ETag changed during update: pellory-c@local");
    EXPECT_THAT(cause, HasSubstr("412"));
    // After a fresh listing the change is seen before any write.
    ours.list_tasks();
    message = fails_with<ConflictError>(
                  [&] { ours.update(planned, owned_ics("pellory-c@local", "c", "b", "Mine")); })
                  .message;
    EXPECT_EQ(message, "Remote ETag changed: pellory-c@local");
    EXPECT_THAT(ours.list_tasks().at("pellory-c@local").raw_data, HasSubstr("Theirs"));
}

TEST_P(RealServer, CompletedAndCancelledObjectsAreListed) {
    CalDAVStore store(config());
    store.connect();
    store.create(todo_ics("open", "Open", "STATUS:NEEDS-ACTION\r\n"));
    store.create(todo_ics("done", "Done", "STATUS:COMPLETED\r\nCOMPLETED:20240102T000000Z\r\n"));
    store.create(todo_ics("dropped", "Dropped", "STATUS:CANCELLED\r\n"));
    store.create(todo_ics("busy", "Busy", "STATUS:IN-PROCESS\r\nPERCENT-COMPLETE:50\r\n"));
    const auto tasks = store.list_tasks();
    EXPECT_EQ(tasks.size(), 4u);
    EXPECT_EQ(tasks.count("done"), 1u);
    EXPECT_EQ(tasks.count("dropped"), 1u);
}

TEST_P(RealServer, FirstSyncCreatesAndSecondSyncChangesNothing) {
    const AppConfig cfg = config();
    std::ofstream(cfg.source_path) << "# Tasks\n"
                                      "- [ ] Buy milk @priority(3)\n"
                                      "- [x] Pay invoice @id(inv-7) @due(2024-05-01T09:00Z) #work\n"
                                      "- [ ] Call Ana @due(2024-06-01T09:00+02:00) #home #calls\n";
    const SyncOutcome first =
        connected_store(cfg, [&](CalDAVStore& s) { return run_sync(cfg, s); });
    ASSERT_EQ(first.plan.size(), 3u);
    EXPECT_THAT(first.plan, Each(Field(&SyncAction::kind, ActionKind::CREATE)));
    EXPECT_EQ(server->count_objects(url), 3);

    const SyncOutcome second =
        connected_store(cfg, [&](CalDAVStore& s) { return run_sync(cfg, s); });
    ASSERT_EQ(second.plan.size(), 3u);
    EXPECT_THAT(second.plan, Each(Field(&SyncAction::kind, ActionKind::NOOP)));
    EXPECT_EQ(server->count_objects(url), 3);
}

// Ten tasks written side by side on four connections, read back with one multiget: every
// object once, the state at the server's ETags, and nothing left to do.
TEST_P(RealServer, ParallelFirstSyncRecordsWhatTheServerHolds) {
    AppConfig cfg = config();
    cfg.max_connections = 4;
    {
        std::ofstream out(cfg.source_path);
        for (int i = 1; i <= 10; ++i)
            out << "- [ ] Task " << i << " @id(t" << i << ")\n";
    }
    int gets = 0;
    caldav::set_default_request_log([&gets](const std::string& line) {
        if (line.starts_with("> GET "))
            ++gets;
    });
    const SyncOutcome first =
        connected_store(cfg, [&](CalDAVStore& s) { return run_sync(cfg, s); });
    caldav::set_default_request_log(nullptr);
    EXPECT_THAT(first.plan, Each(Field(&SyncAction::kind, ActionKind::CREATE)));
    EXPECT_EQ(gets, 0);
    EXPECT_EQ(server->count_objects(url), 10);
    const auto objects = connected_store(cfg, [](CalDAVStore& s) { return s.list_tasks(); });
    const BridgeState state = load_state(cfg.state_path, cfg.source_path);
    ASSERT_EQ(state.entries.size(), 10u);
    for (const auto& [source_id, entry] : state.entries) {
        const auto it = objects.find(entry.uid);
        ASSERT_NE(it, objects.end()) << source_id;
        EXPECT_EQ(entry.etag, it->second.etag) << source_id;
    }
    const SyncOutcome second =
        connected_store(cfg, [&](CalDAVStore& s) { return run_sync(cfg, s); });
    EXPECT_THAT(second.plan, Each(Field(&SyncAction::kind, ActionKind::NOOP)));
}

namespace {

// Requests sent and 401s received, from the client's request log.
struct Traffic {
    int requests = 0;
    int challenges = 0;
};

// The traffic of `body`, logged by every client made meanwhile.
template <typename F>
Traffic traffic_of(F&& body) {
    auto traffic = std::make_shared<Traffic>();
    caldav::set_default_request_log([traffic](const std::string& line) {
        if (line.starts_with("> "))
            ++traffic->requests;
        if (line.starts_with("< 401"))
            ++traffic->challenges;
    });
    try {
        body();
    } catch (...) {
        caldav::set_default_request_log(nullptr);
        throw;
    }
    caldav::set_default_request_log(nullptr);
    return *traffic;
}

}  // namespace

// With `auto`, the first run learns the server's scheme from its 401 and the listing cache keeps
// it: a sync with nothing to do sends its credentials with the first request and meets no
// challenge, but for Digest's one per connection (it answers the server's nonce). Radicale
// asks for credentials here (htpasswd); Xandikos never does.
TEST_P(RealServer, NoChangeSyncWithAutoMeetsNoChallengeAfterTheFirstRun) {
    std::unique_ptr<DavServer> own;
    AppConfig cfg = config();
    if (GetParam() == "radicale") {
        own = DavServer::start({"radicale", "alice", "correct horse"});
        cfg = config_for(own->make_collection("tasks"), dir.path(), "alice", "correct horse");
    }
    ASSERT_EQ(cfg.auth, caldav::AuthMode::AUTO);
    std::ofstream(cfg.source_path) << "- [ ] One @id(one)\n- [ ] Two #home\n";
    const auto sync = [&] {
        return traffic_of([&] {
            const SyncOutcome outcome =
                connected_store(cfg, [&](CalDAVStore& s) { return run_sync(cfg, s); });
            EXPECT_EQ(outcome.plan.size(), 2u);
        });
    };
    const Traffic first = sync();
    const Traffic second = sync();
    const Traffic third = sync();
    const int per_connection = GetParam() == "sabre" ? 1 : 0;
    EXPECT_GE(first.challenges, GetParam() == "xandikos" ? 0 : 1);
    EXPECT_EQ(second.challenges, per_connection);
    EXPECT_EQ(third.challenges, per_connection);
    // The second run still takes the sync token the first (without a state yet) did not.
    EXPECT_LE(third.requests, second.requests);
    RecordProperty("first_sync_requests", first.requests);
    RecordProperty("no_change_sync_requests", third.requests);
    std::cout << GetParam() << ": first sync " << first.requests << " requests ("
              << first.challenges << " 401), no-change syncs " << second.requests << " and "
              << third.requests << " requests (" << second.challenges << " and " << third.challenges
              << " 401)\n";
}

// DAViCal: hrefs are absolute paths under /caldav.php/, ETags are quoted MD5 sums, an update
// answers 204 and a failed precondition 412 with a DAV:error body. Cyrus re-folds lines, splits
// CATEGORIES into one line per value and answers a PUT with a strong ETag of its rewritten copy;
// SOGo adds CLASS:PUBLIC; both still read back equal to what we wrote.
INSTANTIATE_TEST_SUITE_P(Servers, RealServer,
                         ::testing::Values("radicale", "xandikos", "davical", "cyrus", "sabre",
                                           "sogo"),
                         [](const auto& param_info) { return param_info.param; });

// How each authentication setting fares against a server's offer: connects (a listing and a
// write pass, so the scheme that worked is kept for later requests) or fails with 401.
struct AuthCase {
    std::string auth;
    std::string password;  // empty: the right one
    bool connects;
    std::string cause = {};  // of a refusal: what the cause line says the server did
};

// The cause line of a failed connection.
std::string cause_line(const AppConfig& cfg) {
    CalDAVStore store(cfg);
    try {
        store.connect();
    } catch (const RemoteError&) {
        const auto lines = failure_details(std::current_exception());
        return lines.empty() ? std::string() : lines.front();
    }
    return "(connected)";
}

void check_auth_settings(const std::string& kind, const std::vector<AuthCase>& cases) {
    TempDir dir;
    DavServer& server = shared_server(kind);
    for (const AuthCase& c : cases) {
        SCOPED_TRACE(c.auth + (c.password.empty() ? "" : " with a wrong password"));
        // Cyrus refuses a UID that another calendar of the user holds (RFC 4791 no-uid-conflict).
        const std::string name = "auth-" + c.auth + c.password;
        const std::string url = server.make_collection(name);
        AppConfig cfg = config_for(url, dir.path(), server.username(),
                                   c.password.empty() ? server.password() : c.password);
        cfg.auth = auth_mode_from_text(c.auth).value();
        if (c.connects) {
            EXPECT_EQ(connected_store(cfg,
                                      [&](CalDAVStore& s) {
                                          s.create(todo_ics(name));
                                          return s.list_tasks().size();
                                      }),
                      1u);
        } else {
            CalDAVStore store(cfg);
            const auto [message, cause] = fails_with<RemoteError>([&] { store.connect(); });
            EXPECT_EQ(message, "Cannot connect to the configured CalDAV collection");
            EXPECT_EQ(cause, "PROPFIND request failed: HTTP 401 Unauthorized");
            EXPECT_THAT(cause_line(cfg), HasSubstr(c.cause));
        }
    }
}

// Cyrus offers SCRAM, Digest (md5-sess), NTLM and Basic, and then refuses libcurl's Digest
// answer: "auto" gets in through Basic.
// With "digest" the refusal names the Basic it leaves out.
TEST(RealServerAuth, CyrusSettings) {
    check_auth_settings("cyrus", {{"auto", "", true},
                                  {"basic", "", true},
                                  {"digest", "", false,
                                   "(the server did not accept the user name or password; it "
                                   "also offers Basic, which caldav.auth = \"digest\" leaves "
                                   "out)"},
                                  {"auto", "wrong", false,
                                   "(the server did not accept the user name or password)"}});
}

// sabre/dav takes Digest only: "basic" is told so, not sent back to check the password.
TEST(RealServerAuth, SabreSettings) {
    check_auth_settings("sabre", {{"auto", "", true},
                                  {"digest", "", true},
                                  {"basic", "", false,
                                   "(the server offers Digest authentication and caldav.auth = "
                                   "\"basic\" allows Basic only)"},
                                  {"auto", "wrong", false,
                                   "(the server did not accept the user name or password)"}});
}

// SOGo and DAViCal take Basic only: "digest" sends no credentials and says why.
TEST(RealServerAuth, SogoSettings) {
    check_auth_settings("sogo", {{"auto", "", true},
                                 {"digest", "", false,
                                  "(the server offers Basic authentication and caldav.auth = "
                                  "\"digest\" allows Digest only, so the user name and "
                                  "password were not sent)"}});
}

TEST(RealServerAuth, DavicalSettings) {
    check_auth_settings("davical", {{"basic", "", true},
                                    {"digest", "", false,
                                     "(the server offers Basic authentication and caldav.auth = "
                                     "\"digest\" allows Digest only, so the user name and "
                                     "password were not sent)"}});
}

// Xandikos asks for no credentials: "digest" sends every request whole and syncs.
TEST(RealServerAuth, XandikosDigestWithoutChallenge) {
    TempDir dir;
    DavServer& server = shared_server("xandikos");
    AppConfig cfg = config_for(server.make_collection("auth-digest"), dir.path(), "alice", "pw");
    cfg.auth = caldav::AuthMode::DIGEST;
    std::ofstream(cfg.source_path) << "- [ ] One @id(one)\n- [ ] Two\n";
    const auto sync = [&] {
        return connected_store(cfg, [&](CalDAVStore& s) { return run_sync(cfg, s); });
    };
    EXPECT_THAT(sync().plan, Each(Field(&SyncAction::kind, ActionKind::CREATE)));
    EXPECT_THAT(sync().plan, Each(Field(&SyncAction::kind, ActionKind::NOOP)));
    EXPECT_EQ(server.count_objects(cfg.collection_url), 2);
}

// Radicale offers HTTP Basic only (htpasswd); Xandikos has no authentication of its own.
// Digest is covered against the scripted server.
TEST(RealServerAuth, RadicaleBasicAuthentication) {
    TempDir dir;
    auto server = DavServer::start({"radicale", "alice", "correct horse"});
    const std::string url = server->make_collection("tasks");
    EXPECT_EQ(connected_store(config_for(url, dir.path(), "alice", "correct horse"),
                              [](CalDAVStore& s) { return s.list_tasks().size(); }),
              0u);

    CalDAVStore store(config_for(url, dir.path(), "alice", "wrong horse"));
    const auto [message, cause] = fails_with<RemoteError>([&] { store.connect(); });
    EXPECT_EQ(message, "Cannot connect to the configured CalDAV collection");
    EXPECT_EQ(cause, "PROPFIND request failed: HTTP 401 Unauthorized");
    EXPECT_FALSE(store.connected());

    // The right password with "digest": the server offers Basic only, and is told so.
    AppConfig digest = config_for(url, dir.path(), "alice", "correct horse");
    digest.auth = caldav::AuthMode::DIGEST;
    EXPECT_EQ(cause_line(digest),
              "Cause: PROPFIND " + url +
                  ": HTTP 401 Unauthorized (the server offers Basic authentication and "
                  "caldav.auth = \"digest\" allows Digest only, so the user name and password "
                  "were not sent)");
}

TEST(RealServerTls, VerificationRefusesASelfSignedCertificateUnlessTurnedOff) {
    TempDir dir;
    DavServerOptions options;
    options.tls = true;
    auto server = DavServer::start(options);
    const std::string url = server->make_collection("tasks");
    ASSERT_THAT(url, StartsWith("https://"));

    CalDAVStore verifying(config_for(url, dir.path()));
    const auto [message, cause] = fails_with<RemoteError>([&] { verifying.connect(); });
    EXPECT_EQ(message, "Cannot connect to the configured CalDAV collection");
    EXPECT_THAT(cause, HasSubstr("certificate"));

    AppConfig trusting = config_for(url, dir.path());
    trusting.verify_tls = false;
    EXPECT_EQ(connected_store(trusting, [](CalDAVStore& s) { return s.list_tasks().size(); }), 0u);
}

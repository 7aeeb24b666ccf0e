// The listing cache and the write read-back against real servers: what the requests cost, a
// server that rewrites what it stores, and, over random sequences of edits by us and by others,
// the same listing and the same plan with or without the cache.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "cli/explain.hpp"
#include "fakes/memory_store.hpp"
#include "integration/remote_fixtures.hpp"
#include "pellory_bridge/caldav/client.hpp"
#include "pellory_bridge/engine/plan/planner.hpp"
#include "pellory_bridge/engine/run/sync.hpp"
#include "pellory_bridge/engine/state/listing_cache.hpp"
#include "pellory_bridge/engine/state/state.hpp"
#include "pellory_bridge/engine/store/caldav_store.hpp"
#include "pellory_bridge/errors.hpp"
#include "pellory_bridge/ical/vtodo.hpp"
#include "support/dav_server.hpp"
#include "support/fault_proxy.hpp"

using namespace pellory_bridge;
using namespace pellory_test;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

std::map<std::string, int> count_methods(const std::vector<ProxyRequest>& requests,
                                         std::size_t from = 0) {
    std::map<std::string, int> counts;
    for (std::size_t i = from; i < requests.size(); ++i)
        ++counts[requests[i].method];
    return counts;
}

void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

SyncOutcome sync_with(const AppConfig& config, std::vector<std::string>* warnings = nullptr,
                      SyncOptions options = {}) {
    return connected_store(config, [&](CalDAVStore& store) {
        SyncOutcome outcome = run_sync(config, store, options);
        if (warnings)
            *warnings = store.take_warnings();
        return outcome;
    });
}

}  // namespace

// A first sync of N tasks costs N PUTs, one listing and one multiget that reads them back; a
// sync with nothing changed, the one right after included, is one request, what changed since the last listing
// (sync-collection), and downloads no object at all; one object changed by another client
// costs one multiget more. A token the server no longer knows brings back the check of the
// collection.
TEST(RequestCounts, FirstSyncNoChangeSyncAndOneChange) {
    TempDir dir;
    auto server = DavServer::start({"radicale"});
    const std::string direct = server->make_collection("tasks");
    FaultProxy proxy(server->port());
    const std::string url = proxy.base_url() + direct.substr(server->base_url().size());
    const AppConfig config = config_for(url, dir.path());

    std::string tasks;
    for (int i = 0; i < 12; ++i)
        tasks += "- [ ] Task " + std::to_string(i) + " @id(t" + std::to_string(i) + ")\n";
    write_text(config.source_path, tasks);

    sync_with(config);
    auto counts = count_methods(proxy.requests());
    EXPECT_EQ(counts["PUT"], 12);
    EXPECT_EQ(counts["GET"], 0);
    EXPECT_EQ(counts["REPORT"], 2);
    // The connection's check of the collection, which also brings the sync token kept with
    // the first sync's listing cache.
    EXPECT_EQ(counts["PROPFIND"], 1);

    // So the sync right after is one request already: the objects the first sync wrote are
    // known by the ETags read back, and none is fetched.
    std::size_t seen = proxy.requests().size();
    EXPECT_THAT(sync_with(config).plan, Each(Field(&SyncAction::kind, ActionKind::NOOP)));
    EXPECT_EQ(count_methods(proxy.requests(), seen), (std::map<std::string, int>{{"REPORT", 1}}));

    // Without the cache: one full listing, whose size the quiet sync is measured against.
    std::filesystem::remove(listing_cache_path(config));
    sync_with(config);
    const std::size_t listing_bytes = proxy.requests().back().response_bytes;

    seen = proxy.requests().size();
    const auto state_time = std::filesystem::last_write_time(config.state_path);
    const SyncOutcome quiet = sync_with(config);
    EXPECT_EQ(std::filesystem::last_write_time(config.state_path), state_time);
    EXPECT_THAT(quiet.plan, Each(Field(&SyncAction::kind, ActionKind::NOOP)));
    counts = count_methods(proxy.requests(), seen);
    EXPECT_EQ(counts, (std::map<std::string, int>{{"REPORT", 1}}));
    // The answer names no member: a tenth of the listing's bytes is far more than it needs.
    EXPECT_LT(proxy.requests().back().response_bytes * 10, listing_bytes);

    // A token the server no longer knows costs an ETag listing, still without object data.
    {
        const auto cache_path = listing_cache_path(config);
        std::ifstream in(cache_path, std::ios::binary);
        std::string cache((std::istreambuf_iterator<char>(in)), {});
        const auto at = cache.find("\"sync_token\":\"");
        ASSERT_NE(at, std::string::npos);
        cache.insert(at + 14, "unknown-");
        write_text(cache_path, cache);
        seen = proxy.requests().size();
        EXPECT_THAT(sync_with(config).plan, Each(Field(&SyncAction::kind, ActionKind::NOOP)));
        counts = count_methods(proxy.requests(), seen);
        // The check that follows also brings the token for next time.
        EXPECT_EQ(counts, (std::map<std::string, int>{{"PROPFIND", 1}, {"REPORT", 2}}));
    }

    // Another client edits one object.
    connected_store(config_for(url, dir.path() + "/elsewhere"), [&](CalDAVStore& theirs) {
        const auto listing = theirs.list_tasks();
        const RemoteTask& one = listing.begin()->second;
        std::string text = one.raw_data;
        text.insert(text.find("END:VTODO"), "COMMENT:theirs\r\n");
        theirs.update(one, text);
    });
    seen = proxy.requests().size();
    const SyncOutcome after = sync_with(config);
    EXPECT_EQ(std::count_if(after.plan.begin(), after.plan.end(),
                            [](const SyncAction& a) { return a.kind == ActionKind::ADOPT; }),
              1);  // a COMMENT is no part of a task: the new ETag is adopted
    counts = count_methods(proxy.requests(), seen);
    EXPECT_EQ(counts, (std::map<std::string, int>{{"REPORT", 2}}));
}

// A configuration that keeps its listing cache elsewhere (`state.cache_path`, as `pellory
// init` and every desktop profile write it) pays what one beside the state pays: behind a
// password, a no-change sync is one REPORT (the scheme that worked and the collection's check
// come from that cache, not from a file beside the state that is never written).
TEST(RequestCounts, NoChangeSyncWithCachePathElsewhereIsOneReport) {
    TempDir dir;
    DavServerOptions options;
    options.kind = "radicale";
    options.username = "pellory";
    options.password = "test-password";
    auto server = DavServer::start(options);
    const std::string direct = server->make_collection("tasks");
    FaultProxy proxy(server->port());
    const std::string url = proxy.base_url() + direct.substr(server->base_url().size());
    AppConfig config = config_for(url, dir.path(), server->username(), server->password());
    std::filesystem::create_directories(dir.path() + "/cache");
    config.cache_path = dir.path() + "/cache/listing.cache";
    write_text(config.source_path, "- [ ] One @id(one)\n- [ ] Two @id(two)\n");
    sync_with(config);
    ASSERT_TRUE(std::filesystem::exists(config.cache_path));
    EXPECT_FALSE(std::filesystem::exists(config.state_path.string() + ".cache"));

    const std::size_t seen = proxy.requests().size();
    EXPECT_THAT(sync_with(config).plan, Each(Field(&SyncAction::kind, ActionKind::NOOP)));
    EXPECT_EQ(count_methods(proxy.requests(), seen), (std::map<std::string, int>{{"REPORT", 1}}));
}

// The check of the collection left to the listing is still made, with the messages of the
// connection's own check, when the sync-collection REPORT is not answered: here the collection
// is gone, and the run fails as one that checks first does.
TEST(RequestCounts, CollectionGoneSinceTheLastListingFailsAsTheCheckSays) {
    TempDir dir;
    auto server = DavServer::start({"radicale"});
    const std::string direct = server->make_collection("tasks");
    FaultProxy proxy(server->port());
    const std::string url = proxy.base_url() + direct.substr(server->base_url().size());
    const AppConfig config = config_for(url, dir.path());
    write_text(config.source_path, "- [ ] One @id(one)\n");
    for (int run = 0; run < 3; ++run)
        sync_with(config);  // the last one lists by sync token

    pellory_bridge::caldav::Client client(direct, "", "", true);
    ASSERT_EQ(client.request("DELETE", direct).status / 100, 2);
    const std::size_t seen = proxy.requests().size();
    const Failure deferred = fails_with<RemoteError>([&] { sync_with(config); });
    EXPECT_EQ(count_methods(proxy.requests(), seen),
              (std::map<std::string, int>{{"PROPFIND", 1}, {"REPORT", 1}}));
    std::filesystem::remove(listing_cache_path(config));
    const Failure checked = fails_with<RemoteError>([&] { sync_with(config); });
    EXPECT_EQ(deferred.message, "Cannot connect to the configured CalDAV collection");
    EXPECT_EQ(deferred.message, checked.message);
    EXPECT_EQ(deferred.cause, checked.cause);
}

// Xandikos stores an escaped "\n" in TEXT as a line break. The first sync warns once, naming the
// task and the field; from then on the server's form counts as delivered. Radicale and DAViCal
// store what they are sent and say nothing.
class RewritingServer : public ::testing::TestWithParam<std::string> {};

TEST_P(RewritingServer, WarnsOnceAndPlansNoUpdateForever) {
    TempDir dir;
    auto server = DavServer::start({GetParam()});
    const AppConfig config = config_for(server->make_collection("tasks"), dir.path(),
                                        server->username(), server->password());
    write_text(config.source_path,
               "- [ ] Copy C:\\new\\tasks @id(path)\n- [ ] Plain title @id(plain)\n");
    std::vector<std::string> warnings;
    sync_with(config, &warnings);
    if (GetParam() == "xandikos") {
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_THAT(warnings[0], HasSubstr("title"));
        EXPECT_THAT(warnings[0], HasSubstr("task path"));
    } else {
        EXPECT_THAT(warnings, IsEmpty());
    }
    for (int run = 0; run < 2; ++run) {
        const SyncOutcome again = sync_with(config, &warnings);
        EXPECT_THAT(again.plan, Each(Field(&SyncAction::kind, ActionKind::NOOP)));
        EXPECT_THAT(warnings, IsEmpty());
        // The same without the cache.
        std::filesystem::remove(listing_cache_path(config));
    }
    // A real change of the title is still delivered.
    write_text(config.source_path,
               "- [ ] Copy C:\\new\\tasks again @id(path)\n- [ ] Plain title @id(plain)\n");
    const SyncOutcome changed = sync_with(config);
    EXPECT_EQ(changed.plan[0].kind, ActionKind::UPDATE);
    EXPECT_EQ(sync_with(config).plan[0].kind, ActionKind::NOOP);
}

INSTANTIATE_TEST_SUITE_P(Servers, RewritingServer,
                         ::testing::Values("radicale", "xandikos", "davical"),
                         [](const auto& param_info) { return param_info.param; });

namespace {

// One world: a task file, its state and a collection, seen by Pellory and by "another client".
struct World {
    virtual ~World() = default;
    virtual std::vector<SyncAction> plan(bool use_cache) = 0;
    virtual void sync() = 0;
    virtual void put_foreign(const std::string& ics) = 0;
    // Another client's edit of the object with `uid`, adding a COMMENT.
    virtual void edit(const std::string& uid) = 0;
    virtual void remove(const std::string& uid) = 0;
    virtual std::vector<std::string> uids() = 0;
};

const std::string BRIDGE = "prop-bridge";

BridgeState fixed_state(const std::filesystem::path& source) {
    BridgeState state = new_state(source);
    state.bridge_id = BRIDGE;
    return state;
}

std::string commented(std::string text) {
    const auto at = text.find("END:VTODO");
    return text.insert(at, "COMMENT:edited elsewhere\r\n");
}

// A listing as text, so that a difference shows what differs.
std::string described(const std::map<std::string, RemoteTask>& listing) {
    std::string out;
    for (const auto& [uid, t] : listing)
        out += uid + " " + t.source_id + " " + t.bridge_id + " " + t.href + " " +
               t.etag.value_or("-") + " " + t.canonical_hash + "\n" + t.raw_data + "\n";
    return out;
}

struct MemoryWorld : World {
    explicit MemoryWorld(const std::string& dir) : config(config_for("http://memory/", dir)) {
        save_state(config.state_path, fixed_state(config.source_path));
    }
    std::vector<SyncAction> plan(bool) override {
        SyncOptions options;
        options.dry_run = true;
        return run_sync(config, store, options).plan;
    }
    void sync() override {
        SyncOptions options;
        options.resolve_local = ResolveLocal::all();
        try {
            run_sync(config, store, options);
        } catch (const ConflictError&) {
        }
    }
    void put_foreign(const std::string& ics) override { store.put_object(ics); }
    void edit(const std::string& uid) override {
        if (const auto object = store.object(uid))
            store.put_object(commented(object->data));
    }
    void remove(const std::string& uid) override { store.remove_object(uid); }
    std::vector<std::string> uids() override {
        std::vector<std::string> out;
        for (const auto& object : store.objects())
            out.push_back(object.uid);
        return out;
    }
    AppConfig config;
    fakes::MemoryStore store;
};

struct ServerWorld : World {
    ServerWorld(const std::string& dir, DavServer& server, const std::string& name)
        : config(config_for(server.make_collection(name), dir, server.username(),
                            server.password())) {
        save_state(config.state_path, fixed_state(config.source_path));
        client = std::make_unique<caldav::Client>(config.collection_url, server.username(),
                                                  server.password(), true);
    }
    std::vector<SyncAction> plan(bool use_cache) override {
        const auto cache = listing_cache_path(config);
        const auto aside = std::filesystem::path(cache.string() + ".aside");
        const bool had = std::filesystem::exists(cache);
        if (!use_cache && had)
            std::filesystem::rename(cache, aside);
        listings[use_cache] = connected_store(config, [&](CalDAVStore& store) {
            store.use_cache_of(BRIDGE);
            return store.list_tasks();
        });
        if (!use_cache)
            std::filesystem::remove(cache);  // the listing just wrote one
        SyncOptions options;
        options.dry_run = true;
        std::vector<SyncAction> plan =
            connected_store(config, [&](CalDAVStore& store) { return run_sync(config, store, options); })
                .plan;
        if (!use_cache) {
            std::filesystem::remove(cache);
            if (had)
                std::filesystem::rename(aside, cache);
        }
        return plan;
    }
    void sync() override {
        SyncOptions options;
        options.resolve_local = ResolveLocal::all();
        try {
            sync_with(config, nullptr, options);
        } catch (const ConflictError&) {
        }
    }
    void put_foreign(const std::string& ics) override {
        const std::string uid = metadata_from_ics(ics).uid;
        client->request("PUT", config.collection_url + uid + ".ics", {caldav::ICS_TYPE}, ics);
    }
    std::map<std::string, RemoteTask> raw_listing() {
        AppConfig plain = config;
        plain.state_path = config.state_path.string() + ".nowhere";
        return connected_store(plain, [](CalDAVStore& s) { return s.list_tasks(); });
    }
    void edit(const std::string& uid) override {
        const auto listing = raw_listing();
        const auto it = listing.find(uid);
        if (it != listing.end())
            client->request("PUT", it->second.href, {caldav::ICS_TYPE},
                            commented(it->second.raw_data));
    }
    void remove(const std::string& uid) override {
        const auto listing = raw_listing();
        const auto it = listing.find(uid);
        if (it != listing.end())
            client->request("DELETE", it->second.href);
    }
    std::vector<std::string> uids() override {
        std::vector<std::string> out;
        for (const auto& [uid, task] : raw_listing())
            out.push_back(uid);
        return out;
    }
    AppConfig config;
    std::unique_ptr<caldav::Client> client;
    std::map<bool, std::map<std::string, RemoteTask>> listings;
};

}  // namespace

// Random steps of local edits, other clients' edits, deletions, foreign objects and lost,
// stale or damaged caches or sync tokens: the plan with the cache equals the plan of a full
// listing, on the server and on the in-memory store alike, at every step. Each server keeps
// its own sync-collection history; Radicale runs three sequences, the others one.
class SamePlan : public ::testing::TestWithParam<std::string> {};

TEST_P(SamePlan, IncrementalListingPlansAsTheFullListing) {
    auto server = DavServer::start({GetParam()});
    const std::vector<unsigned> seeds =
        GetParam() == "radicale" ? std::vector<unsigned>{1u, 2u, 3u} : std::vector<unsigned>{1u};
    for (const unsigned seed : seeds) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        TempDir memory_dir;
        TempDir server_dir;
        MemoryWorld memory(memory_dir.path());
        ServerWorld remote(server_dir.path(), *server, "prop" + std::to_string(seed));
        std::vector<World*> worlds{&memory, &remote};
        std::mt19937 random(seed);
        std::map<std::string, std::string> titles;  // by source ID
        int foreign = 0;
        std::string stale_cache;
        const auto cache = listing_cache_path(remote.config);

        write_text(memory.config.source_path, "");
        write_text(remote.config.source_path, "");
        auto write_tasks = [&] {
            std::string text;
            for (const auto& [id, title] : titles)
                text += "- [ ] " + title + " @id(" + id + ")\n";
            write_text(memory.config.source_path, text);
            write_text(remote.config.source_path, text);
        };
        for (int step = 0; step < 14; ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            const int what = static_cast<int>(random() % 7);
            const std::string n = std::to_string(random() % 6);
            std::vector<std::string> uids = remote.uids();
            const std::string some_uid =
                uids.empty() ? std::string() : uids[random() % uids.size()];
            switch (what) {
                case 0:
                case 1:  // a local edit: a task added or retitled
                    titles["t" + n] = "Title " + std::to_string(step) + " of t" + n;
                    write_tasks();
                    break;
                case 2:  // a local deletion
                    titles.erase("t" + n);
                    write_tasks();
                    break;
                case 3: {  // another client's object
                    const std::string ics =
                        todo_ics("foreign-" + std::to_string(++foreign), "Theirs " + n);
                    for (World* world : worlds)
                        world->put_foreign(ics);
                    break;
                }
                case 4:  // another client edits or deletes an object
                    if (!some_uid.empty()) {
                        const bool edit = random() % 2 == 0;
                        for (World* world : worlds) {
                            if (edit)
                                world->edit(some_uid);
                            else
                                world->remove(some_uid);
                        }
                    }
                    break;
                case 5:  // the cache is lost, damaged, replaced by an older one or holds a
                         // sync token the server does not know
                    if (random() % 4 == 0) {
                        std::ifstream in(cache, std::ios::binary);
                        std::string text((std::istreambuf_iterator<char>(in)), {});
                        const auto at = text.find("\"sync_token\":\"");
                        if (at != std::string::npos)
                            write_text(cache, text.insert(at + 14, "unknown-"));
                    } else if (random() % 3 == 0)
                        std::filesystem::remove(cache);
                    else if (random() % 2 == 0)
                        write_text(cache, "{\"format\": \"pellory-listing-cache\", \"objects\": [");
                    else if (!stale_cache.empty())
                        write_text(cache, stale_cache);
                    break;
                default:
                    break;
            }
            const auto incremental = remote.plan(true);
            const auto full = remote.plan(false);
            EXPECT_EQ(pellory_cli::plan_json(incremental), pellory_cli::plan_json(full));
            EXPECT_EQ(pellory_cli::plan_json(memory.plan(false)), pellory_cli::plan_json(full));
            EXPECT_EQ(described(remote.listings[true]), described(remote.listings[false]));
            if (std::filesystem::exists(cache) && random() % 3 == 0) {
                std::ifstream in(cache, std::ios::binary);
                stale_cache.assign(std::istreambuf_iterator<char>(in), {});
            }
            if (random() % 2 == 0) {
                for (World* world : worlds)
                    world->sync();
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, SamePlan,
                         ::testing::Values("radicale", "xandikos", "davical", "cyrus", "sabre",
                                           "sogo"),
                         [](const auto& param_info) { return param_info.param; });

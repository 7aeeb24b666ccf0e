// Parallel writes over HTTP/2: a first sync through a real HTTP/2-over-TLS front (Apache httpd
// with mod_http2) before Radicale negotiates h2 for every request and sends its writes as
// streams side by side on one connection, not one connection per writer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "integration/remote_fixtures.hpp"
#include "pellory_bridge/engine/run/sync.hpp"
#include "pellory_bridge/engine/store/caldav_store.hpp"
#include "support/dav_server.hpp"
#include "support/h2_front.hpp"

using namespace pellory_bridge;
using namespace pellory_test;
using ::testing::Each;
using ::testing::Field;

namespace {

constexpr int TASKS = 30;

SyncOutcome sync_with(const AppConfig& config) {
    return connected_store(config, [&](CalDAVStore& store) { return run_sync(config, store, {}); });
}

// One line per request ("HTTP/2.0 PUT 201 /path from port 41234"), for a failure message that
// shows the connections.
std::string describe(const std::vector<FrontRequest>& requests) {
    std::string text;
    for (const FrontRequest& r : requests) {
        text += r.protocol + " " + r.method + " " + std::to_string(r.status) + " " + r.path +
                " from port " + std::to_string(r.client_port) + "\n";
    }
    return text;
}

}  // namespace

TEST(Http2Writes, FirstSyncWritesEveryTaskAsStreamsOfOneConnection) {
    TempDir dir;
    const auto server = DavServer::start({"radicale"});
    const std::string direct = server->make_collection("tasks");
    H2Front front(server->base_url());
    AppConfig config =
        config_for(front.url() + direct.substr(server->base_url().size()), dir.path());
    config.ca_file = front.ca_file();
    config.max_connections = 4;

    std::ofstream tasks(config.source_path, std::ios::binary);
    for (int i = 0; i < TASKS; ++i)
        tasks << "- [ ] Task " << i << " @id(t" << i << ")\n";
    tasks.close();

    sync_with(config);
    const std::vector<FrontRequest> requests = front.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_THAT(requests, Each(Field(&FrontRequest::protocol, "HTTP/2.0"))) << describe(requests);

    std::map<std::string, std::set<int>> ports;  // by method
    int puts = 0;
    for (const FrontRequest& r : requests) {
        ports[r.method].insert(r.client_port);
        if (r.method == "PUT") {
            ++puts;
            EXPECT_EQ(r.status, 201) << r.path;
        }
    }
    EXPECT_EQ(puts, TASKS) << describe(requests);
    EXPECT_EQ(ports["PUT"].size(), 1u)
        << "the writes came over " << ports["PUT"].size() << " connections:\n"
        << describe(requests);

    // Everything arrived: the server holds every task, and the next sync has nothing to do.
    EXPECT_EQ(server->count_objects(direct), TASKS);
    EXPECT_THAT(sync_with(config).plan, Each(Field(&SyncAction::kind, ActionKind::NOOP)));
}

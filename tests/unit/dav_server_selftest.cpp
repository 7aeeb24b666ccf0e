/*
 * Checks the test harness itself: a started DAV server takes a new collection and counts its
 * objects, and the fault proxy passes requests through or fails them when told.
 */
#include <gtest/gtest.h>

#include "support/dav_server.hpp"

using pellory_test::DavServer;

TEST(DavServer, StartsBothServersAndMakesCollections) {
    for (const char* kind : {"radicale", "xandikos", "davical"}) {
        auto server = DavServer::start({.kind = kind});
        const std::string url = server->make_collection("tasks");
        EXPECT_EQ(server->count_objects(url), 0) << kind;
    }
    auto secured = DavServer::start({.kind = "radicale", .username = "alice", .password = "pw", .tls = true});
    EXPECT_EQ(secured->base_url().rfind("https://", 0), 0u);
    EXPECT_EQ(secured->count_objects(secured->make_collection("tasks")), 0);
}

#include "support/fault_proxy.hpp"

TEST(FaultProxy, ForwardsAndInjects) {
    auto server = DavServer::start({.kind = "radicale"});
    const std::string url = server->make_collection("tasks");
    pellory_test::FaultProxy proxy(server->port());
    // The collection's path is cut off by the length of the server's base URL, so both URLs name
    // one collection.
    const std::string via_proxy = proxy.base_url() + url.substr(server->base_url().size());
    // The harness's own REPORT goes through the proxy: it must arrive unchanged.
    EXPECT_EQ(server->count_objects(via_proxy), 0);
    // One REPORT is affected: the next count throws, the following one succeeds.
    proxy.fault_method("REPORT", 1, 1, pellory_test::Fault::unavailable);
    EXPECT_THROW(server->count_objects(via_proxy), std::runtime_error);
    EXPECT_EQ(server->count_objects(via_proxy), 0);
    EXPECT_EQ(proxy.faults(), 1);
}

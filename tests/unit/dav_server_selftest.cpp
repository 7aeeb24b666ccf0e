#include <gtest/gtest.h>

#include "support/dav_server.hpp"

using pellory_test::DavServer;

TEST(DavServer, StartsBothServersAndMakesCollections) {
    for (const char* kind : {"radicale", "xandikos"}) {
        auto server = DavServer::start({.kind = kind});
        const std::string url = server->make_collection("tasks");
        EXPECT_EQ(server->count_objects(url), 0) << kind;
    }
    auto secured = DavServer::start({.kind = "radicale", .username = "alice", .password = "pw", .tls = true});
    EXPECT_EQ(secured->base_url().rfind("https://", 0), 0u);
    EXPECT_EQ(secured->count_objects(secured->make_collection("tasks")), 0);
}

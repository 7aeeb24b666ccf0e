#pragma once
// A CalDAVStore on a scripted server, for the store's tests of failures real servers will not
// produce on demand.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "integration/remote_fixtures.hpp"
#include "pellory_bridge/engine/store/caldav_store.hpp"
#include "support/scripted_http_server.hpp"

namespace pellory_test {

// XML parsers turn CRLF inside calendar-data into LF (XML 1.0 section 2.11).
inline std::string lf(std::string text) {
    std::erase(text, '\r');
    return text;
}

inline std::vector<std::string> keys(
    const std::map<std::string, pellory_bridge::RemoteTask>& listing) {
    std::vector<std::string> out;
    for (const auto& [uid, task] : listing)
        out.push_back(uid);
    return out;
}

class ScriptedStore : public ::testing::Test {
  protected:
    void TearDown() override { EXPECT_THAT(server.problems(), ::testing::IsEmpty()); }

    pellory_bridge::CalDAVStore& connect() {
        server.expect("PROPFIND", "/cal/", displayname_response("/cal/"));
        store = std::make_unique<pellory_bridge::CalDAVStore>(
            config_for(base + "/cal/", "/tmp", "alice", "pw"));
        store->connect();
        return *store;
    }

    // Expects a listing REPORT answered with `members`.
    void listing(const std::vector<DavMember>& members) {
        server.expect("REPORT", "/cal/", multistatus(members));
    }

    // Expects the GET that reads a written object back.
    void read_back(const std::string& path, const std::string& etag, const std::string& data) {
        server.expect("GET", path, {200, {{"ETag", etag}}, data, false});
    }

    ScriptedHttpServer server;
    const std::string base = server.base_url();
    std::unique_ptr<pellory_bridge::CalDAVStore> store;
};

inline const std::string A = owned_ics("a", "src-a", "bridge-1", "Alpha");

}  // namespace pellory_test

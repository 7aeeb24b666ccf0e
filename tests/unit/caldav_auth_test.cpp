// The authentication settings against a scripted server that challenges with Digest and Basic
// and takes Basic only, the way Cyrus treats libcurl's Digest answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pellory_bridge/caldav/client.hpp"
#include "support/scripted_http_server.hpp"

using namespace pellory_bridge::caldav;
using pellory_test::displayname_response;
using pellory_test::HttpAuth;
using pellory_test::multistatus;
using pellory_test::RecordedRequest;
using pellory_test::ScriptedHttpServer;
using ::testing::IsEmpty;

namespace {

// The scheme each request answered with: "" (none), "basic" or "digest".
std::vector<std::string> schemes(const std::vector<RecordedRequest>& requests) {
    std::vector<std::string> out;
    for (const auto& r : requests) {
        const auto header = r.header("authorization");
        out.push_back(!header ? "" : header->rfind("Basic ", 0) == 0 ? "basic" : "digest");
    }
    return out;
}

}  // namespace

TEST(CaldavAuth, EachSettingAgainstAServerThatTakesOnlyBasicBehindDigest) {
    using V = std::vector<std::string>;
    struct Case {
        std::string name;
        AuthMode mode;
        std::string password;
        bool connects;
        V schemes;  // of every request the server saw
    };
    const std::vector<Case> cases = {
        // Asks, answers Digest, is refused, tries Basic once; the REPORT then goes out with
        // Basic at once.
        {"auto", AuthMode::AUTO, "right", true, V{"", "digest", "basic", "basic"}},
        {"basic", AuthMode::BASIC, "right", true, V{"basic", "basic"}},
        {"digest", AuthMode::DIGEST, "right", false, V{"", "digest"}},
        // A wrong password costs one Basic try, no more, and stays a 401.
        {"auto, wrong password", AuthMode::AUTO, "wrong", false, V{"", "digest", "basic"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpServer server;
        server.require_auth(HttpAuth::BASIC_BEHIND_DIGEST, "alice", "right");
        if (c.connects) {
            server.expect("PROPFIND", "/cal/", displayname_response("/cal/"))
                .expect("REPORT", "/cal/", multistatus({}));
        }
        ClientOptions o;
        o.url = server.base_url() + "/cal/";
        o.username = "alice";
        o.password = c.password;
        o.auth = c.mode;
        Client client(o);
        auto calendar = client.calendar(client.url());
        if (c.connects) {
            EXPECT_EQ(calendar->display_name(), "Tasks");
            EXPECT_THAT(calendar->search_todos(), IsEmpty());
        } else {
            try {
                calendar->display_name();
                ADD_FAILURE() << "no error";
            } catch (const HttpError& e) {
                EXPECT_EQ(e.status(), 401);
            }
        }
        EXPECT_EQ(schemes(server.requests()), c.schemes);
        EXPECT_THAT(server.problems(), IsEmpty());
    }
}

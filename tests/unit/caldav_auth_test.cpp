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

// Each setting against each offer, with the scheme the client goes on with and, for a refusal,
// what the 401 said. `first` is the scheme remembered from an earlier run (AUTO only).
TEST(CaldavAuth, SchemesSentAndRefusalsAgainstEachOffer) {
    using V = std::vector<std::string>;
    struct Case {
        std::string name;
        HttpAuth server;
        AuthMode mode;
        AuthScheme first;
        V schemes;          // of every request the server saw; the first two are PROPFIND
        AuthScheme worked;  // auth_scheme() after a connection; NONE also for a refusal
        V offered;          // of the refusal; empty: connects
        bool sent = false;
    };
    const AuthScheme NONE = AuthScheme::NONE;
    const AuthScheme BASIC = AuthScheme::BASIC;
    const AuthScheme DIGEST = AuthScheme::DIGEST;
    const std::vector<Case> cases = {
        // A server that asks for nothing gets every request whole, whatever the setting.
        {"digest, no authentication", HttpAuth::NONE, AuthMode::DIGEST, NONE, V{"", ""}, NONE},
        {"auto, no authentication", HttpAuth::NONE, AuthMode::AUTO, NONE, V{"", ""}, NONE},
        {"auto, Basic", HttpAuth::BASIC, AuthMode::AUTO, NONE, V{"", "basic", "basic"}, BASIC},
        {"auto, Digest", HttpAuth::DIGEST, AuthMode::AUTO, NONE, V{"", "digest", "digest"}, DIGEST},
        {"digest, Digest", HttpAuth::DIGEST, AuthMode::DIGEST, NONE, V{"", "digest", "digest"},
         DIGEST},
        // The remembered scheme goes first; when the server no longer takes it, the 401 teaches
        // the client again.
        {"auto remembering Basic, Basic", HttpAuth::BASIC, AuthMode::AUTO, BASIC,
         V{"basic", "basic"}, BASIC},
        {"auto remembering Basic, Basic behind Digest", HttpAuth::BASIC_BEHIND_DIGEST,
         AuthMode::AUTO, BASIC, V{"basic", "basic"}, BASIC},
        {"auto remembering Basic, Digest", HttpAuth::DIGEST, AuthMode::AUTO, BASIC,
         V{"basic", "digest", "digest"}, DIGEST},
        // Digest cannot go first: it answers a challenge.
        {"auto remembering Digest, Digest", HttpAuth::DIGEST, AuthMode::AUTO, DIGEST,
         V{"", "digest", "digest"}, DIGEST},
        // The wrong scheme: refused with what the server offered; Digest never sends anything
        // to a Basic-only server.
        {"digest, Basic", HttpAuth::BASIC, AuthMode::DIGEST, NONE, V{""}, NONE, V{"Basic"}, false},
        {"basic, Digest", HttpAuth::DIGEST, AuthMode::BASIC, NONE, V{"basic"}, NONE, V{"Digest"},
         true},
        {"digest, Basic behind Digest", HttpAuth::BASIC_BEHIND_DIGEST, AuthMode::DIGEST, NONE,
         V{"", "digest"}, NONE, V{"Digest", "Basic"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpServer server;
        if (c.server != HttpAuth::NONE)
            server.require_auth(c.server, "alice", "right");
        const bool connects = c.offered.empty();
        if (connects) {
            server.expect("PROPFIND", "/cal/", displayname_response("/cal/"))
                .expect("PROPFIND", "/cal/", displayname_response("/cal/"));
        }
        ClientOptions o;
        o.url = server.base_url() + "/cal/";
        o.username = "alice";
        o.password = "right";
        o.auth = c.mode;
        o.first_scheme = c.first;
        Client client(o);
        auto calendar = client.calendar(client.url());
        if (connects) {
            try {
                EXPECT_EQ(calendar->display_name(), "Tasks");
                EXPECT_EQ(calendar->display_name(), "Tasks");
            } catch (const Error& e) {
                ADD_FAILURE() << e.what();
            }
        } else {
            try {
                calendar->display_name();
                ADD_FAILURE() << "no error";
            } catch (const HttpError& e) {
                EXPECT_EQ(e.status(), 401);
                ASSERT_TRUE(e.auth_refusal().has_value());
                EXPECT_EQ(e.auth_refusal()->offered, c.offered);
                EXPECT_EQ(e.auth_refusal()->allowed,
                          c.mode == AuthMode::BASIC ? V{"Basic"} : V{"Digest"});
                EXPECT_EQ(e.auth_refusal()->credentials_sent, c.sent);
            }
        }
        EXPECT_EQ(schemes(server.requests()), c.schemes);
        EXPECT_EQ(client.auth_scheme(), c.worked);
        // Every request carried its body: none went out empty to draw a challenge.
        for (const RecordedRequest& r : server.requests())
            EXPECT_EQ(r.body, PROPFIND_DISPLAYNAME) << r.method;
        EXPECT_THAT(server.problems(), IsEmpty());
    }
}

TEST(CaldavAuth, ChallengeSchemesOfOneField) {
    using V = std::vector<std::string>;
    const std::vector<std::pair<std::string, V>> cases = {
        {"Basic realm=\"x\"", V{"Basic"}},
        // RFC 9110 section 11.6.1's example: commas inside quotes and between parameters.
        {"Newauth realm=\"apps\", type=1, title=\"Login to \\\"apps\\\"\", Basic realm=\"simple\"",
         V{"Newauth", "Basic"}},
        {"Digest realm=\"a, b\", nonce=\"n\", qop=\"auth,auth-int\", algorithm=MD5, Basic "
         "realm=\"a\"",
         V{"Digest", "Basic"}},
        {"Negotiate, NTLM", V{"Negotiate", "NTLM"}},
        {"Negotiate abc+/==", V{"Negotiate"}},
        {"SCRAM-SHA-256 realm=\"r\", Bearer", V{"SCRAM-SHA-256", "Bearer"}},
        {"realm = \"only a parameter\"", V{}},
        {"", V{}},
        {" , ,", V{}},
    };
    for (const auto& [field, schemes] : cases) {
        SCOPED_TRACE(field);
        EXPECT_EQ(challenge_schemes(field), schemes);
    }
}

// What a user sees when the server cannot be used: the message, its cause line and a hint, and
// which failed writes are tried again.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>

#include "cli/failure_words.hpp"
#include "pellory_bridge/caldav/client.hpp"
#include "pellory_bridge/caldav/url.hpp"
#include "pellory_bridge/engine/plan/planner.hpp"
#include "pellory_bridge/engine/run/failure.hpp"
#include "pellory_bridge/engine/run/sync.hpp"
#include "pellory_bridge/engine/settings/config.hpp"
#include "pellory_bridge/engine/state/state.hpp"
#include "pellory_bridge/engine/store/caldav_store.hpp"
#include "pellory_bridge/errors.hpp"
#include "pellory_bridge/taskfile/parser.hpp"
#include "support/dav_server.hpp"
#include "support/scripted_http_server.hpp"

using namespace pellory_bridge;
using pellory_cli::failure_details;
using pellory_test::HttpAuth;
using pellory_test::ScriptedHttpServer;
using pellory_test::ScriptedResponse;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

// The connect test searches the reported lines for this text, so it must be something no ordinary
// message contains. The authentication test also gives it to the server as the password to accept.
const std::string PASSWORD = "s3cret-pw";

// Fills in only the URL and the credentials. Other settings keep their AppConfig defaults, and
// tests change them on the returned copy.
AppConfig config_at(const std::string& url) {
    AppConfig config;
    config.collection_url = url;
    config.username = "alice";
    config.password = PASSWORD;
    return config;
}

// Keeps the two levels of a failure apart: the text of the outer exception, and the cause and hint
// lines worked out from the whole exception chain.
struct Report {
    std::string message;
    std::vector<std::string> details;
};

// Only RemoteError is caught. Another exception type leaves the function and fails the test, so
// this also checks that connect() reports its failures as RemoteError.
Report connect_failure(const AppConfig& config) {
    CalDAVStore store(config);
    try {
        store.connect();
    } catch (const RemoteError& e) {
        // The details need the exception in flight, not just e.what(), because the client's error
        // is nested inside it. std::current_exception() gives that only while the handler is
        // running.
        return {e.what(), failure_details(std::current_exception())};
    }
    // ADD_FAILURE records the failure and carries on, which lets a function with a return value
    // use it. The empty report then fails the caller's comparisons as well.
    ADD_FAILURE() << "connected";
    return {};
}

// No headers and an empty body, so the cause line can rest on the status alone, with no server
// text quoted in it.
ScriptedResponse answer(int status) {
    return {status, {}, ""};
}

}  // namespace

TEST(FailureReport, ConnectFailuresNameTheirCause) {
    const std::string CONNECT = "Cannot connect to the configured CalDAV collection";
    // Starting a server per case: the URL of each is only known once it runs.
    struct Case {
        const char* name;
        std::function<std::string()> start;  // gives the collection URL
        std::vector<std::string> lines;      // "{url}" stands for the URL without user info
    };
    // The start functions put their server here so that it is still running when connect_failure
    // uses the URL they returned. Both pointers are declared before the cases because the lambdas
    // hold references to them.
    std::unique_ptr<ScriptedHttpServer> server;
    std::unique_ptr<pellory_test::DavServer> radicale;
    // Returns a function that starts the server later, when its case runs. The response is
    // captured by copy because the parameter is gone by then; the server pointer is captured by
    // reference so that the test body owns the result.
    auto scripted = [&](ScriptedResponse response) {
        return [&server, response] {
            server = std::make_unique<ScriptedHttpServer>();
            server->expect("PROPFIND", "/cal/", response);
            return server->base_url() + "/cal/";
        };
    };
    const std::string URL_HINT = "Hint: check caldav.collection_url";
    const std::vector<Case> cases = {
        {"wrong password",
         [&] {
             server = std::make_unique<ScriptedHttpServer>();
             // The server expects "another" while config_at sends PASSWORD, so the user name is
             // right and only the password is refused.
             server->require_auth(HttpAuth::BASIC, "alice", "another");
             return server->base_url() + "/cal/";
         },
         {"Cause: PROPFIND {url}: HTTP 401 Unauthorized (the server did not accept the user name "
          "or password)",
          "Hint: check PELLORY_CALDAV_USERNAME and PELLORY_CALDAV_PASSWORD"}},
        {"forbidden",
         scripted(answer(403)),
         {"Cause: PROPFIND {url}: HTTP 403 Forbidden (the server does not let this account do "
          "that here)",
          "Hint: check that this account may use caldav.collection_url"}},
        {"wrong path, user info in the URL",
         [&] {
             server = std::make_unique<ScriptedHttpServer>();
             server->expect("PROPFIND", "/cal/", answer(404));
             return "http://alice:" + PASSWORD + "@" + server->base_url().substr(7) + "/cal/";
         },
         {"Cause: PROPFIND {url}: HTTP 404 Not Found (there is nothing at this URL)", URL_HINT}},
        {"not a collection",
         scripted(answer(405)),
         {"Cause: PROPFIND {url}: HTTP 405 Method Not Allowed (this URL does not take the request; "
          "it may not be a calendar collection)",
          URL_HINT}},
        {"server error",
         scripted(answer(500)),
         {"Cause: PROPFIND {url}: HTTP 500 Internal Server Error (the server failed; its log may "
          "say why)"}},
        {"nothing listening",
         [] {
             std::string url;
             {
                 // The server lives only inside this inner block. Its URL holds a port that was
                 // really in use a moment ago and has no listener once the block ends, which gives
                 // a refused connection without guessing a free port.
                 ScriptedHttpServer gone;
                 url = gone.base_url() + "/cal/";
             }
             return url;
         },
         {"Cause: PROPFIND {url}: connection refused (nothing listens at {host})",
          "Hint: check that the server is running and the host and port in "
          "caldav.collection_url"}},
        {"unknown host",
         [] { return std::string("http://pellory-test.invalid/cal/"); },
         {"Cause: PROPFIND {url}: host not found (pellory-test.invalid)",
          "Hint: check the host name in caldav.collection_url"}},
        {"self-signed certificate",
         [&] {
             pellory_test::DavServerOptions options;
             // config_at names no certificate file, so the handshake fails before any request is
             // sent. The collection in the path therefore does not have to exist.
             options.tls = true;
             radicale = pellory_test::DavServer::start(options);
             return radicale->base_url() + "/test/cal/";
         },
         {"Cause: PROPFIND {url}: TLS verification failed (SSL certificate problem: self-signed "
          "certificate)",
          "Hint: for a server with a self-signed certificate or a private authority, name that "
          "certificate (a PEM file) in caldav.ca_file; caldav.verify_tls = false only as a last "
          "resort, as it lets anyone on the way pose as the server"}},
        {"stalled server",
         [&] {
             ScriptedResponse stall;
             stall.stall = true;
             // scripted() only builds the start function; the second pair of parentheses runs it
             // at once and yields the URL.
             return scripted(stall)();
         },
         {"Cause: PROPFIND {url}: timed out: the server stopped responding (nothing for 1 s)",
          "Hint: set PELLORY_HTTP_STALL_SECONDS to wait longer for a slow server"}},
    };
    // Shortens the wait for the stalled server and fixes the "1 s" in its expected line. The last
    // argument replaces a value already set in the environment.
    ASSERT_EQ(setenv("PELLORY_HTTP_STALL_SECONDS", "1", 1), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The server must be started before the expected lines are completed, since they contain
        // its URL.
        const std::string url = c.start();
        const std::string shown = caldav::redact_url(url);
        std::vector<std::string> expected = c.lines;
        for (std::string& line : expected) {
            for (const auto& [key, value] :
                 {std::pair<std::string, std::string>{"{url}", shown},
                  {"{host}", caldav::url_origin(shown).substr(7)}}) {
                if (const std::size_t at = line.find(key); at != std::string::npos)
                    line.replace(at, key.size(), value);
            }
        }
        const Report report = connect_failure(config_at(url));
        // The message is the same for every cause; only the detail lines tell the cases apart.
        EXPECT_EQ(report.message, CONNECT);
        // Compares number, order and full text. The 500 case lists one line, so a hint appearing
        // there would fail it.
        EXPECT_THAT(report.details, ElementsAreArray(expected));
        for (const std::string& line : report.details) {
            EXPECT_THAT(line, Not(HasSubstr(PASSWORD)));
            EXPECT_THAT(line, Not(HasSubstr("alice")));
        }
        // Stops this case's server before the next one starts, so no case can be answered by an
        // earlier server.
        server.reset();
        radicale.reset();
    }
    // The environment belongs to the whole process, so a leftover value would give later tests the
    // one-second limit too.
    unsetenv("PELLORY_HTTP_STALL_SECONDS");
}

// A 401 whose challenges the setting cannot answer is no wrong password: the cause names what
// the server offered and what caldav.auth allows.
TEST(FailureReport, AuthenticationSchemesTheSettingCannotAnswer) {
    // The meaning is the text in brackets after the status, and the hint is given without its
    // "Hint: " prefix. Both are completed where the report is compared.
    struct Case {
        const char* name;
        HttpAuth server;  // NONE: a canned 401 with `challenge`
        std::string challenge;
        std::string auth;
        std::string meaning;
        std::string hint;
    };
    const std::string CREDENTIALS = "check PELLORY_CALDAV_USERNAME and PELLORY_CALDAV_PASSWORD";
    const std::vector<Case> cases = {
        {"digest on Basic", HttpAuth::BASIC, "", "digest",
         "the server offers Basic authentication and caldav.auth = \"digest\" allows Digest "
         "only, so the user name and password were not sent",
         "set caldav.auth = \"auto\" (or \"basic\")"},
        {"basic on Digest", HttpAuth::DIGEST, "", "basic",
         "the server offers Digest authentication and caldav.auth = \"basic\" allows Basic only",
         "set caldav.auth = \"auto\" (or \"digest\")"},
        {"digest refused beside Basic", HttpAuth::BASIC_BEHIND_DIGEST, "", "digest",
         "the server did not accept the user name or password; it also offers Basic, which "
         "caldav.auth = \"digest\" leaves out",
         CREDENTIALS + ", or set caldav.auth = \"auto\""},
        // SOGo spells the scheme in lower case.
        {"digest on lower-case basic", HttpAuth::NONE, "basic realm=\"SOGo\"", "digest",
         "the server offers Basic authentication and caldav.auth = \"digest\" allows Digest "
         "only, so the user name and password were not sent",
         "set caldav.auth = \"auto\" (or \"basic\")"},
        {"auto on Negotiate only", HttpAuth::NONE, "Negotiate, NTLM", "auto",
         "the server offers Negotiate and NTLM authentication; Pellory answers Basic or Digest "
         "only, so the user name and password were not sent",
         "ask the server's administrator for Basic or Digest authentication"},
        {"auto, wrong password", HttpAuth::BASIC, "", "auto",
         "the server did not accept the user name or password", CREDENTIALS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpServer server;
        // A canned header allows challenges that require_auth is not used for here: a scheme in
        // lower case, and a list with neither Basic nor Digest in it.
        if (c.server == HttpAuth::NONE)
            server.expect("PROPFIND", "/cal/", {401, {{"WWW-Authenticate", c.challenge}}, ""});
        else
            server.require_auth(c.server, "alice", PASSWORD);
        AppConfig config = config_at(server.base_url() + "/cal/");
        config.auth = auth_mode_from_text(c.auth).value();
        // Converting to std::string compares the characters; two const char pointers would compare
        // addresses. The wrong password is tied to this case name, so the two must be changed
        // together. In the other cases the configured password is the one given to require_auth,
        // and the refusal has another reason.
        if (c.name == std::string("auto, wrong password"))
            config.password = "wrong";
        const Report report = connect_failure(config);
        EXPECT_THAT(report.details,
                    ElementsAreArray({"Cause: PROPFIND " + server.base_url() +
                                          "/cal/: HTTP 401 Unauthorized (" + c.meaning + ")",
                                      "Hint: " + c.hint}));
    }
}

// Lines are produced only when the exception chain holds an error of the CalDAV client. Other
// nested errors, plain remote errors and cancellation give an empty list, and user info in a URL
// is left out of the cause.
TEST(FailureReport, NoLinesWithoutAClientError) {
    // Runs the callable and returns the lines for what it throws. If nothing is thrown, the
    // placeholder entry makes the IsEmpty checks fail instead of passing by accident.
    auto details = [](auto&& thrower) {
        try {
            thrower();
        } catch (...) {
            return failure_details(std::current_exception());
        }
        return std::vector<std::string>{"nothing thrown"};
    };
    EXPECT_THAT(details([] {
                    try {
                        throw std::runtime_error("library text");
                    } catch (...) {
                        // Has a nested exception, but one from outside the client, so its "library
                        // text" must not turn into a cause line.
                        std::throw_with_nested(ParseError("Cannot read source file: x"));
                    }
                }),
                IsEmpty());
    EXPECT_THAT(details([] { throw RemoteError("Plain"); }), IsEmpty());
    EXPECT_THAT(details([] { throw CancelledError("Sync cancelled"); }), IsEmpty());
    // A client error thrown bare (the desktop may hold one) is explained too.
    EXPECT_THAT(details([] { throw caldav::HttpError("GET", 404, "http://u:p@h/x"); }),
                ElementsAreArray({"Cause: GET http://h/x: HTTP 404 Not Found (there is nothing "
                                  "at this URL)",
                                  "Hint: check caldav.collection_url"}));
}

TEST(FailureReport, OnlyWritesThatMaySucceedAreRetried) {
    using std::chrono::seconds;
    struct Case {
        const char* name;
        std::function<void()> fail;  // throws the client's error
        bool retry;
        // The shortest wait the server asked for, or zero if it named none. It is reported even
        // when the advice is not to retry, as in the 503 case with 3600 seconds.
        seconds at_least;
    };
    // Builds a function that throws later. The status and the wait are captured by copy because
    // the parameters no longer exist when the case runs.
    auto http = [](long status, std::optional<seconds> after = std::nullopt) {
        return [=] { throw caldav::HttpError("PUT", status, "http://h/x.ics", after); };
    };
    // The texts are the same or empty for each kind, so the advice can depend only on the kind of
    // error.
    auto transport = [](caldav::ErrorKind kind) {
        return [=] { throw caldav::Error("PUT request failed", {kind, "PUT", "", ""}); };
    };
    // Client errors are final except 408, 425 and 429, which may pass with time. Server errors are
    // retried unless the requested wait is too long: 30 seconds is accepted and 3600 is not. A
    // failed certificate check, an oversized answer or a redirect elsewhere would only happen
    // again.
    const std::vector<Case> cases = {
        {"400", http(400), false, seconds(0)},
        {"403", http(403), false, seconds(0)},
        {"404", http(404), false, seconds(0)},
        {"413", http(413), false, seconds(0)},
        {"415", http(415), false, seconds(0)},
        {"408", http(408), true, seconds(0)},
        {"425", http(425), true, seconds(0)},
        {"429 with Retry-After", http(429, seconds(30)), true, seconds(30)},
        {"503 asking for too long a wait", http(503, seconds(3600)), false, seconds(3600)},
        {"500", http(500), true, seconds(0)},
        {"502", http(502), true, seconds(0)},
        {"refused", transport(caldav::ErrorKind::REFUSED), true, seconds(0)},
        {"stalled", transport(caldav::ErrorKind::STALLED), true, seconds(0)},
        {"TLS", transport(caldav::ErrorKind::TLS_VERIFY), false, seconds(0)},
        {"too large", transport(caldav::ErrorKind::TOO_LARGE), false, seconds(0)},
        {"another server", transport(caldav::ErrorKind::REDIRECTED_ELSEWHERE), false, seconds(0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            try {
                c.fail();
            } catch (...) {
                // std::throw_with_nested attaches the exception being handled, so it has to be
                // called inside this handler. The result has the client's error below a
                // RemoteError, and retry_advice must look beneath the outer exception to find it.
                std::throw_with_nested(RemoteError("Cannot update remote task x"));
            }
        } catch (const RemoteError& e) {
            const RetryAdvice advice = retry_advice(e);
            EXPECT_EQ(advice.retry, c.retry);
            EXPECT_EQ(advice.at_least, c.at_least);
        }
    }
    // A server failure without a client error below it is retried, as always.
    EXPECT_TRUE(retry_advice(RemoteError("Server did not return created task x")).retry);
}

// Drives a real plan through execute_plan against a scripted server, checking the number of
// attempts, the waits between them and the wording of the final error. The plan is built once and
// reused, while each case gets its own server and store.
TEST(FailureReport, RefusedWriteIsNotRetriedAndNamesItsStatus) {
    const pellory_test::TempDir dir;
    const std::filesystem::path source = dir.path() + "/tasks.md";
    // The temporary stream is closed at the end of this statement, so the task is on disk before
    // parse_file reads it.
    std::ofstream(source) << "- [ ] Alpha @id(alpha)\n";
    const BridgeState state = new_state(source);
    // With a new state and no remote tasks, the one task in the file gives exactly one action, a
    // create.
    const std::vector<SyncAction> plan = build_plan(parse_file(source), state, {}, PlanOptions{});
    // Must stop the test if it fails, because the next line reads plan[0].
    ASSERT_EQ(plan.size(), 1u);
    const std::string uid = plan[0].uid;
    // The object's path comes from the uid in the plan, encoded as a single path segment, so the
    // scripted PUT matches the request the store makes.
    const std::string target = "/cal/" + caldav::percent_encode_segment(uid) + ".ics";

    struct Case {
        const char* name;
        ScriptedResponse put;
        int puts;                   // attempts made
        std::vector<double> waits;  // between them
        std::string cause_end;      // how the cause line ends
    };
    // Retry-After asks for 3 seconds, longer than the 1 and 2 seconds waited without it, so both
    // waits are 3.
    ScriptedResponse busy{503, {{"Retry-After", "3"}}, ""};
    ScriptedResponse failing{500,
                             {{"Content-Type", "text/plain; charset=utf-8"}},
                             "\n  Database is locked\r\nat line 7\n"};
    // For an HTML page the title is quoted, not the markup or the body. The upper-case tag checks
    // that the title is found whatever its case.
    ScriptedResponse quota{
        403,
        {{"Content-Type", "text/html"}},
        "<!DOCTYPE html>\n<html><head><TITLE>Quota exceeded</TITLE></head><body>...</body>"};
    // This body says no more than the status line does, so the report must not quote it.
    ScriptedResponse plain_refusal{413, {{"Content-Type", "text/plain"}}, "413 Content Too Large"};
    // The content type is not text, so the body must stay out of the report even though it happens
    // to be readable.
    ScriptedResponse binary{403, {{"Content-Type", "application/octet-stream"}}, "secret"};
    const std::vector<Case> cases = {
        {"403 once",
         answer(403),
         1,
         {},
         "(the server does not let this account do that here); 1 attempt"},
        {"413 once", answer(413), 1, {}, "(the object is too large for the server); 1 attempt"},
        {"503 with Retry-After, every attempt",
         busy,
         3,
         {3.0, 3.0},
         "(the server is not available for now); 3 attempts"},
        {"500 with a text body, every attempt",
         failing,
         3,
         {1.0, 2.0},
         "its log may say why); the server said: \"Database is locked\"; 3 attempts"},
        {"403 with an HTML page", quota, 1, {}, "; the server said: \"Quota exceeded\"; 1 attempt"},
        {"413 whose text only repeats the status",
         plain_refusal,
         1,
         {},
         "(the object is too large for the server); 1 attempt"},
        {"403 with a body that is not text",
         binary,
         1,
         {},
         "(the server does not let this account do that here); 1 attempt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpServer server;
        // connect() has to succeed so that the failure comes from the write and not from reaching
        // the collection.
        server.expect("PROPFIND", "/cal/", pellory_test::displayname_response("/cal/"));
        // Scripts one answer for each expected attempt; server.problems() is checked at the end of
        // the case.
        for (int i = 0; i < c.puts; ++i)
            server.expect("PUT", target, c.put);
        AppConfig config = config_at(server.base_url() + "/cal/");
        config.source_path = source;
        // Three attempts leave at most two waits, the first of 1 second and the next of 2 when the
        // server names no time.
        config.retry_max_attempts = 3;
        config.retry_initial_seconds = 1.0;
        std::vector<double> waits;
        SyncHooks hooks;
        // Records each wait instead of sleeping, so the test takes no real time and can compare
        // the exact lengths.
        hooks.sleep = [&](std::chrono::duration<double> wait) { waits.push_back(wait.count()); };
        CalDAVStore store(config);
        store.connect();
        try {
            execute_plan(plan, state, store, config, hooks);
            ADD_FAILURE() << "written";
        } catch (const RemoteError& e) {
            EXPECT_EQ(std::string(e.what()), "Cannot create remote task " + uid);
            const auto details = failure_details(std::current_exception());
            // Guards the reads of details[0] below, which would be invalid on an empty list.
            ASSERT_FALSE(details.empty());
            EXPECT_THAT(details[0], HasSubstr("Cause: PUT " + server.base_url() + target +
                                              ": HTTP " + std::to_string(c.put.status)));
            // Together with the check above this fixes the start and the end of the cause line;
            // the status's standard wording in between is left open.
            EXPECT_TRUE(details[0].ends_with(c.cause_end)) << details[0];
        }
        EXPECT_EQ(waits, c.waits);
        EXPECT_THAT(server.problems(), IsEmpty());
    }
}

// Connections that expose the password say so once per run, and a certificate named in
// caldav.ca_file is trusted besides the system's.
TEST(FailureReport, InsecureTransportIsNamedAndCaFileIsTrusted) {
    // Holds how each expected warning begins, in the order they are reported, so the rest of the
    // wording can change freely.
    struct Case {
        std::string url;
        bool verify_tls;
        std::vector<std::string> starts;
    };
    const std::string plain = "Warning: caldav.collection_url is http:// to another machine";
    const std::string unverified = "Warning: caldav.verify_tls = false";
    const std::vector<Case> cases = {
        {"http://127.0.0.1:5232/cal/", true, {}},
        {"http://localhost/cal/", true, {}},
        {"http://[::1]:80/cal/", true, {}},
        {"https://dav.example.org/cal/", true, {}},
        {"http://dav.example.org/cal/", true, {plain}},
        {"http://127.example.org/cal/", true, {plain}},
        {"http://10.0.0.2/cal/", false, {plain, unverified}},
        {"https://dav.example.org/cal/", false, {unverified}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        AppConfig config = config_at(c.url);
        config.verify_tls = c.verify_tls;
        const std::vector<std::string> warnings = transport_warnings(config);
        // Must stop the test on a mismatch, because the loop uses the same index for both lists.
        ASSERT_EQ(warnings.size(), c.starts.size());
        for (std::size_t i = 0; i < warnings.size(); ++i)
            EXPECT_EQ(warnings[i].rfind(c.starts[i], 0), 0u) << warnings[i];
    }

    pellory_test::DavServerOptions options;
    options.tls = true;
    const auto radicale = pellory_test::DavServer::start(options);
    const std::string url = radicale->make_collection("cal");
    AppConfig config = config_at(url);
    // The self-signed case in the connect test fails with no certificate named, so success here
    // comes from this setting.
    config.ca_file = radicale->ca_file();
    {
        // This store ends with its block, before the settings change for the second one.
        CalDAVStore store(config);
        store.connect();
        EXPECT_TRUE(store.list_tasks().empty());
        EXPECT_THAT(store.take_warnings(), IsEmpty());
    }
    // Without the certificate file, turning verification off is the only thing that lets the
    // second connection through.
    config.ca_file.clear();
    config.verify_tls = false;
    CalDAVStore store(config);
    store.connect();
    // Listing twice after connecting makes several requests, so a warning raised per request would
    // show up more than once.
    store.list_tasks();
    store.list_tasks();
    const std::vector<std::string> warnings = store.take_warnings();
    ASSERT_EQ(warnings.size(), 1u);  // once for the run, not per request
    EXPECT_EQ(warnings[0].rfind(unverified, 0), 0u);
}

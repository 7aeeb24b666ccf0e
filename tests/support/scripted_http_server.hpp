#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 for faults that real CalDAV servers do not produce on
// demand. A scenario is an ordered list of expected requests (method and request target), each
// with a canned response. A request that does not match the next step gets 500 and is noted as
// a problem; tests end with EXPECT_THAT(server.problems(), IsEmpty()). Every request is
// recorded. Keep-alive is honoured; each connection runs on its own thread.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace pellory_test {

struct ScriptedResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Send nothing and hold the connection open until the server stops (a dead peer).
    bool stall = false;
    // Send the headers and then a chunked body that never ends (until the client goes away or
    // the server stops): `body` repeated as one chunk after another.
    bool endless = false;
};

struct RecordedRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;

    std::optional<std::string> header(std::string_view lower_case_name) const;
};

// One member of a canned WebDAV multistatus answer; absent properties are left out.
struct DavMember {
    std::string href;
    std::optional<std::string> etag;
    std::optional<std::string> data;
};

// A 207 answer holding the members, written under unusual namespace prefixes (clients must
// match namespace URIs, not prefixes).
ScriptedResponse multistatus(const std::vector<DavMember>& members);

// A 207 answer to a PROPFIND for DAV:displayname of `href`.
ScriptedResponse displayname_response(const std::string& href, const std::string& name = "Tasks");

// BASIC_BEHIND_DIGEST challenges with Digest and Basic but takes Basic only: a Digest answer
// gets another 401, as from a server whose Digest flavour libcurl cannot complete.
enum class HttpAuth { NONE, BASIC, DIGEST, BASIC_BEHIND_DIGEST };

class ScriptedHttpServer {
  public:
    ScriptedHttpServer();
    ~ScriptedHttpServer();
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    // "http://127.0.0.1:PORT"
    std::string base_url() const;

    // Appends a step: the next request must be `method` on exactly `target` (path as sent).
    ScriptedHttpServer& expect(std::string method, std::string target, ScriptedResponse response);

    // From now on a request without valid credentials gets 401 with a challenge of `scheme`;
    // such a request consumes no step.
    void require_auth(HttpAuth scheme, std::string username, std::string password);

    std::vector<RecordedRequest> requests() const;
    // Connections accepted so far.
    int connection_count() const;
    // Unexpected requests, bad credentials aside, and steps never reached.
    std::vector<std::string> problems() const;

    // Shuts every connection and joins the threads; the destructor calls it.
    void stop();

  private:
    struct Step {
        std::string method;
        std::string target;
        ScriptedResponse response;
    };

    void _accept_loop();
    void _serve(int fd);
    ScriptedResponse _answer(const RecordedRequest& request);
    bool _authorized(const RecordedRequest& request) const;

    int listen_fd_ = -1;
    int wake_fd_[2] = {-1, -1};
    int port_ = 0;
    std::thread acceptor_;

    mutable std::mutex mutex_;
    std::condition_variable stopped_cv_;
    bool stopping_ = false;
    std::deque<Step> steps_;
    std::vector<RecordedRequest> requests_;
    std::vector<std::string> problems_;
    std::vector<int> connections_;
    int accepted_ = 0;
    std::vector<std::thread> workers_;
    HttpAuth auth_ = HttpAuth::NONE;
    std::string username_;
    std::string password_;
};

}  // namespace pellory_test

/*
 * Plays a scripted scenario to an HTTP client: requests are matched in order against queued steps,
 * and an authorized one that does not fit gets a 500 and is noted as a problem. One thread accepts
 * connections and gives each a worker, which parses requests, takes the reply from _answer and
 * writes it, keeping the connection open for the next. A mutex guards the state that these threads
 * share with the test. stop wakes blocked threads through socket shutdown, a pipe and a condition
 * variable, then joins them.
 */
#include "support/scripted_http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>

namespace pellory_test {

namespace {

// Realm and nonce are the same in every challenge, so _authorized can recompute a Digest response
// without remembering what was sent to whom.
constexpr const char* REALM = "pellory-test";
constexpr const char* NONCE = "5f2c0a8e1d3b4c6a";

// The cast matters because tolower is undefined for negative char values.
std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Text of only whitespace gives an empty string. For " a b " the first and last kept positions are
// 1 and 3, so three characters remain.
std::string stripped(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    return std::string(text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1));
}

std::string base64(std::string_view data) {
    // Four characters for every three bytes begun, plus the NUL that EVP_EncodeBlock appends: 5
    // bytes need 4 * 2 + 1 = 9. The resize then drops the NUL, leaving 8.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(data.data()),
                                  static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string md5_hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        // The high half comes first, so the byte 0x5f becomes "5f".
        out += HEX[digest[i] >> 4];
        out += HEX[digest[i] & 0x0F];
    }
    return out;
}

// key="value" or key=token pairs of a Digest Authorization header (RFC 7616 section 3.4).
std::map<std::string, std::string> digest_params(std::string_view text) {
    // For example, username="a, b", nc=00000001 gives two entries, because a comma inside quotes
    // does not end a value. Keys are lowered, and a repeated key keeps its last value.
    std::map<std::string, std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == ','))
            ++i;
        // A rest without "=" ends the parsing, and the pairs found so far are kept.
        const std::size_t eq = text.find('=', i);
        if (eq == std::string_view::npos)
            break;
        const std::string key = lowered(stripped(text.substr(i, eq - i)));
        i = eq + 1;
        std::string value;
        if (i < text.size() && text[i] == '"') {
            ++i;
            while (i < text.size() && text[i] != '"') {
                // A backslash makes the next character literal, so an escaped quote does not close
                // the value.
                if (text[i] == '\\' && i + 1 < text.size())
                    ++i;
                value += text[i++];
            }
            // Steps over the closing quote. If that is missing, the index ends up beyond the text
            // and the outer loop stops.
            ++i;
        } else {
            const std::size_t end = text.find(',', i);
            value = stripped(text.substr(i, end == std::string_view::npos ? end : end - i));
            // The index stays on the comma, which the next round skips as a separator.
            i = end == std::string_view::npos ? text.size() : end;
        }
        out[key] = value;
    }
    return out;
}

const char* reason_phrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 207:
            return "Multi-Status";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 307:
            return "Temporary Redirect";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 412:
            return "Precondition Failed";
        case 500:
            return "Internal Server Error";
        // Lets a test script a status outside this list; the number is what counts to a client.
        default:
            return "Status";
    }
}

bool write_all_bytes(int fd, std::string_view data) {
    while (!data.empty()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a connection
        // closed by the client into an error return, where SIGPIPE would kill the test process.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

ScriptedResponse multistatus(const std::vector<DavMember>& members) {
    // The values go into element text, not attributes, so quotes may stay. Each input character is
    // handled once, so "a<b&c" becomes "a&lt;b&amp;c" with nothing escaped twice.
    auto escape = [](const std::string& text) {
        std::string out;
        for (const char c : text) {
            if (c == '&') {
                out += "&amp;";
            } else if (c == '<') {
                out += "&lt;";
            } else {
                out += c;
            }
        }
        return out;
    };
    std::string body =
        "<?xml version=\"1.0\"?>\n<x:multistatus xmlns:x=\"DAV:\" "
        "xmlns:cal=\"urn:ietf:params:xml:ns:caldav\">";
    for (const DavMember& m : members) {
        body += "<x:response><x:href>" + escape(m.href) + "</x:href><x:propstat><x:prop>";
        // A member without an etag or data gets no such element, rather than an empty one.
        if (m.etag)
            body += "<x:getetag>" + escape(*m.etag) + "</x:getetag>";
        if (m.data)
            body += "<cal:calendar-data>" + escape(*m.data) + "</cal:calendar-data>";
        body += "</x:prop><x:status>HTTP/1.1 200 OK</x:status></x:propstat></x:response>";
    }
    body += "</x:multistatus>";
    return {207, {{"Content-Type", "application/xml; charset=utf-8"}}, body, false};
}

// `href` and `name` go in unescaped, so they must already be valid XML text. DAV: is the default
// namespace here but has the prefix x in multistatus, so a client that matches literal prefixes
// cannot read both.
ScriptedResponse displayname_response(const std::string& href, const std::string& name) {
    return {207,
            {{"Content-Type", "application/xml; charset=utf-8"}},
            "<?xml version=\"1.0\"?><multistatus xmlns=\"DAV:\"><response><href>" + href +
                "</href><propstat><prop><displayname>" + name +
                "</displayname></prop><status>HTTP/1.1 200 OK</status></propstat></response>"
                "</multistatus>",
            false};
}

std::optional<std::string> RecordedRequest::header(std::string_view lower_case_name) const {
    // The comparison is exact and relies on _serve having stored the names in lower case. With
    // repeated headers the first one wins.
    for (const auto& [name, value] : headers) {
        if (name == lower_case_name)
            return value;
    }
    return std::nullopt;
}

ScriptedHttpServer::ScriptedHttpServer() {
    // SOCK_CLOEXEC keeps the socket out of programs that the tests start, which could otherwise
    // hold the port open.
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0)
        throw std::runtime_error("scripted server: socket() failed");
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays zero, so the kernel picks a free one, and getsockname reads it back below.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("scripted server: cannot listen on 127.0.0.1");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The destructor does not run when a constructor throws, so the failure paths close the
    // listening socket themselves.
    if (::pipe2(wake_fd_, O_CLOEXEC) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("scripted server: pipe() failed");
    }
    // Started last, because the thread uses the socket and the pipe at once.
    acceptor_ = std::thread([this] { _accept_loop(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
    stop();
}

std::string ScriptedHttpServer::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

ScriptedHttpServer& ScriptedHttpServer::expect(std::string method, std::string target,
                                               ScriptedResponse response) {
    std::lock_guard lock(mutex_);
    // Steps are used up in the order they were added. The lock allows adding more while the server
    // is answering.
    steps_.push_back({std::move(method), std::move(target), std::move(response)});
    return *this;
}

void ScriptedHttpServer::require_auth(HttpAuth scheme, std::string username, std::string password) {
    std::lock_guard lock(mutex_);
    auth_ = scheme;
    username_ = std::move(username);
    password_ = std::move(password);
}

std::vector<RecordedRequest> ScriptedHttpServer::requests() const {
    // The copy is made under the lock, so the caller can read it while workers go on recording.
    std::lock_guard lock(mutex_);
    return requests_;
}

int ScriptedHttpServer::connection_count() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

std::vector<std::string> ScriptedHttpServer::problems() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out = problems_;
    // Steps still in the queue count as problems, so this is meaningful only once the client has
    // finished.
    for (const Step& step : steps_)
        out.push_back("never requested: " + step.method + " " + step.target);
    return out;
}

void ScriptedHttpServer::stop() {
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        // The destructor calls this again after an explicit stop; returning here keeps the
        // descriptors from being closed twice.
        if (stopping_)
            return;
        stopping_ = true;
        // Shutdown makes a blocked recv or send return. Closing is left to the worker, so the
        // number cannot be reused while that thread still works with it.
        for (const int fd : connections_)
            ::shutdown(fd, SHUT_RDWR);
    }
    // Wakes workers that hold back a stalled response.
    stopped_cv_.notify_all();
    // One byte in the pipe ends the acceptor's poll, which has no timeout.
    if (wake_fd_[1] >= 0)
        (void)!::write(wake_fd_[1], "x", 1);
    // The acceptor goes first: it alone adds workers, so after this join the list is final.
    if (acceptor_.joinable())
        acceptor_.join();
    {
        std::lock_guard lock(mutex_);
        // The threads are joined outside the lock, since each worker takes the mutex to clean up
        // and would otherwise wait forever.
        workers.swap(workers_);
    }
    for (auto& t : workers)
        t.join();
    ::close(listen_fd_);
    ::close(wake_fd_[0]);
    ::close(wake_fd_[1]);
}

void ScriptedHttpServer::_accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0)
            continue;
        // Tested before the listening socket, so a stop wins over a connection that is also
        // pending.
        if ((fds[1].revents & POLLIN) != 0)
            return;
        if ((fds[0].revents & POLLIN) == 0)
            continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::lock_guard lock(mutex_);
        // stop may have run since the poll. It has then already gone through the connections and
        // would miss this one, leaving a worker that nobody wakes.
        if (stopping_) {
            ::close(fd);
            return;
        }
        connections_.push_back(fd);
        ++accepted_;
        workers_.emplace_back([this, fd] {
            _serve(fd);
            std::lock_guard done(mutex_);
            // Removal and close share one lock, so stop cannot shut down a number that has been
            // closed and given to something else.
            std::erase(connections_, fd);
            ::close(fd);
        });
    }
}

// Reads the credentials without locking; _answer calls it with the mutex held.
bool ScriptedHttpServer::_authorized(const RecordedRequest& request) const {
    if (auth_ == HttpAuth::NONE)
        return true;
    const auto header = request.header("authorization");
    if (!header)
        return false;
    // BASIC_BEHIND_DIGEST differs from BASIC only in the challenge: Digest is offered as well, but
    // only Basic credentials are accepted.
    if (auth_ == HttpAuth::BASIC || auth_ == HttpAuth::BASIC_BEHIND_DIGEST)
        return *header == "Basic " + base64(username_ + ":" + password_);
    // The scheme name and its space are seven characters, compared without regard to case; the
    // parameters follow from there.
    if (lowered(header->substr(0, 7)) != "digest ")
        return false;
    auto p = digest_params(header->substr(7));
    // Looking up a missing parameter yields an empty string, so its absence shows as a mismatch.
    // The uri must equal the request's own target, which ties the response to this request.
    if (p["username"] != username_ || p["realm"] != REALM || p["nonce"] != NONCE ||
        p["uri"] != request.target) {
        return false;
    }
    const std::string ha1 = md5_hex(username_ + ":" + REALM + ":" + password_);
    const std::string ha2 = md5_hex(request.method + ":" + p["uri"]);
    // With qop the hash also covers the client's counter and nonce; without it the shorter, older
    // form is expected.
    const std::string expected = p.count("qop") != 0
                                     ? md5_hex(ha1 + ":" + NONCE + ":" + p["nc"] + ":" +
                                               p["cnonce"] + ":" + p["qop"] + ":" + ha2)
                                     : md5_hex(ha1 + ":" + NONCE + ":" + ha2);
    return p["response"] == expected;
}

ScriptedResponse ScriptedHttpServer::_answer(const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    // Recorded before any check, so refused and unexpected requests appear in requests() too.
    requests_.push_back(request);
    // A refusal uses up no step, so the client's retry with credentials still meets the step meant
    // for it.
    if (!_authorized(request)) {
        ScriptedResponse challenge;
        challenge.status = 401;
        if (auth_ != HttpAuth::BASIC) {
            challenge.headers.emplace_back("WWW-Authenticate",
                                           std::string("Digest realm=\"") + REALM +
                                               "\", nonce=\"" + NONCE +
                                               "\", qop=\"auth\", algorithm=MD5");
        }
        if (auth_ == HttpAuth::BASIC || auth_ == HttpAuth::BASIC_BEHIND_DIGEST) {
            challenge.headers.emplace_back("WWW-Authenticate",
                                           std::string("Basic realm=\"") + REALM + "\"");
        }
        return challenge;
    }
    // On a mismatch the expected step stays at the front, so a later request can still match it.
    if (steps_.empty() || steps_.front().method != request.method ||
        steps_.front().target != request.target) {
        problems_.push_back("unexpected request: " + request.method + " " + request.target +
                            (steps_.empty() ? std::string(" (scenario over)")
                                            : " (expected " + steps_.front().method + " " +
                                                  steps_.front().target + ")"));
        ScriptedResponse error;
        error.status = 500;
        error.body = "unexpected request";
        return error;
    }
    // Moved out first, because pop_front destroys the step.
    ScriptedResponse response = std::move(steps_.front().response);
    steps_.pop_front();
    return response;
}

void ScriptedHttpServer::_serve(int fd) {
    // Lives as long as the connection: bytes read beyond one request are the start of the next.
    std::string buffer;
    char chunk[16384];
    auto fill = [&]() {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    };
    for (;;) {
        std::size_t end;
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
            if (!fill())
                return;
        }
        RecordedRequest request;
        const std::string head = buffer.substr(0, end);
        buffer.erase(0, end + 4);
        std::size_t line_end = head.find("\r\n");
        const std::string request_line = head.substr(0, line_end);
        // In "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target starts at 4 and is 6 - 3 -
        // 1 = 2 characters long.
        const std::size_t sp1 = request_line.find(' ');
        const std::size_t sp2 = request_line.find(' ', sp1 + 1);
        request.method = request_line.substr(0, sp1);
        request.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
        while (line_end != std::string::npos) {
            const std::size_t start = line_end + 2;
            // The head was cut before the blank line, so its last header has no line end; the
            // search then gives npos and the loop finishes after that line.
            line_end = head.find("\r\n", start);
            const std::string line =
                head.substr(start, line_end == std::string::npos ? line_end : line_end - start);
            const std::size_t colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            request.headers.emplace_back(lowered(stripped(line.substr(0, colon))),
                                         stripped(line.substr(colon + 1)));
        }
        // Without a Content-Length the request is taken to have no body.
        std::size_t length = 0;
        if (auto cl = request.header("content-length"))
            length = std::stoul(*cl);
        // Such a client may hold back the body until it sees this interim answer, so it has to go
        // out before the body is read.
        if (auto ex = request.header("expect"); ex && lowered(*ex) == "100-continue") {
            if (!write_all_bytes(fd, "HTTP/1.1 100 Continue\r\n\r\n"))
                return;
        }
        while (buffer.size() < length) {
            if (!fill())
                return;
        }
        request.body = buffer.substr(0, length);
        buffer.erase(0, length);

        const ScriptedResponse response = _answer(request);
        // Nothing is sent and the connection stays open until stop sets the flag, so the client
        // sees a server that never answers.
        if (response.stall) {
            std::unique_lock lock(mutex_);
            stopped_cv_.wait(lock, [this] { return stopping_; });
            return;
        }
        std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " +
                          reason_phrase(response.status) + "\r\n";
        for (const auto& [name, value] : response.headers)
            out += name + ": " + value + "\r\n";
        // The same chunk is repeated without a closing one, until the client goes away or the
        // server stops. Sizes are hexadecimal, so 26 bytes are announced as "1a". The body must
        // not be empty, as a chunk of size 0 would end the response.
        if (response.endless) {
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", response.body.size());
            const std::string piece = size + response.body + "\r\n";
            if (!write_all_bytes(fd, out + "Transfer-Encoding: chunked\r\n\r\n"))
                return;
            for (;;) {
                {
                    // Held only to read the flag: keeping it while sending would block the other
                    // workers and stop itself.
                    const std::lock_guard lock(mutex_);
                    if (stopping_)
                        return;
                }
                if (!write_all_bytes(fd, piece))
                    return;
            }
        }
        out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n\r\n";
        // A HEAD reply states the length but carries no body; a client would take extra bytes for
        // the start of the next response.
        if (request.method != "HEAD")
            out += response.body;
        if (!write_all_bytes(fd, out))
            return;
    }
}

}  // namespace pellory_test

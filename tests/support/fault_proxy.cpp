/*
 * Accepts loopback connections on one thread and serves each on a worker thread of its own. A
 * worker reads a whole request, records it and picks its fault under the mutex, then either
 * misbehaves or sends the raw bytes to the server and relays the answer. The request list, rule,
 * counters, open descriptors and in-flight count are shared between workers and guarded by that
 * mutex. Shutdown sets the stop flag first, then wakes the blocked threads, then joins them.
 */
#include "support/fault_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>

namespace pellory_test {

namespace {

// Goes through unsigned char because std::tolower is undefined for negative char values.
std::string lowered(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// A buffered reader over one socket.
class Stream {
public:
    // Borrows the descriptor and never closes it. Bytes received past the end of one message stay
    // in the buffer for the next read.
    explicit Stream(int fd) : fd_(fd) {}

    // Reads until `delim` is in the buffer; returns everything up to and including it.
    std::optional<std::string> read_until(const std::string& delim) {
        for (;;) {
            // The buffer is searched before any recv, so data left over from an earlier read is
            // returned without blocking.
            if (const auto pos = buf_.find(delim); pos != std::string::npos) {
                std::string out = buf_.substr(0, pos + delim.size());
                buf_.erase(0, pos + delim.size());
                return out;
            }
            if (!fill()) return std::nullopt;
        }
    }
    std::optional<std::string> read_exact(std::size_t n) {
        while (buf_.size() < n) {
            if (!fill()) return std::nullopt;
        }
        std::string out = buf_.substr(0, n);
        buf_.erase(0, n);
        return out;
    }
    std::string read_to_eof() {
        // An error ends this loop just as a close does; either way, what had arrived is returned.
        while (fill()) {
        }
        std::string out;
        out.swap(buf_);
        return out;
    }

private:
    bool fill() {
        char chunk[16384];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        // 0 means the peer closed or the socket was shut down, negative an error. The proxy's
        // destructor relies on this to release a worker blocked here.
        if (n <= 0) return false;
        buf_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
    int fd_;
    std::string buf_;
};

struct Message {
    std::string raw;  // head and body exactly as read
    std::string start_line;
    std::map<std::string, std::string> headers;  // lower-case names
};

// `pos` sits on the CRLF before the line being read, so the start line is skipped. For "GET /
// HTTP/1.1\r\nDepth: 1\r\n\r\n" it is 14, `end` is 24 and the line is the 8 characters from 16;
// the next CRLF, at 26, is the empty line that stops the loop. A repeated header keeps its last
// value.
std::map<std::string, std::string> parse_headers(const std::string& head) {
    std::map<std::string, std::string> out;
    std::size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
        const std::size_t end = head.find("\r\n", pos + 2);
        if (end == std::string::npos || end == pos + 2) break;
        const std::string line = head.substr(pos + 2, end - pos - 2);
        if (const auto colon = line.find(':'); colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            out[lowered(line.substr(0, colon))] = value;
        }
        pos = end;
    }
    return out;
}

// Reads a body framed by Content-Length or chunked encoding; `until_eof` for responses
// without either.
std::optional<std::string> read_body(Stream& s, const std::map<std::string, std::string>& h,
                                     bool until_eof) {
    // Tested before Content-Length, so chunked framing wins when both are present.
    if (const auto te = h.find("transfer-encoding");
        te != h.end() && lowered(te->second).find("chunked") != std::string::npos) {
        std::string body;
        for (;;) {
            auto size_line = s.read_until("\r\n");
            if (!size_line) return std::nullopt;
            body += *size_line;
            // Parsing stops at the first character that is not a hex digit, so an extension or the
            // CRLF does no harm: "1a;x=y" gives 26.
            const std::size_t size = std::stoul(*size_line, nullptr, 16);
            if (size == 0) {
                // Trailers end with an empty line.
                for (;;) {
                    auto trailer = s.read_until("\r\n");
                    if (!trailer) return std::nullopt;
                    body += *trailer;
                    if (*trailer == "\r\n") return body;
                }
            }
            // The 2 extra bytes are the CRLF after the chunk's data: a size of 5 reads 7 bytes.
            auto data = s.read_exact(size + 2);
            if (!data) return std::nullopt;
            body += *data;
        }
    }
    if (const auto cl = h.find("content-length"); cl != h.end()) {
        return s.read_exact(std::stoul(cl->second));
    }
    // A response without framing lasts until the server closes. A request without it has no body,
    // and waiting for one would block.
    if (until_eof) return s.read_to_eof();
    return std::string();
}

// Returns nothing both for a close between messages and for one cut off midway; callers end the
// connection in either case.
std::optional<Message> read_message(Stream& s, bool is_response, bool head_request) {
    auto head = s.read_until("\r\n\r\n");
    if (!head) return std::nullopt;
    Message m;
    m.start_line = head->substr(0, head->find("\r\n"));
    m.headers = parse_headers(*head);
    m.raw = *head;
    bool no_body = false;
    if (is_response) {
        // The status follows the 9 characters of "HTTP/1.1 ". Answers to HEAD and these statuses
        // have no body even if a Content-Length is given, so reading one would hang.
        const int status = std::atoi(m.start_line.substr(9, 3).c_str());
        no_body = head_request || status == 204 || status == 304 || (status >= 100 && status < 200);
    }
    if (!no_body) {
        auto body = read_body(s, m.headers, is_response);
        if (!body) return std::nullopt;
        m.raw += *body;
    }
    return m;
}

bool write_all_bytes(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE that would kill the test process.
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

int connect_loopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

FaultProxy::FaultProxy(int upstream_port, bool reuse_upstream)
    : upstream_port_(upstream_port), reuse_upstream_(reuse_upstream) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, so the kernel picks a free one, which getsockname then reports.
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("fault proxy cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
    // Started last, because the thread uses the descriptors set up above.
    acceptor_ = std::thread([this] { accept_loop(); });
}

FaultProxy::~FaultProxy() {
    // Set before the wake-up, so that a thread that wakes sees it. Nothing reads the eventfd, so
    // it stays readable for the acceptor and all stalled workers.
    stopping_ = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t w = ::write(wake_fd_, &one, sizeof one);
    ::shutdown(listen_fd_, SHUT_RDWR);
    {
        std::lock_guard lock(mutex_);
        // Shut down, not closed: this ends a worker's blocking recv while the worker remains the
        // one to close the descriptor.
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    // The acceptor goes first since it appends to workers_; after this join the loop below can
    // walk the vector without the lock.
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : workers_) {
        if (t.joinable()) t.join();
    }
    ::close(listen_fd_);
    ::close(wake_fd_);
}

void FaultProxy::set_rule(Rule rule) {
    std::lock_guard lock(mutex_);
    rule_ = std::move(rule);
    // Restarts the numbering for the new rule; the recorded requests are kept.
    per_method_.clear();
}

void FaultProxy::fault_method(const std::string& method, int first, int count, Fault fault) {
    set_rule([=](const ProxyRequest& r, int index) {
        // With first 2 and count 3, requests 2, 3 and 4 are faulted and 5 is forwarded. The lambda
        // holds copies, as it outlives this call.
        return r.method == method && index >= first && index < first + count ? fault : Fault::none;
    });
}

std::vector<ProxyRequest> FaultProxy::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void FaultProxy::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (stopping_) return;
        const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (stopping_) return;
            continue;
        }
        std::lock_guard lock(mutex_);
        open_fds_.push_back(client);
        workers_.emplace_back([this, client] { serve(client); });
    }
}

void FaultProxy::serve(int client) {
    Stream from_client(client);
    int upstream = -1;
    // Must run before the descriptor is closed: its number can be reused at once, and the
    // destructor would then shut down an unrelated socket.
    auto forget = [this](int fd) {
        std::lock_guard lock(mutex_);
        open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    };
    auto close_upstream = [&] {
        if (upstream >= 0) {
            forget(upstream);
            ::close(upstream);
            upstream = -1;
        }
    };
    while (!stopping_) {
        auto request = read_message(from_client, false, false);
        if (!request) break;
        ProxyRequest info;
        info.method = request->start_line.substr(0, request->start_line.find(' '));
        const auto t0 = request->start_line.find(' ');
        // Takes what lies between the first and the last space, so "PUT /a b HTTP/1.1" gives "/a
        // b".
        info.target = request->start_line.substr(t0 + 1, request->start_line.rfind(' ') - t0 - 1);
        if (const auto depth = request->headers.find("depth"); depth != request->headers.end())
            info.depth = depth->second;
        if (const auto head_end = request->raw.find("\r\n\r\n"); head_end != std::string::npos)
            info.body = request->raw.substr(head_end + 4);
        Fault fault = Fault::none;
        std::size_t recorded = 0;
        {
            std::lock_guard lock(mutex_);
            // An index rather than a reference, because other workers may grow the vector and move
            // its elements.
            recorded = requests_.size();
            info.in_flight = ++in_flight_;
            requests_.push_back(info);
            const int index = ++per_method_[info.method];
            // Called with mutex_ held, which keeps the numbering in order. A rule must therefore
            // not call requests() or set_rule(), which would lock it again.
            if (rule_) fault = rule_(info, index);
        }
        // Over before the client can see an answer or the connection's end, so that its next
        // request never finds this one still counted.
        struct Handled {
            FaultProxy& proxy;
            bool over = false;
            void end() {
                if (over)
                    return;
                over = true;
                std::lock_guard lock(proxy.mutex_);
                --proxy.in_flight_;
            }
            // Covers each break below: the count drops as the loop body is left, before the client
            // socket is closed. `over` prevents a second decrement after an explicit end().
            ~Handled() { end(); }
        } handled{*this};
        if (fault != Fault::none) ++faults_;
        if (fault == Fault::unavailable) {
            handled.end();
            if (!write_all_bytes(client, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n")) break;
            continue;
        }
        if (fault == Fault::reset) {
            const linger hard{1, 0};  // close() then sends RST instead of FIN
            ::setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            break;
        }
        if (fault == Fault::stall) {
            // Until the proxy stops, or the client gives up and closes the connection.
            pollfd p[2] = {{wake_fd_, POLLIN, 0}, {client, POLLIN, 0}};
            while (!stopping_) {
                if (::poll(p, 2, 200) > 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
                    char byte;
                    // Peeks, since readable may also mean more data; only a close or an error
                    // counts as giving up.
                    if (::recv(client, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) {
                        ++abandoned_;
                        break;
                    }
                }
            }
            break;
        }
        // Connected only when a request is really forwarded, so the faults handled above never
        // reach the server.
        if (upstream < 0) {
            upstream = connect_loopback(upstream_port_);
            if (upstream < 0) break;
            std::lock_guard lock(mutex_);
            // Listed so that the destructor can interrupt a wait for the server's answer.
            open_fds_.push_back(upstream);
        }
        if (!write_all_bytes(upstream, request->raw)) break;
        Stream from_upstream(upstream);
        auto response = read_message(from_upstream, true, info.method == "HEAD");
        if (!response) break;
        // The server has already handled the request here; its response_bytes stays 0.
        if (fault == Fault::drop_after_forward) break;
        {
            std::lock_guard lock(mutex_);
            // Stored before the answer is sent, so a client that has its answer finds the size in
            // requests().
            requests_[recorded].response_bytes = response->raw.size();
        }
        handled.end();
        if (!write_all_bytes(client, response->raw)) break;
        const auto conn = response->headers.find("connection");
        // An answer with neither length nor chunked framing counts as closing. A 204 without
        // Content-Length does too, which merely costs a new upstream connection.
        const bool upstream_closes =
            (conn != response->headers.end() && lowered(conn->second) == "close") ||
            (response->headers.count("content-length") == 0 &&
             response->headers.count("transfer-encoding") == 0);
        if (upstream_closes || !reuse_upstream_)
            close_upstream();
        if (upstream_closes && response->start_line.rfind("HTTP/1.0", 0) == 0) break;
        // The relayed header told the client that the connection ends, so it must be closed here
        // as well.
        if (conn != response->headers.end() && lowered(conn->second) == "close") break;
    }
    close_upstream();
    forget(client);
    ::close(client);
}

}  // namespace pellory_test

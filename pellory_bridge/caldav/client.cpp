#include "pellory_bridge/caldav/client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <stdexcept>

#include "pellory_bridge/caldav/shared_connections.hpp"
#include "pellory_bridge/caldav/url.hpp"
#include "pellory_bridge/errors.hpp"
#include "pellory_bridge/platform/cancel.hpp"
#include "pellory_bridge/platform/environment.hpp"
#include "pellory_bridge/text/ascii.hpp"

namespace pellory_bridge::caldav {

namespace {

// The usual spelling of a well-known scheme (SOGo challenges with "basic"); others as sent.
std::string scheme_spelling(std::string scheme) {
    for (const char* known : {"Basic", "Bearer", "Digest", "Negotiate", "NTLM"}) {
        if (ascii_iequals(scheme, known))
            return known;
    }
    return scheme;
}

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string size_text(std::size_t bytes) {
    constexpr std::size_t MIB = std::size_t{1} << 20;
    if (bytes >= MIB && bytes % MIB == 0)
        return std::to_string(bytes / MIB) + " MiB";
    return std::to_string(bytes) + " bytes";
}

// The longest wait for the network between two looks at the cancel tokens.
constexpr std::chrono::milliseconds POLL{100};

// The one lock of the CalDAV layer, and not on the way of any request: the process-wide
// default request log is set once by the command line and read as each client is made (the
// desktop makes its clients on the threads of its jobs).
std::mutex g_log_mutex;
RequestLog g_default_log;

}  // namespace

std::chrono::seconds default_stall_timeout() {
    return seconds_from_environment("PELLORY_HTTP_STALL_SECONDS", std::chrono::hours(24))
        .value_or(std::chrono::seconds(180));
}

void set_default_request_log(RequestLog log) {
    const std::lock_guard lock(g_log_mutex);
    g_default_log = std::move(log);
}

RequestLog default_request_log() {
    const std::lock_guard lock(g_log_mutex);
    return g_default_log;
}

struct Client::Impl {
    ClientOptions options;
    // url_origin of options.url: where requests may go (scheme, host and port, a default port
    // counting as written out, RFC 6454 section 4).
    std::string origin;
    CURL* curl = nullptr;
    // The transfers run in a multi handle (the options' shared one, else one of this client's
    // own) so that the wait for the network can be cut into short polls between which the
    // cancel token is checked; libcurl's own curl_easy_perform waits up to a second. The multi
    // handle keeps the connection cache, so keep-alive works across requests.
    std::shared_ptr<SharedConnections> connections;
    char errbuf[CURL_ERROR_SIZE] = {};

    // Per request: collected by the callbacks.
    Response* current = nullptr;
    const std::string* current_method = nullptr;
    const std::string* current_url = nullptr;
    std::size_t received = 0;
    bool too_large = false;
    // Per request, over every response of its exchange: the schemes the server challenged with.
    bool offered_basic = false;
    bool offered_digest = false;
    bool is_write = false;    // the request is a PUT
    bool issued = false;      // the request went out at least once in this transfer
    bool answered = false;    // a status line arrived since the request last went out
    bool reply_lost = false;  // libcurl wanted to send the write again unanswered

    // Responses of several requests bounded together (begin_budget).
    struct Budget {
        std::size_t total = 0;
    };
    std::optional<Budget> budget;
    std::size_t budget_left = 0;

    std::size_t limit() const {
        return budget ? std::min(options.max_response_bytes, budget_left)
                      : options.max_response_bytes;
    }

    // Every scheme challenged with, as named, once each: Cyrus's last 401 of a refused Digest
    // exchange names Digest alone, its first one all four schemes it takes.
    std::vector<std::string> offered;

    // What goes with the next request.
    enum class Sending {
        // Nothing until the server challenges; then Digest when offered, else Basic (libcurl
        // chooses, and keeps its choice for later requests).
        ASK_ANY,
        // Nothing until the server challenges with Digest, then Digest.
        ASK_DIGEST,
        // Basic with every request, unasked.
        BASIC,
        // Digest at once, on the challenge libcurl kept from a 401 that refused Basic.
        DIGEST,
    };
    Sending sending = Sending::ASK_ANY;
    // The scheme of the last request that was not refused.
    AuthScheme worked = AuthScheme::NONE;

    // Header and body count against one limit: a server can send either without end.
    bool take(std::size_t bytes) {
        received += bytes;
        if (received > limit())
            too_large = true;
        return !too_large;
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
        auto* self = static_cast<Impl*>(user);
        std::string& body = self->current->body;
        // A listing is megabytes: room for the announced length at once, rather than growing
        // (and copying) it piece by piece. A length beyond the limit ends the transfer at once.
        if (body.empty()) {
            curl_off_t length = -1;
            if (curl_easy_getinfo(self->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) ==
                    CURLE_OK &&
                length > 0) {
                if (static_cast<std::size_t>(length) > self->limit()) {
                    self->too_large = true;
                    return 0;
                }
                body.reserve(static_cast<std::size_t>(length));
            }
        }
        if (!self->take(size * count))
            return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR
        body.append(data, size * count);
        return size * count;
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
        auto* self = static_cast<Impl*>(user);
        const std::string_view line(data, size * count);
        if (!self->take(line.size()))
            return 0;
        if (line.substr(0, 5) == "HTTP/") {
            // A new response begins (after 100 Continue or a 401 challenge): only the final
            // one's fields are kept.
            self->answered = true;
            self->current->headers.clear();
            return line.size();
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            return line.size();
        std::string name = ascii_lower(ascii_trim(line.substr(0, colon)));
        std::string value = ascii_trim(line.substr(colon + 1));
        if (name == "www-authenticate") {
            for (std::string& scheme : challenge_schemes(value)) {
                self->offered_basic = self->offered_basic || ascii_iequals(scheme, "basic");
                self->offered_digest = self->offered_digest || ascii_iequals(scheme, "digest");
                if (std::none_of(self->offered.begin(), self->offered.end(),
                                 [&](const std::string& o) { return ascii_iequals(o, scheme); }))
                    self->offered.push_back(scheme_spelling(std::move(scheme)));
            }
        }
        self->current->headers.emplace_back(std::move(name), std::move(value));
        return line.size();
    }

    // Called as each request goes out, on a connection of its own or a kept-alive one. libcurl
    // sends a request again unasked after a 401 challenge (answered, not carried out), and when
    // a kept-alive connection closed before any answer came. The server may have carried out a
    // write in that second case: sent again, a conditional PUT meets its own result (412), or
    // overwrites it on a server that ignores If-None-Match. So it is refused here and surfaces
    // as a lost reply, for the caller to decide. The body goes out with the request line in
    // one piece (some servers drop a connection whose request arrives in parts).
    static int on_request(void* user, char*, char*, int, int) {
        auto* self = static_cast<Impl*>(user);
        if (self->is_write && self->issued && !self->answered) {
            self->reply_lost = true;
            return CURL_PREREQFUNC_ABORT;
        }
        self->issued = true;
        self->answered = false;
        return CURL_PREREQFUNC_OK;
    }

    // The verbose log: the request line as method and redacted URL, and the status of every
    // response (a 401 challenge answered by libcurl included). Header fields and bodies,
    // where credentials travel, are never looked at.
    static int on_debug(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
        auto* self = static_cast<Impl*>(user);
        if (!self->options.request_log || self->current_method == nullptr)
            return 0;
        if (type == CURLINFO_HEADER_OUT) {
            self->options.request_log("> " + *self->current_method + " " +
                                      redact_url(*self->current_url));
        } else if (type == CURLINFO_HEADER_IN) {
            const std::string_view line(data, size);
            if (line.substr(0, 5) != "HTTP/")
                return 0;
            const std::size_t space = line.find(' ');
            const long status = space == std::string_view::npos
                                    ? 0
                                    : std::strtol(std::string(line.substr(space + 1, 3)).c_str(),
                                                  nullptr, 10);
            std::string text = "< " + std::to_string(status);
            if (const std::string reason = status_reason(status); !reason.empty())
                text += " " + reason;
            self->options.request_log(text);
        }
        return 0;
    }

    // Messages never carry the password, even if a library were to echo it.
    std::string scrub(std::string text) const {
        for (const std::string* secret : {&options.password}) {
            if (secret->empty())
                continue;
            for (std::size_t pos = text.find(*secret); pos != std::string::npos;
                 pos = text.find(*secret, pos)) {
                text.replace(pos, secret->size(), "***");
                pos += 3;
            }
        }
        return text;
    }

    void setup() {
        origin = url_origin(options.url);
        curl = curl_easy_init();
        if (curl == nullptr)
            throw Error("Cannot initialise the HTTP library");
        connections = options.connections ? options.connections
                                          : std::make_shared<SharedConnections>();
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        // Redirects are followed by request() itself, which checks each target's origin before
        // anything (credentials included) is sent there.
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(curl, CURLOPT_UNRESTRICTED_AUTH, 0L);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT,
                         static_cast<long>(options.connect_timeout.count()));
        // A dead connection ends after stall_timeout of (almost) no traffic; no overall limit.
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                         static_cast<long>(options.stall_timeout.count()));
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 0L);
        curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, options.verify_tls ? 1L : 0L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, options.verify_tls ? 2L : 0L);
        if (!options.ca_file.empty()) {
            // The file's certificates are trusted besides the system's: the system's
            // directory of certificates stays in use beside the named file.
            char* system_path = nullptr;
            char* system_file = nullptr;
            curl_easy_getinfo(curl, CURLINFO_CAPATH, &system_path);
            curl_easy_getinfo(curl, CURLINFO_CAINFO, &system_file);
            std::string directory = system_path != nullptr ? system_path : "";
            if (directory.empty() && system_file != nullptr)
                directory = std::string(system_file)
                                .substr(0, std::string(system_file).find_last_of('/') + 1);
            curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file.c_str());
            if (!directory.empty())
                curl_easy_setopt(curl, CURLOPT_CAPATH, directory.c_str());
        }
        // Listings are large and compress about tenfold, which pays off over any real network;
        // on loopback the server's compressing costs more than the transfer it saves.
        if (options.compressed_responses.value_or(!is_loopback_url(options.url)))
            curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(curl, CURLOPT_USERAGENT, "Pellory");
        // Over TLS a server that speaks HTTP/2 takes the requests of clients sharing their
        // connections side by side on one: a request waits for that connection to say whether
        // it multiplexes (its TLS handshake) rather than opening another. Plain http:// is
        // HTTP/1.1, where libcurl would never learn that, and a request would wait for the
        // connection in use to be free: the side-by-side writes would go one after another.
        if (origin.starts_with("https://"))
            curl_easy_setopt(curl, CURLOPT_PIPEWAIT, 1L);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Impl::on_body);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Impl::on_header);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &Impl::on_request);
        curl_easy_setopt(curl, CURLOPT_PREREQDATA, this);
        if (options.request_log) {
            curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, &Impl::on_debug);
            curl_easy_setopt(curl, CURLOPT_DEBUGDATA, this);
            curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
        }
        // BASIC goes out with the first request, and so does a Basic that worked before;
        // otherwise the server's first 401 says what it takes.
        if (options.auth == AuthMode::BASIC ||
            (options.auth == AuthMode::AUTO && options.first_scheme == AuthScheme::BASIC)) {
            use(Sending::BASIC);
        } else {
            use(options.auth == AuthMode::DIGEST ? Sending::ASK_DIGEST : Sending::ASK_ANY);
        }
    }

    bool has_credentials() const { return !options.username.empty() || !options.password.empty(); }

    bool allows(AuthScheme scheme) const {
        switch (options.auth) {
            case AuthMode::AUTO:
                return true;
            case AuthMode::BASIC:
                return scheme == AuthScheme::BASIC;
            case AuthMode::DIGEST:
                return scheme == AuthScheme::DIGEST;
        }
        return false;
    }

    void use(Sending next) {
        sending = next;
        if (!has_credentials())
            return;
        curl_easy_setopt(curl, CURLOPT_USERNAME, options.username.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, options.password.c_str());
        unsigned long bits = CURLAUTH_BASIC;
        if (next == Sending::ASK_ANY) {
            // With more than one scheme allowed, libcurl sends nothing until challenged.
            bits = CURLAUTH_BASIC | CURLAUTH_DIGEST;
        } else if (next == Sending::ASK_DIGEST) {
            // Digest alone would make libcurl send each request with a body first without it
            // (a "probe" for the challenge it expects), and a server that never challenges
            // answers that request as it is: Xandikos takes an empty REPORT for a bad one.
            // With CURLAUTH_ONLY libcurl sends the request whole, without credentials, and
            // answers Digest, and nothing else, once challenged.
            bits = CURLAUTH_DIGEST | CURLAUTH_ONLY;
        } else if (next == Sending::DIGEST) {
            bits = CURLAUTH_DIGEST;
        }
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(bits));
    }

    // What a request refused with 401 went out with: libcurl answers a challenge with Digest
    // when it may and Digest was offered, else with Basic.
    std::optional<AuthScheme> sent_scheme() const {
        if (!has_credentials())
            return std::nullopt;
        if (sending == Sending::BASIC)
            return AuthScheme::BASIC;
        if (sending == Sending::DIGEST || offered_digest)
            return AuthScheme::DIGEST;
        if (sending == Sending::ASK_ANY && offered_basic)
            return AuthScheme::BASIC;
        return std::nullopt;
    }

    // The scheme to answer a 401 with, having sent those in `tried` for this request: Digest
    // when offered, else Basic. A Digest refused while Basic was on offer gets Basic once more:
    // some servers offer Digest and then refuse libcurl's answer (Cyrus answers an md5-sess
    // response with a further challenge that never completes), so the user could never log in.
    std::optional<AuthScheme> next_scheme(const std::vector<AuthScheme>& tried) const {
        const auto untried = [&](AuthScheme scheme) {
            return std::find(tried.begin(), tried.end(), scheme) == tried.end();
        };
        if (offered_digest && allows(AuthScheme::DIGEST) && untried(AuthScheme::DIGEST))
            return AuthScheme::DIGEST;
        if (offered_basic && allows(AuthScheme::BASIC) && untried(AuthScheme::BASIC))
            return AuthScheme::BASIC;
        return std::nullopt;
    }

    // The request's challenges against what the setting allows.
    AuthRefusal refusal(bool credentials_sent) const {
        AuthRefusal out;
        out.offered = offered;
        if (allows(AuthScheme::BASIC))
            out.allowed.emplace_back("Basic");
        if (allows(AuthScheme::DIGEST))
            out.allowed.emplace_back("Digest");
        out.credentials_sent = credentials_sent;
        return out;
    }

    bool cancelled() const { return options.cancel && options.cancel->cancelled(); }

    // The request under way: from start() until its callback runs, over its redirects and
    // its authentication exchanges.
    struct Exchange {
        std::string method;
        std::string url;     // as asked, for messages
        std::string target;  // where it goes now, after redirects
        std::string body;
        curl_slist* list = nullptr;
        long hop = 0;
        std::vector<AuthScheme> tried;  // for the current target
        Response response;
        Client::Done done;

        Exchange() = default;
        Exchange(const Exchange&) = delete;
        Exchange& operator=(const Exchange&) = delete;
        ~Exchange() { curl_slist_free_all(list); }
    };
    std::unique_ptr<Exchange> exchange;

    // Hands the prepared transfer to the connections; on_transfer runs when it has ended
    // (CURLE_ABORTED_BY_CALLBACK when the token was raised).
    void transfer() {
        connections->start(
            curl, [this] { return cancelled(); },
            [this](int rc) { on_transfer(static_cast<CURLcode>(rc)); });
    }

    [[noreturn]] void fail(CURLcode rc, const std::string& method, const std::string& url) {
        ErrorContext context{ErrorKind::OTHER, method, redact_url(url), {}};
        context.detail = scrub(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
        std::string what = context.detail;
        if (reply_lost && !cancelled()) {
            context.kind = ErrorKind::REPLY_LOST;
            context.detail = "a kept-alive connection closed under the request";
            throw Error(method +
                            " request failed: the connection closed before the server "
                            "answered",
                        std::move(context));
        }
        switch (rc) {
            case CURLE_ABORTED_BY_CALLBACK:
                throw CancelledError("Sync cancelled");
            case CURLE_WRITE_ERROR:
                if (too_large) {
                    context.kind = ErrorKind::TOO_LARGE;
                    context.detail = budget && budget_left < options.max_response_bytes
                                         ? size_text(budget->total) + " in all its requests"
                                         : size_text(options.max_response_bytes);
                    what = "the response passed " + context.detail;
                }
                break;
            case CURLE_GOT_NOTHING:
            case CURLE_SEND_ERROR:
            case CURLE_RECV_ERROR: {
                // Sent, and the connection ended before an answer: whatever the server did
                // with the request is unknown.
                long sent = 0;
                curl_easy_getinfo(curl, CURLINFO_REQUEST_SIZE, &sent);
                if (sent > 0 && !answered)
                    context.kind = ErrorKind::REPLY_LOST;
                break;
            }
            case CURLE_COULDNT_RESOLVE_HOST:
                context.kind = ErrorKind::HOST_NOT_FOUND;
                break;
            case CURLE_COULDNT_CONNECT: {
                long os_error = 0;
                curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_error);
                context.kind = os_error == ECONNREFUSED ? ErrorKind::REFUSED
                                                        : ErrorKind::CONNECT_FAILED;
                break;
            }
            case CURLE_PEER_FAILED_VERIFICATION:
                context.kind = ErrorKind::TLS_VERIFY;
                break;
            case CURLE_SSL_CONNECT_ERROR:
            case CURLE_SSL_CERTPROBLEM:
            case CURLE_SSL_CIPHER:
            case CURLE_SSL_ENGINE_NOTFOUND:
                context.kind = ErrorKind::TLS;
                break;
            case CURLE_OPERATION_TIMEDOUT: {
                // The same code ends a connect that never completed and a transfer that
                // stalled; only the second has sent its request.
                long sent = 0;
                curl_easy_getinfo(curl, CURLINFO_REQUEST_SIZE, &sent);
                if (sent > 0) {
                    context.kind = ErrorKind::STALLED;
                    context.detail = std::to_string(options.stall_timeout.count()) + " s";
                    what = "the server stopped responding (" + what + ")";
                } else {
                    context.kind = ErrorKind::CONNECT_FAILED;
                }
                break;
            }
            default:
                break;
        }
        throw Error(scrub(method + " request failed: " + what), std::move(context));
    }

    // Sends the request to exchange->target: its first transfer, or one after a redirect.
    void begin_transfer() {
        Exchange& x = *exchange;
        x.response = Response{};
        x.tried.clear();
        current = &x.response;
        current_method = &x.method;
        current_url = &x.target;
        received = 0;
        too_large = false;
        offered_basic = offered_digest = false;
        offered.clear();
        errbuf[0] = '\0';

        curl_easy_setopt(curl, CURLOPT_URL, x.target.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, x.list);
        is_write = x.method == "PUT";
        issued = answered = reply_lost = false;
        if (x.method == "GET") {
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, nullptr);
            curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        } else {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, x.body.data());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(x.body.size()));
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, x.method.c_str());
        }
        transfer();
    }

    // A transfer of the request ended: a 401 is answered with the next scheme, a redirect
    // within the origin followed, anything else ends the request and runs its callback.
    void on_transfer(CURLcode rc) {
        std::exception_ptr failure;
        try {
            if (rc == CURLE_OK && answer_challenge())
                return;
            end_transfer(rc);
            if (follow_redirect())
                return;
        } catch (...) {
            failure = std::current_exception();
        }
        finish(failure);
    }

    // A 401 is answered with the next scheme the server offers and the setting allows, each
    // scheme once per request; the one that works is kept for later requests. True when the
    // request went out again.
    bool answer_challenge() {
        Exchange& x = *exchange;
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        if (status != 401 || !has_credentials())
            return false;
        if (const std::optional<AuthScheme> sent = sent_scheme())
            x.tried.push_back(*sent);
        const std::optional<AuthScheme> next = next_scheme(x.tried);
        if (!next)
            return false;
        // Digest comes next only after a refused Basic (asked to choose, libcurl answers
        // Digest itself): it answers the challenge of that 401, which libcurl has kept and
        // would not take as a new one.
        use(*next == AuthScheme::BASIC ? Sending::BASIC : Sending::DIGEST);
        x.response = Response{};
        received = 0;
        issued = answered = reply_lost = false;
        too_large = false;
        errbuf[0] = '\0';
        transfer();
        return true;
    }

    // The transfer's outcome into exchange->response, or the failure thrown.
    void end_transfer(CURLcode rc) {
        Exchange& x = *exchange;
        Response& response = x.response;
        current = nullptr;
        current_method = current_url = nullptr;
        if (budget)
            budget_left -= std::min(budget_left, received);
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
        if (rc != CURLE_OK)
            fail(rc, x.method, x.target);
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
        response.effective_url = strip_userinfo(x.target);
        const std::vector<AuthScheme>& tried = x.tried;
        if (response.status == 401) {
            response.auth_refusal = refusal(!tried.empty());
        } else if (!has_credentials()) {
            // Nothing to send: nothing worked.
        } else if (sending == Sending::BASIC) {
            worked = AuthScheme::BASIC;
        } else if (sending == Sending::DIGEST ||
                   (sending == Sending::ASK_DIGEST && offered_digest)) {
            worked = AuthScheme::DIGEST;
        } else if (sending == Sending::ASK_ANY && (offered_basic || offered_digest)) {
            // Challenged and let in: with what libcurl answered. Once a server has shown that
            // it takes Basic, send it at once instead of asking first: saves a round trip per
            // request. A Digest choice libcurl keeps itself, with the server's nonce.
            worked = offered_digest ? AuthScheme::DIGEST : AuthScheme::BASIC;
            if (worked == AuthScheme::BASIC)
                use(Sending::BASIC);
        }
    }

    // Method and body are kept on every redirect (a REPORT must not turn into a GET), and the
    // credentials go along only because the target is checked to be the configured origin: a
    // collection that moved to another server must be configured there by the user. True when
    // the request went out again.
    bool follow_redirect() {
        Exchange& x = *exchange;
        const std::optional<std::string> location = x.response.header("location");
        if (!is_redirect(x.response.status) || !location)
            return false;
        if (x.hop >= options.max_redirects) {
            throw Error(x.method + " request failed: too many redirects",
                        ErrorContext{ErrorKind::OTHER, x.method, redact_url(x.url),
                                     "more than " + std::to_string(options.max_redirects) +
                                         " redirects"});
        }
        std::string next = strip_userinfo(resolve_href(x.target, *location));
        if (!is_http_url(next) || url_origin(next) != origin) {
            throw Error(x.method + " request refused: the server redirected it to another server",
                        ErrorContext{ErrorKind::REDIRECTED_ELSEWHERE, x.method,
                                     redact_url(x.target), redact_url(next)});
        }
        x.target = std::move(next);
        ++x.hop;
        begin_transfer();
        return true;
    }

    // The request is over: its callback runs with the response or the failure, and the client
    // is free for the next request (which the callback may start).
    void finish(std::exception_ptr failure) {
        current = nullptr;
        current_method = current_url = nullptr;
        std::unique_ptr<Exchange> over = std::move(exchange);
        Response response = failure ? Response{} : std::move(over->response);
        Client::Done done = std::move(over->done);
        over.reset();
        done(std::move(response), std::move(failure));
    }
};

Client::Client(std::string url, std::string username, std::string password, bool verify_tls)
    : Client(ClientOptions{std::move(url), std::move(username), std::move(password), verify_tls}) {}

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) {
    init_http_library();
    if (!is_http_url(options.url)) {
        throw Error("The collection URL is not an http(s) URL");
    }
    impl_->options = std::move(options);
    impl_->setup();
}

Client::~Client() {
    close();
}

const std::string& Client::url() const noexcept {
    return impl_->options.url;
}

std::unique_ptr<Calendar> Client::calendar(const std::string& url) {
    return std::make_unique<Calendar>(*this, resolve_href(impl_->options.url, url));
}

void Client::close() noexcept {
    if (impl_ && impl_->exchange) {
        // A request under way goes unanswered: its transfer leaves the connections first.
        impl_->connections->abandon(impl_->curl);
        impl_->exchange.reset();
    }
    if (impl_ && impl_->curl != nullptr) {
        curl_easy_cleanup(impl_->curl);
        impl_->curl = nullptr;
    }
    if (impl_) {
        impl_->connections.reset();
        impl_->options.connections.reset();
    }
}

void Client::begin_budget(std::size_t bytes) {
    impl_->budget = Impl::Budget{bytes};
    impl_->budget_left = bytes;
}

void Client::end_budget() noexcept {
    impl_->budget.reset();
}

AuthScheme Client::auth_scheme() const noexcept {
    return impl_->worked;
}

bool Client::same_origin(const std::string& url) const {
    return url_origin(url) == impl_->origin;
}

void Client::start(const std::string& method, const std::string& url,
                   const std::vector<std::string>& headers, std::string body, Done done) {
    Impl& d = *impl_;
    if (d.curl == nullptr)
        throw Error("The CalDAV client is closed");
    if (d.exchange)
        throw std::logic_error("a CalDAV client sends one request at a time");
    if (!same_origin(url)) {
        throw Error(method + " request refused: the URL is on another server than the "
                             "configured one",
                    ErrorContext{ErrorKind::REDIRECTED_ELSEWHERE, method,
                                 redact_url(d.options.url), redact_url(url)});
    }
    auto exchange = std::make_unique<Impl::Exchange>();
    for (const std::string& h : headers)
        exchange->list = curl_slist_append(exchange->list, h.c_str());
    // libcurl would wait for "100 Continue" before sending a large body; DAV servers rarely
    // need the round trip.
    exchange->list = curl_slist_append(exchange->list, "Expect:");
    exchange->method = method;
    exchange->url = url;
    exchange->target = strip_userinfo(url);
    exchange->body = std::move(body);
    exchange->done = std::move(done);
    d.exchange = std::move(exchange);
    try {
        d.begin_transfer();
    } catch (...) {
        d.exchange.reset();
        throw;
    }
}

bool Client::busy() const noexcept {
    return impl_->exchange != nullptr;
}

Response Client::request(const std::string& method, const std::string& url,
                         const std::vector<std::string>& headers, const std::string& body) {
    std::optional<Response> answer;
    std::exception_ptr failure;
    start(method, url, headers, body, [&](Response response, std::exception_ptr error) {
        answer = std::move(response);
        failure = std::move(error);
    });
    Impl& d = *impl_;
    // Other clients' transfers on the same connections move meanwhile, and their callbacks run
    // here, on the one thread that drives them all.
    try {
        while (!answer)
            d.connections->drive(POLL);
    } catch (...) {
        if (!answer) {
            d.connections->abandon(d.curl);
            d.exchange.reset();
        }
        throw;
    }
    if (failure)
        std::rethrow_exception(failure);
    return std::move(*answer);
}

}  // namespace pellory_bridge::caldav

#include "pellory_bridge/caldav/client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <mutex>

#include "pellory_bridge/caldav/url.hpp"

namespace pellory_bridge::caldav {

namespace {

std::string _reason(long status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 409:
            return "Conflict";
        case 412:
            return "Precondition Failed";
        case 415:
            return "Unsupported Media Type";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 507:
            return "Insufficient Storage";
        default:
            return {};
    }
}

std::string _lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string _trim(std::string_view text) {
    const char* ws = " \t\r\n";
    const std::size_t first = text.find_first_not_of(ws);
    if (first == std::string_view::npos)
        return {};
    return std::string(text.substr(first, text.find_last_not_of(ws) - first + 1));
}

std::string _http_message(const std::string& method, long status) {
    std::string text = method;
    text += " request failed: HTTP ";
    text += std::to_string(status);
    const std::string reason = _reason(status);
    if (!reason.empty()) {
        text += ' ';
        text += reason;
    }
    return text;
}

bool _is_loopback(const std::string& url) {
    const std::string origin = url_origin(url);
    const std::size_t host_start = origin.find("//") + 2;
    std::string host = origin.substr(host_start);
    if (!host.empty() && host.front() == '[') {
        host = host.substr(0, host.find(']') + 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    return host == "localhost" || host == "[::1]" || host.rfind("127.", 0) == 0;
}

void _global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::chrono::seconds default_stall_timeout() {
    constexpr long FALLBACK = 180;
    constexpr long LIMIT = 86400;
    const char* text = std::getenv("PELLORY_HTTP_STALL_SECONDS");
    if (text == nullptr)
        return std::chrono::seconds(FALLBACK);
    const std::string_view value(text);
    long seconds = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (ec != std::errc() || end != value.data() + value.size() || seconds < 1 || seconds > LIMIT)
        return std::chrono::seconds(FALLBACK);
    return std::chrono::seconds(seconds);
}

HttpError::HttpError(const std::string& method, long status)
    : Error(_http_message(method, status)), status_(status) {}

std::optional<std::string> Response::header(std::string_view lower_case_name) const {
    for (const auto& [name, value] : headers) {
        if (name == lower_case_name)
            return value;
    }
    return std::nullopt;
}

struct Client::Impl {
    ClientOptions options;
    CURL* curl = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};

    // Per request: collected by the callbacks.
    Response* current = nullptr;
    bool offered_basic = false;
    bool offered_digest = false;
    bool narrowed_auth = false;

    // One transfer, with the Basic retry of AuthMode::AUTO. Some servers offer Digest beside
    // Basic and then refuse libcurl's Digest answer (Cyrus answers an md5-sess response with a
    // further challenge that never completes), so the user could never log in.
    CURLcode perform() {
        CURLcode rc = curl_easy_perform(curl);
        if (rc != CURLE_OK || options.auth != AuthMode::AUTO || narrowed_auth ||
            (options.username.empty() && options.password.empty()))
            return rc;
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        if (status != 401 || !offered_basic || !offered_digest)
            return rc;
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        current->body.clear();
        current->headers.clear();
        offered_basic = offered_digest = false;
        errbuf[0] = '\0';
        rc = curl_easy_perform(curl);
        status = 0;
        if (rc == CURLE_OK)
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        if (rc == CURLE_OK && status != 401) {
            // Basic worked: keep it and save every later request the failing round trips.
            narrowed_auth = true;
        } else {
            curl_easy_setopt(curl, CURLOPT_HTTPAUTH, auth_bits());
        }
        return rc;
    }

    long auth_bits() const {
        switch (options.auth) {
            case AuthMode::BASIC:
                return static_cast<long>(CURLAUTH_BASIC);
            case AuthMode::DIGEST:
                return static_cast<long>(CURLAUTH_DIGEST);
            case AuthMode::AUTO:
                break;
        }
        return static_cast<long>(CURLAUTH_BASIC | CURLAUTH_DIGEST);
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
        auto* self = static_cast<Impl*>(user);
        std::string& body = self->current->body;
        // A listing is megabytes: room for the announced length at once, rather than growing
        // (and copying) it piece by piece. A length beyond any real listing is not trusted.
        if (body.empty()) {
            constexpr curl_off_t MOST_RESERVED = curl_off_t{256} << 20;
            curl_off_t length = -1;
            if (curl_easy_getinfo(self->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) ==
                    CURLE_OK &&
                length > 0) {
                body.reserve(static_cast<std::size_t>(std::min(length, MOST_RESERVED)));
            }
        }
        body.append(data, size * count);
        return size * count;
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
        auto* self = static_cast<Impl*>(user);
        const std::string_view line(data, size * count);
        if (line.substr(0, 5) == "HTTP/") {
            // A new response begins (after 100 Continue, a 401 challenge or a redirect): only
            // the final one's fields are kept.
            self->current->headers.clear();
            return line.size();
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            return line.size();
        std::string name = _lower(_trim(line.substr(0, colon)));
        std::string value = _trim(line.substr(colon + 1));
        if (name == "www-authenticate") {
            const std::string scheme = _lower(value.substr(0, value.find(' ')));
            if (scheme == "basic")
                self->offered_basic = true;
            if (scheme == "digest")
                self->offered_digest = true;
        }
        self->current->headers.emplace_back(std::move(name), std::move(value));
        return line.size();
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
        curl = curl_easy_init();
        if (curl == nullptr)
            throw Error("Cannot initialise the HTTP library");
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, options.max_redirects);
        // Keep method and body on 301/302/303: a REPORT must not turn into a GET.
        curl_easy_setopt(curl, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
        // Credentials go to the host of the request only, never to a host a redirect names.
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
        // Listings are large and compress about tenfold, which pays off over any real network;
        // on loopback the server's compressing costs more than the transfer it saves.
        if (!_is_loopback(options.url))
            curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(curl, CURLOPT_USERAGENT, "Pellory");
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Impl::on_body);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Impl::on_header);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
        if (!options.username.empty() || !options.password.empty()) {
            curl_easy_setopt(curl, CURLOPT_USERNAME, options.username.c_str());
            curl_easy_setopt(curl, CURLOPT_PASSWORD, options.password.c_str());
            // AUTO: Digest when the server offers it, Basic otherwise (libcurl asks the server
            // first); BASIC goes out with the first request.
            curl_easy_setopt(curl, CURLOPT_HTTPAUTH, auth_bits());
        }
    }
};

Client::Client(std::string url, std::string username, std::string password, bool verify_tls,
               std::optional<std::string> server_features)
    : Client(ClientOptions{std::move(url), std::move(username), std::move(password), verify_tls,
                           std::move(server_features)}) {}

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) {
    _global_init();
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

const std::optional<std::string>& Client::server_features() const noexcept {
    return impl_->options.server_features;
}

std::unique_ptr<Calendar> Client::calendar(const std::string& url) {
    return std::make_unique<Calendar>(*this, resolve_href(impl_->options.url, url));
}

void Client::close() noexcept {
    if (impl_ && impl_->curl != nullptr) {
        curl_easy_cleanup(impl_->curl);
        impl_->curl = nullptr;
    }
}

Response Client::request(const std::string& method, const std::string& url,
                         const std::vector<std::string>& headers, const std::string& body) {
    Impl& d = *impl_;
    if (d.curl == nullptr)
        throw Error("The CalDAV client is closed");
    CURL* curl = d.curl;

    curl_slist* list = nullptr;
    for (const std::string& h : headers)
        list = curl_slist_append(list, h.c_str());
    // libcurl would wait for "100 Continue" before sending a large body; DAV servers rarely
    // need the round trip.
    list = curl_slist_append(list, "Expect:");
    struct ListFree {
        curl_slist* l;
        ~ListFree() { curl_slist_free_all(l); }
    } list_free{list};

    Response response;
    d.current = &response;
    d.offered_basic = d.offered_digest = false;
    d.errbuf[0] = '\0';

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    if (method == "GET") {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, nullptr);
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    const CURLcode rc = d.perform();
    d.current = nullptr;
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
    if (rc != CURLE_OK) {
        std::string detail = d.errbuf[0] != '\0' ? d.errbuf : curl_easy_strerror(rc);
        if (rc == CURLE_OPERATION_TIMEDOUT)
            detail = "the server stopped responding (" + detail + ")";
        throw Error(d.scrub(method + " request failed: " + detail));
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    char* effective = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
    response.effective_url = strip_userinfo(effective != nullptr ? effective : url);

    // Once a server has shown that it takes only Basic, send it at once instead of asking
    // first: saves a round trip per request.
    if (!d.narrowed_auth && d.options.auth == AuthMode::AUTO && response.status != 401 &&
        d.offered_basic && !d.offered_digest) {
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        d.narrowed_auth = true;
    }
    return response;
}

}  // namespace pellory_bridge::caldav

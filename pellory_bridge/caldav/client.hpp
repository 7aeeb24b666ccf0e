#pragma once
// A small CalDAV client (RFC 4791 over RFC 4918 WebDAV) on libcurl and libxml2. It knows
// calendars and calendar objects, nothing of tasks.
//
// Contract:
//  - One Client owns one curl handle, reused for every request (HTTP keep-alive), one request
//    at a time. A client and everything opened through it belong to one thread; clients of
//    that thread may share their connections (ClientOptions::connections), and then the
//    requests of several clients are under way at once (start()), all moved by that thread.
//  - Transport failures and unexpected HTTP statuses throw caldav::Error (HttpError for a status,
//    PreconditionFailed for 412). Messages name the method and the status, never the URL, the
//    user name or the password; the error's context() says what failed, for a cause line.
//  - Basic and Digest authentication (whichever the server offers, Digest preferred, Basic tried
//    once more when a Digest exchange fails and Basic was offered; or one scheme only, by
//    option); a 401 says what the server offered (HttpError::auth_refusal). TLS verification
//    on unless turned off.
//  - Requests go to the configured origin (scheme, host, port) only, so the credentials never
//    reach another server: a request for another origin is refused, and a redirect is followed
//    (up to a limit) only when it stays on that origin; a redirect elsewhere fails with
//    ErrorKind::REDIRECTED_ELSEWHERE and nothing is sent there.
//  - Time-outs: connecting gives up after `connect_timeout`; a transfer that moves less than one
//    byte per second for `stall_timeout` is abandoned. There is no overall request time-out, so
//    a slow but live server is never cut off.
//  - A response (header and body) larger than `max_response_bytes` is abandoned while it
//    arrives.
//  - With a cancel token, a raised token aborts the transfer in progress within about 0.1 s and
//    the request throws CancelledError "Sync cancelled".

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pellory_bridge/caldav/auth_mode.hpp"

namespace pellory_bridge {
class CancelToken;
}

namespace pellory_bridge::caldav {

class SharedConnections;

// What went wrong, for a user-facing cause line.
enum class ErrorKind {
    OTHER,                 // anything else (library failures, closed client)
    HTTP_STATUS,           // the server answered with a status the operation does not accept
    REFUSED,               // nothing accepted the connection
    CONNECT_FAILED,        // the connection failed otherwise (no route, connect time-out)
    HOST_NOT_FOUND,        // the host name did not resolve
    TLS_VERIFY,            // the server's certificate or name did not verify
    TLS,                   // the TLS handshake failed otherwise
    STALLED,               // the server stopped sending for the stall time-out
    TOO_LARGE,             // the response passed max_response_bytes
    REDIRECTED_ELSEWHERE,  // a redirect (or a listed href) named another origin
    BAD_RESPONSE,          // the answer could not be read (malformed multistatus)
    // The request went out and the connection ended before any answer: the server may or may
    // not have carried it out. A write (PUT) that meets this is never sent again by the client
    // itself, not even on a kept-alive connection that closed under it.
    REPLY_LOST,
};

struct ErrorContext {
    ErrorKind kind = ErrorKind::OTHER;
    std::string method;  // "PROPFIND"; empty when not known
    std::string url;     // the request's URL, redacted (no user info, query or fragment)
    // Library text or the other URL (REDIRECTED_ELSEWHERE), never holding the password.
    std::string detail;
};

// Any failure of the client.
class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
    Error(const std::string& message, ErrorContext context)
        : std::runtime_error(message), context_(std::move(context)) {}
    const ErrorContext& context() const noexcept { return context_; }

  private:
    ErrorContext context_;
};

// What a final 401 says about authentication, so that a wrong scheme is not taken for a wrong
// password.
struct AuthRefusal {
    // The schemes the server challenged with over the request's whole exchange, in its order,
    // each once: "Basic", "Digest", "Negotiate", "NTLM" in their usual spelling, others as sent.
    std::vector<std::string> offered;
    // The schemes the client's setting allows: "Basic", "Digest" or both.
    std::vector<std::string> allowed;
    // Whether the request went out with credentials at all.
    bool credentials_sent = false;
};

// The server answered with a status the operation does not accept.
class HttpError : public Error {
  public:
    HttpError(const std::string& method, long status);
    // `url` is redacted here; `retry_after` is the seconds form of a Retry-After field;
    // `server_text` (the context's detail) what the server said in its answer, one line.
    HttpError(const std::string& method, long status, const std::string& url,
              std::optional<std::chrono::seconds> retry_after = std::nullopt,
              std::string server_text = {},
              std::optional<AuthRefusal> auth_refusal = std::nullopt);
    long status() const noexcept { return status_; }
    const std::optional<std::chrono::seconds>& retry_after() const noexcept { return retry_after_; }
    // A 401's offer and the setting's schemes, when the response carried them.
    const std::optional<AuthRefusal>& auth_refusal() const noexcept { return auth_refusal_; }

  private:
    long status_;
    std::optional<std::chrono::seconds> retry_after_;
    std::optional<AuthRefusal> auth_refusal_;
};

// The reason phrase of a status ("Not Found"); empty for one without a known phrase.
std::string status_reason(long status);

// 412 Precondition Failed on a conditional write: the object is not the version we hold
// (If-Match), or already exists (If-None-Match: *).
class PreconditionFailed : public HttpError {
  public:
    explicit PreconditionFailed(const std::string& method, const std::string& url = {})
        : HttpError(method, 412, url) {}
};

// The stall time-out of a client whose options leave it alone: 180 seconds, or the whole
// number of seconds (1 to 86400) in the environment variable PELLORY_HTTP_STALL_SECONDS. Three
// minutes suits a slow server on a poor link but keeps a dead connection open that long; the
// variable lets a user give up sooner (or later), and lets tests that stall a server on purpose
// end in seconds. Any other value of the variable is ignored.
std::chrono::seconds default_stall_timeout();

// An authentication scheme the client can answer with; NONE: no credentials.
enum class AuthScheme { NONE, BASIC, DIGEST };

// "basic", "digest" or "" (NONE), and back; anything else reads as NONE.
std::string auth_scheme_name(AuthScheme scheme);
AuthScheme auth_scheme_from_name(std::string_view name);

// The schemes of one WWW-Authenticate field (RFC 9110 section 11.6.1), in order: a field may
// hold several challenges, separated by commas like their parameters.
std::vector<std::string> challenge_schemes(std::string_view field);

// Largest response accepted: far above any real collection's listing (a listing of 10,000
// tasks is about 10 MiB), small enough that a server sending without end cannot exhaust memory.
inline constexpr std::size_t MAX_RESPONSE_BYTES = std::size_t{256} << 20;

// Receives one line per request sent ("> PROPFIND http://host/cal/") and per status received
// ("< 207 Multi-Status"), for a verbose mode. Lines never hold a body, a header field or
// credentials.
using RequestLog = std::function<void(const std::string& line)>;

// The request log new clients take by default; none unless set. Set it once, before clients
// are made (the command line's --verbose).
void set_default_request_log(RequestLog log);
RequestLog default_request_log();

struct ClientOptions {
    std::string url;
    std::string username;
    std::string password;
    bool verify_tls = true;
    std::chrono::seconds connect_timeout{30};
    std::chrono::seconds stall_timeout = default_stall_timeout();
    long max_redirects = 5;
    AuthMode auth = AuthMode::AUTO;
    // AUTO only: the scheme that worked for this collection before. Basic goes out with the
    // first request instead of waiting for the server's challenge (Digest cannot: it answers a
    // challenge); a 401 falls back to learning the server's offer.
    AuthScheme first_scheme = AuthScheme::NONE;
    std::size_t max_response_bytes = MAX_RESPONSE_BYTES;
    // Whether responses are asked for compressed (Accept-Encoding: gzip, deflate, ...); the
    // bound above holds for the bytes as decompressed. Default: unless the server is on
    // loopback, where compressing costs the server more than the transfer saves.
    std::optional<bool> compressed_responses;
    // Raised: the transfer in progress stops and the request throws CancelledError.
    std::shared_ptr<const CancelToken> cancel;
    RequestLog request_log = default_request_log();
    // A PEM file of certificates to trust besides the system's; empty for none.
    std::string ca_file;
    // Connections shared with other clients of the same options and thread: over HTTP/2 their
    // requests go side by side on one connection. None: the client's own.
    std::shared_ptr<SharedConnections> connections;
};

struct Response {
    long status = 0;
    std::string body;
    // Header fields of the final response, names in lower case, in arrival order.
    std::vector<std::pair<std::string, std::string>> headers;
    // The URL that finally answered, after redirects.
    std::string effective_url;
    // A 401's challenges and what the client could answer, for HttpError.
    std::optional<AuthRefusal> auth_refusal;

    std::optional<std::string> header(std::string_view lower_case_name) const;
};

// The first line of a text answer's body (an HTML answer's title), for a cause line: at most
// 200 bytes, control characters and broken UTF-8 left out; empty for any other answer.
std::string server_text(const Response& response);

// Content types and bodies of the requests a Calendar sends, for whatever must send exactly
// the same (the benchmarks measure the protocol's own cost with them).
extern const std::string XML_TYPE;  // "Content-Type: application/xml; charset=utf-8"
extern const std::string ICS_TYPE;  // "Content-Type: text/calendar; charset=utf-8"
extern const std::string PROPFIND_DISPLAYNAME;
// RFC 4791 section 7.8: a comp-filter on VTODO with no prop-filter matches every to-do,
// completed and cancelled ones included.
extern const std::string CALENDAR_QUERY_TODOS;
// PROPFIND for DAV:getetag alone: sent with Depth 1 it lists a collection without object data.
extern const std::string PROPFIND_GETETAG;

class Calendar;
struct DavResponse;
class CalendarObject;

// One member of a collection as an ETag-only PROPFIND lists it.
struct ListedMember {
    std::string url;                  // absolute, with the server's percent-encoding
    std::optional<std::string> etag;  // exactly as sent; absent when the server gave none
};

class Client {
  public:
    Client(std::string url, std::string username, std::string password, bool verify_tls);
    explicit Client(ClientOptions options);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    const std::string& url() const noexcept;

    // A handle of the collection at `url` (resolved against the client's URL); no traffic.
    std::unique_ptr<Calendar> calendar(const std::string& url);

    // Whether `url` is on the configured origin (scheme, host and port; a default port counts
    // as written out), the only one requests go to.
    bool same_origin(const std::string& url) const;

    // One HTTP request; any status but a redirect within the origin is returned. Throws Error
    // on transport failure, for a URL (or a redirect) to another origin, or when the client is
    // closed; CancelledError when the cancel token is raised. `headers` are complete header
    // lines ("Depth: 1").
    Response request(const std::string& method, const std::string& url,
                     const std::vector<std::string>& headers = {}, const std::string& body = {});

    // The end of a request begun with start(): its response, or the failure request() would
    // have thrown (then the response is empty).
    using Done = std::function<void(Response response, std::exception_ptr failure)>;
    // Begins the request that request() would send and returns at once; `done` runs on this
    // thread, from the drive() of the client's connections, once the request has ended
    // (authentication answers and redirects within the origin included). One request at a
    // time: busy() until `done` runs, which may begin the next. Throws at once what request()
    // throws before anything is sent (a closed client, a URL on another origin).
    void start(const std::string& method, const std::string& url,
               const std::vector<std::string>& headers, std::string body, Done done);
    bool busy() const noexcept;

    // Bounds the responses of many requests together, as of a listing fetched object by
    // object: until end_budget(), every byte received (header and body) counts against `bytes`,
    // and a response that would pass what is left is abandoned like one past
    // max_response_bytes (ErrorKind::TOO_LARGE).
    void begin_budget(std::size_t bytes);
    void end_budget() noexcept;
    // The scheme of the last request the server did not refuse with 401: NONE while the server
    // has asked for no credentials.
    AuthScheme auth_scheme() const noexcept;

    // Releases the connection; later requests fail. Any number of times.
    void close() noexcept;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A calendar collection.
class Calendar {
  public:
    Calendar(Client& client, std::string url);

    // The collection URL; after display_name() the one that answered, redirects followed.
    const std::string& url() const noexcept { return url_; }

    // PROPFIND Depth 0 for DAV:displayname. Absent when the collection has none.
    std::optional<std::string> display_name();

    // Objects read from the collection, and the members whose text could not be had: each
    // named in `unreadable` as an absolute URL like CalendarObject::url(), with the failure
    // its GET met at the same index of `failures` (404 or 410 for a member removed since it
    // was listed).
    struct Fetched {
        std::vector<std::shared_ptr<CalendarObject>> objects;
        std::vector<std::string> unreadable;
        std::vector<HttpError> failures;
    };
    using TodoListing = Fetched;

    // Every VTODO object whatever its STATUS (calendar-query REPORT), with data and ETag where
    // the server sends them; objects without data in the answer are fetched with fetch().
    // Server order.
    //
    // One bad object never hides the others. An answer that is not well-formed XML (a server
    // that writes a control character of an object's text unescaped) is read with the
    // characters XML forbids left out, and the objects they were in are fetched one by one
    // with GET, which carries the text as it is stored. When even that answer cannot be read,
    // the members are listed with PROPFIND and each is fetched with GET. A member whose text
    // still cannot be had (GET answered 404, 500...) is named in `unreadable`. A 401 or 403, a
    // transport failure and an object listed on another origin still throw.
    TodoListing list_todos();

    // The objects at `urls` (absolute URLs of this collection), in that order: one
    // calendar-multiget REPORT (RFC 4791 section 7.9) read around the characters XML forbids,
    // and fetch_each() for every object its answer does not carry as stored (left out,
    // answered with a failure status, text with such characters), or for all of them when the
    // server refuses the report or its answer cannot be read. 401 and 403 throw, as do
    // transport failures.
    Fetched fetch(const std::vector<std::string>& urls);

    // The objects at `urls`, one GET each, in that order: the way around a listing whose
    // answer cannot be read. A GET answered 401 or 403 throws; any other failure status names
    // the member unreadable.
    Fetched fetch_each(const std::vector<std::string>& urls);

    // list_todos().objects; throws Error (BAD_RESPONSE) when any member was unreadable.
    std::vector<std::shared_ptr<CalendarObject>> search_todos();

    // The members a list_todos() would hold, with their ETags and no object data, server
    // order: a calendar-query REPORT for DAV:getetag alone, or, where the server refuses that
    // report, PROPFIND Depth 1 (every member but the collection itself and sub-collections).
    std::vector<ListedMember> list_etags();

    // The collection's DAV:sync-token (RFC 6578 section 4), by PROPFIND Depth 0; absent when
    // the server keeps none or will not say. Throws on 401 and transport failures only.
    std::optional<std::string> sync_token();

    // What changed since `token` (RFC 6578 sync-collection, sync-level 1, ETags only): members
    // created or changed, members removed, and the token that now describes the collection.
    // Members of every component type are reported, not just to-dos. nullopt when the server
    // does not know the token, offers no such report, cut the answer short or sent one that
    // cannot be read: the caller then lists the collection. Throws on 401 and transport
    // failures.
    struct Changes {
        std::string token;
        std::vector<ListedMember> changed;
        std::vector<std::string> removed;  // absolute URLs
    };
    std::optional<Changes> changes_since(const std::string& token);

    // calendar-multiget REPORT (RFC 4791 section 7.9) of absolute URLs of this collection:
    // the objects the server returned with data, server order. Members answered with a
    // non-2xx status are left out. Throws Error when the answer is not a readable multistatus.
    std::vector<std::shared_ptr<CalendarObject>> multiget(const std::vector<std::string>& urls);

    // GET of one object: its data and the ETag header; nullptr on 404 or 410.
    std::shared_ptr<CalendarObject> get(const std::string& url);

    // PUT with If-None-Match: * as "{collection}/{percent-encoded uid}.ics": never overwrites.
    // Throws PreconditionFailed when that resource already exists.
    std::shared_ptr<CalendarObject> add(const std::string& data, const std::string& uid);
    // add() begun on the client (Client::start): `done` gets the object (its data left empty)
    // or the failure add() would have thrown.
    using Added = std::function<void(std::shared_ptr<CalendarObject>, std::exception_ptr)>;
    void start_add(const std::string& data, const std::string& uid, Added done);

    // "{collection}/{percent-encoded uid}.ics", where add() puts an object.
    std::string member_url(const std::string& uid) const;

  private:
    std::optional<std::string> member_url(const DavResponse& response, const char* method) const;
    static std::optional<std::string> etag_of(const DavResponse& response);
    TodoListing list_one_by_one();

    Client* client_;
    std::string url_;
};

// One calendar object resource.
class CalendarObject {
  public:
    CalendarObject(Client& client, std::string url, std::string data,
                   std::optional<std::string> etag);

    // Absolute URL, with the server's percent-encoding.
    const std::string& url() const noexcept { return url_; }
    const std::string& data() const noexcept { return data_; }
    // Exactly as the server sent it: quotes kept, "W/" of a weak ETag kept.
    const std::optional<std::string>& etag() const noexcept { return etag_; }
    void set_data(std::string data) { data_ = std::move(data); }
    // Hands the data over and leaves the handle without any (until set_data).
    std::string take_data() noexcept { return std::exchange(data_, std::string()); }

    // PROPFIND Depth 0 for DAV:getetag; the result becomes this handle's ETag.
    const std::optional<std::string>& fetch_etag();

    // PUT of data() with If-Match: the held ETag (If-Match: * without one): never creates.
    // Throws PreconditionFailed on 412. The ETag of the answer, if any, becomes the held one.
    void save();
    // save() of `object` begun on its client (Client::start): `done` gets the failure save()
    // would have thrown, or none. The handle is kept alive until then.
    using Saved = std::function<void(std::exception_ptr)>;
    static void start_save(std::shared_ptr<CalendarObject> object, Saved done);

  private:
    friend class Calendar;
    Client* client_;
    std::string url_;
    std::string data_;
    std::optional<std::string> etag_;
};

}  // namespace pellory_bridge::caldav

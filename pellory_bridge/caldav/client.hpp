#pragma once
// A small CalDAV client (RFC 4791 over RFC 4918 WebDAV) on libcurl and libxml2. It knows
// calendars and calendar objects, nothing of tasks.
//
// Contract:
//  - One Client owns one curl handle, reused for every request (HTTP keep-alive). A client and
//    everything opened through it belong to one thread.
//  - Transport failures and unexpected HTTP statuses throw caldav::Error (HttpError for a status,
//    PreconditionFailed for 412). Messages name the method and the status, never the URL, the
//    user name or the password.
//  - Basic and Digest authentication (whichever the server offers, Digest preferred); redirects
//    followed up to a limit, credentials sent to the original host only; TLS verification on
//    unless turned off.
//  - Time-outs: connecting gives up after `connect_timeout`; a transfer that moves less than one
//    byte per second for `stall_timeout` is abandoned. There is no overall request time-out, so
//    a slow but live server is never cut off.

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellory_bridge::caldav {

// Any failure of the client.
class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The server answered with a status the operation does not accept.
class HttpError : public Error {
  public:
    HttpError(const std::string& method, long status);
    long status() const noexcept { return status_; }

  private:
    long status_;
};

// 412 Precondition Failed on a conditional write: the object is not the version we hold
// (If-Match), or already exists (If-None-Match: *).
class PreconditionFailed : public HttpError {
  public:
    explicit PreconditionFailed(const std::string& method) : HttpError(method, 412) {}
};

// The stall time-out of a client whose options leave it alone: 180 seconds, or the whole
// number of seconds (1 to 86400) in the environment variable PELLORY_HTTP_STALL_SECONDS. Three
// minutes suits a slow server on a poor link but keeps a dead connection open that long; the
// variable lets a user give up sooner (or later), and lets tests that stall a server on purpose
// end in seconds. Any other value of the variable is ignored.
std::chrono::seconds default_stall_timeout();

struct ClientOptions {
    std::string url;
    std::string username;
    std::string password;
    bool verify_tls = true;
    // Server-compatibility hint; kept for the client's own use, none is acted on yet.
    std::optional<std::string> server_features;
    std::chrono::seconds connect_timeout{30};
    std::chrono::seconds stall_timeout = default_stall_timeout();
    long max_redirects = 5;
};

struct Response {
    long status = 0;
    std::string body;
    // Header fields of the final response, names in lower case, in arrival order.
    std::vector<std::pair<std::string, std::string>> headers;
    // The URL that finally answered, after redirects.
    std::string effective_url;

    std::optional<std::string> header(std::string_view lower_case_name) const;
};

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
class CalendarObject;

// One member of a collection as an ETag-only PROPFIND lists it.
struct ListedMember {
    std::string url;                  // absolute, with the server's percent-encoding
    std::optional<std::string> etag;  // exactly as sent; absent when the server gave none
};

class Client {
  public:
    Client(std::string url, std::string username, std::string password, bool verify_tls,
           std::optional<std::string> server_features);
    explicit Client(ClientOptions options);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    const std::string& url() const noexcept;
    const std::optional<std::string>& server_features() const noexcept;

    // A handle of the collection at `url` (resolved against the client's URL); no traffic.
    std::unique_ptr<Calendar> calendar(const std::string& url);

    // One HTTP request; any status is returned. Throws Error on transport failure or when the
    // client is closed. `headers` are complete header lines ("Depth: 1").
    Response request(const std::string& method, const std::string& url,
                     const std::vector<std::string>& headers = {}, const std::string& body = {});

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

    // Every VTODO object whatever its STATUS (calendar-query REPORT), with data and ETag where
    // the server sends them; objects without data in the answer are fetched with
    // calendar-multiget. Server order.
    std::vector<std::shared_ptr<CalendarObject>> search_todos();

    // PROPFIND Depth 1 for DAV:getetag only: every member but the collection itself and
    // sub-collections, server order. No object data travels.
    std::vector<ListedMember> list_etags();

    // calendar-multiget REPORT (RFC 4791 section 7.9) of absolute URLs of this collection:
    // the objects the server returned with data, server order. Members answered with a
    // non-2xx status are left out. Throws Error when the answer is not a readable multistatus.
    std::vector<std::shared_ptr<CalendarObject>> multiget(const std::vector<std::string>& urls);

    // GET of one object: its data and the ETag header; nullptr on 404 or 410.
    std::shared_ptr<CalendarObject> get(const std::string& url);

    // PUT with If-None-Match: * as "{collection}/{percent-encoded uid}.ics": never overwrites.
    // Throws PreconditionFailed when that resource already exists.
    std::shared_ptr<CalendarObject> add(const std::string& data, const std::string& uid);

  private:
    void _fill_missing(std::vector<std::shared_ptr<CalendarObject>>& objects,
                       const std::vector<std::string>& raw_hrefs);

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

  private:
    friend class Calendar;
    Client* client_;
    std::string url_;
    std::string data_;
    std::optional<std::string> etag_;
    bool have_data_ = true;
};

}  // namespace pellory_bridge::caldav

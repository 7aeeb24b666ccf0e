/*
 * Works on one CalDAV collection through a Client: it lists, fetches, creates and updates the
 * calendar objects in it. Multistatus answers become objects by resolving each href against url_,
 * dropping what is no member and pairing entries by url_key. Listing to-dos falls back from one
 * query to a multiget or a GET per object, so that one bad object does not cost the others.
 * display_name may replace url_, and later calls then use the new value. ETags kept from the
 * answers go out again as If-Match when an object is saved.
 */
#include <charconv>
#include <exception>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "pellory_bridge/caldav/client.hpp"
#include "pellory_bridge/caldav/multistatus.hpp"
#include "pellory_bridge/caldav/url.hpp"
#include "pellory_bridge/text/ascii.hpp"

namespace pellory_bridge::caldav {

const std::string XML_TYPE = "Content-Type: application/xml; charset=utf-8";
const std::string ICS_TYPE = "Content-Type: text/calendar; charset=utf-8";

const std::string PROPFIND_DISPLAYNAME =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:displayname/></D:prop></D:propfind>";

// Asks for ETag and text together, so that a listing normally takes a single request.
const std::string CALENDAR_QUERY_TODOS =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<C:calendar-query xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
    "<D:prop><D:getetag/><C:calendar-data/></D:prop>"
    "<C:filter><C:comp-filter name=\"VCALENDAR\"><C:comp-filter name=\"VTODO\"/>"
    "</C:comp-filter></C:filter></C:calendar-query>";

// The same query for ETags only: the members a listing would hold, without their text.
const std::string CALENDAR_QUERY_TODO_ETAGS =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<C:calendar-query xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
    "<D:prop><D:getetag/></D:prop>"
    "<C:filter><C:comp-filter name=\"VCALENDAR\"><C:comp-filter name=\"VTODO\"/>"
    "</C:comp-filter></C:filter></C:calendar-query>";

const std::string PROPFIND_SYNC_TOKEN =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:sync-token/></D:prop></D:propfind>";

// Serves two purposes: with Depth 1 it lists the members of the collection, with Depth 0 it reads
// the ETag of one object.
const std::string PROPFIND_GETETAG =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:getetag/></D:prop></D:propfind>";

namespace {

// Properties are looked up by their name in Clark notation, the namespace in braces before the
// local name, so these strings must match the reader's keys exactly.
const std::string GETETAG = std::string("{") + NS_DAV + "}getetag";
const std::string DISPLAYNAME = std::string("{") + NS_DAV + "}displayname";
const std::string CALENDAR_DATA = std::string("{") + NS_CALDAV + "}calendar-data";
const std::string SYNC_TOKEN = std::string("{") + NS_DAV + "}sync-token";

// False for 0, which a DavResponse may have as its status. Callers reading one test for 0
// themselves and do not take it as a failure.
bool is_success(long status) {
    return status >= 200 && status <= 299;
}

// The seconds form of Retry-After (RFC 9110 section 10.2.3); the date form is left to the
// caller's own back-off.
std::optional<std::chrono::seconds> retry_after_seconds(const Response& r) {
    // "120" gives 120 seconds. "120s" stops before the end of the value, a date fails at its first
    // letter, a number too large sets ec, and "-5" is parsed but refused; all of these give
    // nullopt.
    const std::optional<std::string> value = r.header("retry-after");
    if (!value)
        return std::nullopt;
    long long seconds = 0;
    const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), seconds);
    if (ec != std::errc() || end != value->data() + value->size() || seconds < 0)
        return std::nullopt;
    return std::chrono::seconds(seconds);
}

// Returns the error instead of throwing it, so that fetch_each can store one per object while
// fail_request throws the same thing.
HttpError status_error(const char* method, const std::string& url, const Response& r) {
    return HttpError(method, r.status, url, retry_after_seconds(r), server_text(r), r.auth_refusal);
}

// A 412 gets a type of its own, which lets callers tell a lost race (the object changed, or
// already exists) from other refusals.
[[noreturn]] void fail_request(const char* method, const std::string& url, const Response& r) {
    if (r.status == 412)
        throw PreconditionFailed(method, url);
    throw status_error(method, url, r);
}

// A calendar-multiget REPORT body (RFC 4791 section 7.9) naming the objects at `urls`.
std::string multiget_body(const std::vector<std::string>& urls) {
    std::string body =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<C:calendar-multiget xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
        "<D:prop><D:getetag/><C:calendar-data/></D:prop>";
    // Escaping is needed because a path may hold an ampersand, which would make the body
    // ill-formed XML.
    for (const std::string& url : urls)
        body += "<D:href>" + xml_escape(url_path(url)) + "</D:href>";
    body += "</C:calendar-multiget>";
    return body;
}

// Appends what `more` could not read to `into`.
void add_unreadable(Calendar::Fetched& into, Calendar::Fetched& more) {
    // unreadable[i] and failures[i] speak of the same object, so the two lists must grow in step.
    // more.objects is left alone, and callers take it separately.
    for (std::size_t i = 0; i < more.unreadable.size(); ++i) {
        into.unreadable.push_back(std::move(more.unreadable[i]));
        into.failures.push_back(std::move(more.failures[i]));
    }
}

// A multistatus that cannot be read is a bad answer of this request.
MultistatusReading read_answer(const char* method, const std::string& url, const Response& r) {
    // The reader knows nothing of the request, so its error is thrown again with the method and
    // the redacted URL. Callers that recover from an unreadable answer without reporting it call
    // read_multistatus directly.
    try {
        return read_multistatus(r.body);
    } catch (const Error& e) {
        throw Error(e.what(), ErrorContext{ErrorKind::BAD_RESPONSE, method, redact_url(url),
                                           e.what()});
    }
}

// Whether the text holds a VTODO component: a line "BEGIN:VTODO" (RFC 5545 section 3.6.2;
// names are case-insensitive). What a calendar-query with a VTODO comp-filter would select.
bool holds_todo(std::string_view data) {
    // The whole line has to match, so "DESCRIPTION:BEGIN:VTODO" does not count. A last line
    // without a line break is still tested; after it start lies past the end and the loop stops.
    for (std::size_t start = 0; start < data.size();) {
        std::size_t end = data.find('\n', start);
        if (end == std::string_view::npos)
            end = data.size();
        std::string_view line = data.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (ascii_iequals(line, "BEGIN:VTODO"))
            return true;
        start = end + 1;
    }
    return false;
}

// The key of a URL for matching responses to resources.
std::string url_key(std::string_view url) {
    // Without its trailing slashes "/u/tasks/" has the same key as "/u/tasks". The key serves
    // comparison only, and both sides of a match must go through here; requests use the URL
    // itself.
    std::string key = comparable_url(url);
    while (key.size() > 1 && key.back() == '/')
        key.pop_back();
    return key;
}

}  // namespace

// The Client is kept by address and not owned. It must outlive the Calendar and the objects made
// from it.
Calendar::Calendar(Client& client, std::string url) : client_(&client), url_(std::move(url)) {}

// The absolute URL of the member a response names; nullopt for one that names none (a failed
// status, the collection itself, a sub-collection: RFC 4918 section 5.2 ends those with a
// slash, and none holds a to-do). Our credentials go with every request to an object, so an
// object on another server is no member of this collection and ends the listing.
std::optional<std::string> Calendar::member_url(const DavResponse& response,
                                                 const char* method) const {
    if (response.status != 0 && !is_success(response.status))
        return std::nullopt;
    std::string url = resolve_href(url_, response.href);
    // Tested before the trailing slash, so that even a sub-collection on another server ends the
    // listing and is not quietly passed over.
    if (!client_->same_origin(url)) {
        throw Error("Server listed a calendar object on another host",
                    ErrorContext{ErrorKind::REDIRECTED_ELSEWHERE, method, redact_url(url_),
                                 redact_url(url)});
    }
    // The comparison of keys catches the collection when it is named without its trailing slash,
    // which the slash test alone would let through as a member.
    if (url.empty() || url.back() == '/' || url_key(url) == url_key(url_))
        return std::nullopt;
    return url;
}

// An ETag property that is present but empty comes back as an empty string, not as nullopt;
// if_match treats the two alike.
std::optional<std::string> Calendar::etag_of(const DavResponse& response) {
    if (const std::string* etag = response.prop(GETETAG))
        return *etag;
    return std::nullopt;
}

// Also settles url_, even if no name is found, so calling it before the listing methods lets them
// use the address that really answered.
std::optional<std::string> Calendar::display_name() {
    const Response r =
        client_->request("PROPFIND", url_, {XML_TYPE, "Depth: 0"}, PROPFIND_DISPLAYNAME);
    if (r.status != 207)
        fail_request("PROPFIND", url_, r);
    // Hrefs of later answers resolve against the URL that answered (e.g. after a redirect
    // that added the trailing slash); the client follows only redirects within the configured
    // origin, so this never moves the calendar (and its credentials) to another server.
    if (!r.effective_url.empty() && client_->same_origin(r.effective_url))
        url_ = r.effective_url;
    for (const DavResponse& response : read_answer("PROPFIND", url_, r).responses) {
        if (response.status != 0 && !is_success(response.status))
            continue;
        if (const std::string* name = response.prop(DISPLAYNAME))
            return *name;
        // Depth 0 asks about the collection alone, so the first response that did not fail
        // decides, with or without a name.
        return std::nullopt;
    }
    return std::nullopt;
}

// Keeps the server's order whatever route a text took. Say the answer names a with text, b damaged
// and c without text: complete is true, false, false, b is read by GET and c by multiget. If the
// GET for b ends in 500, objects holds a and c, and b is in unreadable with its failure.
Calendar::TodoListing Calendar::list_todos() {
    const Response r =
        client_->request("REPORT", url_, {XML_TYPE, "Depth: 1"}, CALENDAR_QUERY_TODOS);
    if (r.status != 207)
        fail_request("REPORT", url_, r);
    MultistatusReading reading;
    try {
        reading = read_answer("REPORT", url_, r);
    } catch (const Error&) {
        // Reached only for a 207 whose body cannot be read; another status has already thrown
        // above.
        return list_one_by_one();
    }
    const std::unordered_set<std::string> damaged(reading.damaged.begin(), reading.damaged.end());

    std::vector<std::shared_ptr<CalendarObject>> listed;
    std::vector<bool> complete;  // whether the answer carried the object's text as stored
    std::vector<std::string> garbled;
    std::vector<std::string> missing;
    for (DavResponse& response : reading.responses) {
        std::optional<std::string> url = member_url(response, "REPORT");
        if (!url)
            continue;
        auto object = std::make_shared<CalendarObject>(*client_, std::move(*url), std::string{},
                                                       etag_of(response));
        const auto data = response.props.find(CALENDAR_DATA);
        // Must come before the test for data, since a damaged response can still carry a
        // calendar-data property. The reader reports damage by the href as the server wrote it, so
        // it is looked up unresolved.
        if (damaged.count(response.href) != 0) {
            // Its text lost the characters XML could not carry: GET has it as stored.
            garbled.push_back(object->url_);
            complete.push_back(false);
        } else if (data != response.props.end()) {
            object->data_ = std::move(data->second);
            complete.push_back(true);
        } else {
            // Some servers answer a calendar-query with ETags only.
            missing.push_back(object->url_);
            complete.push_back(false);
        }
        listed.push_back(std::move(object));
    }

    TodoListing listing;
    std::unordered_map<std::string, std::shared_ptr<CalendarObject>> fetched;
    const auto take = [&](Fetched got) {
        for (auto& object : got.objects) {
            std::string key = url_key(object->url_);
            fetched.emplace(std::move(key), std::move(object));
        }
        add_unreadable(listing, got);
    };
    // Damaged texts go straight to GET because a multiget would wrap them in XML again. Those
    // merely left out try the cheaper multiget first.
    take(fetch_each(garbled));
    take(fetch(missing));
    for (std::size_t i = 0; i < listed.size(); ++i) {
        std::shared_ptr<CalendarObject>& object = listed[i];
        if (!complete[i]) {
            const auto it = fetched.find(url_key(object->url_));
            if (it == fetched.end())
                continue;  // named unreadable
            // Text and ETag should come from the same answer. The listed ETag stays only when the
            // fetch brought none.
            object->data_ = std::move(it->second->data_);
            if (it->second->etag_)
                object->etag_ = std::move(it->second->etag_);
        }
        listing.objects.push_back(std::move(object));
    }
    return listing;
}

// All or nothing: a single unreadable object makes this throw, naming the first one. Callers that
// can work with a partial list use list_todos.
std::vector<std::shared_ptr<CalendarObject>> Calendar::search_todos() {
    TodoListing listing = list_todos();
    if (!listing.unreadable.empty()) {
        throw Error("Server could not deliver a calendar object",
                    ErrorContext{ErrorKind::BAD_RESPONSE, "GET",
                                 redact_url(listing.unreadable.front()), {}});
    }
    // The move is needed because objects is a member of a local, which return would otherwise
    // copy.
    return std::move(listing.objects);
}

// Each URL ends up either in objects or in unreadable, unless the credentials are refused or the
// request itself throws. An empty list sends nothing.
Calendar::Fetched Calendar::fetch_each(const std::vector<std::string>& urls) {
    Fetched fetched;
    for (const std::string& url : urls) {
        Response g = client_->request("GET", url);
        // Refused credentials are likely to meet the other objects too, so they end the whole run
        // instead of being noted for one object.
        if (g.status == 401 || g.status == 403)
            fail_request("GET", url, g);
        // A 404 lands here as well: an object deleted between the listing and its GET is named
        // unreadable.
        if (!is_success(g.status)) {
            fetched.unreadable.push_back(url);
            fetched.failures.push_back(status_error("GET", url, g));
            continue;
        }
        fetched.objects.push_back(
            std::make_shared<CalendarObject>(*client_, url, std::move(g.body), g.header("etag")));
    }
    return fetched;
}

// The REPORT answer could not be read at all: list the members with PROPFIND, whose answer
// carries no object text, and fetch each. The calendar-query's VTODO filter is applied here.
Calendar::TodoListing Calendar::list_one_by_one() {
    const Response r = client_->request("PROPFIND", url_, {XML_TYPE, "Depth: 1"}, PROPFIND_GETETAG);
    if (r.status != 207)
        fail_request("PROPFIND", url_, r);
    std::vector<std::string> urls;
    std::unordered_map<std::string, std::optional<std::string>> listed_etags;
    for (const DavResponse& response : read_answer("PROPFIND", url_, r).responses) {
        std::optional<std::string> url = member_url(response, "PROPFIND");
        if (!url)
            continue;
        // Kept aside for objects whose GET answer has no ETag header.
        listed_etags.emplace(url_key(*url), etag_of(response));
        urls.push_back(std::move(*url));
    }
    TodoListing each = fetch_each(urls);
    TodoListing listing;
    // Whether an object that could not be read holds a to-do is unknown, so it is reported in any
    // case.
    add_unreadable(listing, each);
    for (auto& object : each.objects) {
        if (!holds_todo(object->data_))
            continue;
        // This ETag was read before the text. If the object changed in between, the ETag is out of
        // date and a later save is refused with 412 instead of overwriting the change.
        if (!object->etag_)
            object->etag_ = listed_etags[url_key(object->url_)];
        listing.objects.push_back(std::move(object));
    }
    return listing;
}

// Asks for everything in one multiget and sends a GET for whatever that did not deliver. The
// result is not in the order of urls, as objects read by GET come last, so callers have to match
// by URL. Each object carries the URL it was asked for, not the server's spelling.
Calendar::Fetched Calendar::fetch(const std::vector<std::string>& urls) {
    // The usual case for list_todos, where no text was missing; it saves a pointless request.
    if (urls.empty())
        return {};
    const Response r =
        client_->request("REPORT", url_, {XML_TYPE, "Depth: 1"}, multiget_body(urls));
    if (r.status == 401 || r.status == 403)
        fail_request("REPORT", url_, r);
    // Any other refusal, and an answer that cannot be read, leave every object to its GET.
    MultistatusReading reading;
    if (r.status == 207) {
        try {
            reading = read_multistatus(r.body);
        } catch (const Error&) {
            // read one by one below
        }
    }
    const std::unordered_set<std::string> damaged(reading.damaged.begin(), reading.damaged.end());
    // Points into reading.responses, which must not change while this map is in use.
    std::unordered_map<std::string, const DavResponse*> by_key;
    for (const DavResponse& response : reading.responses) {
        if ((response.status != 0 && !is_success(response.status)) ||
            damaged.count(response.href) != 0)
            continue;
        // Should the server name one object twice, emplace keeps the first response.
        by_key.emplace(url_key(resolve_href(url_, response.href)), &response);
    }
    Fetched fetched;
    std::vector<std::string> rest;
    for (const std::string& url : urls) {
        const auto it = by_key.find(url_key(url));
        // A response without calendar-data is treated like no response at all, and the object goes
        // to rest.
        const std::string* data = it == by_key.end() ? nullptr : it->second->prop(CALENDAR_DATA);
        if (!data) {
            rest.push_back(url);
            continue;
        }
        fetched.objects.push_back(
            std::make_shared<CalendarObject>(*client_, url, *data, etag_of(*it->second)));
    }
    Fetched each = fetch_each(rest);
    for (auto& object : each.objects)
        fetched.objects.push_back(std::move(object));
    add_unreadable(fetched, each);
    return fetched;
}

// After the fallback to PROPFIND the list may include members that hold no to-do, since that
// request cannot filter. A 207 that cannot be read throws and does not lead to the fallback.
std::vector<ListedMember> Calendar::list_etags() {
    const char* method = "REPORT";
    Response r =
        client_->request(method, url_, {XML_TYPE, "Depth: 1"}, CALENDAR_QUERY_TODO_ETAGS);
    // Only a 401 ends it here: PROPFIND would go out with the same credentials. Other refusals may
    // concern just the REPORT.
    if (r.status == 401)
        fail_request(method, url_, r);
    // method is changed along with the request, so that errors name the one that was really
    // answered.
    if (r.status != 207) {
        // A server without calendar-query for ETags alone: every member, by PROPFIND.
        method = "PROPFIND";
        r = client_->request(method, url_, {XML_TYPE, "Depth: 1"}, PROPFIND_GETETAG);
        if (r.status != 207)
            fail_request(method, url_, r);
    }
    std::vector<ListedMember> members;
    for (const DavResponse& response : read_answer(method, url_, r).responses) {
        if (std::optional<std::string> url = member_url(response, method))
            members.push_back({std::move(*url), etag_of(response)});
    }
    return members;
}

// nullopt means that the server offers no token, either by refusing the request or by leaving the
// property out or empty. A 401 and an unreadable 207 throw instead.
std::optional<std::string> Calendar::sync_token() {
    const Response r =
        client_->request("PROPFIND", url_, {XML_TYPE, "Depth: 0"}, PROPFIND_SYNC_TOKEN);
    if (r.status == 401)
        fail_request("PROPFIND", url_, r);
    if (r.status != 207)
        return std::nullopt;
    for (const DavResponse& response : read_answer("PROPFIND", url_, r).responses) {
        if (response.status != 0 && !is_success(response.status))
            continue;
        if (const std::string* token = response.prop(SYNC_TOKEN); token && !token->empty())
            return *token;
    }
    return std::nullopt;
}

// Returns what changed since token, or nullopt when the caller has to list everything. An answer
// naming a.ics with an ETag and b.ics with 404 gives a.ics in changed, b.ics in removed, and the
// new token for the next call.
std::optional<Calendar::Changes> Calendar::changes_since(const std::string& token) {
    // The token is the server's own text and may hold characters that XML reserves, hence the
    // escaping.
    const std::string body =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<D:sync-collection xmlns:D=\"DAV:\"><D:sync-token>" +
        xml_escape(token) +
        "</D:sync-token><D:sync-level>1</D:sync-level><D:prop><D:getetag/></D:prop>"
        "</D:sync-collection>";
    // RFC 6578 section 3.2: the report is defined for Depth 0 only; sync-level says how deep.
    const Response r = client_->request("REPORT", url_, {XML_TYPE, "Depth: 0"}, body);
    if (r.status == 401)
        fail_request("REPORT", url_, r);
    // 403 or 409 with DAV:valid-sync-token: a token the server no longer knows; any other
    // refusal: a server without the report. Either way the caller lists everything.
    if (r.status != 207)
        return std::nullopt;
    MultistatusReading reading;
    try {
        reading = read_multistatus(r.body);
    } catch (const Error&) {
        return std::nullopt;  // the listing that follows reads around what it can
    }
    // Without a new token the next call would have nothing to start from, so such an answer is not
    // used.
    if (!reading.sync_token || reading.sync_token->empty())
        return std::nullopt;
    Changes changes;
    changes.token = std::move(*reading.sync_token);
    const std::string self = url_key(url_);
    for (const DavResponse& response : reading.responses) {
        const std::string url = resolve_href(url_, response.href);
        // Has to come before member_url, which would pass over the 507 like any failed status; the
        // partial answer would then look like the full set of changes.
        if (url_key(url) == self) {
            // Section 3.6: a 507 on the collection itself says the answer was cut short.
            if (response.status == 507)
                return std::nullopt;
            continue;
        }
        // Here 404 means removed, so it is taken out before member_url, which drops failed
        // statuses. A removed href on another server is ignored, while a changed one there throws.
        if (response.status == 404) {
            if (!client_->same_origin(url))
                continue;  // never one of ours
            changes.removed.push_back(url);
        } else if (std::optional<std::string> member = member_url(response, "REPORT")) {
            changes.changed.push_back({std::move(*member), etag_of(response)});
        }
    }
    return changes;
}

// Stricter than fetch: a status other than 207 or an unreadable body throws, and no GET follows.
// Objects the server leaves out or sends without text are simply absent from the result, so
// callers must compare it with urls.
std::vector<std::shared_ptr<CalendarObject>> Calendar::multiget(
    const std::vector<std::string>& urls) {
    std::vector<std::shared_ptr<CalendarObject>> objects;
    if (urls.empty())
        return objects;
    const Response r =
        client_->request("REPORT", url_, {XML_TYPE, "Depth: 1"}, multiget_body(urls));
    if (r.status != 207)
        fail_request("REPORT", url_, r);
    for (DavResponse& response : parse_multistatus(r.body)) {
        const auto data = response.props.find(CALENDAR_DATA);
        if (data == response.props.end())
            continue;
        std::optional<std::string> url = member_url(response, "REPORT");
        if (!url)
            continue;
        objects.push_back(std::make_shared<CalendarObject>(*client_, std::move(*url),
                                                           std::move(data->second),
                                                           etag_of(response)));
    }
    return objects;
}

// nullptr means that the object is gone (404 or 410); every other failure throws.
std::shared_ptr<CalendarObject> Calendar::get(const std::string& url) {
    Response r = client_->request("GET", url);
    if (r.status == 404 || r.status == 410)
        return nullptr;
    if (!is_success(r.status))
        fail_request("GET", url, r);
    return std::make_shared<CalendarObject>(*client_, url, std::move(r.body), r.header("etag"));
}

// A url_ ending in "/u/tasks" and the UID "u1" give "/u/tasks/u1.ics". The UID is encoded as a
// single path segment, and an empty one is refused because it would name just ".ics".
std::string Calendar::member_url(const std::string& uid) const {
    if (uid.empty())
        throw Error("Cannot name a calendar object without a UID");
    std::string url = url_;
    if (url.empty() || url.back() != '/')
        url += '/';
    return url + percent_encode_segment(uid) + ".ics";
}

// If-None-Match: * allows the PUT to create but not to replace, so an object already at that URL
// gives 412 and thus PreconditionFailed. The ETag stays empty if the server sends none.
std::shared_ptr<CalendarObject> Calendar::add(const std::string& data, const std::string& uid) {
    std::string url = member_url(uid);
    const Response r = client_->request("PUT", url, {ICS_TYPE, "If-None-Match: *"}, data);
    if (!is_success(r.status))
        fail_request("PUT", url, r);
    return std::make_shared<CalendarObject>(*client_, std::move(url), data, r.header("etag"));
}

// The callback captures the client and the URL, not this, so the Calendar may be gone when the
// answer arrives, but the Client may not. An empty UID throws here at once and does not reach
// done.
void Calendar::start_add(const std::string& data, const std::string& uid, Added done) {
    std::string url = member_url(uid);
    Client* client = client_;
    client_->start("PUT", url, {ICS_TYPE, "If-None-Match: *"}, data,
                   [client, url, done = std::move(done)](Response r, std::exception_ptr failure) {
                       std::shared_ptr<CalendarObject> object;
                       if (!failure) {
                           // Errors are caught so that they reach done as an exception_ptr instead
                           // of escaping into the client that runs the callback.
                           try {
                               if (!is_success(r.status))
                                   fail_request("PUT", url, r);
                               // Unlike add, this leaves the object's text empty. Calling save()
                               // on it as it stands would send an empty body.
                               object = std::make_shared<CalendarObject>(*client, url, std::string(),
                                                                         r.header("etag"));
                           } catch (...) {
                               failure = std::current_exception();
                           }
                       }
                       // Called outside the try block: an exception thrown by done itself must not
                       // be caught and lead to a second call.
                       done(std::move(object), std::move(failure));
                   });
}

CalendarObject::CalendarObject(Client& client, std::string url, std::string data,
                               std::optional<std::string> etag)
    : client_(&client), url_(std::move(url)), data_(std::move(data)), etag_(std::move(etag)) {}

// Asks the server for the current ETag, for instance after a PUT whose answer carried none.
const std::optional<std::string>& CalendarObject::fetch_etag() {
    const Response r = client_->request("PROPFIND", url_, {XML_TYPE, "Depth: 0"}, PROPFIND_GETETAG);
    if (r.status != 207)
        fail_request("PROPFIND", url_, r);
    std::optional<std::string> etag;
    for (const DavResponse& response : read_answer("PROPFIND", url_, r).responses) {
        if (response.status != 0 && !is_success(response.status))
            continue;
        if (const std::string* e = response.prop(GETETAG)) {
            etag = *e;
            break;
        }
    }
    // Assigned only once the answer has been read, so a failure above leaves the old ETag in
    // place. If the server names none, the old one is dropped.
    etag_ = std::move(etag);
    return etag_;
}

namespace {

// RFC 4918 section 10.4 / RFC 7232 section 3.1: If-Match makes the PUT fail with 412 when the
// object changed since we read it, and "*" keeps it from creating a resource. An empty ETag is
// no entity-tag at all, so it falls back to "*".
std::string if_match(const std::optional<std::string>& etag) {
    return etag && !etag->empty() ? "If-Match: " + *etag : std::string("If-Match: *");
}

}  // namespace

void CalendarObject::save() {
    const Response r = client_->request("PUT", url_, {ICS_TYPE, if_match(etag_)}, data_);
    if (!is_success(r.status))
        fail_request("PUT", url_, r);
    // The old ETag no longer describes what is stored, so it goes even when the answer has none.
    // The next save then sends If-Match: *, which does not notice changes made by others;
    // fetch_etag can fill the gap first.
    etag_ = r.header("etag");
}

// The callback holds the shared_ptr, which keeps the object alive until the answer is in. etag_
// changes only then, so a second save started earlier would still send the old ETag.
void CalendarObject::start_save(std::shared_ptr<CalendarObject> object, Saved done) {
    // Refers to the object itself, not to the pointer. The arguments of start are evaluated in no
    // fixed order, so object may already be moved from when url_, etag_ and data_ are read.
    CalendarObject& self = *object;
    self.client_->start(
        "PUT", self.url_, {ICS_TYPE, if_match(self.etag_)}, self.data_,
        [object = std::move(object), done = std::move(done)](Response r,
                                                             std::exception_ptr failure) {
            if (!failure) {
                try {
                    if (!is_success(r.status))
                        fail_request("PUT", object->url_, r);
                    // Set before done runs, so done already sees the new ETag.
                    object->etag_ = r.header("etag");
                } catch (...) {
                    failure = std::current_exception();
                }
            }
            done(std::move(failure));
        });
}

}  // namespace pellory_bridge::caldav

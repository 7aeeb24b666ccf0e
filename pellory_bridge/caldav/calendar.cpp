#include <unordered_map>
#include <utility>

#include "pellory_bridge/caldav/client.hpp"
#include "pellory_bridge/caldav/multistatus.hpp"
#include "pellory_bridge/caldav/url.hpp"

namespace pellory_bridge::caldav {

const std::string XML_TYPE = "Content-Type: application/xml; charset=utf-8";
const std::string ICS_TYPE = "Content-Type: text/calendar; charset=utf-8";

const std::string PROPFIND_DISPLAYNAME =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:displayname/></D:prop></D:propfind>";

const std::string CALENDAR_QUERY_TODOS =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<C:calendar-query xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
    "<D:prop><D:getetag/><C:calendar-data/></D:prop>"
    "<C:filter><C:comp-filter name=\"VCALENDAR\"><C:comp-filter name=\"VTODO\"/>"
    "</C:comp-filter></C:filter></C:calendar-query>";

const std::string PROPFIND_GETETAG =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:getetag/></D:prop></D:propfind>";

namespace {

const std::string GETETAG = std::string("{") + NS_DAV + "}getetag";
const std::string DISPLAYNAME = std::string("{") + NS_DAV + "}displayname";
const std::string CALENDAR_DATA = std::string("{") + NS_CALDAV + "}calendar-data";

std::string _xml_escape(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

bool _ok(long status) {
    return status >= 200 && status <= 299;
}

// The path of an absolute URL, as a multiget names its members (RFC 4791 section 7.9).
std::string _path_of(const std::string& url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string::npos)
        return url;
    const std::size_t path = url.find('/', scheme + 3);
    return path == std::string::npos ? std::string("/") : url.substr(path);
}

// The key of a URL for matching responses to resources.
std::string _key(std::string_view url) {
    std::string key = comparable_url(url);
    while (key.size() > 1 && key.back() == '/')
        key.pop_back();
    return key;
}

}  // namespace

Calendar::Calendar(Client& client, std::string url) : client_(&client), url_(std::move(url)) {}

std::optional<std::string> Calendar::display_name() {
    const Response r =
        client_->request("PROPFIND", url_, {XML_TYPE, "Depth: 0"}, PROPFIND_DISPLAYNAME);
    if (r.status != 207)
        throw HttpError("PROPFIND", r.status);
    // Hrefs of later answers resolve against the URL that answered (e.g. after a redirect
    // that added the trailing slash).
    if (!r.effective_url.empty())
        url_ = r.effective_url;
    for (const DavResponse& response : parse_multistatus(r.body)) {
        if (response.status != 0 && !_ok(response.status))
            continue;
        if (const std::string* name = response.prop(DISPLAYNAME))
            return *name;
        return std::nullopt;
    }
    return std::nullopt;
}

std::vector<std::shared_ptr<CalendarObject>> Calendar::search_todos() {
    const Response r =
        client_->request("REPORT", url_, {XML_TYPE, "Depth: 1"}, CALENDAR_QUERY_TODOS);
    if (r.status != 207)
        throw HttpError("REPORT", r.status);
    const std::string origin = url_origin(url_);
    const std::string self = _key(url_);

    std::vector<std::shared_ptr<CalendarObject>> objects;
    std::vector<std::string> missing_hrefs;
    for (DavResponse& response : parse_multistatus(r.body)) {
        if (response.status != 0 && !_ok(response.status))
            continue;
        std::string url = resolve_href(url_, response.href);
        // Our credentials go with every request to an object; an object on another server is
        // not one of this collection's.
        if (url_origin(url) != origin) {
            throw Error("Server listed a calendar object on another host");
        }
        if (_key(url) == self)
            continue;
        std::optional<std::string> etag;
        if (const std::string* e = response.prop(GETETAG))
            etag = *e;
        auto object = std::make_shared<CalendarObject>(*client_, std::move(url), std::string{},
                                                       std::move(etag));
        if (const auto data = response.props.find(CALENDAR_DATA); data != response.props.end()) {
            object->data_ = std::move(data->second);
        } else {
            object->have_data_ = false;
            missing_hrefs.push_back(response.href);
        }
        objects.push_back(std::move(object));
    }
    if (!missing_hrefs.empty())
        _fill_missing(objects, missing_hrefs);
    return objects;
}

// Some servers answer a calendar-query with ETags only; fetch the data of those objects in one
// calendar-multiget (RFC 4791 section 7.9), and any the server still leaves out one by one.
void Calendar::_fill_missing(std::vector<std::shared_ptr<CalendarObject>>& objects,
                             const std::vector<std::string>& raw_hrefs) {
    std::string body =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<C:calendar-multiget xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
        "<D:prop><D:getetag/><C:calendar-data/></D:prop>";
    for (const std::string& href : raw_hrefs)
        body += "<D:href>" + _xml_escape(href) + "</D:href>";
    body += "</C:calendar-multiget>";
    const Response r = client_->request("REPORT", url_, {XML_TYPE, "Depth: 1"}, body);

    if (r.status == 207) {
        std::unordered_map<std::string, DavResponse> by_url;
        for (DavResponse& response : parse_multistatus(r.body)) {
            if (response.status != 0 && !_ok(response.status))
                continue;
            by_url.emplace(_key(resolve_href(url_, response.href)), std::move(response));
        }
        for (auto& object : objects) {
            if (object->have_data_)
                continue;
            const auto it = by_url.find(_key(object->url_));
            if (it == by_url.end())
                continue;
            if (const std::string* data = it->second.prop(CALENDAR_DATA)) {
                object->data_ = *data;
                object->have_data_ = true;
                if (const std::string* e = it->second.prop(GETETAG))
                    object->etag_ = *e;
            }
        }
    } else if (r.status == 401 || r.status == 403) {
        throw HttpError("REPORT", r.status);
    }
    for (auto& object : objects) {
        if (object->have_data_)
            continue;
        const Response g = client_->request("GET", object->url_);
        if (!_ok(g.status))
            throw HttpError("GET", g.status);
        object->data_ = g.body;
        object->have_data_ = true;
        if (auto e = g.header("etag"))
            object->etag_ = *e;
    }
}

std::vector<ListedMember> Calendar::list_etags() {
    const Response r =
        client_->request("PROPFIND", url_, {XML_TYPE, "Depth: 1"}, PROPFIND_GETETAG);
    if (r.status != 207)
        throw HttpError("PROPFIND", r.status);
    const std::string origin = url_origin(url_);
    const std::string self = _key(url_);
    std::vector<ListedMember> members;
    for (DavResponse& response : parse_multistatus(r.body)) {
        if (response.status != 0 && !_ok(response.status))
            continue;
        std::string url = resolve_href(url_, response.href);
        if (url_origin(url) != origin)
            throw Error("Server listed a calendar object on another host");
        // Collection members end in a slash (RFC 4918 section 5.2); none holds a to-do.
        if (_key(url) == self || url.back() == '/')
            continue;
        ListedMember member{std::move(url), std::nullopt};
        if (const std::string* e = response.prop(GETETAG))
            member.etag = *e;
        members.push_back(std::move(member));
    }
    return members;
}

std::vector<std::shared_ptr<CalendarObject>> Calendar::multiget(
    const std::vector<std::string>& urls) {
    std::vector<std::shared_ptr<CalendarObject>> objects;
    if (urls.empty())
        return objects;
    std::string body =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<C:calendar-multiget xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
        "<D:prop><D:getetag/><C:calendar-data/></D:prop>";
    for (const std::string& url : urls)
        body += "<D:href>" + _xml_escape(_path_of(url)) + "</D:href>";
    body += "</C:calendar-multiget>";
    const Response r = client_->request("REPORT", url_, {XML_TYPE, "Depth: 1"}, body);
    if (r.status != 207)
        throw HttpError("REPORT", r.status);
    const std::string origin = url_origin(url_);
    for (DavResponse& response : parse_multistatus(r.body)) {
        if (response.status != 0 && !_ok(response.status))
            continue;
        const auto data = response.props.find(CALENDAR_DATA);
        if (data == response.props.end())
            continue;
        std::string url = resolve_href(url_, response.href);
        if (url_origin(url) != origin)
            throw Error("Server listed a calendar object on another host");
        std::optional<std::string> etag;
        if (const std::string* e = response.prop(GETETAG))
            etag = *e;
        objects.push_back(std::make_shared<CalendarObject>(*client_, std::move(url),
                                                           std::move(data->second),
                                                           std::move(etag)));
    }
    return objects;
}

std::shared_ptr<CalendarObject> Calendar::get(const std::string& url) {
    const Response r = client_->request("GET", url);
    if (r.status == 404 || r.status == 410)
        return nullptr;
    if (!_ok(r.status))
        throw HttpError("GET", r.status);
    return std::make_shared<CalendarObject>(*client_, url, r.body, r.header("etag"));
}

std::shared_ptr<CalendarObject> Calendar::add(const std::string& data, const std::string& uid) {
    if (uid.empty())
        throw Error("Cannot name a calendar object without a UID");
    std::string url = url_;
    if (url.empty() || url.back() != '/')
        url += '/';
    url += percent_encode_segment(uid) + ".ics";
    const Response r = client_->request("PUT", url, {ICS_TYPE, "If-None-Match: *"}, data);
    if (r.status == 412)
        throw PreconditionFailed("PUT");
    if (!_ok(r.status))
        throw HttpError("PUT", r.status);
    return std::make_shared<CalendarObject>(*client_, std::move(url), data, r.header("etag"));
}

CalendarObject::CalendarObject(Client& client, std::string url, std::string data,
                               std::optional<std::string> etag)
    : client_(&client), url_(std::move(url)), data_(std::move(data)), etag_(std::move(etag)) {}

const std::optional<std::string>& CalendarObject::fetch_etag() {
    const Response r = client_->request("PROPFIND", url_, {XML_TYPE, "Depth: 0"}, PROPFIND_GETETAG);
    if (r.status != 207)
        throw HttpError("PROPFIND", r.status);
    std::optional<std::string> etag;
    for (const DavResponse& response : parse_multistatus(r.body)) {
        if (response.status != 0 && !_ok(response.status))
            continue;
        if (const std::string* e = response.prop(GETETAG)) {
            etag = *e;
            break;
        }
    }
    etag_ = std::move(etag);
    return etag_;
}

void CalendarObject::save() {
    // RFC 4918 section 10.4 / RFC 7232 section 3.1: If-Match makes the PUT fail with 412 when
    // the object changed since we read it, and "*" keeps it from creating a resource. An empty
    // ETag is no entity-tag at all, so it falls back to "*".
    const std::string condition =
        etag_ && !etag_->empty() ? "If-Match: " + *etag_ : std::string("If-Match: *");
    const Response r = client_->request("PUT", url_, {ICS_TYPE, condition}, data_);
    if (r.status == 412)
        throw PreconditionFailed("PUT");
    if (!_ok(r.status))
        throw HttpError("PUT", r.status);
    etag_ = r.header("etag");
}

}  // namespace pellory_bridge::caldav

#include "pellory_bridge/caldav/discovery.hpp"

#include <algorithm>
#include <cstdint>
#include <set>

#include <unicode/uchar.h>

#include "pellory_bridge/caldav/multistatus.hpp"
#include "pellory_bridge/caldav/url.hpp"
#include "pellory_bridge/text/utf8.hpp"

namespace pellory_bridge::caldav {

namespace {

const std::string NS_CARDDAV = "urn:ietf:params:xml:ns:carddav";
const std::string RESOURCETYPE = std::string("{") + NS_DAV + "}resourcetype";
const std::string DISPLAYNAME = std::string("{") + NS_DAV + "}displayname";
const std::string CURRENT_USER_PRINCIPAL = std::string("{") + NS_DAV + "}current-user-principal";
const std::string HREF = std::string("{") + NS_DAV + "}href";
const std::string COMPONENT_SET =
    std::string("{") + NS_CALDAV + "}supported-calendar-component-set";
const std::string CALENDAR_HOME_SET = std::string("{") + NS_CALDAV + "}calendar-home-set";
const std::string SYNC_TOKEN = std::string("{") + NS_DAV + "}sync-token";

}  // namespace

const std::string PROPFIND_RESOURCE_KIND =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<D:propfind xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><D:prop>"
    "<D:resourcetype/><D:displayname/><C:supported-calendar-component-set/>"
    "</D:prop></D:propfind>";

const std::string PROPFIND_COLLECTION_CHECK =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<D:propfind xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><D:prop>"
    "<D:resourcetype/><D:displayname/><C:supported-calendar-component-set/><D:sync-token/>"
    "</D:prop></D:propfind>";

namespace {

// The start of a discovery also asks where the user's principal and calendar homes are; a
// server that does not know them answers 404 for those properties alone.
const std::string PROPFIND_START =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<D:propfind xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><D:prop>"
    "<D:resourcetype/><D:displayname/><C:supported-calendar-component-set/>"
    "<D:current-user-principal/><C:calendar-home-set/>"
    "</D:prop></D:propfind>";

const std::string PROPFIND_HOME_SET =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<D:propfind xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><D:prop>"
    "<C:calendar-home-set/></D:prop></D:propfind>";

// Names come from the server and end up on a terminal and in comments of a configuration
// file: control characters (escape sequences, line breaks) become spaces.
std::string printable_name(std::string text) {
    for (char& c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F)
            c = ' ';
    }
    return text;
}

struct Answer {
    std::string url;  // the URL that answered
    std::vector<DavResponse> responses;
};

Answer send_propfind(Client& client, const std::string& url, const char* depth,
                     const std::string& body) {
    const Response r =
        client.request("PROPFIND", url, {XML_TYPE, std::string("Depth: ") + depth}, body);
    if (r.status >= 200 && r.status <= 299 && r.status != 207) {
        // Something that knows no WebDAV answers PROPFIND as it would GET: SOGo's root and its
        // /.well-known/caldav (without the web server's redirect in front) give its web page.
        std::string what = "PROPFIND got HTTP " + std::to_string(r.status);
        if (const std::string reason = status_reason(r.status); !reason.empty())
            what += " " + reason;
        if (const auto type = r.header("content-type"); type && !type->empty())
            what += " (" + printable_name(type->substr(0, type->find(';'))) + ")";
        throw Error(what + ", not a WebDAV multistatus: no WebDAV service answers here",
                    ErrorContext{ErrorKind::BAD_RESPONSE, "PROPFIND", redact_url(url), {}});
    }
    if (r.status != 207)
        throw HttpError("PROPFIND", r.status, url, std::nullopt, {}, r.auth_refusal);
    const std::string answered = r.effective_url.empty() ? strip_userinfo(url) : r.effective_url;
    try {
        return {answered, parse_multistatus(r.body)};
    } catch (const Error& e) {
        throw Error(e.what(), ErrorContext{ErrorKind::BAD_RESPONSE, "PROPFIND",
                                           redact_url(answered), e.what()});
    }
}

bool is_success(int status) {
    return status == 0 || (status >= 200 && status <= 299);
}

// The key of a URL for comparing resources: trailing slashes do not count.
std::string url_key(std::string_view url) {
    std::string key = comparable_url(url);
    while (key.size() > 1 && key.back() == '/')
        key.pop_back();
    return key;
}

// The decoded path of an absolute URL ("" or "/" for the server root).
std::string decoded_path(std::string_view url) {
    return comparable_url(url).substr(url_origin(url).size());
}

bool is_root(std::string_view url) {
    const std::string path = decoded_path(url);
    return path.empty() || path == "/" || path == "/.well-known/caldav" ||
           path == "/.well-known/caldav/";
}

bool has_child(const DavResponse& response, const std::string& property, std::string_view child) {
    const auto& children = response.children(property);
    return std::any_of(children.begin(), children.end(),
                       [&](const DavElement& e) { return e.name == child; });
}

// A component name as RFC 5545 spells them (upper case letters, digits, '-'); "" otherwise.
std::string component_name(std::string_view name) {
    std::string out;
    for (const char c : name) {
        if (c >= 'a' && c <= 'z')
            out += static_cast<char>(c - 'a' + 'A');
        else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')
            out += c;
        else
            return {};
    }
    return out;
}

ResourceInfo resource_info(const DavResponse& response, std::string url) {
    ResourceInfo info;
    info.url = std::move(url);
    if (const std::string* name = response.prop(DISPLAYNAME); name != nullptr && !name->empty())
        info.display_name = printable_name(*name);
    for (const DavElement& comp : response.children(COMPONENT_SET)) {
        if (std::string name = component_name(comp.name_attr); !name.empty())
            info.components.push_back(std::move(name));
    }
    if (const std::string* token = response.prop(SYNC_TOKEN); token != nullptr && !token->empty())
        info.sync_token = *token;
    if (response.prop(RESOURCETYPE) == nullptr) {
        info.kind = ResourceKind::UNKNOWN;
    } else if (has_child(response, RESOURCETYPE, std::string("{") + NS_CALDAV + "}calendar")) {
        const bool tasks = info.components.empty() ||
                           std::find(info.components.begin(), info.components.end(), "VTODO") !=
                               info.components.end();
        info.kind = tasks ? ResourceKind::TASK_COLLECTION : ResourceKind::CALENDAR_WITHOUT_TASKS;
    } else if (has_child(response, RESOURCETYPE, std::string("{") + NS_DAV + "}principal")) {
        info.kind = ResourceKind::PRINCIPAL;
    } else if (has_child(response, RESOURCETYPE, "{" + NS_CARDDAV + "}addressbook")) {
        info.kind = ResourceKind::ADDRESS_BOOK;
    } else if (has_child(response, RESOURCETYPE, std::string("{") + NS_DAV + "}collection")) {
        info.kind = ResourceKind::COLLECTION;
    } else {
        info.kind = ResourceKind::NOT_COLLECTION;
    }
    return info;
}

// The response about the resource itself in a Depth 0 answer. Xandikos answers a PROPFIND on
// a missing resource with 207 and a response of status 404: that is the request's failure.
const DavResponse* self_response(const Answer& answer) {
    for (const DavResponse& response : answer.responses) {
        if (is_success(response.status))
            return &response;
    }
    for (const DavResponse& response : answer.responses) {
        if (response.status >= 300)
            throw HttpError("PROPFIND", response.status, answer.url, std::nullopt);
    }
    return nullptr;
}

// The hrefs inside a property (DAV:href children), resolved against the answering URL.
std::vector<std::string> hrefs_in(const DavResponse& response, const std::string& property,
                                  const std::string& base) {
    std::vector<std::string> out;
    for (const DavElement& child : response.children(property)) {
        if (child.name == HREF && !child.text.empty())
            out.push_back(strip_userinfo(resolve_href(base, child.text)));
    }
    return out;
}

std::string last_segment(const std::string& url) {
    std::string path = decoded_path(url);
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    return printable_name(path.substr(path.rfind('/') + 1));
}

struct Start {
    Answer answer;
    const DavResponse* self = nullptr;
};

// Whether the first answer leads anywhere: a principal, a calendar home or a calendar. Cyrus
// answers PROPFIND on its root without asking for credentials, with a current-user-principal
// of DAV:unauthenticated (RFC 5397 section 3): that names no one and leads nowhere.
bool leads_somewhere(const DavResponse& self) {
    return has_child(self, CURRENT_USER_PRINCIPAL, HREF) ||
           self.prop(CALENDAR_HOME_SET) != nullptr ||
           has_child(self, RESOURCETYPE, std::string("{") + NS_CALDAV + "}calendar") ||
           has_child(self, RESOURCETYPE, std::string("{") + NS_DAV + "}principal");
}

// The first PROPFIND of a discovery. A bare server URL whose answer leads nowhere (a web page,
// a collection that knows no principal, an anonymous answer) is tried again at
// /.well-known/caldav (RFC 6764 section 5), following its redirect; and a well-known URL the
// server does not serve (sabre/dav answers 404, SOGo its web page) at the server root.
Start first_propfind(Client& client, const std::string& url) {
    // The answer at `at`, or why there is none when another URL may still do: the server
    // answered, but not with what discovery needs. Wrong credentials are wrong everywhere on
    // the server, and a server that cannot be reached is not reached by another path.
    const auto attempt = [&](const std::string& at, Start& start) -> std::exception_ptr {
        try {
            start.answer = send_propfind(client, at, "0", PROPFIND_START);
            start.self = self_response(start.answer);
        } catch (const HttpError& e) {
            if (e.status() == 401 || e.status() == 403)
                throw;
            return std::current_exception();
        } catch (const Error& e) {
            if (e.context().kind != ErrorKind::BAD_RESPONSE)
                throw;
            return std::current_exception();
        }
        return nullptr;
    };
    Start given;
    if (!is_root(url)) {
        given.answer = send_propfind(client, url, "0", PROPFIND_START);
        given.self = self_response(given.answer);
        return given;
    }
    const std::exception_ptr given_failure = attempt(url, given);
    if (given.self != nullptr && leads_somewhere(*given.self))
        return given;
    const std::string other = decoded_path(url).starts_with("/.well-known")
                                  ? url_origin(url) + "/"
                                  : url_origin(url) + "/.well-known/caldav";
    Start alternative;
    try {
        if (!attempt(other, alternative) && alternative.self != nullptr &&
            (given.self == nullptr || leads_somewhere(*alternative.self)))
            return alternative;
    } catch (const HttpError& e) {
        // Cyrus asks for credentials only past its root: a wrong password shows here first.
        if (e.status() == 401 || e.status() == 403)
            throw;
    } catch (const Error&) {
        // Otherwise only the URL given counts for failures.
    }
    // What the URL given answered (or its failure) is what the user gets to see.
    if (given_failure)
        std::rethrow_exception(given_failure);
    return given;
}

}  // namespace

std::string describe(const ResourceInfo& info) {
    switch (info.kind) {
        case ResourceKind::TASK_COLLECTION:
            return "a task collection";
        case ResourceKind::CALENDAR_WITHOUT_TASKS: {
            std::string components;
            for (const std::string& c : info.components)
                components += (components.empty() ? "" : ", ") + c;
            return "a calendar without tasks (it takes " + components + ")";
        }
        case ResourceKind::CALENDAR_HOME:
            return "a calendar home";
        case ResourceKind::PRINCIPAL:
            return "a principal";
        case ResourceKind::SERVER_ROOT:
            return "a server root";
        case ResourceKind::ADDRESS_BOOK:
            return "an address book";
        case ResourceKind::COLLECTION:
            return "a collection that is not a calendar";
        case ResourceKind::NOT_COLLECTION:
            return "not a collection";
        case ResourceKind::UNKNOWN:
            break;
    }
    return "a resource of unknown type";
}

namespace {

ResourceInfo inspect_with(Client& client, const std::string& url, const std::string& body) {
    const Answer answer = send_propfind(client, url, "0", body);
    const DavResponse* self = self_response(answer);
    if (self == nullptr) {
        ResourceInfo info;
        info.url = answer.url;
        return info;
    }
    return resource_info(*self, answer.url);
}

}  // namespace

ResourceInfo inspect(Client& client, const std::string& url) {
    return inspect_with(client, url, PROPFIND_RESOURCE_KIND);
}

Discovery discover(Client& client, const std::string& url) {
    const std::string origin = url_origin(url);
    const Start start = first_propfind(client, url);
    Discovery found;
    found.requested = redact_url(url);
    if (start.self == nullptr) {
        found.start.url = start.answer.url;
        return found;
    }
    found.start = resource_info(*start.self, start.answer.url);
    if (found.start.kind == ResourceKind::TASK_COLLECTION) {
        found.collections.push_back(
            {found.start.url, found.start.display_name.value_or(last_segment(found.start.url)),
             found.start.components});
        return found;
    }

    const std::string& base = start.answer.url;
    std::vector<std::string> homes = hrefs_in(*start.self, CALENDAR_HOME_SET, base);
    if (homes.empty()) {
        const std::vector<std::string> principals =
            hrefs_in(*start.self, CURRENT_USER_PRINCIPAL, base);
        if (!principals.empty() && url_origin(principals.front()) == origin &&
            url_key(principals.front()) != url_key(base)) {
            try {
                const Answer answer =
                    send_propfind(client, principals.front(), "0", PROPFIND_HOME_SET);
                if (const DavResponse* principal = self_response(answer))
                    homes = hrefs_in(*principal, CALENDAR_HOME_SET, answer.url);
            } catch (const HttpError&) {
                // A principal we may not read leaves only the URL itself to look in.
            }
        }
    }
    std::set<std::string> home_keys;
    for (const std::string& home : homes)
        home_keys.insert(url_key(home));

    ResourceKind& kind = found.start.kind;
    const bool in_home_set = home_keys.count(url_key(base)) != 0;
    if (in_home_set && (kind == ResourceKind::COLLECTION || kind == ResourceKind::PRINCIPAL ||
                        kind == ResourceKind::UNKNOWN)) {
        kind = ResourceKind::CALENDAR_HOME;
    } else if (is_root(url) && kind != ResourceKind::PRINCIPAL &&
               kind != ResourceKind::CALENDAR_WITHOUT_TASKS) {
        kind = ResourceKind::SERVER_ROOT;
    }
    // A collection outside any home the server names may still hold calendars.
    if (homes.empty() && kind == ResourceKind::COLLECTION)
        homes.push_back(base);

    std::set<std::string> seen;
    for (const std::string& home : homes) {
        if (url_origin(home) != origin)
            continue;
        found.homes.push_back(home);
        const Answer answer = send_propfind(client, home, "1", PROPFIND_RESOURCE_KIND);
        // The home answers for itself too, under the URL it was asked by or, after a
        // redirect, the one that answered.
        const std::string home_key = url_key(home);
        const std::string answered_key = url_key(answer.url);
        for (const DavResponse& response : answer.responses) {
            if (!is_success(response.status))
                continue;
            std::string member = strip_userinfo(resolve_href(answer.url, response.href));
            if (url_origin(member) != origin || url_key(member) == home_key ||
                url_key(member) == answered_key)
                continue;
            const ResourceInfo info = resource_info(response, member);
            if (info.kind != ResourceKind::TASK_COLLECTION || !seen.insert(url_key(member)).second)
                continue;
            found.collections.push_back(
                {member, info.display_name.value_or(last_segment(member)), info.components});
        }
    }
    std::sort(found.collections.begin(), found.collections.end(),
              [](const TaskCollection& a, const TaskCollection& b) { return a.url < b.url; });
    return found;
}

std::string collection_segment(std::string_view name) {
    constexpr std::size_t MOST = 48;  // characters: a short URL, far below any path limit
    std::string segment;
    std::size_t kept = 0;
    bool gap = false;
    for (std::size_t i = 0; i < name.size() && kept < MOST;) {
        const char32_t c = next_code_point(name, i);  // U+FFFD for a malformed byte
        if (c != U'\uFFFD' && u_isalnum(static_cast<UChar32>(c))) {
            if (gap && !segment.empty()) {
                if (kept + 2 > MOST)
                    break;
                segment += '-';
                ++kept;
            }
            gap = false;
            append_utf8(segment, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
            ++kept;
        } else {
            gap = true;
        }
    }
    if (segment.empty())
        return "tasks";
    return percent_encode_segment(segment);
}

namespace {

// A short segment derived from the name (FNV-1a, 32 bits), for a server that takes ASCII only.
std::string slug_for(std::string_view name) {
    std::uint32_t hash = 2166136261u;
    for (const char c : name) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    static const char* HEX = "0123456789abcdef";
    std::string out = "tasks-";
    for (int shift = 28; shift >= 0; shift -= 4)
        out += HEX[(hash >> shift) & 0xF];
    return out;
}

// A refusal of the segment itself: a server that takes ASCII names only answers one of these.
bool refuses_segment(long status) {
    return status == 400 || status == 403 || status == 414 || status == 415 || status == 500;
}

}  // namespace

std::string create_task_collection(Client& client, const std::string& home,
                                   const std::string& name,
                                   const std::vector<std::string>& taken) {
    std::string base = home;
    if (base.empty() || base.back() != '/')
        base += '/';
    std::set<std::string> used;
    for (const std::string& url : taken)
        used.insert(url_key(url));
    std::string body =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<C:mkcalendar xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><D:set><D:prop>"
        "<D:displayname>";
    body += xml_escape(name);
    body +=
        "</D:displayname><C:supported-calendar-component-set><C:comp name=\"VTODO\"/>"
        "</C:supported-calendar-component-set></D:prop></D:set></C:mkcalendar>";

    std::string stem = collection_segment(name);
    bool slugged = false;
    for (int n = 1; n <= 20; ++n) {
        const std::string segment = n == 1 ? stem : stem + "-" + std::to_string(n);
        const std::string url = base + segment + "/";
        if (used.count(url_key(url)) != 0)
            continue;
        const Response r = client.request("MKCALENDAR", url, {XML_TYPE}, body);
        if (r.status == 201 || r.status == 200)
            return strip_userinfo(url);
        if (r.status == 405 || r.status == 409) {
            used.insert(url_key(url));
            continue;  // something is there already
        }
        if (refuses_segment(r.status) && !slugged && stem.find('%') != std::string::npos) {
            stem = slug_for(name);
            slugged = true;
            n = 0;
            continue;
        }
        throw HttpError("MKCALENDAR", r.status, url, std::nullopt, server_text(r), r.auth_refusal);
    }
    throw HttpError("MKCALENDAR", 405, base + stem + "/");
}

NotTaskCollection::NotTaskCollection(const Discovery& found)
    : Error([&] {
          std::string text =
              found.requested + " is " + describe(found.start) + ", not a task collection";
          if (found.collections.empty()) {
              text += "\nNo task collection was found from there.";
          } else {
              text +=
                  "\nTask collections found from there:\n" + format_collections(found.collections);
              if (text.back() == '\n')
                  text.pop_back();
          }
          return text;
      }()),
      found_(found) {}

ResourceInfo check_task_collection(Client& client, const std::string& url) {
    ResourceInfo info = inspect_with(client, url, PROPFIND_COLLECTION_CHECK);
    if (info.kind == ResourceKind::TASK_COLLECTION || info.kind == ResourceKind::UNKNOWN)
        return info;
    Discovery found;
    try {
        found = discover(client, url);
    } catch (const Error&) {
        // What the one PROPFIND said is enough to refuse; the list is a courtesy.
        found.requested = redact_url(url);
        found.start = std::move(info);
    }
    if (found.start.kind == ResourceKind::TASK_COLLECTION)
        return found.start;
    throw NotTaskCollection(found);
}

std::string format_collections(const std::vector<TaskCollection>& collections) {
    // Padding counts characters, not bytes: UTF-8 continuation bytes take no column.
    const auto columns = [](const std::string& text) {
        return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
            return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        }));
    };
    std::size_t width = 0;
    for (const TaskCollection& c : collections)
        width = std::max(width, columns(c.display_name));
    std::string out;
    for (const TaskCollection& c : collections) {
        out += "  " + c.display_name;
        out.append(width - columns(c.display_name) + 2, ' ');
        out += redact_url(c.url) + "\n";
    }
    return out;
}

bool takes_only_tasks(const TaskCollection& collection) {
    return collection.components.size() == 1 && collection.components.front() == "VTODO";
}

}  // namespace pellory_bridge::caldav

#pragma once
// Reading a WebDAV multistatus body (RFC 4918 section 13). Elements are matched by namespace
// URI and local name, never by prefix; properties are keyed in Clark notation
// ("{DAV:}getetag", "{urn:ietf:params:xml:ns:caldav}calendar-data").

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellory_bridge::caldav {

inline constexpr const char* NS_DAV = "DAV:";
inline constexpr const char* NS_CALDAV = "urn:ietf:params:xml:ns:caldav";

// A child element of a property whose value is markup rather than text: the kinds in
// DAV:resourcetype, the hrefs of DAV:current-user-principal, the comp elements of CalDAV's
// supported-calendar-component-set.
struct DavElement {
    std::string name;       // Clark notation
    std::string name_attr;  // the element's unqualified "name" attribute, empty when absent
    std::string text;       // all text inside it, white space trimmed
};

struct DavResponse {
    std::string href;  // the first href, as the server wrote it (whitespace trimmed)
    int status = 0;    // the response's own status (404 for a vanished member), 0 when absent
    // Text of every property reported with a 2xx propstat status.
    std::map<std::string, std::string> props;
    // The child elements of those properties that have any, under the same keys.
    std::map<std::string, std::vector<DavElement>> elements;

    const std::string* prop(std::string_view clark_name) const;
    // The property's child elements; empty when it has none or was not reported.
    const std::vector<DavElement>& children(std::string_view clark_name) const;
};

// Text for an XML element's content: &, < and > escaped.
std::string xml_escape(std::string_view text);

// Parses the body. Throws caldav::Error when it is not a well-formed multistatus document.
// No network access, no DTD, no entity expansion: a document with a DOCTYPE is refused.
std::vector<DavResponse> parse_multistatus(std::string_view body);

// What read_multistatus gives: the responses, and the hrefs (as written) of those that held
// characters XML 1.0 does not allow. Their properties were read with those characters left
// out, so they are not the server's text.
struct MultistatusReading {
    std::vector<DavResponse> responses;
    std::vector<std::string> damaged;
    // The DAV:sync-token beside the responses of a sync-collection answer (RFC 6578 section
    // 6.2); absent in other answers.
    std::optional<std::string> sync_token;
};

// parse_multistatus, except that a document which is malformed only because of characters
// XML 1.0 forbids (C0 controls but tab, LF and CR; U+FFFE, U+FFFF; bytes that are not UTF-8;
// character references to any of them) is read with them left out, and the responses they were
// in are named as damaged. Some servers write an object's control character into the XML
// unescaped. The same secure defaults apply; any other fault throws as parse_multistatus does.
MultistatusReading read_multistatus(std::string_view body);

// The code of an HTTP status line ("HTTP/1.1 200 OK" -> 200); 0 when unreadable.
int parse_status_line(std::string_view line);

}  // namespace pellory_bridge::caldav

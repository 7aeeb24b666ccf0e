#include "pellory_bridge/caldav/multistatus.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <climits>
#include <cstring>
#include <memory>
#include <mutex>

#include "pellory_bridge/caldav/client.hpp"

namespace pellory_bridge::caldav {

namespace {

struct DocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

bool _is(const xmlNode* node, const char* ns, const char* name) {
    return node->type == XML_ELEMENT_NODE && node->ns != nullptr && node->ns->href != nullptr &&
           std::strcmp(reinterpret_cast<const char*>(node->ns->href), ns) == 0 &&
           std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

std::string _text(const xmlNode* node) {
    xmlChar* content = xmlNodeGetContent(node);
    if (content == nullptr)
        return {};
    std::string out(reinterpret_cast<const char*>(content));
    xmlFree(content);
    return out;
}

std::string _trim(std::string text) {
    const char* ws = " \t\r\n";
    const std::size_t first = text.find_first_not_of(ws);
    if (first == std::string::npos)
        return {};
    const std::size_t last = text.find_last_not_of(ws);
    return text.substr(first, last - first + 1);
}

std::string _clark(const xmlNode* node) {
    std::string name = "{";
    if (node->ns != nullptr && node->ns->href != nullptr) {
        name += reinterpret_cast<const char*>(node->ns->href);
    }
    name += '}';
    name += reinterpret_cast<const char*>(node->name);
    return name;
}

void _read_propstat(const xmlNode* propstat, DavResponse& out) {
    int status = 0;
    const xmlNode* prop = nullptr;
    for (const xmlNode* c = propstat->children; c != nullptr; c = c->next) {
        if (_is(c, NS_DAV, "status"))
            status = parse_status_line(_trim(_text(c)));
        if (_is(c, NS_DAV, "prop"))
            prop = c;
    }
    if (prop == nullptr || status < 200 || status > 299)
        return;
    for (const xmlNode* p = prop->children; p != nullptr; p = p->next) {
        if (p->type != XML_ELEMENT_NODE)
            continue;
        std::string value = _text(p);
        // calendar-data is the object's text byte for byte; other properties we read (getetag,
        // displayname) may be pretty-printed with surrounding white space.
        if (!_is(p, NS_CALDAV, "calendar-data"))
            value = _trim(std::move(value));
        out.props[_clark(p)] = std::move(value);
    }
}

}  // namespace

const std::string* DavResponse::prop(std::string_view clark_name) const {
    const auto it = props.find(std::string(clark_name));
    return it == props.end() ? nullptr : &it->second;
}

int parse_status_line(std::string_view line) {
    // "HTTP/1.1 200 OK"
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos || line.size() < space + 4)
        return 0;
    int code = 0;
    for (std::size_t i = space + 1; i < space + 4; ++i) {
        if (line[i] < '0' || line[i] > '9')
            return 0;
        code = code * 10 + (line[i] - '0');
    }
    return code;
}

std::vector<DavResponse> parse_multistatus(std::string_view body) {
    static std::once_flag init;
    std::call_once(init, [] { xmlInitParser(); });
    if (body.size() > static_cast<std::size_t>(INT_MAX)) {
        throw Error("Server sent a multistatus response that is too large");
    }
    // XML_PARSE_NONET: never fetch anything named in the document. Without XML_PARSE_NOENT and
    // XML_PARSE_DTDLOAD no external entity or DTD is loaded; a DOCTYPE is refused below, so no
    // internal entity can be declared either (XXE, "billion laughs").
    const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    std::unique_ptr<xmlDoc, DocFree> doc(
        xmlReadMemory(body.data(), static_cast<int>(body.size()), nullptr, nullptr, options));
    if (!doc)
        throw Error("Server sent a malformed multistatus response");
    if (doc->intSubset != nullptr || doc->extSubset != nullptr) {
        throw Error("Server sent a multistatus response with a document type declaration");
    }
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    if (root == nullptr || !_is(root, NS_DAV, "multistatus")) {
        throw Error("Server sent a response that is not a WebDAV multistatus");
    }
    std::vector<DavResponse> result;
    for (const xmlNode* r = root->children; r != nullptr; r = r->next) {
        if (!_is(r, NS_DAV, "response"))
            continue;
        DavResponse response;
        bool have_href = false;
        for (const xmlNode* c = r->children; c != nullptr; c = c->next) {
            if (_is(c, NS_DAV, "href") && !have_href) {
                response.href = _trim(_text(c));
                have_href = true;
            } else if (_is(c, NS_DAV, "status")) {
                response.status = parse_status_line(_trim(_text(c)));
            } else if (_is(c, NS_DAV, "propstat")) {
                _read_propstat(c, response);
            }
        }
        if (have_href)
            result.push_back(std::move(response));
    }
    return result;
}

}  // namespace pellory_bridge::caldav

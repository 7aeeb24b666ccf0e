// Feeds arbitrary bytes to the WebDAV multistatus reader as a 207 body. caldav::Error is an
// accepted outcome, where a tree walk over libxml2's document refuses the body too. libxml2's
// external entity loader is replaced by one that aborts, so any attempt to fetch a DTD or an
// external entity named by the body (XXE) is a finding even when the document is refused
// afterwards.

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>

#include <climits>
#include <cstring>
#include <memory>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "pellory_bridge/caldav/client.hpp"
#include "pellory_bridge/caldav/multistatus.hpp"

using namespace pellory_bridge::caldav;

using pellory_fuzz::check;

namespace {

xmlParserInputPtr refuse_external(const char* url, const char* id, xmlParserCtxtPtr) {
    std::fprintf(stderr, "external resource requested: url=%s id=%s\n", url ? url : "(none)",
                 id ? id : "(none)");
    std::abort();
}

// The reader as a tree walk over libxml2's document: simple enough to trust, and the streaming
// reader must agree with it on every input (the outcome, and each response when it succeeds).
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

std::vector<DavResponse> reference_parse(std::string_view body) {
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

bool trimmed(std::string_view text) {
    const std::string_view ws = " \t\r\n";
    return text.empty() || (ws.find(text.front()) == std::string_view::npos &&
                            ws.find(text.back()) == std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    xmlSetExternalEntityLoader(refuse_external);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    // libxml2's tree builder leaks on some broken document type declarations, which the
    // streaming reader refuses without reading them; such bodies are not compared.
    const bool compare = body.find("<!DOCTYPE") == std::string_view::npos;
    std::optional<std::vector<DavResponse>> expected;
    if (compare) {
        try {
            expected = reference_parse(body);
        } catch (const Error&) {
        }
    }
    // The lenient reading: what the strict one accepts it reads the same, and what it reads
    // beyond that names only hrefs it returned as damaged.
    std::optional<MultistatusReading> lenient;
    try {
        lenient = read_multistatus(body);
    } catch (const Error&) {
    }
    if (lenient) {
        for (const std::string& href : lenient->damaged) {
            bool listed = false;
            for (const DavResponse& r : lenient->responses)
                listed = listed || r.href == href;
            check(listed, "a damaged href is one of the responses");
        }
    }
    std::vector<DavResponse> responses;
    try {
        responses = parse_multistatus(body);
    } catch (const Error&) {
        check(!expected, "the streaming reader refuses only what the tree walk refuses");
        return 0;
    }
    check(lenient.has_value() && lenient->damaged.empty() &&
              lenient->responses.size() == responses.size(),
          "the lenient reading of a well-formed body is the strict one");
    check(!compare || expected.has_value(),
          "the streaming reader accepts only what the tree walk accepts");
    check(!compare || expected->size() == responses.size(), "as many responses as the tree walk");
    for (std::size_t i = 0; compare && i < responses.size(); ++i) {
        check((*expected)[i].href == responses[i].href &&
                  (*expected)[i].status == responses[i].status &&
                  (*expected)[i].props == responses[i].props,
              "each response as the tree walk reads it");
    }
    for (const DavResponse& r : responses) {
        check(trimmed(r.href), "href is trimmed");
        check(r.status >= 0 && r.status <= 999, "status is a three-digit code or 0");
        for (const auto& [name, value] : r.props) {
            check(name.starts_with('{') && name.find('}') != std::string::npos,
                  "properties are keyed in Clark notation");
            check(name == "{urn:ietf:params:xml:ns:caldav}calendar-data" || trimmed(value),
                  "property text is trimmed");
            check(r.prop(name) == &value, "prop() finds each property");
        }
    }
    return 0;
}

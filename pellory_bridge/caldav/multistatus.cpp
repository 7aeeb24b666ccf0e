#include "pellory_bridge/caldav/multistatus.hpp"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>

#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "pellory_bridge/caldav/client.hpp"

namespace pellory_bridge::caldav {

namespace {

std::string stripped(std::string text) {
    const char* ws = " \t\r\n";
    const std::size_t first = text.find_first_not_of(ws);
    if (first == std::string::npos)
        return {};
    const std::size_t last = text.find_last_not_of(ws);
    return text.substr(first, last - first + 1);
}

bool is_element(const xmlChar* uri, const xmlChar* localname, const char* ns, const char* name) {
    return uri != nullptr && std::strcmp(reinterpret_cast<const char*>(uri), ns) == 0 &&
           std::strcmp(reinterpret_cast<const char*>(localname), name) == 0;
}

// The document is read as a stream of SAX events rather than as a tree: a listing of a large
// collection is megabytes of calendar data, and a tree of it costs several times the text in
// fresh memory. What is kept is what the tree would give: the elements are taken at their
// places (multistatus / response / href | status | propstat / status | prop / property), and
// an element's text is all the text inside it, nested elements included.
class Reader {
  public:
    explicit Reader(xmlParserCtxtPtr* ctxt) : ctxt_(ctxt) {}

    std::vector<DavResponse> result;
    // The multistatus's own DAV:sync-token (RFC 6578 section 6.2), a sibling of the responses.
    std::optional<std::string> sync_token;
    // Per response in `result`: how far the parser had read when it ended.
    std::vector<unsigned long> ends;
    bool doctype = false;
    bool wrong_root = false;

    static void start(void* user, const xmlChar* localname, const xmlChar* prefix,
                      const xmlChar* uri, int, const xmlChar**, int nb_attributes, int,
                      const xmlChar** attributes) {
        static_cast<Reader*>(user)->on_start(localname, prefix, uri, nb_attributes, attributes);
    }
    static void end(void* user, const xmlChar*, const xmlChar*, const xmlChar*) {
        static_cast<Reader*>(user)->on_end();
    }
    static void text(void* user, const xmlChar* chars, int length) {
        auto* self = static_cast<Reader*>(user);
        if (self->capture_ != NONE)
            self->text_.append(reinterpret_cast<const char*>(chars),
                               static_cast<std::size_t>(length));
    }
    // No document type is accepted, so no entity can be declared: stop at once.
    static void subset(void* user, const xmlChar*, const xmlChar*, const xmlChar*) {
        auto* self = static_cast<Reader*>(user);
        self->doctype = true;
        xmlStopParser(*self->ctxt_);
    }

  private:
    enum Capture { NONE, HREF, RESPONSE_STATUS, PROPSTAT_STATUS, PROPERTY, SYNC_TOKEN };

    void on_start(const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri,
                  int nb_attributes, const xmlChar** attributes) {
        ++depth_;
        if (capture_ == PROPERTY && depth_ == capture_depth_ + 1)
            begin_child(localname, prefix, uri, nb_attributes, attributes);
        if (capture_ != NONE || wrong_root)
            return;
        switch (depth_) {
            case 1:
                wrong_root = !is_element(uri, localname, NS_DAV, "multistatus");
                break;
            case 2:
                in_response_ = is_element(uri, localname, NS_DAV, "response");
                if (in_response_) {
                    response_ = DavResponse{};
                    have_href_ = false;
                } else if (is_element(uri, localname, NS_DAV, "sync-token")) {
                    begin(SYNC_TOKEN);
                }
                break;
            case 3:
                if (!in_response_)
                    break;
                if (is_element(uri, localname, NS_DAV, "href") && !have_href_) {
                    begin(HREF);
                } else if (is_element(uri, localname, NS_DAV, "status")) {
                    begin(RESPONSE_STATUS);
                } else if (is_element(uri, localname, NS_DAV, "propstat")) {
                    in_propstat_ = true;
                    propstat_status_ = 0;
                    have_prop_ = false;
                    pending_.clear();
                    pending_elements_.clear();
                }
                break;
            case 4:
                if (!in_propstat_)
                    break;
                if (is_element(uri, localname, NS_DAV, "status")) {
                    begin(PROPSTAT_STATUS);
                } else if (is_element(uri, localname, NS_DAV, "prop")) {
                    in_prop_ = true;
                    have_prop_ = true;
                    pending_.clear();  // only the last prop element counts
                    pending_elements_.clear();
                }
                break;
            case 5:
                if (!in_prop_)
                    break;
                property_ = clark(localname, prefix, uri);
                calendar_data_ = is_element(uri, localname, NS_CALDAV, "calendar-data");
                begin(PROPERTY);
                break;
            default:
                break;
        }
    }

    void on_end() {
        const int depth = depth_--;
        if (capture_ != NONE) {
            if (capture_ == PROPERTY && depth == capture_depth_ + 1 && !children_.empty())
                children_.back().text = stripped(text_.substr(child_start_));
            if (depth == capture_depth_)
                finish();
            return;
        }
        if (wrong_root)
            return;
        if (depth == 2 && in_response_) {
            in_response_ = false;
            if (have_href_) {
                result.push_back(std::move(response_));
                ends.push_back(static_cast<unsigned long>(xmlByteConsumed(*ctxt_)));
            }
        } else if (depth == 3 && in_propstat_) {
            in_propstat_ = false;
            if (have_prop_ && propstat_status_ >= 200 && propstat_status_ <= 299) {
                for (auto& [name, value] : pending_)
                    response_.props[name] = std::move(value);
                for (auto& [name, children] : pending_elements_)
                    response_.elements[name] = std::move(children);
            }
            pending_.clear();
            pending_elements_.clear();
        } else if (depth == 4 && in_prop_) {
            in_prop_ = false;
        }
    }

    void begin(Capture what) {
        capture_ = what;
        capture_depth_ = depth_;
        text_.clear();
        children_.clear();
    }

    // "{namespace}local"; an undeclared prefix leaves the element without a namespace, and its
    // name keeps the prefix, as in libxml2's tree.
    static std::string clark(const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri) {
        std::string name(1, '{');
        if (uri != nullptr)
            name += reinterpret_cast<const char*>(uri);
        name += '}';
        if (uri == nullptr && prefix != nullptr) {
            name += reinterpret_cast<const char*>(prefix);
            name += ':';
        }
        name += reinterpret_cast<const char*>(localname);
        return name;
    }

    // A child of a property: its name and "name" attribute now, its text when it ends. SAX2
    // gives five pointers per attribute: local name, prefix, URI, value start, value end.
    void begin_child(const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri,
                      int nb_attributes, const xmlChar** attributes) {
        DavElement child;
        child.name = clark(localname, prefix, uri);
        for (int i = 0; i < nb_attributes; ++i) {
            const xmlChar** attribute = attributes + 5 * i;
            if (attribute[2] == nullptr &&
                std::strcmp(reinterpret_cast<const char*>(attribute[0]), "name") == 0) {
                child.name_attr.assign(reinterpret_cast<const char*>(attribute[3]),
                                       reinterpret_cast<const char*>(attribute[4]));
            }
        }
        children_.push_back(std::move(child));
        child_start_ = text_.size();
    }

    void finish() {
        switch (capture_) {
            case HREF:
                response_.href = stripped(std::move(text_));
                have_href_ = true;
                break;
            case RESPONSE_STATUS:
                response_.status = parse_status_line(stripped(std::move(text_)));
                break;
            case PROPSTAT_STATUS:
                propstat_status_ = parse_status_line(stripped(std::move(text_)));
                break;
            case SYNC_TOKEN:
                sync_token = stripped(std::move(text_));
                break;
            case PROPERTY:
                if (!children_.empty())
                    pending_elements_.emplace_back(property_, std::move(children_));
                // calendar-data is the object's text byte for byte; other properties we read
                // (getetag, displayname) may be pretty-printed with surrounding white space.
                pending_.emplace_back(std::move(property_), calendar_data_
                                                                ? std::move(text_)
                                                                : stripped(std::move(text_)));
                break;
            case NONE:
                break;
        }
        text_ = std::string();
        capture_ = NONE;
    }

    xmlParserCtxtPtr* ctxt_;
    int depth_ = 0;
    Capture capture_ = NONE;
    int capture_depth_ = 0;
    std::string text_;
    bool in_response_ = false;
    bool in_propstat_ = false;
    bool in_prop_ = false;
    bool have_href_ = false;
    bool have_prop_ = false;
    bool calendar_data_ = false;
    int propstat_status_ = 0;
    std::string property_;
    DavResponse response_;
    std::vector<std::pair<std::string, std::string>> pending_;
    std::vector<DavElement> children_;
    std::size_t child_start_ = 0;
    std::vector<std::pair<std::string, std::vector<DavElement>>> pending_elements_;
};

// libxml2 makes a document of its own to hold entity declarations even for a SAX parse; it is
// the caller's to free.
struct ContextFree {
    void operator()(xmlParserCtxt* ctxt) const {
        if (ctxt->myDoc != nullptr)
            xmlFreeDoc(ctxt->myDoc);
        xmlFreeParserCtxt(ctxt);
    }
};

}  // namespace

const std::string* DavResponse::prop(std::string_view clark_name) const {
    const auto it = props.find(std::string(clark_name));
    return it == props.end() ? nullptr : &it->second;
}

const std::vector<DavElement>& DavResponse::children(std::string_view clark_name) const {
    static const std::vector<DavElement> NONE;
    const auto it = elements.find(std::string(clark_name));
    return it == elements.end() ? NONE : it->second;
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

namespace {

// Parses `body` into `reader`; throws for everything but a document that is not well-formed,
// which is returned as false.
bool parse_body(std::string_view body, Reader& reader, xmlParserCtxtPtr& raw) {
    static std::once_flag init;
    std::call_once(init, [] { xmlInitParser(); });
    if (body.size() > static_cast<std::size_t>(INT_MAX)) {
        throw Error("Server sent a multistatus response that is too large");
    }
    xmlSAXHandler handler{};
    handler.initialized = XML_SAX2_MAGIC;
    handler.startElementNs = &Reader::start;
    handler.endElementNs = &Reader::end;
    handler.characters = &Reader::text;
    handler.cdataBlock = &Reader::text;
    handler.ignorableWhitespace = &Reader::text;
    handler.internalSubset = &Reader::subset;
    handler.externalSubset = &Reader::subset;

    // The context reads its own copy of the body, exactly as libxml2's document reader does.
    std::unique_ptr<xmlParserCtxt, ContextFree> ctxt(
        body.empty() ? nullptr
                     : xmlCreateMemoryParserCtxt(body.data(), static_cast<int>(body.size())));
    if (!ctxt)
        throw Error("Server sent a malformed multistatus response");
    raw = ctxt.get();
    *ctxt->sax = handler;
    ctxt->userData = &reader;
    // XML_PARSE_NONET: never fetch anything named in the document. Without XML_PARSE_NOENT and
    // XML_PARSE_DTDLOAD no external entity or DTD is loaded; a DOCTYPE ends the parse (above),
    // so no internal entity can be declared either (XXE, "billion laughs").
    xmlCtxtUseOptions(ctxt.get(), XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    xmlParseDocument(ctxt.get());
    const bool well_formed = ctxt->wellFormed != 0;
    raw = nullptr;
    if (reader.doctype) {
        throw Error("Server sent a multistatus response with a document type declaration");
    }
    if (!well_formed)
        return false;
    if (reader.wrong_root) {
        throw Error("Server sent a response that is not a WebDAV multistatus");
    }
    return true;
}

// XML 1.0 section 2.2: Char ::= #x9 | #xA | #xD | [#x20-#xD7FF] | [#xE000-#xFFFD] |
// [#x10000-#x10FFFF].
bool xml_char(unsigned long c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Length of the well-formed UTF-8 sequence at `i` and its code point; 0 when there is none.
std::size_t utf8_at(std::string_view text, std::size_t i, unsigned long& code) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = b(i);
    std::size_t length = 0;
    unsigned long min = 0;
    if (lead < 0x80) {
        code = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, code = lead & 0x1Fu, min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, code = lead & 0x0Fu, min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, code = lead & 0x07u, min = 0x10000;
    } else {
        return 0;
    }
    if (i + length > text.size())
        return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((b(i + k) & 0xC0u) != 0x80u)
            return 0;
        code = (code << 6) | (b(i + k) & 0x3Fu);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}

// Length of a character reference ("&#11;", "&#xB;") at `i` to a character XML forbids; 0 for
// anything else.
std::size_t bad_reference_at(std::string_view text, std::size_t i) {
    if (text.substr(i, 2) != "&#")
        return 0;
    std::size_t k = i + 2;
    const bool hex = k < text.size() && text[k] == 'x';
    if (hex)
        ++k;
    unsigned long value = 0;
    const std::size_t digits_start = k;
    for (; k < text.size() && k - digits_start < 9; ++k) {
        const char c = text[k];
        int digit = -1;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        if (digit < 0)
            break;
        value = value * (hex ? 16 : 10) + static_cast<unsigned long>(digit);
    }
    if (k == digits_start || k >= text.size() || text[k] != ';')
        return 0;
    return xml_char(value) ? 0 : k + 1 - i;
}

// The body without the characters XML forbids, and where (in the result) each was removed.
std::string without_forbidden(std::string_view body, std::vector<std::size_t>& removed) {
    std::string out;
    out.reserve(body.size());
    for (std::size_t i = 0; i < body.size();) {
        if (const std::size_t reference = bad_reference_at(body, i); reference > 0) {
            removed.push_back(out.size());
            i += reference;
            continue;
        }
        unsigned long code = 0;
        const std::size_t length = utf8_at(body, i, code);
        if (length == 0 || !xml_char(code)) {
            removed.push_back(out.size());
            i += length == 0 ? 1 : length;
            continue;
        }
        out.append(body.substr(i, length));
        i += length;
    }
    return out;
}

}  // namespace

std::string xml_escape(std::string_view text) {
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

std::vector<DavResponse> parse_multistatus(std::string_view body) {
    xmlParserCtxtPtr raw = nullptr;
    Reader reader(&raw);
    if (!parse_body(body, reader, raw))
        throw Error("Server sent a malformed multistatus response");
    return std::move(reader.result);
}

MultistatusReading read_multistatus(std::string_view body) {
    MultistatusReading reading;
    {
        xmlParserCtxtPtr raw = nullptr;
        Reader reader(&raw);
        if (parse_body(body, reader, raw)) {
            reading.responses = std::move(reader.result);
            reading.sync_token = std::move(reader.sync_token);
            return reading;
        }
    }
    std::vector<std::size_t> removed;
    const std::string cleaned = without_forbidden(body, removed);
    xmlParserCtxtPtr raw = nullptr;
    Reader reader(&raw);
    if (removed.empty() || !parse_body(cleaned, reader, raw))
        throw Error("Server sent a malformed multistatus response");
    // A removal belongs to the response that ended first at or after it; one outside every
    // response (in the white space between them) marks the next, at worst an object fetched
    // again for nothing.
    std::size_t next_removal = 0;
    for (std::size_t i = 0; i < reader.result.size(); ++i) {
        bool damaged = false;
        while (next_removal < removed.size() && removed[next_removal] < reader.ends[i]) {
            damaged = true;
            ++next_removal;
        }
        if (damaged)
            reading.damaged.push_back(reader.result[i].href);
    }
    reading.responses = std::move(reader.result);
    reading.sync_token = std::move(reader.sync_token);
    return reading;
}

}  // namespace pellory_bridge::caldav

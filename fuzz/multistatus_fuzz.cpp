// Feeds arbitrary bytes to the WebDAV multistatus reader as a 207 body. caldav::Error is an
// accepted outcome; what the reader accepts keeps its promises. libxml2's
// external entity loader is replaced by one that aborts, so any attempt to fetch a DTD or an
// external entity named by the body (XXE) is a finding even when the document is refused
// afterwards.

#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
        return 0;
    }
    check(lenient.has_value() && lenient->damaged.empty() &&
              lenient->responses.size() == responses.size(),
          "the lenient reading of a well-formed body is the strict one");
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

/*
 * Checks the CalDAV client and its multistatus reader against canned answers, so that each fault
 * can be produced at will. The reader tests hand XML straight to parse_multistatus, which is
 * strict, and read_multistatus, which reads around forbidden characters. The client tests go
 * through a server: a test first queues the expected requests in order, then builds a Client on
 * the server's URL, calls it, and compares both the result and the recorded requests. Steps are
 * consumed in the order they were queued, so the order of client calls is part of each test. One
 * test runs against a real Radicale instead, to show that the damaged listing occurs in practice.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>

#include "pellory_bridge/caldav/client.hpp"
#include "pellory_bridge/caldav/multistatus.hpp"
#include "pellory_bridge/caldav/url.hpp"
#include "pellory_bridge/errors.hpp"
#include "pellory_bridge/platform/cancel.hpp"
#include "support/dav_server.hpp"
#include "support/scripted_http_server.hpp"

using namespace pellory_bridge::caldav;
using pellory_test::HttpAuth;
using pellory_test::ScriptedHttpServer;
using pellory_test::ScriptedResponse;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

using pellory_test::multistatus;

// The name argument is left to its default, which is why tests using this answer expect the
// display name "Tasks".
ScriptedResponse displayname_ok() {
    return pellory_test::displayname_response("/cal/");
}

// Lines end in a bare LF on purpose: XML turns CR LF into LF, so only text without CR comes back
// from a multistatus equal to what went in.
const std::string TODO = "BEGIN:VCALENDAR\nBEGIN:VTODO\nUID:a\nEND:VTODO\nEND:VCALENDAR\n";

// Sets the URL alone. Credentials, time-outs and limits keep the defaults of ClientOptions until a
// test changes them, which it must do before it constructs the Client.
ClientOptions options_for(const ScriptedHttpServer& server, const std::string& path = "/cal/") {
    ClientOptions o;
    o.url = server.base_url() + path;
    return o;
}

// `text` as a gzip stream (RFC 1952), as a server sends it with Content-Encoding: gzip.
std::string gzip(const std::string& text) {
    // Zero-initialised because deflateInit2 reads the allocator fields; null there selects zlib's
    // own allocator.
    z_stream z{};
    // windowBits 15 + 16: a gzip header and trailer around the deflate stream.
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    // Z_FINISH below is called once and not in a loop, so the whole stream must fit in the buffer.
    // deflateBound gives the worst case for this input, and the 32 bytes are spare room.
    std::string out(deflateBound(&z, static_cast<uLong>(text.size())) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&z, Z_FINISH);
    // Cuts the buffer to the bytes really written. total_out has to be read before deflateEnd
    // releases the stream.
    out.resize(z.total_out);
    // Runs before the result is checked, so the zlib state is freed on the failing path as well.
    deflateEnd(&z);
    if (result != Z_STREAM_END)
        throw std::runtime_error("deflate did not finish");
    return out;
}

// Runs f and returns a copy of the exception, so a test can look at several of its properties
// after the throw. A thrown subclass is cut down to Exception by that copy; name the subclass to
// reach its own members. An exception of an unrelated type is not caught and leaves through the
// caller.
template <typename Exception, typename F>
Exception catch_as(F&& f) {
    try {
        f();
    } catch (const Exception& e) {
        return e;
    }
    ADD_FAILURE() << "nothing thrown";
    // There is no Exception to return at this point, so the test is left by a throw. The failure
    // recorded above says why.
    throw std::logic_error("nothing thrown");
}

}  // namespace

// Looks properties up as "{namespace}name", so the prefix chosen by the server has no influence on
// the result.
TEST(CaldavMultistatus, ReadsPropertiesByNamespaceUri) {
    const auto responses = parse_multistatus(
        "<?xml version=\"1.0\"?>\n"
        "<multistatus xmlns=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
        "<response><href> /cal/a.ics </href><propstat><prop><getetag>\n  W/\"1\"\n</getetag>"
        "<C:calendar-data>BEGIN:VCALENDAR\r\n  x\r\nEND:VCALENDAR\r\n</C:calendar-data></prop>"
        "<status>HTTP/1.1 200 OK</status></propstat>"
        "<propstat><prop><displayname/></prop><status>HTTP/1.1 404 Not Found</status></propstat>"
        "</response>"
        "<response><href>/cal/gone.ics</href><status>HTTP/1.1 404 Not Found</status></response>"
        // Same local name in a foreign namespace is not DAV:getetag.
        "<response><href>/cal/b.ics</href><propstat><prop><getetag xmlns=\"urn:other\">x</getetag>"
        "</prop><status>HTTP/1.1 200 OK</status></propstat></response>"
        "</multistatus>");
    // The member with only a status of its own and the one with a foreign getetag both count as
    // responses: 1 + 1 + 1 = 3.
    ASSERT_EQ(responses.size(), 3u);
    // The document has spaces around this path; they are layout and are trimmed.
    EXPECT_EQ(responses[0].href, "/cal/a.ics");
    ASSERT_NE(responses[0].prop("{DAV:}getetag"), nullptr);
    // The line breaks and indentation around the ETag are trimmed, while the W/ mark and the
    // quotes belong to the value and stay.
    EXPECT_EQ(*responses[0].prop("{DAV:}getetag"), "W/\"1\"");
    // Calendar data is kept byte for byte apart from XML's own line-end normalisation.
    EXPECT_EQ(*responses[0].prop("{urn:ietf:params:xml:ns:caldav}calendar-data"),
              "BEGIN:VCALENDAR\n  x\nEND:VCALENDAR\n");
    // The property is present in the document, but its propstat says 404, so it must read as
    // absent and not as an empty string.
    EXPECT_EQ(responses[0].prop("{DAV:}displayname"), nullptr);
    // This status stands directly in the response, without a propstat, and applies to the whole
    // member.
    EXPECT_EQ(responses[1].status, 404);
    EXPECT_EQ(responses[2].prop("{DAV:}getetag"), nullptr);

    // An undeclared prefix leaves a property without namespace, named with its prefix; text in
    // nested elements belongs to the property; everything after a NUL is not read.
    const auto odd = parse_multistatus(
        std::string("<multistatus xmlns=\"DAV:\"><response><href>/a</href><propstat><prop>"
                    "<x:y>1<b>2</b></x:y><getetag> <i>\"3\"</i> </getetag></prop>"
                    "<status>HTTP/1.1 200 OK</status></propstat></response></multistatus>\0junk",
                    198));
    // The explicit length of 198 is 193 characters of XML, the NUL and the four characters of
    // "junk". Without it the string would end at the NUL and the tail would never reach the
    // parser. Change the number together with the text.
    ASSERT_EQ(odd.size(), 1u);
    // "1" and the nested "2" join to "12". For getetag the blanks around the nested element are
    // trimmed, which leaves the quoted 3.
    EXPECT_EQ(odd[0].props,
              (std::map<std::string, std::string>{{"{}x:y", "12"}, {"{DAV:}getetag", "\"3\""}}));
}

// Besides the two DOCTYPE documents the list has an empty body, plain text, an unclosed document
// and a multistatus root outside the DAV: namespace. Each has to throw; an empty result would look
// like an empty calendar.
TEST(CaldavMultistatus, RefusesMalformedAndEntityLadenDocuments) {
    const std::vector<std::string> bad = {
        "",
        "not xml at all",
        "<multistatus xmlns=\"DAV:\"><response>",
        "<multistatus xmlns=\"urn:not-dav\"/>",
        // External entity (XXE) and entity expansion are refused with the DOCTYPE.
        "<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
        "<multistatus xmlns=\"DAV:\"><response><href>&x;</href></response></multistatus>",
        "<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;\">]>"
        "<multistatus xmlns=\"DAV:\"><response><href>&b;</href></response></multistatus>",
    };
    for (const std::string& body : bad) {
        EXPECT_THROW(parse_multistatus(body), Error) << body;
    }
}

// The strict and the tolerant reader get the same body: the first must throw, the second must keep
// the good members and name the bad one. The string literals are split after escapes such as \x0b
// because a hex escape takes in every hex digit that follows, and the letter b is one.
TEST(CaldavMultistatus, ReadsAroundCharactersXmlForbids) {
    // One member's text holds a character XML 1.0 cannot carry, as some servers write it.
    const std::string VT_TODO =
        "BEGIN:VCALENDAR\nBEGIN:VTODO\nSUMMARY:a\x0b"
        "b\nEND:VTODO\n";
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"raw control character", VT_TODO},
        {"decimal reference", "SUMMARY:a&#11;b"},
        {"hex reference", "SUMMARY:a&#x0B;b"},
        {"byte that is not UTF-8",
         "SUMMARY:a\xff"
         "b"},
        {"U+FFFE",
         "SUMMARY:a\xef\xbf\xbe"
         "b"},
    };
    for (const auto& [name, bad] : cases) {
        SCOPED_TRACE(name);
        // Good members stand on both sides of the bad one, so the test shows that reading goes on
        // after the damage and does not merely stop there.
        std::string body = multistatus({{"/cal/1.ics", "\"1\"", TODO},
                                        {"/cal/2.ics", "\"2\"", "PLACEHOLDER"},
                                        {"/cal/3.ics", "\"3\"", TODO}})
                               .body;
        // The bad text is put in after multistatus() has built the body, so it reaches the parser
        // exactly as the case spells it. 11 is the length of "PLACEHOLDER".
        body.replace(body.find("PLACEHOLDER"), 11, bad);
        EXPECT_THROW(parse_multistatus(body), Error);
        const MultistatusReading reading = read_multistatus(body);
        // The damaged member still appears among the responses; `damaged` only marks which href
        // has content that cannot be relied on.
        ASSERT_EQ(reading.responses.size(), 3u);
        // Holds the href as the document writes it, not resolved to a full URL.
        EXPECT_THAT(reading.damaged, ::testing::ElementsAre("/cal/2.ics"));
        EXPECT_EQ(*reading.responses[0].prop("{urn:ietf:params:xml:ns:caldav}calendar-data"), TODO);
        EXPECT_EQ(*reading.responses[2].prop("{urn:ietf:params:xml:ns:caldav}calendar-data"), TODO);
    }
    // Allowed references stay, and a document broken otherwise is refused as before.
    const std::string fine = multistatus({{"/cal/1.ics", "\"1\"", "a&#9;b&#x1F600;"}}).body;
    // XML 1.0 permits the tab and U+1F600, so neither reference may mark the member as damaged.
    EXPECT_THAT(read_multistatus(fine).damaged, IsEmpty());
    std::string truncated = multistatus({{"/cal/1.ics", "\"1\"", "a\x0b"}}).body;
    // Losing its last 20 characters leaves the document incomplete in addition to its forbidden
    // character. Reading around the character must not hide the second break.
    truncated.resize(truncated.size() - 20);
    EXPECT_THROW(read_multistatus(truncated), Error);
    // The forbidden character sits inside the DOCTYPE, so the tolerant path is taken and must
    // still refuse the document type declaration.
    EXPECT_THROW(read_multistatus("<?xml version=\"1.0\"?>\n<!DOCTYPE m [<!ENTITY e \"\x0b\">]>"
                                  "<m xmlns=\"DAV:\">&e;</m>"),
                 Error);
}

// Covers the three spellings of an href (absolute path, full URL and relative name), which all
// have to end as full URLs.
TEST(CaldavClient, SearchAsksForEveryTodoAndResolvesHrefs) {
    ScriptedHttpServer server;
    const std::string base = server.base_url();
    server.expect("REPORT", "/cal/",
                  multistatus({{"/cal/", std::nullopt, std::nullopt},  // the collection itself
                               {"/cal/a.ics", "\"e1\"", TODO},
                               {base + "/cal/b%40x.ics", "W/\"e2\"", TODO},
                               {"c.ics", "", TODO}}));
    Client client(options_for(server));
    auto calendar = client.calendar(client.url());
    const auto objects = calendar->search_todos();

    // Four members were sent; the collection's own entry is dropped, which leaves three objects in
    // the order of the answer.
    ASSERT_EQ(objects.size(), 3u);
    EXPECT_EQ(objects[0]->url(), base + "/cal/a.ics");
    EXPECT_EQ(objects[0]->etag(), "\"e1\"");
    EXPECT_EQ(objects[0]->data(), TODO);
    // The escape %40 is kept as the server wrote it and not decoded to @.
    EXPECT_EQ(objects[1]->url(), base + "/cal/b%40x.ics");
    EXPECT_EQ(objects[1]->etag(), "W/\"e2\"");
    // "c.ics" is resolved against the collection's URL, so the trailing slash of /cal/ matters.
    EXPECT_EQ(objects[2]->url(), base + "/cal/c.ics");
    // The server sent an empty getetag here, which stays an empty string. An ETag that was not
    // sent at all reads as nullopt.
    EXPECT_EQ(objects[2]->etag(), "");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("depth"), "1");
    const std::string& body = requests[0].body;
    EXPECT_THAT(body, HasSubstr("calendar-query"));
    // The element closes itself, so the filter sets no condition beyond the component being a
    // VTODO.
    EXPECT_THAT(body, HasSubstr("<C:comp-filter name=\"VTODO\"/>"));
    EXPECT_THAT(body, Not(HasSubstr("prop-filter")));  // no STATUS filter: completed ones too
    EXPECT_THAT(body, Not(HasSubstr("time-range")));
    EXPECT_THAT(server.problems(), IsEmpty());
}

// Follows the fallbacks for missing data in order: the query returns a alone with its text, one
// multiget asks for b and d together, and a single GET gets d, which the multiget answer omits.
TEST(CaldavClient, FetchesDataTheSearchLeftOut) {
    ScriptedHttpServer server;
    server
        .expect("REPORT", "/cal/",
                multistatus({{"/cal/a.ics", "\"1\"", TODO},
                             {"/cal/b%20c.ics", "\"2\"", std::nullopt},
                             {"/cal/d.ics", std::nullopt, std::nullopt}}))
        // The server spells b's name differently in its answer; d it leaves out.
        .expect("REPORT", "/cal/", multistatus({{"/cal/b c.ics", "\"2b\"", "B-DATA"}}))
        .expect("GET", "/cal/d.ics", {200, {{"ETag", "\"4\""}}, "D-DATA"});
    Client client(options_for(server));
    const auto objects = client.calendar(client.url())->search_todos();

    ASSERT_EQ(objects.size(), 3u);
    EXPECT_EQ(objects[1]->data(), "B-DATA");
    // The ETag from the multiget replaces the "2" of the first answer. It has to belong to the
    // data delivered with it, or a later conditional save would compare against the wrong version.
    EXPECT_EQ(objects[1]->etag(), "\"2b\"");
    EXPECT_EQ(objects[2]->data(), "D-DATA");
    // Neither REPORT gave an ETag for d, so this one comes from the header of the GET answer.
    EXPECT_EQ(objects[2]->etag(), "\"4\"");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_THAT(requests[1].body, HasSubstr("calendar-multiget"));
    EXPECT_THAT(requests[1].body, HasSubstr("<D:href>/cal/b%20c.ics</D:href>"));
    EXPECT_THAT(requests[1].body, HasSubstr("<D:href>/cal/d.ics</D:href>"));
    // Data that has already arrived is not asked for a second time.
    EXPECT_THAT(requests[1].body, Not(HasSubstr("a.ics")));
    EXPECT_THAT(server.problems(), IsEmpty());
}

// A member outside the client's origin fails the whole search; it is not skipped. The server
// scripts no further step, since the href alone decides this.
TEST(CaldavClient, RefusesObjectsListedOnAnotherHost) {
    ScriptedHttpServer server;
    server.expect("REPORT", "/cal/",
                  multistatus({{"http://evil.example/cal/a.ics", "\"1\"", TODO}}));
    Client client(options_for(server));
    EXPECT_THROW(client.calendar(client.url())->search_todos(), Error);
}

// Three degrees of trouble: single members damaged, the listing itself unreadable, and a refusal
// of the account. The first two give a partial result with the losses named in `unreadable`; the
// third throws.
TEST(CaldavClient, OneUnreadableObjectNeverHidesTheOthers) {
    const std::string VT_TODO =
        "BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nSUMMARY:a\x0b"
        "b\r\n"
        "END:VTODO\r\nEND:VCALENDAR\r\n";
    // A valid calendar object without a VTODO. It shows that a wrong component type is left out
    // silently and not reported as unreadable.
    const std::string EVENT = "BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:e\nEND:VEVENT\nEND:VCALENDAR\n";
    // The listing's XML is invalid where b's text is: b is fetched on its own, c's GET fails.
    {
        ScriptedHttpServer server;
        server
            .expect("REPORT", "/cal/",
                    multistatus({{"/cal/a.ics", "\"1\"", TODO},
                                 {"/cal/b.ics", "\"2\"", VT_TODO},
                                 {"/cal/c.ics", "\"3\"", VT_TODO}}))
            .expect("GET", "/cal/b.ics", {200, {{"ETag", "\"2\""}}, VT_TODO})
            .expect("GET", "/cal/c.ics", {500, {}, ""});
        Client client(options_for(server));
        auto calendar = client.calendar(client.url());
        const Calendar::TodoListing listing = calendar->list_todos();
        // Of the three members a comes from the listing and b from its own GET; c fails with 500
        // and moves to `unreadable`.
        ASSERT_EQ(listing.objects.size(), 2u);
        EXPECT_EQ(listing.objects[0]->data(), TODO);
        // The CR LF also shows where the text came from: read out of the XML it would have become
        // a bare LF.
        EXPECT_EQ(listing.objects[1]->data(), VT_TODO);  // byte for byte, CR LF kept
        EXPECT_EQ(listing.objects[1]->etag(), "\"2\"");
        EXPECT_THAT(listing.unreadable, ::testing::ElementsAre(server.base_url() + "/cal/c.ics"));
        EXPECT_THAT(server.problems(), IsEmpty());
    }
    // An answer that cannot be read at all: the members are listed with PROPFIND and fetched
    // one by one; what is not a VTODO is left out, as the query would.
    {
        ScriptedHttpServer server;
        ScriptedResponse broken = multistatus({{"/cal/a.ics", "\"1\"", TODO}});
        // Half a document has unclosed elements, which reading around characters cannot mend, so
        // the client has to list the members by another request.
        broken.body.resize(broken.body.size() / 2);
        server.expect("REPORT", "/cal/", broken)
            .expect("PROPFIND", "/cal/",
                    multistatus({{"/cal/", std::nullopt, std::nullopt},
                                 {"/cal/a.ics", "\"1\"", std::nullopt},
                                 {"/cal/e.ics", "\"5\"", std::nullopt},
                                 {"/cal/gone.ics", "\"6\"", std::nullopt}}))
            .expect("GET", "/cal/a.ics", {200, {}, TODO})
            .expect("GET", "/cal/e.ics", {200, {}, EVENT})
            .expect("GET", "/cal/gone.ics", {404, {}, ""});
        Client client(options_for(server));
        const Calendar::TodoListing listing = client.calendar(client.url())->list_todos();
        // The PROPFIND names four members. The collection is not fetched, e is an event and is
        // dropped, gone answers 404, and a remains.
        ASSERT_EQ(listing.objects.size(), 1u);
        EXPECT_EQ(listing.objects[0]->data(), TODO);
        // The GET for a carries no ETag header, so the value is the one the PROPFIND listed.
        EXPECT_EQ(listing.objects[0]->etag(), "\"1\"");
        EXPECT_THAT(listing.unreadable,
                    ::testing::ElementsAre(server.base_url() + "/cal/gone.ics"));
        // Index 1 is the PROPFIND after the failed REPORT. Depth 1 makes it cover the members and
        // not the collection alone.
        EXPECT_EQ(server.requests()[1].header("depth"), "1");
        EXPECT_THAT(server.problems(), IsEmpty());
    }
    // A refusal of the account still ends the listing.
    {
        // Unlike the 500 and 404 above, a 403 concerns the account and not one object. Recording
        // it as an unreadable member would make a refused login look like a nearly empty calendar.
        ScriptedHttpServer server;
        server.expect("REPORT", "/cal/", multistatus({{"/cal/b.ics", "\"2\"", VT_TODO}}))
            .expect("GET", "/cal/b.ics", {403, {}, ""});
        Client client(options_for(server));
        EXPECT_EQ(
            catch_as<HttpError>([&] { client.calendar(client.url())->list_todos(); }).status(),
            403);
    }
}

TEST(CaldavClient, RadicaleListingWithAControlCharacterIsReadAround) {
    // Radicale writes a foreign object's U+000B into its REPORT answer as it is, which makes
    // the XML invalid; the listing still delivers every object, that one byte for byte.
    auto server = pellory_test::DavServer::start();
    const std::string url = server->make_collection("vt");
    ClientOptions o;
    o.url = url;
    Client client(o);
    auto calendar = client.calendar(url);
    const std::string foreign =
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//EN\r\n"
        "BEGIN:VTODO\r\nUID:word\r\nSUMMARY:line\x0b"
        "break\r\n"
        "END:VTODO\r\nEND:VCALENDAR\r\n";
    calendar->add(foreign, "word");
    calendar->add(
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//EN\r\nBEGIN:VTODO\r\n"
        "UID:plain\r\nSUMMARY:plain\r\nEND:VTODO\r\nEND:VCALENDAR\r\n",
        "plain");
    // Sends the listing query by hand to see the server's unprocessed answer. If that answer
    // parsed, the checks below would pass without testing the read-around path, so the next
    // assertion stops the test in that case.
    const Response raw =
        client.request("REPORT", url, {XML_TYPE, "Depth: 1"}, CALENDAR_QUERY_TODOS);
    ASSERT_THROW(parse_multistatus(raw.body), Error) << "the server now escapes it";

    const Calendar::TodoListing listing = calendar->list_todos();
    EXPECT_THAT(listing.unreadable, IsEmpty());
    ASSERT_EQ(listing.objects.size(), 2u);
    // The objects are searched by URL because the order in which the server lists them is not
    // fixed.
    bool found = false;
    for (const auto& object : listing.objects) {
        if (object->url() == url + "word.ics") {
            found = true;
            EXPECT_THAT(object->data(), HasSubstr("SUMMARY:line\x0b"
                                                  "break"));
            EXPECT_TRUE(object->etag().has_value());
        }
    }
    EXPECT_TRUE(found);
}

// The steps map to request indexes 0 to 5: two adds, the search, then three saves of the same
// object. New objects go out with If-None-Match, existing ones with If-Match.
TEST(CaldavClient, ConditionalWrites) {
    ScriptedHttpServer server;
    server.expect("PUT", "/cal/pellory-1%40local.ics", {201, {{"ETag", "\"n1\""}}, ""})
        .expect("PUT", "/cal/dup.ics", {412, {}, ""})
        .expect("REPORT", "/cal/", multistatus({{"/cal/a.ics", "W/\"weak\"", TODO}}))
        .expect("PUT", "/cal/a.ics", {204, {{"ETag", "\"next\""}}, ""})
        .expect("PUT", "/cal/a.ics", {412, {}, ""})
        .expect("PUT", "/cal/a.ics", {500, {}, ""});
    Client client(options_for(server));
    auto calendar = client.calendar(client.url());

    // The object's file name is made from the UID, with @ escaped as %40, as the first scripted
    // step demands.
    const auto added = calendar->add("NEW", "pellory-1@local");
    EXPECT_EQ(added->etag(), "\"n1\"");
    // A 412 on an add means that the name is already taken, so nothing was overwritten.
    EXPECT_THROW(calendar->add("NEW", "dup"), PreconditionFailed);

    auto object = calendar->search_todos().at(0);
    object->set_data("CHANGED");
    object->save();
    // The handle takes over the ETag of the PUT answer. Without that, its next save would send the
    // old value and conflict with its own change.
    EXPECT_EQ(object->etag(), "\"next\"");
    EXPECT_THROW(object->save(), PreconditionFailed);
    // Handlers are tried in order, so the one for PreconditionFailed stands first: a 500 reported
    // as a conflict is then caught there and fails the test.
    try {
        object->save();
        ADD_FAILURE() << "nothing thrown";
    } catch (const PreconditionFailed&) {
        ADD_FAILURE() << "a 500 is not a precondition failure";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.status(), 500);
        EXPECT_EQ(std::string(e.what()), "PUT request failed: HTTP 500 Internal Server Error");
    }

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_EQ(requests[0].header("if-none-match"), "*");
    EXPECT_EQ(requests[0].header("if-match"), std::nullopt);
    EXPECT_EQ(requests[0].body, "NEW");
    EXPECT_THAT(*requests[0].header("content-type"), HasSubstr("text/calendar"));
    // The weak ETag goes back exactly as the server gave it.
    EXPECT_EQ(requests[3].header("if-match"), "W/\"weak\"");
    EXPECT_EQ(requests[3].header("if-none-match"), std::nullopt);
    EXPECT_EQ(requests[3].body, "CHANGED");
    // This is the save that got the 412. It already carries the ETag learned from the save before
    // it.
    EXPECT_EQ(requests[4].header("if-match"), "\"next\"");
    EXPECT_THAT(server.problems(), IsEmpty());
}

// Three fetches on one handle: an ETag is returned and stored, an answer without one gives
// nullopt, and a 404 throws.
TEST(CaldavClient, SeparateEtagFetchUpdatesTheHandle) {
    ScriptedHttpServer server;
    server.expect("REPORT", "/cal/", multistatus({{"/cal/a.ics", std::nullopt, TODO}}))
        .expect("PROPFIND", "/cal/a.ics",
                multistatus({{"/cal/a.ics", "\"fetched\"", std::nullopt}}))
        .expect("PROPFIND", "/cal/a.ics", multistatus({{"/cal/a.ics", std::nullopt, std::nullopt}}))
        .expect("PROPFIND", "/cal/a.ics", {404, {}, ""});
    Client client(options_for(server));
    auto object = client.calendar(client.url())->search_todos().at(0);
    EXPECT_EQ(object->etag(), std::nullopt);
    EXPECT_EQ(object->fetch_etag(), "\"fetched\"");
    EXPECT_EQ(object->etag(), "\"fetched\"");
    EXPECT_EQ(object->fetch_etag(), std::nullopt);
    EXPECT_THROW(object->fetch_etag(), HttpError);
    // Depth 0 limits the PROPFIND to the object itself.
    EXPECT_EQ(server.requests().at(1).header("depth"), "0");
    EXPECT_THAT(server.requests().at(1).body, HasSubstr("getetag"));
    EXPECT_THAT(server.problems(), IsEmpty());
}

TEST(CaldavClient, BasicAndDigestAuthentication) {
    for (const HttpAuth scheme : {HttpAuth::BASIC, HttpAuth::DIGEST}) {
        SCOPED_TRACE(scheme == HttpAuth::BASIC ? "basic" : "digest");
        ScriptedHttpServer server;
        // The password contains a colon on purpose. Basic credentials are user and password joined
        // by a colon and split at the first one, so the rest has to survive as part of the
        // password.
        server.require_auth(scheme, "alice", "s3cret:pw");
        server.expect("PROPFIND", "/cal/", displayname_ok())
            .expect("REPORT", "/cal/", multistatus({}));
        ClientOptions o = options_for(server);
        o.username = "alice";
        o.password = "s3cret:pw";
        Client client(o);
        auto calendar = client.calendar(client.url());
        EXPECT_EQ(calendar->display_name(), "Tasks");
        EXPECT_THAT(calendar->search_todos(), IsEmpty());
        // A request answered with a challenge consumes no step and counts as no problem, so an
        // extra round to learn the scheme leaves this list empty.
        EXPECT_THAT(server.problems(), IsEmpty());
        for (const auto& r : server.requests()) {
            EXPECT_THAT(r.target, Not(HasSubstr("s3cret")));
        }
    }
}

TEST(CaldavClient, WrongPasswordIsAnHttpErrorThatHidesTheSecret) {
    for (const HttpAuth scheme : {HttpAuth::BASIC, HttpAuth::DIGEST}) {
        // No steps are scripted: every request is turned away with 401 before the script is
        // consulted.
        ScriptedHttpServer server;
        server.require_auth(scheme, "alice", "right");
        ClientOptions o = options_for(server);
        o.username = "alice";
        o.password = "wrong-pw";
        Client client(o);
        const auto error =
            catch_as<HttpError>([&] { client.calendar(client.url())->display_name(); });
        EXPECT_EQ(error.status(), 401);
        // Error texts may end up in logs or on screen, so password, user name and server address
        // must all stay out of them.
        EXPECT_THAT(error.what(), Not(HasSubstr("wrong-pw")));
        EXPECT_THAT(error.what(), Not(HasSubstr("alice")));
        EXPECT_THAT(error.what(), Not(HasSubstr("127.0.0.1")));
    }
}

TEST(CaldavClient, CredentialsNeverLeaveTheConfiguredOrigin) {
    // Another port on the same address is another origin. It asks for credentials too, so a
    // client that would send them there had every chance to.
    ScriptedHttpServer elsewhere;
    elsewhere.require_auth(HttpAuth::BASIC, "alice", "pw");
    const std::string other = elsewhere.base_url() + "/c/";
    // A local counterpart of the server's step type, which is private. The cases need their steps
    // as data before any server exists to queue them on.
    struct Step {
        std::string method;
        std::string target;
        ScriptedResponse response;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::string refused_target;  // where the refused redirect pointed ("" for `other`)
    };
    // 307 tells the client to repeat the same method and body at the new place, so following it
    // would resend the request unchanged.
    auto to = [](const std::string& location) {
        return ScriptedResponse{307, {{"Location", location}}, ""};
    };
    const std::vector<Case> cases = {
        {"the collection redirects at once", {{"PROPFIND", "/cal/", to(other)}}, ""},
        {"a redirect within the origin, then one away on a later request",
         {{"PROPFIND", "/cal/", {301, {{"Location", "/moved/"}}, ""}},
          {"PROPFIND", "/moved/", pellory_test::displayname_response("/moved/")},
          {"REPORT", "/moved/", to(other)}},
         ""},
        {"a protocol-relative redirect to another host",
         {{"PROPFIND", "/cal/", to("//127.0.0.2/c/")}},
         "http://127.0.0.2/c/"},
        {"https on the same host and port", {{"PROPFIND", "/cal/", to("https://SELF/c/")}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpServer server;
        server.require_auth(HttpAuth::BASIC, "alice", "pw");
        const std::string https_self = "https://" + server.base_url().substr(7) + "/c/";
        std::string refused = c.refused_target.empty() ? other : c.refused_target;
        // Taken by value because the Location header may be rewritten below, while the case table
        // is const.
        for (Step step : c.steps) {
            for (auto& [name, value] : step.response.headers) {
                // Sets the header and the expected URL together, so the server sends exactly the
                // address the error is later compared with.
                if (value == "https://SELF/c/")
                    value = refused = https_self;
            }
            server.expect(step.method, step.target, step.response);
        }
        ClientOptions o = options_for(server);
        o.username = "alice";
        o.password = "pw";
        Client client(o);
        auto calendar = client.calendar(client.url());
        // Both calls are needed: in the second case display_name() succeeds through the inner
        // redirect and only search_todos() is sent elsewhere. In the others the first call already
        // throws.
        const auto error = catch_as<Error>([&] {
            calendar->display_name();
            calendar->search_todos();
        });
        EXPECT_EQ(error.context().kind, ErrorKind::REDIRECTED_ELSEWHERE);
        EXPECT_EQ(error.context().detail, refused);
        EXPECT_THAT(error.what(), HasSubstr("redirected it to another server"));
        // The calendar never moved off the configured origin.
        EXPECT_TRUE(client.same_origin(calendar->url())) << calendar->url();
        // The credentials went along inside the origin (the server would have answered 401).
        EXPECT_THAT(server.problems(), IsEmpty());
    }
    // Not even a request without credentials may arrive, so the check is on all requests and not
    // on their headers.
    EXPECT_THAT(elsewhere.requests(), IsEmpty());

    // A request for another origin is refused before anything is sent.
    ClientOptions o;
    o.url = "http://127.0.0.1:9/cal/";
    o.password = "pw";
    Client client(o);
    // The server behind `other` is still running, so a request that did go out would be recorded
    // and caught by the next check.
    EXPECT_EQ(catch_as<Error>([&] { client.request("GET", other); }).context().kind,
              ErrorKind::REDIRECTED_ELSEWHERE);
    EXPECT_THAT(elsewhere.requests(), IsEmpty());
}

// Nothing is sent here; the comparison works on the URLs alone. Letter case and user info do not
// count, and a missing port means the scheme's default, so example.org equals Example.org:80. A
// different scheme differs even on the same port, and a relative reference has no origin to match.
TEST(CaldavClient, OriginsCompareSchemeHostAndPort) {
    ClientOptions o;
    o.url = "http://User:pw@Example.org:80/dav/cal/";
    const Client client(o);
    const std::vector<std::pair<std::string, bool>> cases = {
        {"http://example.org/other/", true},
        {"HTTP://EXAMPLE.ORG:80/x", true},
        {"http://someone@example.org/x", true},
        {"http://example.org:8080/x", false},
        {"https://example.org/x", false},
        {"https://example.org:80/x", false},
        {"http://example.org.evil/x", false},
        {"http://evil@other.org/x", false},
        {"/relative", false},
    };
    for (const auto& [url, same] : cases)
        EXPECT_EQ(client.same_origin(url), same) << url;
}

TEST(CaldavClient, ResponsesAreBoundedWhileTheyArrive) {
    // An endless chunked body, and a Content-Length beyond the limit (refused at once).
    ScriptedResponse endless{207, {}, std::string(4096, 'x')};
    // A chunked body announces no total, so only counting what arrives can stop it. Sixteen chunks
    // of 4096 bytes make exactly 65536, and the next one passes the limit.
    endless.endless = true;
    // 70000 is just above the limit of 64 * 1024 = 65536.
    ScriptedResponse announced{207, {}, std::string(70000, 'y')};
    for (const ScriptedResponse& response : {endless, announced}) {
        ScriptedHttpServer server;
        server.expect("REPORT", "/cal/", response);
        ClientOptions o = options_for(server);
        o.max_response_bytes = 64 * 1024;
        Client client(o);
        const auto error = catch_as<Error>([&] { client.calendar(client.url())->search_todos(); });
        EXPECT_EQ(error.context().kind, ErrorKind::TOO_LARGE);
        EXPECT_EQ(std::string(error.what()),
                  "REPORT request failed: the response passed 65536 bytes");
    }
    // The default is 256 MiB.
    EXPECT_EQ(ClientOptions{}.max_response_bytes, std::size_t{256} << 20);
}

// What every server off loopback is asked: compressed responses. They read as the plain ones,
// and the size bound holds for the inflated bytes, so a small hostile body cannot swell past it.
TEST(CaldavClient, CompressedResponsesReadAsPlainAndStayBounded) {
    const ScriptedResponse plain = multistatus({{"/cal/a.ics", "\"e1\"", TODO}});
    ScriptedResponse compressed = plain;
    // Only the encoding differs between the two answers, so any difference in the result must come
    // from decompression.
    compressed.body = gzip(plain.body);
    compressed.headers.emplace_back("Content-Encoding", "gzip");
    {
        ScriptedHttpServer server;
        server.expect("REPORT", "/cal/", compressed);
        ClientOptions o = options_for(server);
        // Has to be set here because the test server is on loopback, where compression is not
        // requested by default.
        o.compressed_responses = true;
        Client client(o);
        const auto objects = client.calendar(client.url())->search_todos();
        ASSERT_EQ(objects.size(), 1u);
        EXPECT_EQ(objects[0]->data(), TODO);
        EXPECT_EQ(objects[0]->etag(), "\"e1\"");
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_THAT(server.requests()[0].header("accept-encoding").value_or(""), HasSubstr("gzip"));
        EXPECT_THAT(server.problems(), IsEmpty());
    }
    {
        // 1 MiB of spaces packs into very little and unpacks to 1048576 bytes, sixteen times the
        // limit set below.
        ScriptedResponse bomb{207, {{"Content-Encoding", "gzip"}}, gzip(std::string(1 << 20, ' '))};
        // Makes sure the compressed body alone is under the limit. Otherwise TOO_LARGE could come
        // from the transferred bytes and would say nothing about the inflated ones.
        ASSERT_LT(bomb.body.size(), std::size_t{64 * 1024});
        ScriptedHttpServer server;
        server.expect("REPORT", "/cal/", bomb);
        ClientOptions o = options_for(server);
        o.compressed_responses = true;
        o.max_response_bytes = 64 * 1024;
        Client client(o);
        const auto error = catch_as<Error>([&] { client.calendar(client.url())->search_todos(); });
        EXPECT_EQ(error.context().kind, ErrorKind::TOO_LARGE);
    }
    // On loopback nothing asks for compression unless told to.
    ScriptedHttpServer server;
    server.expect("REPORT", "/cal/", plain);
    Client client(options_for(server));
    client.calendar(client.url())->search_todos();
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("accept-encoding"), std::nullopt);
}

// A budget bounds many responses together, as a listing read object by object: each response
// below the single bound, and still the third one is abandoned; after the budget, the single
// bound alone applies again.
TEST(CaldavClient, ABudgetBoundsResponsesTogether) {
    ScriptedHttpServer server;
    // 40 KiB is 40960 bytes, below the single limit of 65536, so any refusal here comes from the
    // budget.
    const ScriptedResponse object{200, {}, std::string(40 * 1024, 'z')};
    for (int i = 0; i < 4; ++i)
        server.expect("GET", "/cal/" + std::to_string(i) + ".ics", object);
    ClientOptions o = options_for(server);
    o.max_response_bytes = 64 * 1024;
    Client client(o);
    const auto url = [&](int i) {
        return server.base_url() + "/cal/" + std::to_string(i) + ".ics";
    };
    // 100 KiB is 102400 bytes. Two responses use 81920, and a third would bring the sum to 122880.
    client.begin_budget(100 * 1024);
    EXPECT_EQ(client.request("GET", url(0)).body.size(), 40u * 1024);
    EXPECT_EQ(client.request("GET", url(1)).body.size(), 40u * 1024);
    const auto error = catch_as<Error>([&] { client.request("GET", url(2)); });
    EXPECT_EQ(error.context().kind, ErrorKind::TOO_LARGE);
    // The detail tells a spent budget from a single response that was too large; the error kind is
    // the same for both.
    EXPECT_EQ(error.context().detail, "102400 bytes in all its requests");
    client.end_budget();
    EXPECT_EQ(client.request("GET", url(3)).body.size(), 40u * 1024);
}

// A second thread raises the token while the main thread is blocked in the transfer. The server
// holds the connection open and sends nothing, so the transfer cannot end by itself.
TEST(CaldavClient, CancelStopsAStalledTransferAtOnce) {
    ScriptedHttpServer server;
    ScriptedResponse stall;
    stall.stall = true;
    server.expect("PROPFIND", "/cal/", stall);
    ClientOptions o = options_for(server);
    // Only the cancel can end the transfer before the stall time-out does: the error says
    // which of the two came first.
    o.stall_timeout = std::chrono::seconds(60);
    // Shared between the options, and so the client, and the cancelling thread; both must see the
    // same token.
    auto token = std::make_shared<pellory_bridge::CancelToken>();
    o.cancel = token;
    Client client(o);
    // Raised once the server holds the request, so the cancel meets a transfer in progress.
    std::thread canceller([&] {
        while (server.requests().empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        token->cancel();
    });
    try {
        client.calendar(client.url())->display_name();
        ADD_FAILURE() << "nothing thrown";
    } catch (const pellory_bridge::CancelledError& e) {
        EXPECT_EQ(std::string(e.what()), "Sync cancelled");
    } catch (const Error& e) {
        ADD_FAILURE() << "ended by " << e.what() << ", not by the cancel";
    }
    // Reached after either handler. The thread must be joined before it goes out of scope, as
    // destroying a joinable std::thread ends the program.
    canceller.join();
    // The client stays usable; a raised token refuses the next request before it is sent.
    EXPECT_THROW(client.request("GET", client.url()), pellory_bridge::CancelledError);
    // Still the one stalled request: the refused GET never reached the server.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(CaldavClient, ReusesOneConnection) {
    ScriptedHttpServer server;
    server.expect("PROPFIND", "/cal/", displayname_ok())
        .expect("REPORT", "/cal/", multistatus({}))
        .expect("REPORT", "/cal/", multistatus({}));
    Client client(options_for(server));
    auto calendar = client.calendar(client.url());
    calendar->display_name();
    calendar->search_todos();
    calendar->search_todos();
    // Three requests over one accepted connection. The calendar calls share the client's
    // connection, which saves a new handshake for each.
    EXPECT_EQ(server.connection_count(), 1);
    EXPECT_THAT(server.problems(), IsEmpty());
}

TEST(CaldavClient, TransportFailures) {
    // A stalled server is given up after the stall time-out (libcurl averages the speed over a
    // few seconds, so the request bytes just sent delay the verdict a little).
    {
        ScriptedHttpServer server;
        ScriptedResponse stall;
        stall.stall = true;
        server.expect("PROPFIND", "/cal/", stall);
        ClientOptions o = options_for(server);
        // Short, so that the test ends soon. The cancellation test uses 60 seconds for the
        // opposite reason.
        o.stall_timeout = std::chrono::seconds(2);
        Client client(o);
        const auto error = catch_as<Error>([&] { client.calendar(client.url())->display_name(); });
        EXPECT_EQ(error.context().kind, ErrorKind::STALLED);
        EXPECT_THAT(error.what(), HasSubstr("stopped responding"));
    }
    // Nothing listening.
    std::string dead_url;
    {
        // The server is started only to obtain a port and is stopped at the end of this block, so
        // the URL is well formed but nobody answers there.
        ScriptedHttpServer gone;
        dead_url = gone.base_url() + "/cal/";
    }
    ClientOptions o;
    o.url = dead_url;
    o.password = "never-shown";
    Client client(o);
    const auto error = catch_as<Error>([&] { client.calendar(client.url())->display_name(); });
    // The message names the method that failed, and the password set above must not appear in it.
    EXPECT_THAT(error.what(), HasSubstr("PROPFIND request failed"));
    EXPECT_THAT(error.what(), Not(HasSubstr("never-shown")));
    // A closed client refuses further requests.
    client.close();
    // Closing twice is allowed and the second call has no effect, so callers need not track
    // whether it has been done.
    client.close();
    EXPECT_THROW(client.request("GET", dead_url), Error);
    // Only http and https.
    EXPECT_THROW(Client(ClientOptions{"file:///etc/passwd"}), Error);
}

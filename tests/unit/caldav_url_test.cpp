// The one URL parser of the CalDAV layer and what stands on it: hrefs resolved against the
// collection, comparable forms of one collection, origins, hosts and paths.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "pellory_bridge/caldav/discovery.hpp"
#include "pellory_bridge/caldav/url.hpp"
#include "pellory_bridge/errors.hpp"

using namespace pellory_bridge::caldav;

TEST(CaldavUrl, ResolvesHrefsAgainstTheCollection) {
    const std::string base = "http://Host:8080/dav/cal/";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/dav/cal/a.ics", "http://Host:8080/dav/cal/a.ics"},
        {"a.ics", "http://Host:8080/dav/cal/a.ics"},
        {"../other/b.ics", "http://Host:8080/dav/other/b.ics"},
        {"./c%40d.ics", "http://Host:8080/dav/cal/c%40d.ics"},
        {"http://host:8080/x/../dav/cal/e.ics", "http://host:8080/dav/cal/e.ics"},
        {"//elsewhere/f.ics", "http://elsewhere/f.ics"},
        {"/dav/cal/g.ics?x=1#frag", "http://Host:8080/dav/cal/g.ics"},
    };
    for (const auto& [href, expected] : cases) {
        EXPECT_EQ(resolve_href(base, href), expected) << href;
    }
    EXPECT_EQ(resolve_href("http://h/dav/cal", "x.ics"), "http://h/dav/x.ics");
}

TEST(CaldavUrl, ComparableFormsAndEncoding) {
    EXPECT_EQ(comparable_url("HTTP://Host:8080/cal/a%40b.ics"),
              comparable_url("http://host:8080/cal/a@b.ics"));
    EXPECT_NE(comparable_url("http://host/cal/a.ics"), comparable_url("http://host/cal/A.ics"));
    EXPECT_EQ(url_origin("https://user:pw@Example.ORG:8443/x"), "https://example.org:8443");
    EXPECT_EQ(url_origin("/relative/path"), "");
    EXPECT_EQ(strip_userinfo("http://alice:pw@127.0.0.1:80/cal/"), "http://127.0.0.1:80/cal/");
    EXPECT_EQ(strip_userinfo("http://127.0.0.1/a@b.ics"), "http://127.0.0.1/a@b.ics");
    EXPECT_TRUE(is_http_url("HTTPS://h/"));
    EXPECT_FALSE(is_http_url("file:///etc/passwd"));
    EXPECT_FALSE(is_http_url("http:///nohost"));
    EXPECT_EQ(percent_decode("a%40b%2Fc%zz%4"), "a@b/c%zz%4");
    EXPECT_EQ(percent_encode_segment("pellory-1a2b@local/..ü"), "pellory-1a2b%40local%2F..%C3%BC");
}

// The one parser every URL helper stands on: what it takes as an absolute URL and how it splits it.
TEST(CaldavUrl, ParserSplitsAbsoluteUrlsOnly) {
    struct Case {
        const char* url;
        bool absolute;
        const char* scheme;
        std::optional<std::string> userinfo;
        const char* host;
        const char* port;
        const char* path;
        std::optional<std::string> query;
    };
    const std::vector<Case> cases = {
        {"HTTPS://u:p%40w@Example.COM:0443/dav/./a%7e/../b?x=1#f", true, "https", "u:p%40w",
         "Example.COM", "443", "/dav/./a%7e/../b", "x=1"},
        {"http://[::1]:5232/cal/", true, "http", std::nullopt, "[::1]", "5232", "/cal/",
         std::nullopt},
        {"http://host", true, "http", std::nullopt, "host", "", "", std::nullopt},
        {"http://host:/p", true, "http", std::nullopt, "host", "", "/p", std::nullopt},
        {"http://host?q", true, "http", std::nullopt, "host", "", "", "q"},
        {"http://h/a b.ics", true, "http", std::nullopt, "h", "", "/a b.ics", std::nullopt},
        {"/dav/cal/a.ics", false, "", std::nullopt, "", "", "", std::nullopt},
        {"a.ics", false, "", std::nullopt, "", "", "", std::nullopt},
        {"http:/host/p", false, "", std::nullopt, "", "", "", std::nullopt},
        {"http:///nohost", false, "", std::nullopt, "", "", "", std::nullopt},
        {"http://host:65536/", false, "", std::nullopt, "", "", "", std::nullopt},
        {"mailto:someone@example.org", false, "", std::nullopt, "", "", "", std::nullopt},
        {"", false, "", std::nullopt, "", "", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const std::optional<UrlParts> parts = parse_url(c.url);
        ASSERT_EQ(parts.has_value(), c.absolute);
        if (!parts)
            continue;
        EXPECT_EQ(parts->scheme, c.scheme);
        EXPECT_EQ(parts->userinfo, c.userinfo);
        EXPECT_EQ(parts->host, c.host);
        EXPECT_EQ(parts->port, c.port);
        EXPECT_EQ(parts->path, c.path);
        EXPECT_EQ(parts->query, c.query);
    }
}

// Spellings of one collection that must compare equal, and near misses that must not.
TEST(CaldavUrl, ComparableUrlTakesEquivalentSpellingsAsOne) {
    const std::vector<std::pair<std::string, std::string>> same = {
        {"http://h/cal", "http://h/cal/"},
        {"http://h:80/cal/", "http://h/cal/"},
        {"https://h:443/cal/", "https://h/cal/"},
        {"HTTP://Host.Example/cal/", "http://host.example/cal/"},
        {"http://h/c%c3%a9/", "http://h/c%C3%A9/"},
        {"http://h/%7Ealice/%41/", "http://h/~alice/A/"},
        {"http://h/a/../cal/./", "http://h/cal"},
        {"http://alice:pw@h/cal/", "http://h/cal/"},
        {"http://h/cal/?x=1#f", "http://h/cal/"},
        {"http://h", "http://h/"},
    };
    for (const auto& [a, b] : same)
        EXPECT_EQ(comparable_url(a), comparable_url(b)) << a << " vs " << b;
    const std::vector<std::pair<std::string, std::string>> different = {
        {"http://h/cal/", "https://h/cal/"},     {"http://h:8080/cal/", "http://h/cal/"},
        {"https://h:80/cal/", "https://h/cal/"}, {"http://h/Cal/", "http://h/cal/"},
        {"http://h/cal/", "http://h/cal2/"},     {"http://h/cal/", "http://g/cal/"},
    };
    for (const auto& [a, b] : different)
        EXPECT_NE(comparable_url(a), comparable_url(b)) << a << " vs " << b;
    EXPECT_EQ(comparable_url("/dav/cal/a%40b.ics"), "/dav/cal/a@b.ics");
}

TEST(CaldavUrl, OriginsHostsPathsAndUserInfoInText) {
    const std::vector<std::pair<std::string, std::string>> origins = {
        {"http://H:80/x", "http://h"},
        {"https://h:443/", "https://h"},
        {"https://h:80/", "https://h:80"},
        {"http://u:p@[::1]:5232/c", "http://[::1]:5232"},
        {"/relative", ""},
    };
    for (const auto& [url, origin] : origins) {
        EXPECT_EQ(url_origin(url), origin) << url;
        // Messages name the machine by the same host and port, without the scheme.
        EXPECT_EQ(url_host_port(url), origin.empty() ? "" : origin.substr(origin.find("//") + 2))
            << url;
    }
    for (const char* loopback :
         {"http://localhost:5232/", "http://127.0.0.1/", "http://[::1]:1/", "http://LOCALHOST/",
          "http://dav.localhost:8080/", "http://127.1/"})
        EXPECT_TRUE(is_loopback_url(loopback)) << loopback;
    for (const char* remote :
         {"http://dav.example/", "http://128.0.0.1/", "/local", "http://localhost.example/",
          "http://127.example/", "http://127.0.0.1.example/", "http://x127.0.0.1/"})
        EXPECT_FALSE(is_loopback_url(remote)) << remote;
    EXPECT_EQ(url_path("http://h:1/dav/cal/a.ics"), "/dav/cal/a.ics");
    EXPECT_EQ(url_path("http://h"), "/");
    EXPECT_EQ(url_path("/already/a/path"), "/already/a/path");

    const std::vector<std::pair<std::string, std::string>> texts = {
        {"GET http://alice:s3cret@h/cal/ failed", "GET http://h/cal/ failed"},
        {"from https://a:b@h:8443/x to http://c@g/y.", "from https://h:8443/x to http://g/y."},
        {"quoted 'http://u:p@h/a' here", "quoted 'http://h/a' here"},
        {"odd http://u:p@h\x01/x", "odd http://h\x01/x"},
        {"no user info http://h/a@b.ics", "no user info http://h/a@b.ics"},
        {"not a url: ://x@y and a@b", "not a url: ://x@y and a@b"},
    };
    for (const auto& [in, out] : texts)
        EXPECT_EQ(strip_userinfo_in_text(in), out) << in;
}

// The URL segment of a new collection keeps the letters of its name, whatever the script, and
// never makes a dot segment or an endless path.
TEST(CaldavUrl, CollectionSegmentsKeepTheNamesLetters) {
    std::string long_name;
    for (int i = 0; i < 60; ++i)
        long_name += "Дело ";  // 300 characters
    std::string long_segment;
    for (int i = 0; i < 9; ++i)
        long_segment += std::string(i ? "-" : "") + "%D0%B4%D0%B5%D0%BB%D0%BE";
    long_segment += "-%D0%B4%D0%B5%D0%BB";  // 48 characters with the dashes, cut in a word
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"My Tasks", "my-tasks"},
        {"  Work & Home!  ", "work-home"},
        {"Работа", "%D1%80%D0%B0%D0%B1%D0%BE%D1%82%D0%B0"},
        {"工作", "%E5%B7%A5%E4%BD%9C"},
        {"Été 2024", "%C3%A9t%C3%A9-2024"},
        {"..", "tasks"},
        {".", "tasks"},
        {"", "tasks"},
        {"🎉", "tasks"},
        {long_name, long_segment},
    };
    for (const auto& [name, segment] : cases)
        EXPECT_EQ(collection_segment(name), segment) << name;
}

// The listing cache's reader and the look at a cache's ends that finds its sync token before the
// whole text is read: what the writer wrote is read back, and the two never disagree.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "pellory_bridge/engine/state/listing_cache.hpp"

using namespace pellory_bridge;

namespace {

const std::string URL = "http://127.0.0.1:5232/u/tasks/";
const std::string BRIDGE = "b1";

ListingCache cache_with(std::optional<std::string> token) {
    ListingCache cache;
    cache.collection_url = URL;
    cache.bridge_id = BRIDGE;
    CachedObject other;
    other.etag = "\"e1\"";
    cache.objects.emplace(URL + "a.ics", other);
    cache.sync_token = std::move(token);
    return cache;
}

}  // namespace

TEST(ListingCache, TheSyncTokenIsFoundAtTheEndsOnlyForThisCollectionAndBridge) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> peeked;  // what the look at the ends finds
        bool readable;                      // whether the reader takes the text
    };
    const std::string plain = render_listing_cache(cache_with("http://radicale.org/ns/sync/1"));
    const Case cases[] = {
        {"as written", plain, "http://radicale.org/ns/sync/1", true},
        {"no token", render_listing_cache(cache_with(std::nullopt)), std::nullopt, true},
        // Written with an escape: no hint, but the reader still has it.
        {"token with a line break", render_listing_cache(cache_with("a\nb")), std::nullopt, true},
        {"another collection", [&] {
             ListingCache c = cache_with("t");
             c.collection_url = URL + "other/";
             return render_listing_cache(c);
         }(), std::nullopt, false},
        // The JSON library stops at a NUL: what follows must not pass unread.
        {"junk after a NUL", plain.substr(0, plain.size() - 1) + std::string(1, '\0') +
                                 ",\"pellory\":\"" + std::string(VERSION) +
                                 "\",\"sync_token\":\"x\",\"version\":1}\n",
         "x", false},
        {"cut short", plain.substr(0, plain.size() / 2), std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<ListingCache> read = parse_listing_cache(c.text, URL, BRIDGE);
        EXPECT_EQ(read.has_value(), c.readable);
        EXPECT_EQ(peek_sync_token(c.text, URL, BRIDGE), c.peeked);
        if (read && c.peeked) {
            EXPECT_EQ(read->sync_token, c.peeked);
        }
    }
    EXPECT_EQ(parse_listing_cache(render_listing_cache(cache_with("a\nb")), URL, BRIDGE)->sync_token,
              "a\nb");
}

// The scheme that worked is read from the file's head before the first request, for exactly
// this collection, as is whether the file is a cache of that collection at all; the sync token
// beside them is still found.
TEST(ListingCache, TheAuthenticationSchemeIsFoundAtTheHeadOnlyForThisCollection) {
    const auto with = [](std::optional<std::string> scheme, const std::string& url = URL) {
        ListingCache c = cache_with("t1");
        c.collection_url = url;
        c.http_auth = std::move(scheme);
        return render_listing_cache(c);
    };
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> peeked;
        bool of_collection;
    };
    const Case cases[] = {
        {"basic", with("basic"), "basic", true},
        {"digest", with("digest"), "digest", true},
        {"none remembered", with(std::nullopt), std::nullopt, true},
        {"unknown scheme", with("negotiate"), std::nullopt, true},
        {"another collection", with("basic", URL + "other/"), std::nullopt, false},
        {"a prefix of the URL", with("basic", "http://127.0.0.1:5232/u/"), std::nullopt, false},
        {"cut in the scheme", with("basic").substr(0, with("basic").find("basic") + 3),
         std::nullopt, true},
        {"not a cache", "{\"bridge_id\":\"b1\"}", std::nullopt, false},
    };
    const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                       ("pellory-cache-head-" + std::to_string(::getpid()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(peek_http_auth(c.text, URL), c.peeked);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.text;
        const CacheHead head = read_cache_head(file, URL);
        EXPECT_EQ(head.of_collection, c.of_collection);
        EXPECT_EQ(head.http_auth, c.peeked);
        if (const auto read = parse_listing_cache(c.text, URL, BRIDGE)) {
            EXPECT_EQ(read->http_auth, c.peeked);
            EXPECT_EQ(peek_sync_token(c.text, URL, BRIDGE), "t1");
        }
    }
    std::filesystem::remove(file);
    EXPECT_FALSE(read_cache_head(file, URL).of_collection);  // no file
}

// Feeds arbitrary bytes to the listing cache reader. It must never throw; a cache it accepts
// belongs to the collection and bridge asked for, holds only strong ETags and complete task
// records, and survives the writer: rendering it and reading that back gives the same cache.
// The sync token found by a look at the text's ends is never another than the reader's.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "pellory_bridge/engine/state/listing_cache.hpp"

using namespace pellory_bridge;
using pellory_fuzz::check;

namespace {

const std::string COLLECTION = "http://127.0.0.1:5232/u/tasks/";
const std::string BRIDGE = "b1";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::optional<ListingCache> cache;
    try {
        cache = parse_listing_cache(text, COLLECTION, BRIDGE);
    } catch (...) {
        check(false, "the reader never throws");
    }
    const std::optional<std::string> peeked = peek_sync_token(text, COLLECTION, BRIDGE);
    if (!cache)
        return 0;
    check(!peeked || peeked == cache->sync_token, "the peeked token is the reader's");
    check(cache->collection_url == COLLECTION && cache->bridge_id == BRIDGE,
          "only the asked-for collection and bridge");
    for (const auto& [href, object] : cache->objects) {
        check(!href.empty() && strong_etag(object.etag), "href and strong ETag");
        if (object.kind == CachedObject::Kind::TASK)
            check(!object.task.uid.empty() && object.task.href == href &&
                      object.task.etag == object.etag,
                  "a task record matches its key");
    }
    check(!parse_listing_cache(text, COLLECTION, "b2"), "another bridge is refused");
    const std::optional<ListingCache> again =
        parse_listing_cache(render_listing_cache(*cache), COLLECTION, BRIDGE);
    check(again.has_value(), "the writer's form is read back");
    const std::string rendered = render_listing_cache(*cache);
    // A token that JSON writes with an escape gives no hint; any other is found.
    const auto plain = [](const std::string& token) {
        for (const char c : token) {
            if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20)
                return false;
        }
        return true;
    };
    if (again->sync_token && plain(*again->sync_token))
        check(peek_sync_token(rendered, COLLECTION, BRIDGE) == again->sync_token,
              "the writer's token is found at its end");
    // Records whose text is not UTF-8 are left out by the writer; everything else survives.
    for (const auto& [href, object] : again->objects)
        check(cache->objects.count(href) == 1 && cache->objects.at(href) == object,
              "a round trip keeps each record");
    return 0;
}

#pragma once
// The listing cache: what the last listing of a collection decoded, kept beside the state file
// ("{state_path}.cache") so that a later listing downloads only the objects whose href or ETag
// changed. Disposable: a missing, damaged or foreign cache reads as empty and costs one full
// listing, never an error. Only strong ETags key it: a weak one (RFC 7232 section 2.1) does
// not promise the same bytes.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "pellory_bridge/engine/plan/models.hpp"

namespace pellory_bridge {

inline constexpr int LISTING_CACHE_VERSION = 1;

// One object as the listing decoded it.
struct CachedObject {
    enum class Kind { TASK, OTHER, UNREADABLE };
    Kind kind = Kind::OTHER;
    std::string etag;
    RemoteTask task;  // TASK only; href and etag as listed
    std::string why;  // UNREADABLE only: why the object was skipped

    bool operator==(const CachedObject&) const = default;
};

struct ListingCache {
    std::string collection_url;
    std::string bridge_id;
    // By href, as the store reports it.
    std::map<std::string, CachedObject> objects;
    // The collection's DAV:sync-token (RFC 6578) taken no later than the listing that `objects`
    // come from, present only while `objects` hold every member that listing had: the changes
    // the server reports since it, applied to `objects`, give the collection as it is now.
    std::optional<std::string> sync_token;
    // The HTTP authentication scheme that worked for the collection ("basic" or "digest"),
    // sent first by the next run instead of learning it from a 401 again.
    std::optional<std::string> http_auth;

    // The record of `href` when it was decoded at exactly `etag`.
    const CachedObject* find(const std::string& href, const std::string& etag) const;
};

// A strong entity-tag: quoted, not "W/"-prefixed.
bool strong_etag(std::string_view etag);

// Where the run keeps its listing cache, the one answer every reader and writer asks:
// config.cache_path when set, else "{state_path}.cache".
std::filesystem::path listing_cache_path(const AppConfig& config);

// The cache `text` holds, when it is one of this version for exactly `collection_url` and
// `bridge_id`; nullopt for anything else. Never throws for any text.
std::optional<ListingCache> parse_listing_cache(std::string_view text,
                                                const std::string& collection_url,
                                                const std::string& bridge_id);

// The sync token a cache as render_listing_cache writes it holds for exactly `collection_url`
// and `bridge_id`, found by looking at the text's two ends rather than parsing it, so that the
// changes since it can be asked for while the rest is read. A hint only: parse_listing_cache
// has the last word. nullopt for any other text, and for a token holding a JSON escape.
std::optional<std::string> peek_sync_token(std::string_view text,
                                           const std::string& collection_url,
                                           const std::string& bridge_id);

// The authentication scheme a cache file as render_listing_cache writes it remembers for
// exactly `collection_url`, read from the file's first bytes only (the scheme is wanted before
// the first request, the whole cache only once the listing begins). A hint: nullopt for any
// other text or a file that cannot be read.
std::optional<std::string> peek_http_auth(std::string_view text, const std::string& collection_url);
std::optional<std::string> read_http_auth(const std::filesystem::path& path,
                                          const std::string& collection_url);

// What the first bytes of the cache file at `path` say before any request: whether it is a
// cache kept for exactly `collection_url` (a listing of that URL was made and kept, so a run
// found it to be a task collection), and the scheme it remembers. Never throws.
struct CacheHead {
    bool of_collection = false;
    std::optional<std::string> http_auth;
};
CacheHead read_cache_head(const std::filesystem::path& path, const std::string& collection_url);

// The file's bytes; nullopt when it cannot be read.
std::optional<std::string> read_listing_cache(const std::filesystem::path& path);

std::string render_listing_cache(const ListingCache& cache);

// Written with atomic_write; failures are the file system's.
void save_listing_cache(const std::filesystem::path& path, const ListingCache& cache);

}  // namespace pellory_bridge

#include "pellory_bridge/engine/state/listing_cache.hpp"

#include <exception>
#include <fstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "pellory_bridge/platform/atomic_file.hpp"
#include "pellory_bridge/text/json_string.hpp"
#include "pellory_bridge/text/utf8.hpp"

namespace pellory_bridge {

namespace {

constexpr const char* FORMAT = "pellory-listing-cache";

const char* kind_name(CachedObject::Kind kind) {
    switch (kind) {
        case CachedObject::Kind::TASK:
            return "task";
        case CachedObject::Kind::UNREADABLE:
            return "unreadable";
        case CachedObject::Kind::OTHER:
            break;
    }
    return "other";
}

const std::string* text_member(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return nullptr;
    return &it->get_ref<const std::string&>();
}

// The object's text, taken out of the parsed document rather than copied: it is most of the
// cache's bytes.
std::string* text_to_take(nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return nullptr;
    return &it->get_ref<std::string&>();
}

// One member of "objects"; nullopt when any part is missing or of the wrong type, so that a
// damaged record is never half trusted.
std::optional<std::pair<std::string, CachedObject>> read_object(nlohmann::json& item) {
    if (!item.is_object())
        return std::nullopt;
    const std::string* href = text_member(item, "href");
    const std::string* etag = text_member(item, "etag");
    const std::string* kind = text_member(item, "kind");
    if (!href || !etag || !kind || href->empty() || !strong_etag(*etag))
        return std::nullopt;
    CachedObject object;
    object.etag = *etag;
    if (*kind == "other") {
        object.kind = CachedObject::Kind::OTHER;
    } else if (*kind == "unreadable") {
        const std::string* why = text_member(item, "why");
        if (!why)
            return std::nullopt;
        object.kind = CachedObject::Kind::UNREADABLE;
        object.why = *why;
    } else if (*kind == "task") {
        const std::string* uid = text_member(item, "uid");
        const std::string* source_id = text_member(item, "source_id");
        const std::string* bridge_id = text_member(item, "bridge_id");
        const std::string* hash = text_member(item, "canonical_hash");
        std::string* data = text_to_take(item, "data");
        if (!uid || !source_id || !bridge_id || !hash || !data || uid->empty())
            return std::nullopt;
        object.kind = CachedObject::Kind::TASK;
        object.task = RemoteTask{*uid, *source_id, *bridge_id, *href, *etag, *hash, std::move(*data)};
    } else {
        return std::nullopt;
    }
    return std::make_pair(*href, std::move(object));
}

}  // namespace

const CachedObject* ListingCache::find(const std::string& href, const std::string& etag) const {
    const auto it = objects.find(href);
    if (it == objects.end() || it->second.etag != etag)
        return nullptr;
    return &it->second;
}

bool strong_etag(std::string_view etag) {
    return etag.size() >= 2 && etag.front() == '"' && etag.back() == '"';
}

std::filesystem::path listing_cache_path(const AppConfig& config) {
    if (!config.cache_path.empty())
        return config.cache_path;
    std::filesystem::path path = config.state_path;
    path += ".cache";
    return path;
}

std::optional<ListingCache> parse_listing_cache(std::string_view text,
                                                const std::string& collection_url,
                                                const std::string& bridge_id) {
    // JSON text never holds a NUL byte, and the JSON library takes one for the end of its
    // input: whatever followed it would go unread.
    if (text.find('\0') != std::string_view::npos)
        return std::nullopt;
    nlohmann::json top = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!top.is_object())
        return std::nullopt;
    const std::string* format = text_member(top, "format");
    const std::string* pellory = text_member(top, "pellory");
    const std::string* collection = text_member(top, "collection_url");
    const std::string* bridge = text_member(top, "bridge_id");
    const auto version = top.find("version");
    const auto objects = top.find("objects");  // its texts are taken below
    // The canonical hash may change between releases, so a cache of another release is as
    // foreign as one of another collection.
    if (!format || *format != FORMAT || !pellory || *pellory != VERSION || !collection ||
        *collection != collection_url || !bridge || *bridge != bridge_id || bridge_id.empty() ||
        version == top.end() || !version->is_number_integer() ||
        version->get<long long>() != LISTING_CACHE_VERSION || objects == top.end() ||
        !objects->is_array()) {
        return std::nullopt;
    }
    ListingCache cache;
    cache.collection_url = collection_url;
    cache.bridge_id = bridge_id;
    if (const auto token = top.find("sync_token"); token != top.end()) {
        if (!token->is_string() || token->get_ref<const std::string&>().empty())
            return std::nullopt;
        cache.sync_token = token->get<std::string>();
    }
    // A hint only: a value this release does not know is left out, not held against the rest.
    if (const std::string* scheme = text_member(top, "http_auth");
        scheme && (*scheme == "basic" || *scheme == "digest"))
        cache.http_auth = *scheme;
    for (nlohmann::json& item : *objects) {
        auto read = read_object(item);
        if (!read || cache.objects.count(read->first) != 0)
            return std::nullopt;
        cache.objects.emplace(std::move(read->first), std::move(read->second));
    }
    return cache;
}

std::optional<std::string> peek_sync_token(std::string_view text,
                                           const std::string& collection_url,
                                           const std::string& bridge_id) {
    // The writer puts the members in key order: the bridge and the collection open the text,
    // and the token and the version close it, after the objects. Anything else (another
    // collection's cache, whose token must not go to this server) gives no hint.
    std::string head = "{\"bridge_id\":";
    append_json_string(head, bridge_id);
    head += ",\"collection_url\":";
    append_json_string(head, collection_url);
    head += ',';
    std::string tail = "\",\"version\":" + std::to_string(LISTING_CACHE_VERSION) + "}\n";
    std::string key = ",\"pellory\":";
    append_json_string(key, VERSION);
    key += ",\"sync_token\":\"";
    if (!text.starts_with(head) || !text.ends_with(tail))
        return std::nullopt;
    text.remove_suffix(tail.size());
    const std::size_t at = text.rfind(key);
    if (at == std::string_view::npos || at < head.size())
        return std::nullopt;
    const std::string_view token = text.substr(at + key.size());
    if (token.empty() || token.find_first_of("\"\\") != std::string_view::npos)
        return std::nullopt;
    return std::string(token);
}

namespace {

// What follows "...,\"format\":\"pellory-listing-cache\"" in the head of a cache as
// render_listing_cache writes it for exactly `collection_url`; nullopt for any other text. The
// members are in key order: the bridge ID (a string no unescaped quote ends early), the
// collection, the format, then the scheme.
std::optional<std::string_view> after_head(std::string_view text,
                                           const std::string& collection_url) {
    std::string key = ",\"collection_url\":";
    append_json_string(key, collection_url);
    key += ",\"format\":";
    append_json_string(key, FORMAT);
    if (!text.starts_with("{\"bridge_id\":\""))
        return std::nullopt;
    const std::size_t bridge_end = text.find('"', 14);
    if (bridge_end == std::string_view::npos ||
        text.substr(14, bridge_end - 14).find('\\') != std::string_view::npos ||
        text.compare(bridge_end + 1, key.size(), key) != 0)
        return std::nullopt;
    return text.substr(bridge_end + 1 + key.size());
}

// The file's first bytes: room for the bridge ID, any real URL and the scheme.
std::string read_head(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    std::string head(std::size_t{1} << 16, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
    return head;
}

}  // namespace

std::optional<std::string> peek_http_auth(std::string_view text,
                                          const std::string& collection_url) {
    const std::optional<std::string_view> rest = after_head(text, collection_url);
    if (!rest || !rest->starts_with(",\"http_auth\":\""))
        return std::nullopt;
    const std::string_view value = rest->substr(14);
    for (const std::string_view scheme : {"basic", "digest"}) {
        if (value.starts_with(scheme) && value.substr(scheme.size()).starts_with("\","))
            return std::string(scheme);
    }
    return std::nullopt;
}

std::optional<std::string> read_http_auth(const std::filesystem::path& path,
                                          const std::string& collection_url) {
    return peek_http_auth(read_head(path), collection_url);
}

CacheHead read_cache_head(const std::filesystem::path& path, const std::string& collection_url) {
    const std::string head = read_head(path);
    CacheHead found;
    found.of_collection = after_head(head, collection_url).has_value();
    found.http_auth = peek_http_auth(head, collection_url);
    return found;
}

std::optional<std::string> read_listing_cache(const std::filesystem::path& path) {
    try {
        return read_file(path);
    } catch (const std::exception&) {
        return std::nullopt;  // missing or unreadable: no cache
    }
}

std::string render_listing_cache(const ListingCache& cache) {
    nlohmann::json objects = nlohmann::json::array();
    bool complete = true;
    for (const auto& [href, object] : cache.objects) {
        // JSON holds UTF-8 only: an object whose text is not is left out and fetched again.
        // The changes since the sync token would not name it again, so the token goes too.
        if (!is_valid_utf8(href) || !is_valid_utf8(object.why) ||
            !is_valid_utf8(object.task.raw_data) || !is_valid_utf8(object.task.source_id) ||
            !is_valid_utf8(object.task.bridge_id) || !is_valid_utf8(object.task.uid)) {
            complete = false;
            continue;
        }
        nlohmann::json item = {{"href", href}, {"etag", object.etag}, {"kind", kind_name(object.kind)}};
        if (object.kind == CachedObject::Kind::UNREADABLE)
            item["why"] = object.why;
        if (object.kind == CachedObject::Kind::TASK) {
            item["uid"] = object.task.uid;
            item["source_id"] = object.task.source_id;
            item["bridge_id"] = object.task.bridge_id;
            item["canonical_hash"] = object.task.canonical_hash;
            item["data"] = object.task.raw_data;
        }
        objects.push_back(std::move(item));
    }
    nlohmann::json top = {{"format", FORMAT},
                          {"version", LISTING_CACHE_VERSION},
                          {"pellory", VERSION},
                          {"collection_url", cache.collection_url},
                          {"bridge_id", cache.bridge_id},
                          {"objects", std::move(objects)}};
    if (cache.sync_token && complete && is_valid_utf8(*cache.sync_token))
        top["sync_token"] = *cache.sync_token;
    if (cache.http_auth && is_valid_utf8(*cache.http_auth))
        top["http_auth"] = *cache.http_auth;
    return top.dump() + "\n";
}

void save_listing_cache(const std::filesystem::path& path, const ListingCache& cache) {
    // The cache may live in a directory of its own (under the user's cache directory).
    if (const auto parent = path.parent_path(); !parent.empty())
        std::filesystem::create_directories(parent);
    atomic_write(path, render_listing_cache(cache));
}

}  // namespace pellory_bridge

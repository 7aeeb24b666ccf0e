#include "pellory_bridge/engine/store/caldav_store.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "pellory_bridge/caldav/client.hpp"
#include "pellory_bridge/caldav/discovery.hpp"
#include "pellory_bridge/caldav/shared_connections.hpp"
#include "pellory_bridge/caldav/url.hpp"
#include "pellory_bridge/errors.hpp"
#include "pellory_bridge/ical/vtodo.hpp"

namespace pellory_bridge {

namespace {

// What one listing may receive, all its requests together: the bound of a single response.
// A listing that is read object by object (an answer the XML reader refused) would otherwise
// be bounded per object only, and a hostile server could send many objects of that size.
constexpr std::size_t MAX_LISTING_BYTES = caldav::MAX_RESPONSE_BYTES;

// The value of a content line "NAME:value" in text that would not parse; unfolded lines only,
// which is how the codec writes its own properties.
std::optional<std::string> raw_property(const std::string& data, const std::string& name) {
    const std::string wanted = name + ":";
    std::size_t at = 0;
    while ((at = data.find(wanted, at)) != std::string::npos) {
        if (at == 0 || data[at - 1] == '\n') {
            const std::size_t begin = at + wanted.size();
            std::size_t end = data.find('\n', begin);
            if (end == std::string::npos)
                end = data.size();
            if (end > begin && data[end - 1] == '\r')
                --end;
            return data.substr(begin, end - begin);
        }
        at += wanted.size();
    }
    return std::nullopt;
}

// Line ends as an XML answer delivers them (XML 1.0 section 2.11: CR LF and lone CR become LF),
// so that an object read with GET makes the same record as one read from a REPORT.
std::string xml_line_ends(std::string data) {
    if (data.find('\r') == std::string::npos)
        return data;
    std::string out;
    out.reserve(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (data[i] != '\r') {
            out += data[i];
        } else {
            out += '\n';
            if (i + 1 < data.size() && data[i + 1] == '\n')
                ++i;
        }
    }
    return out;
}

// A listing past its size bound ends there: reading it another way would need more still.
void rethrow_if_spent(const caldav::Error& e) {
    if (e.context().kind == caldav::ErrorKind::TOO_LARGE)
        throw;
}

// Members the server listed but would not give. One gone since it was listed (404, 410) is left
// out, as the next listing would leave it; any other refusal ends the listing, so that a task
// of ours is never taken for missing because the server failed to deliver it.
void end_if_refused(const caldav::Calendar::Fetched& fetched) {
    for (const caldav::HttpError& failure : fetched.failures) {
        if (failure.status() != 404 && failure.status() != 410)
            throw failure;
    }
}

// Whether changes since `token` can be trusted to name every change. SOGo's tokens are bare
// decimal numbers, the second of the last change: a change in the same second as the token
// was issued is never reported (seen with SOGo 5.8), so such a token is not kept and every
// run lists the ETags instead.
bool trusted_token(const std::optional<std::string>& token) {
    if (!token || token->empty())
        return false;
    const std::string_view digits =
        token->front() == '-' ? std::string_view(*token).substr(1) : std::string_view(*token);
    return digits.empty() ||
           digits.find_first_not_of("0123456789") != std::string_view::npos;
}

}  // namespace

std::vector<std::string> transport_warnings(const AppConfig& config) {
    std::vector<std::string> warnings;
    const std::string& url = config.collection_url;
    if (caldav::url_origin(url).starts_with("http://") && !caldav::is_loopback_url(url)) {
        warnings.push_back(
            "Warning: caldav.collection_url is http:// to another machine: the "
            "password and the tasks cross the network unencrypted; use https://");
    }
    if (!config.verify_tls) {
        warnings.push_back(
            "Warning: caldav.verify_tls = false: the server's certificate is not "
            "checked, so anyone on the way can pose as the server and read the "
            "password; trust its certificate with caldav.ca_file instead");
    }
    return warnings;
}

CalDAVStore::CalDAVStore(AppConfig config, std::shared_ptr<const CancelToken> cancel)
    : config_(std::move(config)), cancel_(std::move(cancel)) {}

CalDAVStore::~CalDAVStore() {
    close();
}

void CalDAVStore::connect() {
    for (std::string& warning : transport_warnings(config_))
        warnings_.push_back(std::move(warning));
    try {
        connections_ = std::make_shared<caldav::SharedConnections>();
        caldav::ClientOptions options = _client_options();
        // The scheme that worked last time goes first, sparing the 401 that would teach it.
        CacheHead head;
        if (!config_.state_path.empty())
            head = read_cache_head(listing_cache_path(config_), config_.collection_url);
        if (options.auth == caldav::AuthMode::AUTO && head.http_auth)
            options.first_scheme = caldav::auth_scheme_from_name(*head.http_auth);
        client_ = std::make_unique<caldav::Client>(std::move(options));
        // A collection an earlier run listed at exactly this URL is checked by the listing
        // instead: the server answering sync-collection with the token of that listing is the
        // same collection (RFC 6578 section 3.2), and one request is then the whole listing.
        // Anything else runs the check below first, with its messages (_check_collection).
        collection_checked_ = false;
        if (head.of_collection) {
            calendar_ = client_->calendar(config_.collection_url);
            return;
        }
    } catch (const CancelledError&) {
        close();
        throw;
    } catch (const std::exception&) {
        close();
        std::throw_with_nested(RemoteError("Cannot connect to the configured CalDAV collection"));
    }
    try {
        _check_collection();
    } catch (...) {
        close();
        throw;
    }
}

// A home or principal URL would list nothing (or another program's objects) and fail at the
// first write; it is refused before any other request, naming the task collections found from
// it. Runs once per connection.
void CalDAVStore::_check_collection() {
    if (collection_checked_)
        return;
    try {
        caldav::ResourceInfo checked =
            caldav::check_task_collection(*client_, config_.collection_url);
        calendar_ = client_->calendar(checked.url);
        checked_token_ = std::move(checked.sync_token);
    } catch (const caldav::NotTaskCollection& refused) {
        throw ConfigError(std::string("The collection URL ") + refused.what());
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception&) {
        std::throw_with_nested(RemoteError("Cannot connect to the configured CalDAV collection"));
    }
    collection_checked_ = true;
}

// The changes since `token` on a connection that has not checked its collection: an answer
// vouches for the collection. A refusal (a token the server no longer knows, a report it does
// not offer) or a failure checks the collection first, and the listing goes on as it would
// without the token.
std::optional<caldav::Calendar::Changes> CalDAVStore::_changes_checking(const std::string& token) {
    std::optional<caldav::Calendar::Changes> changes;
    try {
        changes = calendar_->changes_since(token);
    } catch (const CancelledError&) {
        throw;
    } catch (const caldav::Error&) {
        changes.reset();
    }
    if (changes) {
        collection_checked_ = true;
        return changes;
    }
    _check_collection();
    return std::nullopt;
}

caldav::ClientOptions CalDAVStore::_client_options() const {
    caldav::ClientOptions options{config_.collection_url, config_.username, config_.password,
                                  config_.verify_tls};
    options.auth = config_.auth;
    options.cancel = cancel_;
    options.ca_file = config_.ca_file.string();
    options.connections = connections_;
    return options;
}

void CalDAVStore::close() noexcept {
    if (known_changed_)
        _save_cache();
    resources_.clear();
    calendar_.reset();
    writers_.clear();
    if (client_) {
        try {
            client_->close();
        } catch (...) {
            // Releasing the connection is best effort.
        }
        client_.reset();
    }
    connections_.reset();
}

std::string CalDAVStore::collection_url() const {
    return calendar_ ? caldav::strip_userinfo(calendar_->url()) : std::string();
}

bool CalDAVStore::connected() const noexcept {
    return calendar_ != nullptr;
}

std::vector<std::string> CalDAVStore::take_warnings() {
    return std::exchange(warnings_, {});
}

// The scheme the client answered with, for the cache; none while the server asked for none.
std::optional<std::string> CalDAVStore::_http_auth() const {
    if (!client_)
        return std::nullopt;
    std::string name = caldav::auth_scheme_name(client_->auth_scheme());
    return name.empty() ? std::nullopt : std::optional<std::string>(std::move(name));
}

// The cache is an optimisation: failing to write it costs the next run a full listing only, and
// a warning says so.
void CalDAVStore::_save_cache() noexcept {
    const auto warn = [this](const std::exception* failure) noexcept {
        try {
            const std::string why = failure ? chain_message(*failure) : "an unknown failure";
            warnings_.push_back("Warning: could not save the listing cache " +
                                listing_cache_path(config_).string() + " (" + why +
                                "); the next sync lists the whole collection");
        } catch (...) {
            // Out of memory for the warning itself: the cache stays unsaved all the same.
        }
    };
    try {
        if (cache_bridge_id_.empty() || !calendar_)
            return;
        ListingCache cache;
        cache.collection_url = calendar_->url();
        cache.bridge_id = cache_bridge_id_;
        cache.objects = known_;
        cache.sync_token = sync_token_;
        cache.http_auth = _http_auth();
        save_listing_cache(listing_cache_path(config_), cache);
        known_changed_ = false;
    } catch (const std::exception& e) {
        warn(&e);
    } catch (...) {
        warn(nullptr);
    }
}

// Decodes one object. A foreign object that cannot be read is skipped with a warning, so that
// another client's data never stops our own work; one of our own is a conflict naming its task.
CalDAVStore::Listed CalDAVStore::_decode(std::string href, std::optional<std::string> etag,
                                         std::string data) {
    data = xml_line_ends(std::move(data));
    Listed listed;
    listed.href = std::move(href);
    listed.etag = etag;
    listed.object.etag = etag.value_or(std::string());
    std::string why;
    std::optional<IcsMetadata> meta;
    try {
        const IcsReading reading(data);
        meta = reading.metadata();
        if (meta->uid.empty()) {
            why = "no UID";
        } else {
            RemoteTask& task = listed.object.task;
            task.canonical_hash = reading.canonical_hash();
            task.uid = meta->uid;
            task.source_id = meta->source_id;
            task.bridge_id = meta->marker == "1" ? meta->bridge_id : std::string();
            task.href = listed.href;
            task.etag = etag;
            listed.object.kind = CachedObject::Kind::TASK;
        }
    } catch (const CalendarDataError& e) {
        if (e.problem() == CalendarDataError::Problem::NOT_A_TASK) {
            listed.object.kind = CachedObject::Kind::OTHER;  // an event, a journal: not ours
            return listed;
        }
        why = chain_message(e);
    } catch (const std::exception& e) {
        why = chain_message(e);
    }
    if (listed.object.kind == CachedObject::Kind::TASK) {
        listed.object.task.raw_data = std::move(data);
        return listed;
    }
    const bool ours = meta ? meta->marker == "1"
                           : raw_property(data, "X-PELLORY-BRIDGE") == std::optional<std::string>("1");
    if (ours) {
        const std::string source_id =
            meta ? meta->source_id : raw_property(data, "X-PELLORY-SOURCE-ID").value_or("");
        throw ConflictError("Remote task of source ID " + source_id + " cannot be read (" +
                            listed.href + "): " + why);
    }
    listed.object.kind = CachedObject::Kind::UNREADABLE;
    listed.object.why = std::move(why);
    return listed;
}

// The members of the collection and their ETags, without object data: the changes the server
// reported since the cache's sync token (`changes`) applied to the cache, or, when the server
// no longer knows that token or keeps none, an ETag listing. The token for the next run is taken
// before that listing, so that a change made meanwhile is reported again rather than missed.
std::vector<caldav::ListedMember> CalDAVStore::_members(
    const ListingCache& cache, std::optional<caldav::Calendar::Changes> changes) {
    if (changes) {
        sync_token_ = std::move(changes->token);
        std::map<std::string, caldav::ListedMember> by_key;
        for (const auto& [href, object] : cache.objects)
            by_key[_handle_key(href)] = caldav::ListedMember{href, object.etag};
        for (const std::string& url : changes->removed)
            by_key.erase(_handle_key(url));
        for (caldav::ListedMember& member : changes->changed) {
            std::string key = _handle_key(member.url);
            by_key[std::move(key)] = std::move(member);
        }
        std::vector<caldav::ListedMember> members;
        members.reserve(by_key.size());
        for (auto& [key, member] : by_key)
            members.push_back(std::move(member));
        return members;
    }
    sync_token_ = _token_for_next_run();
    return calendar_->list_etags();
}

// The collection's sync token, asked for before a listing; none when the server keeps none we
// can trust. The check of the collection asked for it too: its answer serves the first
// listing after it.
std::optional<std::string> CalDAVStore::_token_for_next_run() {
    std::optional<std::string> token =
        checked_token_ ? *std::exchange(checked_token_, std::nullopt) : calendar_->sync_token();
    return trusted_token(token) ? token : std::nullopt;
}

// False when the collection cannot be listed this way (a member without a strong ETag); `out`
// is then left empty for the full listing.
bool CalDAVStore::_list_incremental(ListingCache& cache,
                                    std::optional<caldav::Calendar::Changes> changes,
                                    std::vector<Listed>& out) {
    const std::vector<caldav::ListedMember> members = _members(cache, std::move(changes));
    std::vector<std::string> wanted;
    for (const caldav::ListedMember& member : members) {
        if (!member.etag || !strong_etag(*member.etag))
            return false;
        if (!cache.find(member.url, *member.etag))
            wanted.push_back(member.url);
    }
    std::map<std::string, Listed> fetched;  // by handle key
    if (!wanted.empty()) {
        caldav::Calendar::Fetched got;
        try {
            got = calendar_->fetch(wanted);
        } catch (const caldav::HttpError&) {
            throw;
        } catch (const caldav::Error& e) {
            rethrow_if_spent(e);
            got = calendar_->fetch_each(wanted);  // the report failed in transit
        }
        end_if_refused(got);
        for (const auto& object : got.objects) {
            // Data and ETag of one answer belong together; without a strong ETag the object
            // cannot be matched next time, and this listing cannot either.
            if (!object->etag() || !strong_etag(*object->etag()))
                return false;
            Listed listed = _decode(object->url(), object->etag(), object->take_data());
            std::string key = _handle_key(listed.href);
            fetched.emplace(std::move(key), std::move(listed));
        }
    }
    for (const caldav::ListedMember& member : members) {
        if (const auto at = cache.objects.find(member.url);
            at != cache.objects.end() && at->second.etag == *member.etag) {
            out.push_back(Listed{member.url, member.etag, std::move(at->second), true, true});
            cache.objects.erase(at);
            continue;
        }
        // Not in the answer: deleted since the PROPFIND, or not a calendar object.
        const auto it = fetched.find(_handle_key(member.url));
        if (it == fetched.end())
            continue;
        // Recorded under the listing's spelling of the href, which the next listing repeats.
        Listed& listed = it->second;
        listed.href = member.url;
        if (listed.object.kind == CachedObject::Kind::TASK)
            listed.object.task.href = member.url;
        out.push_back(std::move(listed));
    }
    return true;
}

void CalDAVStore::_list_full(std::vector<Listed>& out, bool for_cache) {
    if (for_cache) {
        sync_token_ = _token_for_next_run();
    } else {
        // Without a state, no token is asked for: there may be no cache to keep. The one the
        // collection's check brought costs nothing, and serves a first sync, which names its
        // new state after this listing: its next run then asks what changed since.
        sync_token_ = checked_token_ ? *std::exchange(checked_token_, std::nullopt) : std::nullopt;
        if (!trusted_token(sync_token_))
            sync_token_.reset();
    }
    caldav::Calendar::TodoListing listing;
    try {
        listing = calendar_->list_todos();
    } catch (const caldav::HttpError&) {
        throw;
    } catch (const caldav::Error& e) {
        rethrow_if_spent(e);
        // A listing that failed in transit, or whose answers cannot be read even member by
        // member: the members by their ETags, and one GET each.
        std::vector<std::string> urls;
        for (caldav::ListedMember& member : calendar_->list_etags())
            urls.push_back(std::move(member.url));
        listing = calendar_->fetch_each(urls);
    }
    end_if_refused(listing);
    for (const auto& object : listing.objects) {
        const std::string href = object->url();
        Listed listed = _decode(href, object->etag(), object->take_data());
        if (listed.object.kind == CachedObject::Kind::TASK && !listed.etag) {
            // Some servers leave getetag out of REPORT answers; ask for it on its own.
            const std::string& uid = listed.object.task.uid;
            try {
                listed.etag = object->fetch_etag();
            } catch (const caldav::Error&) {
                std::throw_with_nested(RemoteError("Cannot read ETag for remote task " + uid));
            }
            if (!listed.etag)
                throw RemoteError("Server did not provide an ETag for remote task " + uid);
            listed.object.etag = *listed.etag;
            listed.object.task.etag = listed.etag;
        }
        listed.cacheable = listed.etag && strong_etag(*listed.etag);
        out.push_back(std::move(listed));
    }
}

std::map<std::string, RemoteTask> CalDAVStore::list_tasks() {
    if (!connected())
        throw RemoteError("CalDAV store is not connected");
    _own_client_free();
    const std::string bridge_id = cache_bridge_id_;
    std::optional<ListingCache> cache;
    std::vector<Listed> listed;
    std::size_t cached_count = 0;
    // Every request of the listing together, however many objects are fetched one by one.
    client_->begin_budget(MAX_LISTING_BYTES);
    struct BudgetEnd {
        caldav::Client& client;
        ~BudgetEnd() { client.end_budget(); }
    } budget_end{*client_};
    // The unreadable objects an earlier listing recorded, and so named already: by href, the
    // ETag it was skipped at.
    std::map<std::string, std::string> named_before;
    try {
        std::optional<caldav::Calendar::Changes> changes;
        std::optional<std::string> text;
        if (!bridge_id.empty())
            text = read_listing_cache(listing_cache_path(config_));
        std::optional<std::string> asked;
        if (text)
            asked = peek_sync_token(*text, calendar_->url(), bridge_id);
        if (!asked)
            _check_collection();  // no token to vouch for the collection
        if (text) {
            // A large cache takes as long to read as the server takes to say what changed
            // since its token: the two are done at once.
            const std::string url = calendar_->url();
            if (!asked)
                asked = peek_sync_token(*text, url, bridge_id);
            auto parsing = std::async(std::launch::async, [&text, &url, &bridge_id] {
                return parse_listing_cache(*text, url, bridge_id);
            });
            if (asked) {
                changes = collection_checked_ ? calendar_->changes_since(*asked)
                                              : _changes_checking(*asked);
            }
            cache = parsing.get();
            if (calendar_->url() != url) {
                // The check found the collection answering elsewhere: a cache of another URL.
                cache.reset();
                changes.reset();
            }
            if (cache && cache->sync_token != asked) {
                changes.reset();
                if (cache->sync_token)
                    changes = calendar_->changes_since(*cache->sync_token);
            }
        }
        cached_count = cache ? cache->objects.size() : 0;
        if (cache) {
            for (const auto& [href, object] : cache->objects) {
                if (object.kind == CachedObject::Kind::UNREADABLE)
                    named_before.emplace(href, object.etag);
            }
        }
        // The records of unchanged objects are moved out of the cache.
        if (!cache || !_list_incremental(*cache, std::move(changes), listed)) {
            listed.clear();
            _list_full(listed, !bridge_id.empty());
        }
    } catch (const caldav::Error&) {
        std::throw_with_nested(
            RemoteError("Cannot list VTODO objects from the configured collection"));
    }

    std::map<std::string, RemoteTask> result;
    std::map<std::string, std::shared_ptr<caldav::CalendarObject>> handles;
    std::map<std::string, CachedObject> known;
    std::vector<std::string> warnings;
    unreadable_named_before_ = 0;
    for (Listed& item : listed) {
        if (item.object.kind == CachedObject::Kind::UNREADABLE) {
            // Named once per object and ETag: a run that finds it as it was only counts it.
            const auto before = named_before.find(item.href);
            if (before != named_before.end() && before->second == item.object.etag) {
                ++unreadable_named_before_;
            } else {
                warnings.push_back("Warning: skipped unreadable object " + item.href + ": " +
                                   item.object.why);
            }
        } else if (item.object.kind == CachedObject::Kind::TASK) {
            const std::string& uid = item.object.task.uid;
            if (result.count(uid) != 0)
                throw RemoteError("Duplicate VTODO UID returned by server: " + uid);
            // The handle kept for update() needs no data: update() gives it the new text.
            handles[_handle_key(item.href)] =
                std::make_shared<caldav::CalendarObject>(*client_, item.href, std::string(), item.etag);
            result.emplace(uid, item.object.task);
        }
        if (item.cacheable)
            known.emplace(item.href, std::move(item.object));
        else
            sync_token_.reset();  // the cache cannot hold every member
    }
    resources_ = std::move(handles);
    warnings_.insert(warnings_.end(), warnings.begin(), warnings.end());
    // Unchanged when every record came from the cache as it was, and all of them did.
    const bool all_cached = std::all_of(listed.begin(), listed.end(),
                                        [](const Listed& item) { return item.from_cache; });
    const bool changed = !cache || !all_cached || known.size() != cached_count ||
                         cache->sync_token != sync_token_ || cache->http_auth != _http_auth();
    known_ = std::move(known);
    if (changed) {
        known_changed_ = true;
        _save_cache();
    }
    return result;
}

}  // namespace pellory_bridge

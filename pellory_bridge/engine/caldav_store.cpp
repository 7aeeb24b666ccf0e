#include "pellory_bridge/engine/caldav_store.hpp"

#include <atomic>
#include <exception>
#include <optional>
#include <vector>

#include "pellory_bridge/caldav/client.hpp"
#include "pellory_bridge/caldav/discovery.hpp"
#include "pellory_bridge/caldav/url.hpp"
#include "pellory_bridge/errors.hpp"
#include "pellory_bridge/platform/parallel.hpp"
#include "pellory_bridge/ical/vtodo.hpp"

namespace pellory_bridge {

namespace {

// The resource cache is keyed by a comparable form of the href, so that two spellings of one
// URL (percent-encoding, host case) find the same object.
std::string _cache_key(const std::string& href) {
    return caldav::comparable_url(href);
}

// What the codec makes of one listed object, computed ahead of the listing loop together with
// the object's record and cache key. Failures are kept and raised by the loop at the point
// where a one-by-one decoding would meet them, so the outcome is the same as decoding in order.
struct _Decoded {
    bool listed = false;  // false: skipped (not iCalendar, no VTODO, no UID) or failed
    std::exception_ptr meta_error;
    std::exception_ptr hash_error;
    RemoteTask task;  // complete but for the ETag when the listing had none
    std::string cache_key;
};

// The metadata and the hash come from one reading of the text; the outcome is that of
// metadata_from_ics followed by canonical_hash_from_ics.
void _decode(caldav::CalendarObject& object, _Decoded& out) {
    std::optional<IcsReading> reading;
    try {
        reading.emplace(object.data());
    } catch (const RemoteError&) {
        return;
    } catch (...) {
        out.meta_error = std::current_exception();
        return;
    }
    const IcsMetadata& meta = reading->metadata();
    if (meta.uid.empty())
        return;
    out.listed = true;
    out.task.uid = meta.uid;
    out.task.source_id = meta.source_id;
    out.task.bridge_id = meta.marker == "1" ? meta.bridge_id : std::string();
    out.task.href = object.url();
    out.task.etag = object.etag();
    try {
        out.task.canonical_hash = reading->canonical_hash();
    } catch (...) {
        out.hash_error = std::current_exception();
        return;
    }
    reading.reset();  // it reads the object's text, which the record takes over next
    // The handle kept for update() needs no data: update() gives it the new text.
    out.task.raw_data = object.take_data();
    out.cache_key = _cache_key(out.task.href);
}

// The codec is stateless, so a large listing is decoded on several threads; this is most of a
// listing's own time.
std::vector<_Decoded> _decode_all(
    const std::vector<std::shared_ptr<caldav::CalendarObject>>& objects) {
    constexpr std::size_t PER_THREAD_MINIMUM = 64;
    std::vector<_Decoded> out(objects.size());
    std::atomic<std::size_t> next{0};
    auto work = [&]() noexcept {
        for (std::size_t i; (i = next.fetch_add(1)) < objects.size();) {
            _decode(*objects[i], out[i]);
        }
    };
    // Each part takes the next object left; a part whose thread could not start finds none.
    run_parts(part_count(objects.size(), PER_THREAD_MINIMUM), [&](std::size_t) { work(); });
    return out;
}

}  // namespace

CalDAVStore::CalDAVStore(AppConfig config) : config_(std::move(config)) {}

CalDAVStore::~CalDAVStore() {
    close();
}

void CalDAVStore::connect() {
    try {
        client_ = std::make_unique<caldav::Client>(config_.collection_url, config_.username,
                                                   config_.password, config_.verify_tls,
                                                   config_.server_features);
        // A home or principal URL would list nothing (or another program's objects) and fail
        // at the first write; refuse it at once, naming the task collections found from it.
        calendar_ = client_->calendar(
            caldav::check_task_collection(*client_, config_.collection_url));
    } catch (const caldav::NotTaskCollection& refused) {
        close();
        throw ConfigError(std::string("The collection URL ") + refused.what());
    } catch (const std::exception&) {
        close();
        std::throw_with_nested(RemoteError("Cannot connect to the configured CalDAV collection"));
    }
}

void CalDAVStore::close() noexcept {
    resources_.clear();
    calendar_.reset();
    if (client_) {
        try {
            client_->close();
        } catch (...) {
            // Releasing the connection is best effort.
        }
        client_.reset();
    }
}

bool CalDAVStore::connected() const noexcept {
    return calendar_ != nullptr;
}

std::map<std::string, RemoteTask> CalDAVStore::list_tasks() {
    if (!connected())
        throw RemoteError("CalDAV store is not connected");
    std::vector<std::shared_ptr<caldav::CalendarObject>> objects;
    try {
        objects = calendar_->search_todos();
    } catch (const caldav::Error&) {
        std::throw_with_nested(
            RemoteError("Cannot list VTODO objects from the configured collection"));
    }

    std::vector<_Decoded> decoded = _decode_all(objects);
    resources_.clear();
    std::map<std::string, RemoteTask> result;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        const auto& object = objects[i];
        _Decoded& d = decoded[i];
        if (d.meta_error)
            std::rethrow_exception(d.meta_error);
        if (!d.listed)
            continue;  // not iCalendar, no VTODO, or no UID: not ours to list
        if (result.count(d.task.uid) != 0) {
            throw RemoteError("Duplicate VTODO UID returned by server: " + d.task.uid);
        }
        if (!d.task.etag) {
            // Some servers leave getetag out of REPORT answers; ask for it on its own.
            try {
                d.task.etag = object->fetch_etag();
            } catch (const caldav::Error&) {
                std::throw_with_nested(
                    RemoteError("Cannot read ETag for remote task " + d.task.uid));
            }
            if (!d.task.etag) {
                throw RemoteError("Server did not provide an ETag for remote task " + d.task.uid);
            }
        }
        // Raised here, outside the skip above: an invalid PRIORITY ends the listing.
        if (d.hash_error)
            std::rethrow_exception(d.hash_error);
        resources_[std::move(d.cache_key)] = object;
        std::string key = d.task.uid;
        result.emplace(std::move(key), std::move(d.task));
    }
    return result;
}

RemoteTask CalDAVStore::create(const std::string& ics) {
    if (!connected())
        throw RemoteError("CalDAV store is not connected");
    const std::string uid = metadata_from_ics(ics).uid;
    try {
        calendar_->add(ics, uid);
    } catch (const caldav::Error&) {
        std::throw_with_nested(RemoteError("Cannot create remote task " + uid));
    }
    auto listing = list_tasks();
    const auto it = listing.find(uid);
    if (it == listing.end())
        throw RemoteError("Server did not return created task " + uid);
    return it->second;
}

RemoteTask CalDAVStore::update(const RemoteTask& remote, const std::string& ics) {
    const std::string key = _cache_key(remote.href);
    auto found = resources_.find(key);
    if (found == resources_.end()) {
        list_tasks();
        found = resources_.find(key);
    }
    if (found == resources_.end()) {
        throw ConflictError("Remote task disappeared: " + remote.uid);
    }
    caldav::CalendarObject& object = *found->second;
    if (remote.etag && !remote.etag->empty() && object.etag() != remote.etag) {
        throw ConflictError("Remote ETag changed: " + remote.uid);
    }
    object.set_data(ics);
    try {
        object.save();
    } catch (const caldav::PreconditionFailed&) {
        std::throw_with_nested(ConflictError("Remote ETag changed during update: " + remote.uid));
    } catch (const caldav::Error&) {
        std::throw_with_nested(RemoteError("Cannot update remote task " + remote.uid));
    }
    auto listing = list_tasks();
    const auto it = listing.find(remote.uid);
    if (it == listing.end()) {
        throw RemoteError("Server did not return updated task " + remote.uid);
    }
    return it->second;
}

}  // namespace pellory_bridge

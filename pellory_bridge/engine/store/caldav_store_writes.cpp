// CalDAVStore's writes and the read-back of what the server stored: the PUTs, begun on the
// store's clients and ended from drive_writes, and the read-back in batches of
// calendar-multiget.
#include "pellory_bridge/engine/store/caldav_store.hpp"

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pellory_bridge/caldav/client.hpp"
#include "pellory_bridge/caldav/shared_connections.hpp"
#include "pellory_bridge/caldav/url.hpp"
#include "pellory_bridge/errors.hpp"
#include "pellory_bridge/ical/vtodo.hpp"

namespace pellory_bridge {

namespace {

// The fields of our own text that the server's copy holds differently, by name.
std::vector<std::string> rewritten_fields(const std::string& written, const std::string& stored) {
    std::vector<std::string> fields;
    try {
        const CanonicalTask a = canonical_from_ics(written);
        const CanonicalTask b = canonical_from_ics(stored);
        for (const TaskField field : differing_fields(a, b))
            fields.emplace_back(to_string(field));
    } catch (const std::exception&) {
        fields.emplace_back("text");
    }
    return fields;
}

// The write of an object given as text alone (the one-step create and update): what the
// engine's writes come with, read from the text.
TaskWrite write_of(const std::string& ics) {
    const IcsReading reading(ics);
    IcsMetadata meta = reading.metadata();
    return TaskWrite{std::move(meta.uid), std::move(meta.source_id), ics, reading.canonical_hash()};
}

// The failure of a PUT as the store raises it: the client's failure inside `outer`, anything
// else (a cancellation) as it is.
std::exception_ptr store_failure(std::exception_ptr failure, const RemoteError& outer) {
    try {
        std::rethrow_exception(failure);
    } catch (const caldav::Error&) {
        try {
            std::throw_with_nested(outer);
        } catch (...) {
            return std::current_exception();
        }
    } catch (...) {
        return std::current_exception();
    }
}

// A 412 on an update is the object changed since it was listed: a conflict.
std::exception_ptr update_failure(std::exception_ptr failure, const std::string& uid) {
    try {
        std::rethrow_exception(failure);
    } catch (const caldav::PreconditionFailed&) {
        try {
            std::throw_with_nested(ConflictError("Remote ETag changed during update: " + uid));
        } catch (...) {
            return std::current_exception();
        }
    } catch (...) {
        return store_failure(failure, RemoteError("Cannot update remote task " + uid));
    }
}

}  // namespace

// The record of what a write left, from the object read at its href; nullopt when that is not
// the object written (another UID, no ETag, not a task). What it learns is kept for updates
// and for the cache.
std::optional<RemoteTask> CalDAVStore::_written_record(const SentWrite& sent,
                                                       std::optional<std::string> etag,
                                                       std::string data) {
    if (!etag)
        return std::nullopt;
    const std::string& url = sent.href;
    Listed listed = _decode(url, etag, std::move(data));
    if (listed.object.kind != CachedObject::Kind::TASK || listed.object.task.uid != sent.uid)
        return std::nullopt;
    RemoteTask record = listed.object.task;
    resources_[_handle_key(url)] =
        std::make_shared<caldav::CalendarObject>(*client_, url, std::string(), etag);
    if (strong_etag(*etag)) {
        known_[url] = std::move(listed.object);
        known_changed_ = true;
    }
    return record;
}

// A server that rewrites what it is sent (Xandikos turns an escaped "\\n" into a line break):
// the record is its form, which the next plan takes as delivered. Re-folding or reordering
// reads back equal and says nothing.
void CalDAVStore::_warn_if_rewritten(const SentWrite& sent, const RemoteTask& record) {
    if (sent.expected_hash.empty() || record.canonical_hash == sent.expected_hash)
        return;
    std::string fields;
    for (const std::string& field : rewritten_fields(sent.text, record.raw_data))
        fields += (fields.empty() ? "" : ", ") + field;
    warnings_.push_back("Warning: the server changed the " + fields + " of task " + sent.source_id +
                        " as it stored it; its form is kept as delivered");
}

// The server's record of what a write left: one GET, and one full listing only when the object
// is not there (a server that files it elsewhere, or answers without an ETag).
std::optional<RemoteTask> CalDAVStore::read_written(const SentWrite& sent) {
    if (sent.record)
        return sent.record;
    if (!connected())
        throw RemoteError("CalDAV store is not connected");
    _own_client_free();
    std::shared_ptr<caldav::CalendarObject> object;
    try {
        object = calendar_->get(sent.href);
    } catch (const caldav::Error&) {
        std::throw_with_nested(RemoteError("Cannot read back remote task " + sent.uid));
    }
    std::optional<RemoteTask> record;
    if (object)
        record = _written_record(sent, object->etag(), object->take_data());
    if (!record) {
        auto listing = list_tasks();
        const auto it = listing.find(sent.uid);
        if (it == listing.end())
            return std::nullopt;
        record = it->second;
    }
    _warn_if_rewritten(sent, *record);
    return record;
}

// One calendar-multiget per 100 written objects. A server that refuses the report (any status
// but 207 other than a refused login, or an answer that names none of the objects asked for)
// has the rest of the run's objects read one by one, as does an object the answer leaves out.
std::vector<std::optional<RemoteTask>> CalDAVStore::read_written_all(
    const std::vector<SentWrite>& sent) {
    constexpr std::size_t BATCH = 100;
    if (!connected())
        throw RemoteError("CalDAV store is not connected");
    _own_client_free();
    std::vector<std::optional<RemoteTask>> records(sent.size());
    std::vector<bool> read(sent.size(), false);
    std::vector<std::size_t> wanted;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        if (sent[i].record) {
            records[i] = sent[i].record;
            read[i] = true;
        } else {
            wanted.push_back(i);
        }
    }
    for (std::size_t begin = 0; begin < wanted.size() && !multiget_refused_; begin += BATCH) {
        const std::size_t end = std::min(wanted.size(), begin + BATCH);
        std::vector<std::string> urls;
        for (std::size_t k = begin; k < end; ++k)
            urls.push_back(sent[wanted[k]].href);
        std::vector<std::shared_ptr<caldav::CalendarObject>> objects;
        try {
            objects = calendar_->multiget(urls);
        } catch (const caldav::HttpError& e) {
            if (e.status() == 401 || e.status() == 407)
                std::throw_with_nested(RemoteError("Cannot read back remote tasks"));
            multiget_refused_ = true;
            break;
        } catch (const caldav::Error& e) {
            if (e.context().kind != caldav::ErrorKind::BAD_RESPONSE)
                std::throw_with_nested(RemoteError("Cannot read back remote tasks"));
            multiget_refused_ = true;
            break;
        }
        std::map<std::string, std::shared_ptr<caldav::CalendarObject>> by_key;
        for (auto& object : objects)
            by_key.emplace(_handle_key(object->url()), std::move(object));
        bool named = false;
        for (std::size_t k = begin; k < end; ++k) {
            const std::size_t i = wanted[k];
            const auto it = by_key.find(_handle_key(sent[i].href));
            if (it == by_key.end())
                continue;
            named = true;
            records[i] = _written_record(sent[i], it->second->etag(), it->second->take_data());
            if (records[i]) {
                _warn_if_rewritten(sent[i], *records[i]);
                read[i] = true;
            }
        }
        if (!named) {
            multiget_refused_ = true;
            break;
        }
    }
    // Refused, or left out of the answer: one GET each (and a listing for one not there).
    for (std::size_t i = 0; i < sent.size(); ++i) {
        if (!read[i])
            records[i] = read_written(sent[i]);
    }
    return records;
}

// The PUT of a new object with If-None-Match: *, on a client free for it.
void CalDAVStore::start_create(const TaskWrite& write, WriteDone done) {
    if (!connected())
        throw RemoteError("CalDAV store is not connected");
    _check_collection();
    caldav::Calendar calendar(_writer(), calendar_->url());
    auto ended = [write, done = std::move(done)](std::shared_ptr<caldav::CalendarObject> object,
                                                 std::exception_ptr failure) {
        if (failure) {
            done({}, store_failure(std::move(failure),
                                   RemoteError("Cannot create remote task " + write.uid)));
            return;
        }
        done(SentWrite{write.uid, object->url(), object->etag(), write.text, std::nullopt,
                       write.source_id, write.expected_hash},
             nullptr);
    };
    try {
        calendar.start_add(write.text, write.uid, std::move(ended));
    } catch (const caldav::Error&) {
        std::throw_with_nested(RemoteError("Cannot create remote task " + write.uid));
    }
}

// The PUT over the listed object, with If-Match: the ETag of the store's handle of it, on a
// client free for it; the handle then holds the ETag of the answer, if any.
void CalDAVStore::start_update(const RemoteTask& remote, const TaskWrite& write,
                               WriteDone done) {
    const std::string key = _handle_key(remote.href);
    auto found = resources_.find(key);
    if (found == resources_.end()) {
        list_tasks();
        found = resources_.find(key);
    }
    if (found == resources_.end())
        throw ConflictError("Remote task disappeared: " + remote.uid);
    const std::string url = found->second->url();
    const std::optional<std::string> etag = found->second->etag();
    if (remote.etag && !remote.etag->empty() && etag != remote.etag)
        throw ConflictError("Remote ETag changed: " + remote.uid);
    auto object = std::make_shared<caldav::CalendarObject>(_writer(), url, write.text, etag);
    auto ended = [this, key, object, write, done = std::move(done)](std::exception_ptr failure) {
        object->set_data(std::string());
        if (failure) {
            done({}, update_failure(std::move(failure), write.uid));
            return;
        }
        resources_[key] = std::make_shared<caldav::CalendarObject>(*client_, object->url(),
                                                                   std::string(), object->etag());
        done(SentWrite{write.uid, object->url(), object->etag(), write.text, std::nullopt,
                       write.source_id, write.expected_hash},
             nullptr);
    };
    try {
        caldav::CalendarObject::start_save(object, std::move(ended));
    } catch (const caldav::Error&) {
        std::throw_with_nested(RemoteError("Cannot update remote task " + write.uid));
    }
}

void CalDAVStore::drive_writes(std::chrono::milliseconds at_most) {
    if (connections_)
        connections_->drive(at_most);
}

// A write alone: begun, and driven to its end.
SentWrite CalDAVStore::_write_now(const std::function<void(WriteDone)>& begin) {
    std::optional<SentWrite> sent;
    std::exception_ptr failure;
    bool over = false;
    begin([&](SentWrite result, std::exception_ptr error) {
        sent = std::move(result);
        failure = std::move(error);
        over = true;
    });
    while (!over)
        connections_->drive(std::chrono::milliseconds(100));
    if (failure)
        std::rethrow_exception(failure);
    return std::move(*sent);
}

SentWrite CalDAVStore::send_create(const TaskWrite& write) {
    return _write_now([&](WriteDone done) { start_create(write, std::move(done)); });
}

SentWrite CalDAVStore::send_update(const RemoteTask& remote, const TaskWrite& write) {
    return _write_now([&](WriteDone done) { start_update(remote, write, std::move(done)); });
}

RemoteTask CalDAVStore::create(const std::string& ics) {
    const SentWrite sent = send_create(write_of(ics));
    std::optional<RemoteTask> record = read_written(sent);
    if (!record)
        throw RemoteError("Server did not return created task " + sent.uid);
    return std::move(*record);
}

RemoteTask CalDAVStore::update(const RemoteTask& remote, const std::string& ics) {
    const SentWrite sent = send_update(remote, write_of(ics));
    std::optional<RemoteTask> record = read_written(sent);
    if (!record)
        throw RemoteError("Server did not return updated task " + sent.uid);
    return std::move(*record);
}

std::optional<RemoteTask> CalDAVStore::read_back(const std::string& uid) {
    if (!connected())
        throw RemoteError("CalDAV store is not connected");
    _own_client_free();
    _check_collection();
    return _read_back_on(*calendar_, uid);
}

std::optional<RemoteTask> CalDAVStore::_read_back_on(caldav::Calendar& calendar,
                                                     const std::string& uid) {
    std::string url;
    for (const auto& [href, object] : known_) {
        if (object.kind == CachedObject::Kind::TASK && object.task.uid == uid) {
            url = href;
            break;
        }
    }
    if (url.empty()) {
        url = calendar.url();
        if (url.empty() || url.back() != '/')
            url += '/';
        url += caldav::percent_encode_segment(uid) + ".ics";
    }
    std::shared_ptr<caldav::CalendarObject> object;
    try {
        object = calendar.get(url);
    } catch (const caldav::Error&) {
        std::throw_with_nested(RemoteError("Cannot read back remote task " + uid));
    }
    if (!object || !object->etag())
        return std::nullopt;
    std::optional<std::string> etag = object->etag();
    Listed listed = _decode(url, etag, object->take_data());
    if (listed.object.kind != CachedObject::Kind::TASK || listed.object.task.uid != uid)
        return std::nullopt;
    return listed.object.task;
}

// More than one write at a time goes out on clients of their own, which share the store's
// connections and learn nothing of authentication again: the scheme the store's client
// answered with goes with their first requests. One write at a time goes out on the store's own
// client, as every other request does.
std::size_t CalDAVStore::write_slots(std::size_t wanted) {
    writers_.clear();
    if (!connected() || wanted <= 1)
        return 1;
    _check_collection();  // the writes go where the check found the collection
    for (std::size_t i = 0; i < wanted; ++i)
        writers_.push_back(_writer_client());
    return wanted;
}

std::unique_ptr<caldav::Client> CalDAVStore::_writer_client() const {
    caldav::ClientOptions options = _client_options();
    if (options.auth == caldav::AuthMode::AUTO &&
        client_->auth_scheme() != caldav::AuthScheme::NONE)
        options.first_scheme = client_->auth_scheme();
    return std::make_unique<caldav::Client>(std::move(options));
}

// A client with no request under way, for the next write.
caldav::Client& CalDAVStore::_writer() {
    if (writers_.empty()) {
        _own_client_free();
        return *client_;
    }
    for (const std::unique_ptr<caldav::Client>& writer : writers_) {
        if (!writer->busy())
            return *writer;
    }
    // More writes at once than were asked for: one more client.
    writers_.push_back(_writer_client());
    return *writers_.back();
}

// The store's own client carries one request at a time: a write under way on it ends first.
void CalDAVStore::_own_client_free() {
    while (client_ && client_->busy())
        connections_->drive(std::chrono::milliseconds(100));
}

}  // namespace pellory_bridge

// CalDAVStore's writes and the read-back of what the server stored: one object after another,
// in batches of calendar-multiget, and the parallel writers.
#include "pellory_bridge/engine/store/caldav_store.hpp"

#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pellory_bridge/caldav/client.hpp"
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

// PUT of a new object into `calendar`.
SentWrite put_new(caldav::Calendar& calendar, const TaskWrite& write) {
    std::shared_ptr<caldav::CalendarObject> object;
    try {
        object = calendar.add(write.text, write.uid);
    } catch (const caldav::Error&) {
        std::throw_with_nested(RemoteError("Cannot create remote task " + write.uid));
    }
    return SentWrite{write.uid,    object->url(),   object->etag(),     write.text,
                     std::nullopt, write.source_id, write.expected_hash};
}

// PUT of `ics` over the listed object `remote`, through its handle, while its ETag is the one
// listed. The handle then holds the ETag of the answer, if any.
SentWrite put_over(caldav::CalendarObject& object, const RemoteTask& remote,
                   const TaskWrite& write) {
    if (remote.etag && !remote.etag->empty() && object.etag() != remote.etag) {
        throw ConflictError("Remote ETag changed: " + remote.uid);
    }
    object.set_data(write.text);
    try {
        object.save();
    } catch (const caldav::PreconditionFailed&) {
        object.set_data(std::string());
        std::throw_with_nested(ConflictError("Remote ETag changed during update: " + remote.uid));
    } catch (const caldav::Error&) {
        object.set_data(std::string());
        std::throw_with_nested(RemoteError("Cannot update remote task " + remote.uid));
    }
    object.set_data(std::string());
    return SentWrite{remote.uid,   object.url(),    object.etag(),      write.text,
                     std::nullopt, write.source_id, write.expected_hash};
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
    const std::lock_guard lock(shared_);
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
    const std::lock_guard lock(shared_);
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

SentWrite CalDAVStore::send_create(const TaskWrite& write) {
    if (!connected())
        throw RemoteError("CalDAV store is not connected");
    _check_collection();
    return put_new(*calendar_, write);
}

RemoteTask CalDAVStore::create(const std::string& ics) {
    const SentWrite sent = send_create(write_of(ics));
    std::optional<RemoteTask> record = read_written(sent);
    if (!record)
        throw RemoteError("Server did not return created task " + sent.uid);
    return std::move(*record);
}

SentWrite CalDAVStore::send_update(const RemoteTask& remote, const TaskWrite& write) {
    const std::string key = _handle_key(remote.href);
    auto found = resources_.find(key);
    if (found == resources_.end()) {
        list_tasks();
        found = resources_.find(key);
    }
    if (found == resources_.end()) {
        throw ConflictError("Remote task disappeared: " + remote.uid);
    }
    return put_over(*found->second, remote, write);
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
    _check_collection();
    return _read_back_on(*calendar_, uid);
}

std::optional<RemoteTask> CalDAVStore::_read_back_on(caldav::Calendar& calendar,
                                                     const std::string& uid) {
    std::string url;
    {
        const std::lock_guard lock(shared_);
        for (const auto& [href, object] : known_) {
            if (object.kind == CachedObject::Kind::TASK && object.task.uid == uid) {
                url = href;
                break;
            }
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

// Writes on a client of its own, for a thread of its own; the records stay the store's.
class CalDAVStore::Writer : public RemoteStore {
  public:
    Writer(CalDAVStore& owner, caldav::ClientOptions options)
        : owner_(owner),
          client_(std::make_unique<caldav::Client>(std::move(options))),
          calendar_(client_->calendar(owner.calendar_->url())) {}

    // A writer only writes, and reads back a write whose answer was lost.
    std::map<std::string, RemoteTask> list_tasks() override {
        throw std::logic_error("a parallel writer does not list");
    }
    RemoteTask create(const std::string&) override {
        throw std::logic_error("a parallel writer does not read back");
    }
    RemoteTask update(const RemoteTask&, const std::string&) override {
        throw std::logic_error("a parallel writer does not read back");
    }

    SentWrite send_create(const TaskWrite& write) override { return put_new(*calendar_, write); }

    // The store's handle of the object gives its href and ETag; the PUT goes out on this
    // writer's client, and the handle takes the ETag of the answer.
    SentWrite send_update(const RemoteTask& remote, const TaskWrite& write) override {
        const std::string key = _handle_key(remote.href);
        std::string url = remote.href;
        std::optional<std::string> etag = remote.etag;
        {
            const std::lock_guard lock(owner_.shared_);
            if (const auto found = owner_.resources_.find(key); found != owner_.resources_.end()) {
                url = found->second->url();
                etag = found->second->etag();
            }
        }
        caldav::CalendarObject object(*client_, url, std::string(), etag);
        SentWrite sent = put_over(object, remote, write);
        const std::lock_guard lock(owner_.shared_);
        owner_.resources_[key] = std::make_shared<caldav::CalendarObject>(
            *owner_.client_, url, std::string(), object.etag());
        return sent;
    }

    std::optional<RemoteTask> read_back(const std::string& uid) override {
        return owner_._read_back_on(*calendar_, uid);
    }

  private:
    CalDAVStore& owner_;
    std::unique_ptr<caldav::Client> client_;
    std::unique_ptr<caldav::Calendar> calendar_;
};

std::vector<std::unique_ptr<RemoteStore>> CalDAVStore::parallel_writers(std::size_t count) {
    std::vector<std::unique_ptr<RemoteStore>> writers;
    if (!connected())
        return writers;
    _check_collection();  // the writers write where the check found the collection
    caldav::ClientOptions options = _client_options();
    if (options.auth == caldav::AuthMode::AUTO &&
        client_->auth_scheme() != caldav::AuthScheme::NONE)
        options.first_scheme = client_->auth_scheme();
    for (std::size_t i = 0; i < count; ++i)
        writers.push_back(std::make_unique<Writer>(*this, options));
    return writers;
}

}  // namespace pellory_bridge

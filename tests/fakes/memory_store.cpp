/*
 * Simulates a remote calendar collection in memory, with optional persistence to a JSON file, so
 * that sync code can be tested against scripted failures and concurrent changes. Each store
 * operation first counts its call and consults the scripted faults, then works on a map of objects
 * keyed by href. One version counter supplies both ETags and new hrefs, and is saved with the
 * objects. Writes through create and update end in a shared step that counts, persists and runs
 * the hook, then they answer from a fresh listing; put_object and remove_object bypass faults,
 * hooks and counts.
 */
#include "fakes/memory_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "pellory_bridge/caldav/client.hpp"
#include "pellory_bridge/errors.hpp"
#include "pellory_bridge/ical/vtodo.hpp"

namespace pellory_bridge::fakes {

namespace {

std::string uid_of(const std::string& ics) {
    return metadata_from_ics(ics).uid;
}

[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Loops because write may accept only part of the text; `done` marks where the next attempt
// resumes. A call interrupted by a signal is retried from the same offset.
void write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_errno("write");
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

MemoryStore::MemoryStore(std::filesystem::path file) : file_(std::move(file)) {
    _load();
}

std::map<std::string, RemoteTask> MemoryStore::_listing() const {
    std::map<std::string, RemoteTask> result;
    for (const auto& [href, stored] : objects_) {
        IcsMetadata meta;
        try {
            meta = metadata_from_ics(stored.data);
        } catch (const RemoteError&) {
            continue;  // not iCalendar, or no VTODO: a real listing skips it silently
        }
        // An object without a UID cannot be keyed, so it is left out. Creating one therefore
        // stores it, and then _listed throws because the listing lacks it.
        if (meta.uid.empty()) {
            continue;
        }
        if (result.count(meta.uid) != 0) {
            throw RemoteError("Duplicate VTODO UID returned by server: " + meta.uid);
        }
        RemoteTask task;
        task.uid = meta.uid;
        task.source_id = meta.source_id;
        // Only a marker of exactly "1" lets the bridge id through; otherwise it is listed as
        // empty, while source_id is kept as found.
        task.bridge_id = meta.marker == "1" ? meta.bridge_id : std::string();
        task.href = href;
        task.etag = stored.etag;
        // Outside the try block above, so an exception from hashing fails the whole listing
        // instead of skipping this object.
        task.canonical_hash = canonical_hash_from_ics(stored.data);
        task.raw_data = stored.data;
        result.emplace(meta.uid, std::move(task));
    }
    return result;
}

RemoteTask MemoryStore::_listed(const std::string& uid) const {
    auto listing = _listing();
    const auto it = listing.find(uid);
    if (it == listing.end()) {
        throw RemoteError("Server did not return written task " + uid);
    }
    return it->second;
}

// Faults are tried in the order they were added and the first match wins, so only that one uses up
// a strike. With times = 2 it strikes twice, reaches 0 and is passed over from then on; a negative
// count is never decremented and so never runs out.
std::optional<FaultMode> MemoryStore::_fault(StoreOp op, int call, const std::string& uid) {
    for (Fault& fault : faults_) {
        if (fault.op != op || fault.times == 0) {
            continue;
        }
        if (fault.call != 0 && fault.call != call) {
            continue;
        }
        if (!fault.uid.empty() && fault.uid != uid) {
            continue;
        }
        if (fault.times > 0) {
            --fault.times;
        }
        return fault.mode;
    }
    return std::nullopt;
}

std::string MemoryStore::_next_etag() {
    return "\"v" + std::to_string(++version_) + "\"";
}

// The save comes before the hook, so a process killed inside after_write leaves the new state on
// disk. If saving throws, the hook does not run, but the change and the count stay in memory.
void MemoryStore::_applied() {
    ++writes_;
    _save();
    if (after_write) {
        after_write(writes_);
    }
}

std::map<std::string, RemoteTask> MemoryStore::list_tasks() {
    const int call = ++calls_[StoreOp::LIST];
    if (const auto mode = _fault(StoreOp::LIST, call, "")) {
        if (*mode == FaultMode::CONFLICT) {
            throw ConflictError("scripted conflict while listing");
        }
        throw RemoteError("Cannot list VTODO objects from the configured collection");
    }
    auto listing = _listing();
    // The listing is already taken, so what the hook changes is missing from the returned map. A
    // later update using the stale ETag then meets a conflict.
    if (on_list) {
        on_list();
    }
    return listing;
}

std::optional<RemoteTask> MemoryStore::read_back(const std::string& uid) {
    const int call = ++calls_[StoreOp::READ_BACK];
    // Any fault mode gives RemoteError here, CONFLICT included.
    if (const auto mode = _fault(StoreOp::READ_BACK, call, uid)) {
        throw RemoteError("Cannot read remote task " + uid);
    }
    auto listing = _listing();
    const auto it = listing.find(uid);
    if (it == listing.end())
        return std::nullopt;
    return it->second;
}

RemoteTask MemoryStore::create(const std::string& ics) {
    const int call = ++calls_[StoreOp::CREATE];
    // Decoded before the fault lookup because faults can match on UID. Malformed text thus throws
    // after the call was counted.
    const std::string uid = uid_of(ics);
    const auto mode = _fault(StoreOp::CREATE, call, uid);
    if (mode == FaultMode::REMOTE_BEFORE) {
        throw RemoteError("Cannot create remote task " + uid);
    }
    if (mode == FaultMode::CONFLICT) {
        throw ConflictError("scripted conflict creating " + uid);
    }
    // Runs before the existence check, so a hook that puts an object with the same UID makes this
    // create fail as if another client had won the race.
    if (before_write) {
        before_write(writes_);
    }
    if (object(uid)) {  // If-None-Match: * meets an existing object: 412, nested as the
                        // CalDAV store nests it
        try {
            throw caldav::PreconditionFailed("PUT", "/dav/tasks/");
        } catch (...) {
            // Must be thrown inside the handler: that is what attaches the active
            // PreconditionFailed to the RemoteError for callers to unwrap.
            std::throw_with_nested(RemoteError("Cannot create remote task " + uid));
        }
    }
    char name[32];
    // Uses version_ + 1 because _next_etag increments only afterwards: at version 4 the object
    // becomes obj-000005.ics with ETag "v5".
    std::snprintf(name, sizeof name, "obj-%06lld.ics", version_ + 1);
    const std::string href = std::string("/dav/tasks/") + name;
    objects_[href] = StoredObject{uid, href, _next_etag(), ics};
    _applied();
    if (mode == FaultMode::REMOTE_AFTER) {
        throw RemoteError("Cannot create remote task " + uid);
    }
    return _listed(uid);
}

RemoteTask MemoryStore::update(const RemoteTask& remote, const std::string& ics) {
    const int call = ++calls_[StoreOp::UPDATE];
    const auto mode = _fault(StoreOp::UPDATE, call, remote.uid);
    if (mode == FaultMode::REMOTE_BEFORE) {
        throw RemoteError("Cannot update remote task " + remote.uid);
    }
    if (mode == FaultMode::CONFLICT) {
        throw ConflictError("Remote ETag changed during update: " + remote.uid);
    }
    const auto it = objects_.find(remote.href);
    if (it == objects_.end()) {
        throw ConflictError("Remote task disappeared: " + remote.uid);
    }
    // A missing or empty ETag skips this comparison, making the update unconditional.
    if (remote.etag && !remote.etag->empty() && *remote.etag != it->second.etag) {
        throw ConflictError("Remote ETag changed: " + remote.uid);
    }
    // RFC 4791 5.3.2: a resource keeps its UID (no-uid-conflict otherwise).
    if (uid_of(ics) != it->second.uid) {
        throw RemoteError("Cannot update remote task " + remote.uid);
    }
    if (before_write) {
        before_write(writes_);
    }
    it->second.data = ics;
    it->second.etag = _next_etag();
    _applied();
    // Checked only after _applied, so the new data is stored, saved and counted although the
    // caller sees a failure.
    if (mode == FaultMode::REMOTE_AFTER) {
        throw RemoteError("Cannot update remote task " + remote.uid);
    }
    return _listed(remote.uid);
}

std::string MemoryStore::put_object(const std::string& ics) {
    const std::string uid = uid_of(ics);
    for (auto& [href, stored] : objects_) {
        if (stored.uid == uid) {
            stored.data = ics;
            stored.etag = _next_etag();
            _save();
            return href;
        }
    }
    const std::string href = "/dav/tasks/foreign-" + std::to_string(version_ + 1) + ".ics";
    objects_[href] = StoredObject{uid, href, _next_etag(), ics};
    _save();
    return href;
}

// An unknown UID removes nothing, yet the file is still saved. The version does not move.
void MemoryStore::remove_object(const std::string& uid) {
    std::erase_if(objects_, [&](const auto& item) { return item.second.uid == uid; });
    _save();
}

std::vector<StoredObject> MemoryStore::objects() const {
    std::vector<StoredObject> result;
    for (const auto& [href, stored] : objects_) {
        result.push_back(stored);
    }
    return result;
}

std::optional<StoredObject> MemoryStore::object(const std::string& uid) const {
    for (const auto& [href, stored] : objects_) {
        if (stored.uid == uid) {
            return stored;
        }
    }
    return std::nullopt;
}

// Includes calls that ended in a fault or exception, since counting comes first in each operation.
int MemoryStore::calls(StoreOp op) const {
    const auto it = calls_.find(op);
    return it == calls_.end() ? 0 : it->second;
}

// The persistence file: {"version": n, "objects": [{"uid", "href", "etag", "data"}...]}.
void MemoryStore::_load() {
    // A missing file means an empty collection at version 0; the first save creates it.
    if (!std::filesystem::exists(*file_)) {
        return;
    }
    std::ifstream in(*file_, std::ios::binary);
    const auto doc = nlohmann::json::parse(in);
    // Restoring the counter keeps ETags and hrefs from being reused after a restart.
    version_ = doc.at("version").get<long long>();
    for (const auto& item : doc.at("objects")) {
        StoredObject stored{item.at("uid"), item.at("href"), item.at("etag"), item.at("data")};
        objects_[stored.href] = stored;
    }
}

std::vector<StoredObject> MemoryStore::read_file(const std::filesystem::path& file) {
    return MemoryStore(file).objects();
}

// Temporary file in the same directory, fsync, rename: a reader (or the next process after a
// SIGKILL) sees the old or the new collection, never half of one.
void MemoryStore::_save() const {
    if (!file_) {
        return;
    }
    nlohmann::json doc;
    doc["version"] = version_;
    doc["objects"] = nlohmann::json::array();
    for (const auto& [href, stored] : objects_) {
        doc["objects"].push_back(
            {{"uid", stored.uid}, {"href", href}, {"etag", stored.etag}, {"data", stored.data}});
    }
    // Serialised before any file is opened: dump throws on text that is not UTF-8, and the saved
    // collection then stays as it was.
    const std::string text = doc.dump(1);
    std::filesystem::path temp = *file_;
    // The process id keeps two processes saving to the same path from sharing a temporary file.
    temp += ".tmp-" + std::to_string(::getpid());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw_errno("open " + temp.string());
    }
    try {
        write_all(fd, text);
        if (::fsync(fd) != 0) {
            throw_errno("fsync");
        }
    } catch (...) {
        ::close(fd);
        std::filesystem::remove(temp);
        throw;
    }
    ::close(fd);
    std::filesystem::rename(temp, *file_);
}

}  // namespace pellory_bridge::fakes

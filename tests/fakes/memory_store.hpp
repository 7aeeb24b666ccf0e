#pragma once
// MemoryStore: a RemoteStore that behaves like a CalDAV server holding one collection.
//
// - Every write gives the object a new ETag; an object keeps its UID and its href.
// - create refuses an object whose UID exists ("Cannot create remote task {uid}").
// - update finds the object by the listed href and refuses it when it vanished ("Remote task
//   disappeared: {uid}") or its ETag moved ("Remote ETag changed: {uid}"), as ConflictError.
// - Listings decode every object with the codec (metadata_from_ics, canonical_hash_from_ics)
//   and skip undecodable ones, exactly like the real store; writes return the re-listed record.
// - Faults can be scripted per operation, call number and UID.
// - With a persistence file, the collection is loaded from it and written back atomically
//   after every write, so it survives the process being killed.
//
// A store belongs to one thread, like the real one.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pellory_bridge/engine/run/sync.hpp"

namespace pellory_bridge::fakes {

enum class StoreOp { LIST, CREATE, UPDATE, READ_BACK };

enum class FaultMode {
    REMOTE_BEFORE,  // RemoteError; the server is never reached
    REMOTE_AFTER,   // the write is applied, then RemoteError, as when a response is lost
    CONFLICT,       // ConflictError; the server is never reached
};

struct Fault {
    StoreOp op = StoreOp::CREATE;
    int call = 0;     // the 1-based number of the operation's call it strikes; 0: any call
    std::string uid;  // when not empty: only calls concerning this UID
    FaultMode mode = FaultMode::REMOTE_BEFORE;
    int times = -1;  // how often it strikes; -1: every time it matches
};

struct StoredObject {
    std::string uid;
    std::string href;
    std::string etag;
    std::string data;

    bool operator==(const StoredObject&) const = default;
};

class MemoryStore : public RemoteStore {
  public:
    MemoryStore() = default;
    // Loads the collection from `file` when it exists and saves it there after every write.
    explicit MemoryStore(std::filesystem::path file);

    std::map<std::string, RemoteTask> list_tasks() override;
    RemoteTask create(const std::string& ics) override;
    RemoteTask update(const RemoteTask& remote, const std::string& ics) override;
    // One object, as a single fetch would give it (no listing call is counted).
    std::optional<RemoteTask> read_back(const std::string& uid) override;

    void add_fault(Fault fault) { faults_.push_back(std::move(fault)); }

    // Called inside list_tasks after the listing was taken, before it is returned.
    std::function<void()> on_list;
    // Called with the number of writes applied so far: before a write is applied, and after
    // it was applied (and persisted).
    std::function<void(std::size_t)> before_write;
    std::function<void(std::size_t)> after_write;

    // What another client does: stores the text under its UID (replacing the object there, or
    // adding one), with a new ETag. Returns the href.
    std::string put_object(const std::string& ics);
    void remove_object(const std::string& uid);

    std::vector<StoredObject> objects() const;  // in href order
    std::optional<StoredObject> object(const std::string& uid) const;
    int calls(StoreOp op) const;
    std::size_t writes() const { return writes_; }

    // The objects of a persistence file, in href order.
    static std::vector<StoredObject> read_file(const std::filesystem::path& file);

  private:
    std::map<std::string, RemoteTask> _listing() const;
    RemoteTask _listed(const std::string& uid) const;
    std::optional<FaultMode> _fault(StoreOp op, int call, const std::string& uid);
    std::string _next_etag();
    void _applied();
    void _load();
    void _save() const;

    std::optional<std::filesystem::path> file_;
    std::map<std::string, StoredObject> objects_;  // by href
    std::vector<Fault> faults_;
    std::map<StoreOp, int> calls_;
    long long version_ = 0;  // source of ETags and hrefs; persisted
    std::size_t writes_ = 0;
};

}  // namespace pellory_bridge::fakes

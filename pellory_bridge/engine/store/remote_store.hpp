#pragma once
// The engine's only way to the server: what a write carries, what it leaves, and the store
// interface the sync run drives (the CalDAV store implements it; tests use an in-memory one).

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pellory_bridge/engine/plan/models.hpp"

namespace pellory_bridge {

// One object to write, with what the engine knows of it, so that a store never reads the
// text again to learn it.
struct TaskWrite {
    std::string uid;
    std::string source_id;
    std::string text;           // the iCalendar text to send
    std::string expected_hash;  // the canonical hash of `text`: what the server should hold
};

// A write the server accepted, before the server's record of it was read back.
struct SentWrite {
    std::string uid;
    std::string href;                 // where the object was written
    std::optional<std::string> etag;  // the ETag in the write's answer, if the server sent one
    std::string text;                 // the iCalendar text sent
    // The server's record, when the write already learnt it (a store that reads back as it
    // writes; a lost answer settled by reading the object).
    std::optional<RemoteTask> record;
    // The task's source ID and the canonical hash of `text`, as the write was given them;
    // empty for a write settled by reading it back.
    std::string source_id;
    std::string expected_hash;
};

// The engine's only way to the server. A store belongs to the thread that runs the sync.
class RemoteStore {
  public:
    virtual ~RemoteStore() = default;
    // Every readable VTODO of the collection, by UID. Raises RemoteError.
    virtual std::map<std::string, RemoteTask> list_tasks() = 0;
    // Adds a new object; returns the server's record of it. Raises RemoteError.
    virtual RemoteTask create(const std::string& ics) = 0;
    // Replaces the listed object while its ETag is unchanged; returns the server's record.
    // Raises ConflictError when it vanished or changed, RemoteError otherwise.
    virtual RemoteTask update(const RemoteTask& remote, const std::string& ics) = 0;
    // The server's current record of one object, nullopt when it has none. Used to learn
    // whether a write whose answer was lost was taken. The default lists the whole collection;
    // a store that can fetch one object should. Raises RemoteError.
    virtual std::optional<RemoteTask> read_back(const std::string& uid);
    // A write in two steps, for a caller that retries each on its own: send_create and
    // send_update carry out the write (raising as create and update do), read_written reads
    // the server's record of what it left: nullopt when the object is not there, RemoteError
    // when it cannot be read. A read-back that fails never makes the write count as failed.
    // The defaults call create and update, which read back themselves. Other requests of a
    // store may be made while writes are under way; they wait for the network together.
    virtual SentWrite send_create(const TaskWrite& write);
    virtual SentWrite send_update(const RemoteTask& remote, const TaskWrite& write);
    virtual std::optional<RemoteTask> read_written(const SentWrite& sent);
    // read_written of several writes at once, in the order given; a store that can read many
    // objects in one request should. Raises RemoteError when they cannot be read (the caller
    // may try again). The default calls read_written for each.
    virtual std::vector<std::optional<RemoteTask>> read_written_all(
        const std::vector<SentWrite>& sent);
    // Writes under way at once. The run asks once how many it may have in flight
    // (write_slots, given what it wants; 1 or more), then begins each write with start_create
    // or start_update and drives them with drive_writes, all on its own thread: a write's
    // `done` runs from drive_writes (or from another request of this store that waits for the
    // network meanwhile), with what send_create or send_update would have returned, or the
    // failure they would have raised. A failure to begin a write may also be raised at once.
    // The defaults carry out each write at once with send_create and send_update (one slot,
    // no overlap).
    using WriteDone = std::function<void(SentWrite sent, std::exception_ptr failure)>;
    virtual std::size_t write_slots(std::size_t /*wanted*/) { return 1; }
    virtual void start_create(const TaskWrite& write, WriteDone done);
    virtual void start_update(const RemoteTask& remote, const TaskWrite& write, WriteDone done);
    // Waits at most `at_most` for writes under way and runs the `done` of those that ended.
    virtual void drive_writes(std::chrono::milliseconds at_most);
    // A cache hint: the bridge whose saved state the listings and writes serve, once that state
    // is on disk. A store that keeps data per bridge beside the state (the CalDAV store's
    // listing cache) reads and keeps it under this ID, and keeps none without it.
    virtual void use_cache_of(const std::string& /*bridge_id*/) {}
    // The collection's URL as the server answered for it (after a redirect within its origin),
    // without user info; empty when the store cannot tell, and the configured URL stands.
    virtual std::string collection_url() const { return {}; }

  private:
    // The default writes' ends, for the next drive_writes.
    std::vector<std::function<void()>> ended_;
};

// A write whose outcome is the server's record itself (a store that reads back as it writes,
// a lost answer settled by reading the object).
SentWrite settled_write(RemoteTask record);

}  // namespace pellory_bridge

#pragma once
// CalDAVStore: the RemoteStore over one CalDAV collection.
//
// Listing: the members changed since the cache's sync token (sync-collection), else an
// ETag-only listing, then a calendar-multiget of the objects whose href and
// strong ETag the listing cache beside the state file ("{state_path}.cache") does not hold;
// every other record comes from the cache. Without a usable cache (none yet, damaged, of
// another collection, bridge or release), or when any member lacks a strong ETag, one
// calendar-query REPORT lists everything. Both paths give the same listing.
//
// Writes: after the PUTs the store reads the objects back, up to 100 in one calendar-multiget
// (one GET each from a server that refuses the report, for the rest of the run), and returns
// the server's record of what it stored, never the PUT answer's; only an object that is not
// where it was written costs a full listing. Writes side by side go out on clients of their
// own, on the connections they share with the store's (over HTTP/2 one connection carries them
// all); the thread that uses the store drives them all (drive_writes), and nothing locks.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pellory_bridge/caldav/client.hpp"
#include "pellory_bridge/caldav/url.hpp"
#include "pellory_bridge/engine/plan/models.hpp"
#include "pellory_bridge/engine/state/listing_cache.hpp"
#include "pellory_bridge/engine/store/remote_store.hpp"
#include "pellory_bridge/platform/cancel.hpp"

namespace pellory_bridge {

namespace caldav {
class Client;
class SharedConnections;
class Calendar;
class CalendarObject;
struct ListedMember;
}  // namespace caldav

class CalDAVStore : public RemoteStore {
public:
  // The listing cache lives at listing_cache_path(config) and belongs to one
  // bridge: none is read or written until use_cache_of() names it.
  // `cancel`, when given, aborts the transfer in progress once raised.
  explicit CalDAVStore(AppConfig config, std::shared_ptr<const CancelToken> cancel = nullptr);
  ~CalDAVStore() override;
  CalDAVStore(const CalDAVStore&) = delete;
  CalDAVStore& operator=(const CalDAVStore&) = delete;

  // RemoteError "Cannot connect to the configured CalDAV collection", ConfigError when the
  // URL is not a task collection. Where the listing cache shows this very URL listed before,
  // that check waits for the first request and is made only when the listing's
  // sync-collection REPORT is not answered; the errors are the same, raised from there.
  void connect();
  void close() noexcept;  // writes what the writes learned to the cache; any number of times
  bool connected() const noexcept;

  std::map<std::string, RemoteTask> list_tasks() override;
  RemoteTask create(const std::string& ics) override;
  RemoteTask update(const RemoteTask& remote, const std::string& ics) override;
  // The PUT alone; read_written then reads the object back with one GET (a listing only when
  // the object is not where it was written).
  SentWrite send_create(const TaskWrite& write) override;
  SentWrite send_update(const RemoteTask& remote, const TaskWrite& write) override;
  // Up to `wanted` PUTs at once, each on a client of its own (which learns nothing of
  // authentication again: the scheme this store's client answered with goes with its first
  // requests); one at a time on the store's own client.
  std::size_t write_slots(std::size_t wanted) override;
  void start_create(const TaskWrite& write, WriteDone done) override;
  void start_update(const RemoteTask& remote, const TaskWrite& write, WriteDone done) override;
  void drive_writes(std::chrono::milliseconds at_most) override;
  std::optional<RemoteTask> read_written(const SentWrite& sent) override;
  std::vector<std::optional<RemoteTask>> read_written_all(
      const std::vector<SentWrite>& sent) override;

  // The server's record of the object with `uid`, fetched alone (one GET at the href the
  // last listing or write saw, else at the deterministic one); nullopt when it is not there.
  std::optional<RemoteTask> read_back(const std::string& uid) override;
  void use_cache_of(const std::string& bridge_id) override { cache_bridge_id_ = bridge_id; }
  // After connect(): the URL the collection answered at.
  std::string collection_url() const override;

  // Warnings gathered since the last call, each one line ("Warning: skipped unreadable
  // object {href}: {why}"); the caller shows them on stderr. An unreadable object is named
  // once per ETag: the runs that find it unchanged (by the listing cache) only count it.
  std::vector<std::string> take_warnings();

  // Objects the last listing skipped as unreadable without naming them again: an earlier run
  // named each at the ETag it still has.
  std::size_t unreadable_named_before() const noexcept { return unreadable_named_before_; }

private:
  // One member of a listing, in server order, as the listing loop consumes it.
  struct Listed {
      std::string href;
      std::optional<std::string> etag;
      CachedObject object;
      // Not kept in the cache (no strong ETag, or an object fetched in a way that gave none).
      bool cacheable = true;
      // Taken from the cache unchanged (same href and ETag).
      bool from_cache = false;
    };
    // The resource handles are keyed by a comparable form of the href, so that two spellings
    // of one URL (percent-encoding, host case) find the same object.
    static std::string _handle_key(const std::string& href) { return caldav::comparable_url(href); }
    void _check_collection();
    std::optional<caldav::Calendar::Changes> _changes_checking(const std::string& token);
    caldav::ClientOptions _client_options() const;
    std::unique_ptr<caldav::Client> _writer_client() const;
    caldav::Client& _writer();
    void _own_client_free();
    SentWrite _write_now(const std::function<void(WriteDone)>& begin);
    std::optional<RemoteTask> _read_back_on(caldav::Calendar& calendar, const std::string& uid);
    std::optional<RemoteTask> _written_record(const SentWrite& sent,
                                              std::optional<std::string> etag, std::string data);
    void _warn_if_rewritten(const SentWrite& sent, const RemoteTask& record);
    std::vector<caldav::ListedMember> _members(const ListingCache& cache,
                                               std::optional<caldav::Calendar::Changes> changes);
    std::optional<std::string> _token_for_next_run();
    bool _list_incremental(ListingCache& cache, std::optional<caldav::Calendar::Changes> changes,
                           std::vector<Listed>& out);
    void _list_full(std::vector<Listed>& out, bool for_cache);
    Listed _decode(std::string href, std::optional<std::string> etag, std::string data);
    std::optional<std::string> _http_auth() const;
    void _save_cache() noexcept;

    AppConfig config_;
    std::unique_ptr<caldav::Client> client_;
    std::unique_ptr<caldav::Calendar> calendar_;
    // False while connect() has left the check of the collection to the first listing.
    bool collection_checked_ = true;
    // The sync token the check reported (or that it reported none), until a listing takes it.
    std::optional<std::optional<std::string>> checked_token_;
    std::map<std::string, std::shared_ptr<caldav::CalendarObject>> resources_;
    std::shared_ptr<const CancelToken> cancel_;
    // What the last listing and the writes since decoded, by href: the cache's next content.
    std::map<std::string, CachedObject> known_;
    bool known_changed_ = false;
    std::optional<std::string> sync_token_;  // of the last listing, for the cache
    std::string cache_bridge_id_;            // whose listing cache is read and kept; empty: none
    std::vector<std::string> warnings_;
    std::size_t unreadable_named_before_ = 0;
    // Set when the server refused a calendar-multiget of written objects: the rest of the run
    // reads them back one by one.
    bool multiget_refused_ = false;
    // The connections of this store's client and its writers, shared among them.
    std::shared_ptr<caldav::SharedConnections> connections_;
    // The clients of writes side by side (write_slots); none while writes go one at a time.
    std::vector<std::unique_ptr<caldav::Client>> writers_;
};

// One line per way the configured connection exposes the password ("Warning: ..."): http://
// to a host that is not this machine, TLS verification turned off. connect() adds them to the
// store's warnings, so each run says them once.
std::vector<std::string> transport_warnings(const AppConfig& config);

// Constructs and connects a store, runs `body` with it, and closes it on every path.
template <typename F>
auto connected_store(const AppConfig& config, std::shared_ptr<const CancelToken> cancel, F&& body)
    -> decltype(body(std::declval<CalDAVStore&>())) {
    CalDAVStore store(config, std::move(cancel));
    store.connect();
    struct Closer {
        CalDAVStore& s;
        ~Closer() { s.close(); }
    } closer{store};
    return body(store);
}

template <typename F>
auto connected_store(const AppConfig& config, F&& body) -> decltype(body(std::declval<CalDAVStore&>())) {
    return connected_store(config, nullptr, std::forward<F>(body));
}

}  // namespace pellory_bridge

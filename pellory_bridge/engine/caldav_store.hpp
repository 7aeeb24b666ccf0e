#pragma once
// CalDAVStore: the RemoteStore over one CalDAV collection.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "pellory_bridge/engine/models.hpp"
#include "pellory_bridge/engine/sync.hpp"
#include "pellory_bridge/platform/cancel.hpp"

namespace pellory_bridge {

namespace caldav {
class Client;
class Calendar;
class CalendarObject;
}  // namespace caldav

class CalDAVStore : public RemoteStore {
public:
    // `cancel`, when given, aborts the transfer in progress once raised.
    explicit CalDAVStore(AppConfig config, std::shared_ptr<const CancelToken> cancel = nullptr);
    ~CalDAVStore() override;
    CalDAVStore(const CalDAVStore&) = delete;
    CalDAVStore& operator=(const CalDAVStore&) = delete;

    void connect();           // RemoteError "Cannot connect to the configured CalDAV collection"
    void close() noexcept;    // any number of times
    bool connected() const noexcept;

    std::map<std::string, RemoteTask> list_tasks() override;
    RemoteTask create(const std::string& ics) override;
    RemoteTask update(const RemoteTask& remote, const std::string& ics) override;

private:
    AppConfig config_;
    std::unique_ptr<caldav::Client> client_;
    std::unique_ptr<caldav::Calendar> calendar_;
    std::map<std::string, std::shared_ptr<caldav::CalendarObject>> resources_;
    std::shared_ptr<const CancelToken> cancel_;
};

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

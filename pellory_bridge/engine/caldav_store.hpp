#pragma once
// CalDAVStore: the RemoteStore over one CalDAV collection.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "pellory_bridge/engine/models.hpp"
#include "pellory_bridge/engine/sync.hpp"

namespace pellory_bridge {

namespace caldav {
class Client;
class Calendar;
class CalendarObject;
}  // namespace caldav

class CalDAVStore : public RemoteStore {
public:
    explicit CalDAVStore(AppConfig config);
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
};

// Constructs and connects a store, runs `body` with it, and closes it on every path.
template <typename F>
auto connected_store(const AppConfig& config, F&& body) -> decltype(body(std::declval<CalDAVStore&>())) {
    CalDAVStore store(config);
    store.connect();
    struct Closer {
        CalDAVStore& s;
        ~Closer() { s.close(); }
    } closer{store};
    return body(store);
}

}  // namespace pellory_bridge

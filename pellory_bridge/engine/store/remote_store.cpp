// The RemoteStore defaults: a store that knows only create, update and list_tasks still offers
// every step the run takes, one write at a time.
#include "pellory_bridge/engine/store/remote_store.hpp"

#include <utility>

namespace pellory_bridge {

SentWrite settled_write(RemoteTask record) {
    SentWrite sent{record.uid, record.href, record.etag, {}, {}};
    sent.record = std::move(record);
    return sent;
}

std::optional<RemoteTask> RemoteStore::read_back(const std::string& uid) {
    std::map<std::string, RemoteTask> listing = list_tasks();
    const auto it = listing.find(uid);
    if (it == listing.end())
        return std::nullopt;
    return std::move(it->second);
}

SentWrite RemoteStore::send_create(const TaskWrite& write) {
    return settled_write(create(write.text));
}

SentWrite RemoteStore::send_update(const RemoteTask& remote, const TaskWrite& write) {
    return settled_write(update(remote, write.text));
}

std::optional<RemoteTask> RemoteStore::read_written(const SentWrite& sent) {
    if (sent.record)
        return sent.record;
    return read_back(sent.uid);
}

std::vector<std::optional<RemoteTask>> RemoteStore::read_written_all(
    const std::vector<SentWrite>& sent) {
    std::vector<std::optional<RemoteTask>> records;
    records.reserve(sent.size());
    for (const SentWrite& one : sent)
        records.push_back(read_written(one));
    return records;
}

// The write is carried out at once; its end waits for the next drive_writes, as a write on
// the network would.
void RemoteStore::start_create(const TaskWrite& write, WriteDone done) {
    std::function<void()> end;
    try {
        end = [done, sent = send_create(write)]() mutable { done(std::move(sent), nullptr); };
    } catch (...) {
        end = [done, failure = std::current_exception()] { done({}, failure); };
    }
    ended_.push_back(std::move(end));
}

void RemoteStore::start_update(const RemoteTask& remote, const TaskWrite& write, WriteDone done) {
    std::function<void()> end;
    try {
        end = [done, sent = send_update(remote, write)]() mutable {
            done(std::move(sent), nullptr);
        };
    } catch (...) {
        end = [done, failure = std::current_exception()] { done({}, failure); };
    }
    ended_.push_back(std::move(end));
}

void RemoteStore::drive_writes(std::chrono::milliseconds /*at_most*/) {
    std::vector<std::function<void()>> ended = std::exchange(ended_, {});
    for (std::function<void()>& end : ended)
        end();
}

}  // namespace pellory_bridge

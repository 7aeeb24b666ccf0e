#include "desktop/background.hpp"

#include <QTimer>

#include <algorithm>

#include "pellory_bridge/engine/watch/watcher.hpp"

namespace pellory_bridge::desktop {

namespace {

// Background runs deliver the other tasks when the plan holds conflicts (unless the profile's
// on_conflict is "stop"); the conflicting ones wait for the user.
SyncRequest background_request(const Profile& profile, const std::string& password) {
    SyncRequest request{profile, password, {.background = true}, true};
    request.options.skip_conflicts = profile.on_conflict() != ConflictPolicy::STOP;
    return request;
}

}  // namespace

BackgroundSync::BackgroundSync(QObject* parent) : QObject(parent) {}

BackgroundSync::~BackgroundSync() {
    stop_all();
}

void BackgroundSync::set_retry_delays(std::chrono::milliseconds first,
                                      std::chrono::milliseconds max) {
    first_retry_ = first;
    max_retry_ = max;
}

void BackgroundSync::start(const Profile& profile, const std::string& password) {
    auto watcher = std::make_unique<SourceWatch>();
    const std::string id = profile.id();
    // Runs on the watcher's timer thread: hand over to this object's thread. An object that is
    // gone by then drops the call (its watchers stop before it goes).
    watcher->start(profile.source_path(), profile.debounce_seconds(), [this, id] {
        QMetaObject::invokeMethod(
            this,
            [this, id] {
                const auto it = watched_.find(id);
                if (it == watched_.end())
                    return;
                // An edit starts the retries over.
                it->second.retry = std::chrono::milliseconds(0);
                it->second.next_retry = QDateTime();
                it->second.retry_timer->stop();
                fire(id);
            },
            Qt::QueuedConnection);
    });
    stop(id);
    auto timer = std::make_unique<QTimer>();
    timer->setSingleShot(true);
    connect(timer.get(), &QTimer::timeout, this, [this, id] {
        const auto it = watched_.find(id);
        if (it != watched_.end())
            it->second.next_retry = QDateTime();
        fire(id);
    });
    watched_.insert_or_assign(id, Watched{background_request(profile, password),
                                          std::move(watcher),
                                          std::move(timer),
                                          std::chrono::milliseconds(0),
                                          {}});
}

bool BackgroundSync::update(const Profile& profile, const std::string& password) {
    const auto it = watched_.find(profile.id());
    if (it == watched_.end())
        return false;
    const Profile& before = it->second.request.profile;
    if (before.source_path() != profile.source_path() ||
        before.debounce_seconds() != profile.debounce_seconds()) {
        start(profile, password);
        return true;
    }
    it->second.request = background_request(profile, password);
    return true;
}

void BackgroundSync::stop(const std::string& profile_id) {
    held_.erase(profile_id);
    const auto it = watched_.find(profile_id);
    if (it == watched_.end())
        return;
    it->second.watcher->stop();
    watched_.erase(it);
}

void BackgroundSync::stop_all() {
    for (auto& [id, w] : watched_)
        w.watcher->stop();
    watched_.clear();
    held_.clear();
}

bool BackgroundSync::running(const std::string& profile_id) const {
    const auto it = watched_.find(profile_id);
    return it != watched_.end() && it->second.watcher->running();
}

std::vector<std::string> BackgroundSync::profile_ids() const {
    std::vector<std::string> ids;
    for (const auto& [id, w] : watched_)
        ids.push_back(id);
    return ids;
}

std::optional<SyncRequest> BackgroundSync::request(const std::string& profile_id) const {
    const auto it = watched_.find(profile_id);
    if (it == watched_.end())
        return std::nullopt;
    return it->second.request;
}

void BackgroundSync::run_soon(const std::string& profile_id) {
    QMetaObject::invokeMethod(
        this, [this, profile_id] { fire(profile_id); }, Qt::QueuedConnection);
}

void BackgroundSync::fire(const std::string& profile_id) {
    const auto it = watched_.find(profile_id);
    if (it == watched_.end())
        return;
    if (paused_) {
        held_.insert(profile_id);
        return;
    }
    Q_EMIT due(it->second.request);
}

QDateTime BackgroundSync::failed(const std::string& profile_id) {
    const auto it = watched_.find(profile_id);
    if (it == watched_.end())
        return {};
    Watched& w = it->second;
    w.retry = next_retry_wait(w.retry, first_retry_, max_retry_);
    w.retry_timer->start(w.retry);
    w.next_retry = QDateTime::currentDateTime().addMSecs(w.retry.count());
    return w.next_retry;
}

void BackgroundSync::succeeded(const std::string& profile_id) {
    const auto it = watched_.find(profile_id);
    if (it == watched_.end())
        return;
    it->second.retry = std::chrono::milliseconds(0);
    it->second.next_retry = QDateTime();
    it->second.retry_timer->stop();
}

QDateTime BackgroundSync::next_retry(const std::string& profile_id) const {
    const auto it = watched_.find(profile_id);
    return it == watched_.end() ? QDateTime() : it->second.next_retry;
}

void BackgroundSync::pause() {
    paused_ = true;
}

void BackgroundSync::resume() {
    paused_ = false;
    const std::set<std::string> held = std::move(held_);
    held_.clear();
    for (const std::string& id : held)
        fire(id);
}

}  // namespace pellory_bridge::desktop

/*
 * Turns file edits, retry timers, poll timers, network return and wake-up into a single `due`
 * signal per run. Every source ends in fire(), which looks the profile up by id, then either emits
 * its stored request or, while paused, notes the id for resume(). The per-profile state sits in
 * one map entry that owns the watcher and both timers, so erasing the entry ends them together.
 * The receiver of `due` reports back through failed() or succeeded(), which drive the retry timer.
 */
#include "desktop/background.hpp"

#include <QDBusConnection>
#include <QNetworkInformation>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdint>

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

// Whether the profile's settings bring changes home, as the engine decides it for the settings
// the sync service gives the profile's runs.
bool brings_changes_home(const Profile& profile) {
    AppConfig settings;
    settings.take_remote_completion = profile.take_remote_completion();
    return pellory_bridge::brings_changes_home(settings);
}

// Capped at one day before the conversion, so a huge setting can overflow neither the rounding nor
// the timer's int milliseconds: 90000 s becomes 86400000 ms, 1.5 s becomes 1500 ms.
std::chrono::milliseconds poll_interval(const Profile& profile) {
    return std::chrono::milliseconds(
        static_cast<std::int64_t>(std::llround(std::min(profile.poll_seconds(), 86400.0) * 1000)));
}

}  // namespace

BackgroundSync::BackgroundSync(QObject* parent) : QObject(parent) {
    // The network coming back: whatever changed on the server meanwhile is fetched now. Qt
    // knows it where a backend for the system's network manager is installed; elsewhere the
    // polls alone bring it.
    if (QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability)) {
        connect(QNetworkInformation::instance(), &QNetworkInformation::reachabilityChanged, this,
                [this](QNetworkInformation::Reachability reachability) {
                    if (reachability == QNetworkInformation::Reachability::Online)
                        poll_all();
                });
    }
    // Resume from suspend, where logind runs (a poll timer does not count the time asleep).
    QDBusConnection::systemBus().connect(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"), this,
        SLOT(sleeping(bool)));
}

BackgroundSync::~BackgroundSync() {
    stop_all();
}

// Read at the next failed(); a retry timer already running keeps its old wait.
void BackgroundSync::set_retry_delays(std::chrono::milliseconds first,
                                      std::chrono::milliseconds max) {
    first_retry_ = first;
    max_retry_ = max;
}

// The new watcher starts before the old one is stopped, so a throw leaves the earlier watch, its
// timers and any held run as they were. A profile's own pause outlives the restart, since stop()
// leaves paused_ids_ alone.
void BackgroundSync::start(const Profile& profile, const std::string& password) {
    auto watcher = std::make_unique<SourceWatch>();
    const std::string id = profile.id();
    // Runs on the watcher's timer thread: hand over to this object's thread. An object that is
    // gone by then drops the call (its watchers stop before it goes).
    watcher->start(profile.source_path(), profile.debounce_seconds(), [this, id] {
        QMetaObject::invokeMethod(
            this,
            [this, id] {
                // Looked up only now, on this object's thread: the watch may have been stopped
                // after the call was queued, and the watcher's thread must not touch the map.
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
    auto poll_timer = std::make_unique<QTimer>();
    connect(poll_timer.get(), &QTimer::timeout, this, [this, id] { fire(id); });
    if (brings_changes_home(profile))
        poll_timer->start(poll_interval(profile));
    auto timer = std::make_unique<QTimer>();
    timer->setSingleShot(true);
    connect(timer.get(), &QTimer::timeout, this, [this, id] {
        // The planned time has passed, so next_retry() must stop reporting it. The wait itself
        // stays in `retry`, so that another failure grows from it instead of starting over.
        const auto it = watched_.find(id);
        if (it != watched_.end())
            it->second.next_retry = QDateTime();
        fire(id);
    });
    // Both timers have the same type, so swapping them here would still compile: the order must
    // follow Watched, retry timer first.
    watched_.insert_or_assign(id, Watched{background_request(profile, password),
                                          std::move(watcher),
                                          std::move(timer),
                                          std::move(poll_timer),
                                          std::chrono::milliseconds(0),
                                          {}});
}

// Only the path and the quiet delay are built into the watcher, so only they force a new one.
// Other changes replace the request in place and keep the retry state and a held run.
bool BackgroundSync::update(const Profile& profile, const std::string& password) {
    const auto it = watched_.find(profile.id());
    if (it == watched_.end())
        return false;
    const Profile& before = it->second.request.profile;
    if (before.source_path() != profile.source_path() ||
        before.debounce_seconds() != profile.debounce_seconds()) {
        // start() erases the map entry that `it` and `before` refer to; neither may be used after
        // this call.
        start(profile, password);
        return true;
    }
    it->second.request = background_request(profile, password);
    // Restarting a timer begins its count again, so an unchanged interval is left running.
    // Otherwise, with a 300 s poll, a save at 290 s would put the next poll off to 590 s.
    QTimer& poll_timer = *it->second.poll_timer;
    if (!brings_changes_home(profile))
        poll_timer.stop();
    else if (!poll_timer.isActive() || poll_timer.intervalAsDuration() != poll_interval(profile))
        poll_timer.start(poll_interval(profile));
    return true;
}

// Also forgets a held run, so a later resume() cannot bring it up. Erasing the entry destroys its
// timers, and with them a waiting retry.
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

// Returns a copy, password included, which stays valid after the watch is stopped or updated.
std::optional<SyncRequest> BackgroundSync::request(const std::string& profile_id) const {
    const auto it = watched_.find(profile_id);
    if (it == watched_.end())
        return std::nullopt;
    return it->second.request;
}

// Queued, so `due` is not emitted before this returns; whether the profile is watched or paused is
// decided when the event loop gets to it.
void BackgroundSync::run_soon(const std::string& profile_id) {
    QMetaObject::invokeMethod(
        this, [this, profile_id] { fire(profile_id); }, Qt::QueuedConnection);
}

// Going through run_soon() rather than fire() matters here: a slot on `due` that starts or stops a
// watch would otherwise change the map during this loop.
void BackgroundSync::poll_all() {
    for (const auto& [id, w] : watched_) {
        if (w.poll_timer->isActive())
            run_soon(id);
    }
}

bool BackgroundSync::polling(const std::string& profile_id) const {
    const auto it = watched_.find(profile_id);
    return it != watched_.end() && it->second.poll_timer->isActive();
}

void BackgroundSync::sleeping(bool going_to_sleep) {
    if (!going_to_sleep)
        poll_all();
}

// held_ is a set, so three edits during a pause give one run on resuming, with the request as it
// stands by then.
void BackgroundSync::fire(const std::string& profile_id) {
    const auto it = watched_.find(profile_id);
    if (it == watched_.end())
        return;
    if (paused(profile_id)) {
        held_.insert(profile_id);
        return;
    }
    Q_EMIT due(it->second.request);
}

// `retry` holds the last wait, zero meaning no failure since the last success or edit. Starting
// the timer again replaces a pending attempt, so at most one is waiting per profile. An unwatched
// profile gets a null QDateTime.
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

// Watchers and timers keep running; fire() is what holds their runs back.
void BackgroundSync::pause() {
    paused_ = true;
}

void BackgroundSync::resume() {
    paused_ = false;
    // Taken out first because fire() may insert into held_ again. With a and b held and b paused
    // on its own, a is emitted and b lands back in held_.
    const std::set<std::string> held = std::move(held_);
    held_.clear();
    // A profile paused on its own goes back to held.
    for (const std::string& id : held)
        fire(id);
}

void BackgroundSync::pause(const std::string& profile_id) {
    paused_ids_.insert(profile_id);
}

// Fires only if something came due during the pause. If the pause for all is still on, fire() puts
// the id straight back into held_.
void BackgroundSync::resume(const std::string& profile_id) {
    paused_ids_.erase(profile_id);
    if (held_.erase(profile_id) > 0)
        fire(profile_id);
}

bool BackgroundSync::paused(const std::string& profile_id) const {
    return paused_ || paused_ids_.count(profile_id) > 0;
}

}  // namespace pellory_bridge::desktop

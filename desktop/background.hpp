#pragma once
// Background sync of the saved profiles that have it on: each one's task file is watched and,
// once an edit has been quiet for the profile's delay, a sync of it is due. A run that failed is
// due again after a growing wait (the first within a few seconds, then twice as long each time,
// at most five minutes apart) until one succeeds or the file changes again. A profile whose
// settings bring changes home (models.hpp brings_changes_home) is also due every poll_seconds,
// and when the network comes back or the machine resumes from suspend (where Qt's network
// information and logind say so), so that a change on the phone reaches the file without an
// edit. Pausing (all profiles, or one) holds the due runs back; resuming lets through those
// that came due meanwhile, unless the other pause still holds them.
//
// It only says when a run is due (the `due` signal, on this object's thread); running it and
// reporting how it went back (succeeded/failed) is the caller's part.

#include <QDateTime>
#include <QObject>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "desktop/jobs.hpp"
#include "desktop/profiles.hpp"
#include "pellory_bridge/engine/watch/watcher.hpp"

class QTimer;

namespace pellory_bridge {
class SourceWatch;
}  // namespace pellory_bridge

namespace pellory_bridge::desktop {

class BackgroundSync : public QObject {
    Q_OBJECT
  public:
    explicit BackgroundSync(QObject* parent = nullptr);
    ~BackgroundSync() override;  // stops every watcher

    // The waits between attempts after a failure (tests shorten them).
    void set_retry_delays(std::chrono::milliseconds first, std::chrono::milliseconds max);

    // Watches the profile's task file from now on, replacing an earlier watch of it. Throws
    // std::system_error when the directory cannot be watched; nothing changes then.
    void start(const Profile& profile, const std::string& password);
    // The profile and password the next runs use, for a profile already watched (a saved
    // change, a new password); the watch follows a task file that moved. False when the
    // profile is not watched.
    bool update(const Profile& profile, const std::string& password);
    void stop(const std::string& profile_id);
    // Stops every watch; a pending quiet period or retry never leads to a run.
    void stop_all();

    bool running(const std::string& profile_id) const;
    bool any_running() const { return !watched_.empty(); }
    std::vector<std::string> profile_ids() const;
    std::optional<SyncRequest> request(const std::string& profile_id) const;

    // A run of this profile is due now (at start, or asked for), unless paused.
    void run_soon(const std::string& profile_id);
    // A run of every profile that polls is due now (the network came back, the machine woke).
    void poll_all();
    // Whether the profile is due every poll_seconds as well.
    bool polling(const std::string& profile_id) const;

    // The outcome of a background run. A failure schedules the next attempt and returns when
    // it comes; a success (or conflicts left alone) ends the retries.
    QDateTime failed(const std::string& profile_id);
    void succeeded(const std::string& profile_id);
    QDateTime next_retry(const std::string& profile_id) const;

    void pause();
    void resume();
    bool paused() const { return paused_; }
    // One profile's own pause, beside the one for all.
    void pause(const std::string& profile_id);
    void resume(const std::string& profile_id);
    // Whether this profile's runs are held: by its own pause or by the one for all.
    bool paused(const std::string& profile_id) const;
    bool paused_alone(const std::string& profile_id) const {
        return paused_ids_.count(profile_id) > 0;
    }

  Q_SIGNALS:
    void due(const SyncRequest& request);

  private Q_SLOTS:
    // logind's PrepareForSleep: false once the machine has resumed.
    void sleeping(bool going_to_sleep);

  private:
    struct Watched {
        SyncRequest request;
        std::unique_ptr<SourceWatch> watcher;
        std::unique_ptr<QTimer> retry_timer;
        std::unique_ptr<QTimer> poll_timer;  // active while the profile polls
        std::chrono::milliseconds retry{0};
        QDateTime next_retry;
    };

    void fire(const std::string& profile_id);

    std::map<std::string, Watched> watched_;
    std::set<std::string> held_;        // came due while paused
    std::set<std::string> paused_ids_;  // paused on their own
    bool paused_ = false;
    std::chrono::milliseconds first_retry_ = FIRST_RETRY;
    std::chrono::milliseconds max_retry_ = MAX_RETRY;
};

}  // namespace pellory_bridge::desktop

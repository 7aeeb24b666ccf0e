#pragma once
// What the desktop says about each profile: the last run's outcome, whether a background retry
// is pending, and from those the state the tray icon shows, the window's status line, and the
// one-line summary the tooltip and the tray menu give per profile. Kept apart from the widgets
// so it is the same wherever it is shown.

#include <QDateTime>
#include <QString>

#include <map>
#include <string>

namespace pellory_bridge::desktop {

// What the tray icon shows: idle, a run under way, something for the user to decide (conflicts,
// tasks already on the server, a locked keyring), or a failure.
enum class TrayState { idle, syncing, attention, error };

// What the book remembers about the last run of one profile.
struct ProfileStatus {
    QDateTime last_sync;  // invalid: no run ended yet in this session
    QString outcome;      // "1 written", "stopped on conflicts: a, b", "failed: ..."
    TrayState state = TrayState::idle;
    QDateTime next_retry;  // valid: background sync tries again then
};

// What goes on around one profile right now, beside its record.
struct ProfileActivity {
    bool syncing = false;      // a preview or sync of it is running
    QString phase;             // what the run does now: "listing the collection…"
    bool background = false;   // its task file is watched
    bool paused = false;       // background sync is paused for every profile
    bool other_state = false;  // it waits for the take-over decision
    QString waiting;           // set: background sync cannot run until this is done
};

class StatusBook {
  public:
    void record(const std::string& profile_id, TrayState state, const QString& outcome,
                const QDateTime& at = QDateTime::currentDateTime());
    // A pending background retry, or none (an invalid time).
    void set_next_retry(const std::string& profile_id, const QDateTime& at);
    void erase(const std::string& profile_id);
    const ProfileStatus& status_of(const std::string& profile_id) const;

    // The worst state of all profiles: error over attention over idle; syncing while a run is
    // under way.
    TrayState overall(bool syncing) const;

    // The window's status line for one profile: "Last sync 10:41:07: 1 written · Next sync:
    // after the next edit of the task file · Background sync on".
    QString status_line(const std::string& profile_id, const ProfileActivity& activity) const;
    // "syncing", "last sync 10:41:07, 1 written", "not synced yet", each with what waits.
    QString summary(const std::string& profile_id, const ProfileActivity& activity) const;

  private:
    std::map<std::string, ProfileStatus> statuses_;
};

// "10:41:07"
QString clock_time(const QDateTime& at);
// "10:42": when a retry comes, to the minute.
QString retry_time(const QDateTime& at);

}  // namespace pellory_bridge::desktop

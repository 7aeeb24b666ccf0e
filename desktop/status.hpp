#pragma once
// What the desktop says about each profile: the last run's outcome, whether a background retry
// is pending, and from those the state the tray icon shows, the window's status line, and the
// one-line summary the tooltip and the tray menu give per profile. Kept apart from the widgets
// so it is the same wherever it is shown.

#include <QDateTime>
#include <QString>

#include <cstddef>
#include <map>
#include <string>

namespace pellory_bridge::desktop {

// What the tray icon shows: idle, a run under way, something for the user to decide (conflicts,
// tasks already on the server, a locked keyring), or a failure.
enum class TrayState { idle, syncing, attention, error };

// Why a profile needs the user, as the overview words it.
enum class Trouble { none, conflicts, unreachable, password_refused, failed };

// What the book remembers about the last run of one profile.
struct ProfileStatus {
    QDateTime last_sync;  // invalid: no run ended yet (nor one known from an earlier session)
    QString outcome;      // "1 written", "stopped on conflicts: “A”, “B”", "failed: ..."
    TrayState state = TrayState::idle;
    QDateTime next_retry;  // valid: background sync tries again then
    Trouble trouble = Trouble::none;
    std::size_t conflicts = 0;  // with Trouble::conflicts: how many tasks wait
    QString delivered;          // what the last run that got through wrote, in titles
    QDateTime delivered_at;     // when that run ended (invalid: none this session)
    bool earlier = false;  // delivered_at is known from the state an earlier session left
};

// What the overview shows of one profile: its state in a few words, when it last delivered
// and what, and when it checks next.
struct Glance {
    QString state;      // "Up to date", "Needs you: 2 conflicts", "Paused", ...
    QString delivered;  // "Last delivered 10:41: “Renew passport”", "Not synced yet"
    QString next;       // "Checks again after the next edit of the task file"
    TrayState tone = TrayState::idle;
};

// What goes on around one profile right now, beside its record.
struct ProfileActivity {
    bool syncing = false;      // a preview or sync of it is running
    QString phase;             // what the run does now: "listing the collection…"
    bool background = false;   // its task file is watched
    bool paused = false;       // background sync is paused (for this profile or for all)
    bool other_state = false;  // it waits for the take-over decision
    QString waiting;           // set: background sync cannot run until this is done
};

class StatusBook {
  public:
    void record(const std::string& profile_id, TrayState state, const QString& outcome,
                const QDateTime& at = QDateTime::currentDateTime());
    // A pending background retry, or none (an invalid time).
    void set_next_retry(const std::string& profile_id, const QDateTime& at);
    // Why the profile needs the user after its last run (none once a run went through).
    void set_trouble(const std::string& profile_id, Trouble trouble, std::size_t conflicts,
                     const QString& delivered);
    // A run of an earlier session, known from the state file it left: shown as the last sync
    // until this session has one of its own.
    void set_earlier_sync(const std::string& profile_id, const QDateTime& at);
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
    // The overview's words for one profile.
    Glance glance(const std::string& profile_id, const ProfileActivity& activity) const;

  private:
    std::map<std::string, ProfileStatus> statuses_;
};

// "10:41:07"
QString clock_time(const QDateTime& at);
// "10:42": when a retry comes, to the minute.
QString retry_time(const QDateTime& at);

}  // namespace pellory_bridge::desktop

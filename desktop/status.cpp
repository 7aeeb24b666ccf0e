/*
 * Keeps one record per profile of how its last run ended and turns it, together with what goes on
 * around the profile right now, into the words and the tray state the desktop shows. Writers
 * create a profile's record on first use; the readers change nothing and fall back to a default
 * record for an unknown profile. A run is entered with record() before set_trouble(), because the
 * delivery time is copied from the last sync time. The three text builders walk if/else chains in
 * which the first matching condition wins, so the order of the branches is the order of
 * precedence. Nothing here locks.
 */
#include "desktop/status.hpp"

#include <QStringList>

namespace pellory_bridge::desktop {

namespace {

// "14:05", or "Mon 14:05" for another day.
QString when(const QDateTime& at) {
    // Compares calendar dates, not elapsed time: at 00:10 a run from 23:55 already gets its
    // weekday.
    if (at.date() == QDate::currentDate())
        return retry_time(at);
    return at.toString(QStringLiteral("ddd HH:mm"));
}

}  // namespace

QString clock_time(const QDateTime& at) {
    return at.toString(QStringLiteral("HH:mm:ss"));
}

QString retry_time(const QDateTime& at) {
    return at.toString(QStringLiteral("HH:mm"));
}

// Overwrites time, outcome and state only. A pending retry, the trouble and the last delivery keep
// their earlier values until their own setters are called.
void StatusBook::record(const std::string& profile_id, TrayState state, const QString& outcome,
                        const QDateTime& at) {
    ProfileStatus& s = statuses_[profile_id];
    s.last_sync = at;
    s.outcome = outcome;
    s.state = state;
}

// An invalid time clears the retry, since every reader tests next_retry.isValid() before using it.
void StatusBook::set_next_retry(const std::string& profile_id, const QDateTime& at) {
    statuses_[profile_id].next_retry = at;
}

void StatusBook::set_trouble(const std::string& profile_id, Trouble trouble,
                             std::size_t conflicts, const QString& delivered) {
    ProfileStatus& s = statuses_[profile_id];
    s.trouble = trouble;
    // The count is kept only for conflicts: with Trouble::failed and 3 passed in, 0 is stored.
    s.conflicts = trouble == Trouble::conflicts ? conflicts : 0;
    // A run that stopped or failed delivered nothing; what an earlier one delivered stands.
    if (trouble == Trouble::none || !delivered.isEmpty()) {
        // An empty text with Trouble::none is stored as well; glance() then reads "Last checked
        // ...: nothing new to deliver". Taking last_sync as the time is why record() has to come
        // first for the same run.
        s.delivered = delivered;
        s.delivered_at = s.last_sync;
        s.earlier = false;
    }
}

void StatusBook::set_earlier_sync(const std::string& profile_id, const QDateTime& at) {
    ProfileStatus& s = statuses_[profile_id];
    // A run already recorded in this session wins over the older time, and an invalid time means
    // there is nothing to show.
    if (s.last_sync.isValid() || !at.isValid())
        return;
    s.last_sync = at;
    // Stays set through failed runs that delivered nothing, so glance() goes on showing the
    // earlier session's time until set_trouble() stores a newer delivery.
    s.earlier = true;
    s.delivered_at = at;
    s.outcome = QStringLiteral("synced before Pellory started");
}

void StatusBook::erase(const std::string& profile_id) {
    statuses_.erase(profile_id);
}

// Looks up with find(), so asking about an unknown profile adds no entry. The reference points
// into the map and must not be used after erase() of that profile.
const ProfileStatus& StatusBook::status_of(const std::string& profile_id) const {
    static const ProfileStatus none;
    const auto it = statuses_.find(profile_id);
    return it == statuses_.end() ? none : it->second;
}

// A run under way hides every stored state. Otherwise an error ends the search at once, while
// attention only raises the result and the loop goes on, because a later profile may hold an
// error: idle, attention, error gives error.
TrayState StatusBook::overall(bool syncing) const {
    if (syncing)
        return TrayState::syncing;
    TrayState worst = TrayState::idle;
    for (const auto& [id, s] : statuses_) {
        if (s.state == TrayState::error)
            return TrayState::error;
        if (s.state == TrayState::attention)
            worst = TrayState::attention;
    }
    return worst;
}

// Joins three parts: the last sync, what comes next, and whether background sync is on. The middle
// part names what the user must do before any automatic step, so a profile waiting on conflicts
// says so even when paused or with a retry pending.
QString StatusBook::status_line(const std::string& profile_id,
                                const ProfileActivity& activity) const {
    QStringList parts;
    const ProfileStatus& s = status_of(profile_id);
    if (s.last_sync.isValid())
        parts << QStringLiteral("Last sync ") + clock_time(s.last_sync) + QStringLiteral(": ") +
                     s.outcome;
    else
        parts << QStringLiteral("Not synced yet");
    if (activity.syncing) {
        parts << (activity.phase.isEmpty() ? QStringLiteral("Syncing now")
                                           : QStringLiteral("Syncing now: ") + activity.phase);
    } else if (!activity.waiting.isEmpty()) {
        parts << QStringLiteral("Next: ") + activity.waiting;
    } else if (activity.other_state) {
        parts << QStringLiteral("Next: take over the tasks already on the server");
    } else if (s.state == TrayState::attention) {
        parts << QStringLiteral("Next: choose what to keep for the conflicts");
    } else if (activity.background && activity.paused) {
        parts << QStringLiteral("Next sync: when background sync resumes");
    } else if (activity.background && s.next_retry.isValid()) {
        parts << QStringLiteral("Next sync: retrying at ") + retry_time(s.next_retry);
    } else if (activity.background) {
        parts << QStringLiteral("Next sync: after the next edit of the task file");
    } else {
        parts << QStringLiteral("Next sync: when you choose Sync now");
    }
    // Paused counts only while background sync is on; a profile with it off reads "off" even if
    // paused is set.
    if (activity.background && activity.paused)
        parts << QStringLiteral("Background sync paused");
    else
        parts << (activity.background ? QStringLiteral("Background sync on")
                                      : QStringLiteral("Background sync off"));
    return parts.join(QStringLiteral(" \u00b7 "));
}

QString StatusBook::summary(const std::string& profile_id, const ProfileActivity& activity) const {
    const ProfileStatus& s = status_of(profile_id);
    QString line;
    if (activity.syncing)
        line = QStringLiteral("syncing");
    else if (s.last_sync.isValid())
        line = QStringLiteral("last sync ") + clock_time(s.last_sync) + QStringLiteral(", ") +
               s.outcome;
    else
        line = QStringLiteral("not synced yet");
    // At most one suffix is added, and none during a run: something to be done first hides the
    // pause, and the pause hides a retry time.
    if (!activity.syncing && !activity.waiting.isEmpty())
        line += QStringLiteral("; ") + activity.waiting;
    else if (!activity.syncing && activity.background && activity.paused)
        line += QStringLiteral("; paused");
    else if (!activity.syncing && activity.background && s.next_retry.isValid())
        line += QStringLiteral("; retrying at ") + retry_time(s.next_retry);
    return line;
}

Glance StatusBook::glance(const std::string& profile_id, const ProfileActivity& activity) const {
    const ProfileStatus& s = status_of(profile_id);
    Glance g;
    // Empty unless a retry will really be made, so it can be appended unconditionally: "Sync
    // failed" or "Sync failed, retrying at 14:05".
    const QString retry = activity.background && s.next_retry.isValid() && !activity.paused
                              ? QStringLiteral(", retrying at ") + retry_time(s.next_retry)
                              : QString();
    if (activity.syncing) {
        g.state = activity.phase.isEmpty() ? QStringLiteral("Syncing\u2026")
                                           : QStringLiteral("Syncing: ") + activity.phase;
        g.tone = TrayState::syncing;
    } else if (!activity.waiting.isEmpty()) {
        g.state = QStringLiteral("Needs you: ") + activity.waiting;
        g.tone = TrayState::attention;
    } else if (activity.other_state) {
        g.state = QStringLiteral("Needs you: its tasks are already on the server");
        g.tone = TrayState::attention;
    } else if (s.trouble == Trouble::conflicts) {
        g.state = s.conflicts == 1
                      ? QStringLiteral("Needs you: 1 conflict")
                      : QStringLiteral("Needs you: %1 conflicts").arg(s.conflicts);
        g.tone = TrayState::attention;
    } else if (s.trouble == Trouble::password_refused) {
        g.state = QStringLiteral("The server refused the password");
        g.tone = TrayState::error;
    } else if (s.trouble == Trouble::unreachable) {
        g.state = QStringLiteral("Cannot reach the server") + retry;
        g.tone = TrayState::error;
    } else if (s.trouble == Trouble::failed) {
        g.state = QStringLiteral("Sync failed") + retry;
        g.tone = TrayState::error;
    } else if (activity.background && activity.paused) {
        // Reached only without trouble, so a pause never hides a failure or conflicts. This branch
        // and the two below leave the tone at its default, idle.
        g.state = QStringLiteral("Paused");
    } else if (s.last_sync.isValid()) {
        g.state = QStringLiteral("Up to date");
    } else {
        g.state = QStringLiteral("Not synced yet");
    }

    // When a run last got through, whatever came after it.
    if (s.delivered_at.isValid() && s.earlier)
        g.delivered = QStringLiteral("Last synced ") + when(s.delivered_at) +
                      QStringLiteral(", before Pellory started");
    else if (s.delivered_at.isValid() && !s.delivered.isEmpty())
        g.delivered = QStringLiteral("Last delivered ") + when(s.delivered_at) +
                      QStringLiteral(": ") + s.delivered;
    else if (s.delivered_at.isValid())
        g.delivered = QStringLiteral("Last checked ") + when(s.delivered_at) +
                      QStringLiteral(": nothing new to deliver");
    else
        g.delivered = QStringLiteral("Nothing delivered yet");

    if (activity.syncing)
        g.next = QString();
    else if (activity.background && activity.paused)
        g.next = QStringLiteral("Checks again when you resume it");
    else if (activity.background && s.next_retry.isValid())
        g.next = QStringLiteral("Checks again at ") + retry_time(s.next_retry);
    else if (activity.background)
        g.next = QStringLiteral("Checks again after the next edit of the task file");
    else
        g.next = QStringLiteral("Checks when you choose Sync now");
    return g;
}

}  // namespace pellory_bridge::desktop

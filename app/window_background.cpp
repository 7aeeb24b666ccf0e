// The window's background sync (watchers, the keyring, pause) and its status line and tray
// lines.

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <stdexcept>

#include "window.hpp"

namespace pellory_bridge::desktop {

namespace {

// Runs the watcher of each profile and turns its state into text for the window and the tray. The
// start-up pass reads each saved password from the vault; profiles stuck behind a locked keyring
// collect in keyring_waits_, and resume_after_keyring() empties that set and runs the same pass
// again. A waiting profile counts as background sync that is on, for the toggle as for the
// display. The display side draws on activity_of(), and the toggle, the pause setters and the
// start-up pass finish with update_status(), which refreshes the rows and emits status_changed.
QString qtext(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

bool Window::background_sync_running() const {
    return profile_ && background_sync_running(profile_->id());
}

bool Window::background_sync_running(const std::string& profile_id) const {
    return background_.running(profile_id);
}

void Window::toggle_background_sync() {
    guarded([&] {
        // A profile waiting for the keyring has no watcher yet, but its button already reads
        // "Stop", so a click has to end the wait too. Both halves of the condition need a
        // profile_, which makes the dereference below valid.
        if (background_sync_running() || (profile_ && keyring_waits_.count(profile_->id()) > 0)) {
            // A copy, because persist_background() assigns a new profile_ and goes on comparing
            // ids afterwards.
            const std::string id = profile_->id();
            background_.stop(id);
            keyring_waits_.erase(id);
            persist_background(id, false);
            append(QStringLiteral("Background sync stopped."));
            update_status();
            return;
        }
        auto [profile, password] = credentials();
        keep_profile(profile);
        start_watching(profile, password);
        // Saved after start_watching() has returned: if that throws, the stored flag stays as it
        // was.
        persist_background(profile.id(), true);
        append(QStringLiteral("Background sync is watching the task file."));
        update_status();
    });
}

void Window::set_background_paused(bool paused) {
    if (paused == background_.paused())
        return;
    if (paused)
        background_.pause();
    else
        background_.resume();
    append(paused ? QStringLiteral("Background sync paused.")
                  : QStringLiteral("Background sync resumed."));
    update_status();
}

void Window::set_profile_paused(const std::string& profile_id, bool paused) {
    // Compared with the profile's own pause, the same value the row's button inverts, so a click
    // there gets past this check even while everything is paused.
    if (paused == background_.paused_alone(profile_id))
        return;
    if (paused)
        background_.pause(profile_id);
    else
        background_.resume(profile_id);
    log_for(profile_id,
            paused ? QStringLiteral("Background sync paused.")
                   : QStringLiteral("Background sync resumed."),
            false);
    update_status();
}

void Window::start_watching(const Profile& profile, const std::string& password) {
    background_.start(profile, password);
}

void Window::persist_background(const std::string& profile_id, bool on) {
    for (Profile& p : profiles_) {
        // A profile that already has the wanted flag is skipped, so the store is not written for
        // nothing.
        if (p.id() != profile_id || p.background_sync() == on)
            continue;
        Profile::Fields f = p.fields();
        f.background_sync = on;
        p = Profile(f);
        profile_store_.upsert(p);
        if (in_form(profile_id)) {
            Profile::Fields g = profile_->fields();
            g.background_sync = on;
            profile_ = Profile(g);
        }
    }
}

void Window::start_saved_background_syncs() {
    // Read before the first vault access, which may itself bring up the unlock prompt and change
    // the answer.
    const bool locked = CredentialVault::locked();
    bool announced = false;
    for (const Profile& p : profiles_) {
        // Skipping the profiles that already run lets resume_after_keyring() repeat this pass
        // without restarting their watchers.
        if (!p.background_sync() || background_.running(p.id()))
            continue;
        // One prompt at most: once the keyring stayed locked, the others wait with it.
        if (!keyring_waits_.empty()) {
            keyring_waits_.insert(p.id());
            continue;
        }
        // Said only where the window is not there to say it (and would be covered by it).
        if (locked && !announced && !isVisible()) {
            announced = true;
            Q_EMIT notification(QStringLiteral("Pellory: keyring locked"),
                                QStringLiteral("Pellory asks your keyring for the passwords of "
                                               "its background sync."),
                                false);
        }
        std::optional<std::string> password;
        try {
            password = vault_.password(p.id());
        } catch (const std::exception& e) {
            // A failed read while the keyring is locked means waiting, not an error. Any other
            // failure is reported, and the loop goes on to the next profile.
            if (CredentialVault::locked()) {
                keyring_waits_.insert(p.id());
                continue;
            }
            error(qtext(e.what()));
            continue;
        }
        // The vault can also return without a password instead of throwing. This test has to come
        // before the next one, which would record an error for a password that is merely locked
        // away.
        if ((!password || password->empty()) && CredentialVault::locked()) {
            // The unlock prompt was dismissed: the password is there, behind the lock.
            keyring_waits_.insert(p.id());
            continue;
        }
        if (!password || password->empty()) {
            statuses_.record(p.id(), TrayState::error,
                             QStringLiteral("background sync needs the password saved"));
            error(qtext("Background sync of \u201c" + p.name() +
                        "\u201d needs its password: enter it and save"));
            continue;
        }
        guarded([&] {
            start_watching(p, *password);
            // An edit made while Pellory was not running is delivered now.
            background_.run_soon(p.id());
        });
    }
    // With profiles A, B and C and a dismissed prompt at A, B and C join the set without a vault
    // read, and one message and one timer serve all three.
    if (!keyring_waits_.empty()) {
        error(
            QStringLiteral("The keyring is locked: background sync resumes once it is unlocked "
                           "(or at the next Sync now)."));
        keyring_poll_->start();
    }
    update_status();
}

void Window::resume_after_keyring() {
    // Stopped first, since the pass below starts the timer again if a profile still has to wait.
    keyring_poll_->stop();
    const std::set<std::string> waiting = std::move(keyring_waits_);
    // The set must be empty before the pass: a single entry left in it would send each profile
    // straight back to waiting. A moved-from set has no guaranteed content, hence the explicit
    // clear().
    keyring_waits_.clear();
    if (waiting.empty())
        return;
    append(QStringLiteral("The keyring is unlocked; background sync resumes."));
    start_saved_background_syncs();
    // The form's password is filled in only when empty, so that one being typed is not
    // overwritten.
    if (profile_ && password_->text().isEmpty())
        guarded([&] {
            if (const auto stored = vault_.password(profile_->id()))
                password_->setText(qtext(*stored));
        });
}

void Window::stop_watching() {
    background_.stop_all();
}

const ProfileStatus& Window::status_of(const std::string& profile_id) const {
    return statuses_.status_of(profile_id);
}

TrayState Window::overall_state() const {
    const auto& job = jobs_.running();
    // A running connection test does not count as syncing.
    const TrayState state = statuses_.overall(job && job->kind != JobKind::test);
    // Only idle is raised to attention; any other state from statuses_ is passed on unchanged.
    if (state == TrayState::idle && (!keyring_waits_.empty() || !other_states_.empty()))
        return TrayState::attention;
    return state;
}

ProfileActivity Window::activity_of(const std::string& profile_id) const {
    ProfileActivity a;
    a.syncing = !profile_id.empty() && jobs_.syncing(profile_id);
    // A maximum of 0 is Qt's busy indicator: no total is known yet, so the bar has no useful text
    // to show.
    if (a.syncing)
        a.phase = progress_->maximum() == 0 ? QStringLiteral("listing the collection\u2026")
                                            : progress_->text();
    a.background = !profile_id.empty() &&
                   (background_.running(profile_id) || keyring_waits_.count(profile_id) > 0);
    // An empty id stands for a profile not saved yet; it has no pause of its own and shows the
    // general one.
    a.paused = profile_id.empty() ? background_.paused() : background_.paused(profile_id);
    a.other_state = other_states_.count(profile_id) > 0;
    if (keyring_waits_.count(profile_id) > 0)
        a.waiting = QString::fromUtf8(KEYRING_LOCKED_WAIT);
    return a;
}

std::vector<TrayEntry> Window::tray_entries() const {
    std::vector<TrayEntry> entries;
    for (const Profile& p : profiles_) {
        const ProfileActivity activity = activity_of(p.id());
        entries.push_back({p.id(),
                           qtext(p.name()) + QStringLiteral(": ") +
                               statuses_.summary(p.id(), activity),
                           qtext(p.name()), activity.background,
                           background_.paused_alone(p.id())});
    }
    return entries;
}

QString Window::profile_name(const std::string& profile_id) const {
    for (const Profile& p : profiles_) {
        if (p.id() == profile_id)
            return qtext(p.name());
    }
    if (in_form(profile_id))
        return qtext(profile_->name());
    return QString::fromUtf8(DEFAULT_PROFILE_NAME);
}

bool Window::in_form(const std::string& profile_id) const {
    return !profile_ || profile_->id() == profile_id;
}

void Window::update_status() {
    const std::string id = profile_ ? profile_->id() : std::string();
    const ProfileActivity activity = activity_of(id);
    status_line_->setText(statuses_.status_line(id, activity));
    auto_button_->setText(activity.background ? QStringLiteral("Stop &background sync")
                                              : QStringLiteral("Start &background sync"));
    // An unsaved profile is named after the form: " Home " becomes "Home (not saved)".
    selected_name_->setText(profile_ ? qtext(profile_->name())
                                     : name_->text().trimmed() + QStringLiteral(" (not saved)"));
    update_rows();
    Q_EMIT status_changed(overall_state(), tooltip());
}

QString Window::tooltip() const {
    QStringList lines{QStringLiteral("Pellory")};
    for (const TrayEntry& entry : tray_entries())
        lines << entry.text;
    return lines.join(QLatin1Char('\n'));
}

}  // namespace pellory_bridge::desktop

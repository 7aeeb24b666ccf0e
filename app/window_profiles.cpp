// The window's profile handling: the picker, the form, saving, removing and the task file.

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QMimeDatabase>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QUrl>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "desktop/autostart.hpp"
#include "pellory_bridge/text/whitespace.hpp"
#include "window.hpp"

namespace pellory_bridge::desktop {

namespace {

// Takes the bytes as UTF-8, the same encoding toStdString() writes, so text survives the trip
// between the form and the Profile fields unchanged.
QString qtext(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

// Fills the list from the store, seeds the earlier sync times and puts the first profile in the
// form. An unreadable file is reported but does not stop the start. With an empty list no profile
// is shown, and refresh_picker() then adds the "not saved" entry instead.
void Window::load_profiles() {
    const ProfileStore::Loaded loaded = profile_store_.inspect();
    if (loaded.unreadable) {
        error(qtext("Saved profiles in " + profile_store_.path().string() +
                    " could not be read; saving will keep that file aside and start a new one"));
    }
    profiles_ = loaded.profiles;
    // A profile that synced in an earlier session is not "not synced yet": its state file
    // says when it last did.
    for (const Profile& p : profiles_) {
        // The error_code overload keeps a missing state file from throwing: a profile that never
        // synced is simply skipped and gets no earlier time.
        std::error_code ec;
        // The configuration is built only to learn where the state file lies, so no password is
        // looked up for it.
        const auto state = SyncService().config_for(p, std::string()).state_path;
        const auto written = std::filesystem::last_write_time(state, ec);
        if (!ec) {
            // The file clock has its own epoch, so the time is moved to the system clock before it
            // is counted in seconds. The cast drops fractions: 1000.9 s becomes 1000.
            statuses_.set_earlier_sync(
                p.id(), QDateTime::fromSecsSinceEpoch(std::chrono::duration_cast<std::chrono::seconds>(
                                                          std::chrono::file_clock::to_sys(written)
                                                              .time_since_epoch())
                                                          .count()));
        }
    }
    // With a locked keyring the form is filled but the password is not read, so the field stays
    // empty until something else fetches it.
    if (!profiles_.empty())
        show_profile(profiles_.front(), !CredentialVault::locked());
    refresh_picker();
}

// Rebuilds the picker from profiles_ and selects the entry that matches profile_. Call it after
// either of them changes, and after the name field is set, because an unsaved draft takes its
// label from there.
void Window::refresh_picker() {
    refresh_rows();
    picker_->clear();
    int current = -1;
    for (const Profile& p : profiles_) {
        // The count before the item is added is the index it will get: for the third profile it is
        // 2.
        if (profile_ && p.id() == profile_->id())
            current = picker_->count();
        picker_->addItem(qtext(p.name()), qtext(p.id()));
    }
    // Reached with no profile_ at all, and also when profile_ has an id that is not in the list,
    // as after a failed save of a new profile. With two saved profiles the draft lands at index 2,
    // behind them.
    if (current < 0) {
        // The form holds a profile that is not saved yet.
        current = picker_->count();
        const QString name = name_->text().trimmed();
        picker_->addItem((name.isEmpty() ? QString::fromUtf8(DEFAULT_PROFILE_NAME) : name) +
                             QStringLiteral(" (not saved)"),
                         QString());
    }
    picker_->setCurrentIndex(current);
    // Follows the saved list, not the form, so the button also works on a draft while other
    // profiles exist; remove_profile() then just drops the draft.
    remove_button_->setEnabled(!profiles_.empty());
}

// Moves the whole form to one profile: fields, plan, conflicts and state. Pass read_password as
// false to leave the keychain alone.
void Window::show_profile(const Profile& profile, bool read_password) {
    // The window keeps its own copy, so later edits in the form do not touch the entry in
    // profiles_ until a save reloads the list.
    profile_ = profile;
    name_->setText(qtext(profile.name()));
    source_->setText(qtext(profile.source_path()));
    url_->setText(qtext(profile.collection_url()));
    username_->setText(qtext(profile.username()));
    verify_tls_->setChecked(profile.verify_tls());
    take_completion_->setChecked(profile.take_remote_completion());
    take_changes_->setChecked(profile.take_remote_changes());
    // Cleared before the lookup, so a profile with no stored password, or a keychain that fails,
    // cannot leave the previous profile's password in the field.
    password_->clear();
    // Each profile shows its own last plan and conflicts, never another one's.
    show_plan(profile.id());
    const auto conflicts = conflict_plans_.find(profile.id());
    if (conflicts != conflict_plans_.end())
        show_conflicts(conflicts->second);
    else
        conflicts_->setVisible(false);
    collections_->setVisible(false);
    show_other_state(profile.id());
    // The form is usable without the password: a keychain that fails is reported, not fatal.
    if (read_password) {
        guarded([&] {
            if (const auto stored = vault_.password(profile.id()))
                password_->setText(qtext(*stored));
        });
    }
    update_status();
}

void Window::select_profile(int index) {
    // Entries are matched by the id kept as item data, not by name or position, so two profiles
    // with the same name stay distinct.
    const QString id = picker_->itemData(index).toString();
    for (const Profile& p : profiles_) {
        if (qtext(p.id()) == id) {
            show_profile(p, true);
            // An unsaved profile left behind is dropped from the list, as a discarded draft.
            refresh_picker();
            return;
        }
    }
}

void Window::add_profile() {
    // Without profile_ the next profile_from_form() creates a new profile; if it were kept, the
    // new entries would overwrite the profile shown before.
    profile_.reset();
    name_->setText(QString::fromUtf8(DEFAULT_PROFILE_NAME));
    for (QLineEdit* field : {source_, url_, username_, password_})
        field->clear();
    verify_tls_->setChecked(true);
    take_completion_->setChecked(false);
    take_changes_->setChecked(false);
    conflicts_->setVisible(false);
    collections_->setVisible(false);
    other_state_->setVisible(false);
    show_plan(std::string());
    // Runs after the name field is set, since the draft's entry in the picker is labelled from it.
    refresh_picker();
    update_status();
    name_->setFocus();
    // The default name is selected whole, so typing replaces it.
    name_->selectAll();
}

void Window::remove_profile() {
    // A profile_ alone does not mean saved: profile_from_form() sets it for drafts too. Only an id
    // found in profiles_ counts, and only then is the question asked.
    const bool saved = profile_ && std::any_of(profiles_.begin(), profiles_.end(),
                                               [&](auto& p) { return p.id() == profile_->id(); });
    if (saved) {
        QMessageBox ask(QMessageBox::Question, QStringLiteral("Remove profile"),
                        QStringLiteral("Remove the profile \u201c%1\u201d and its saved password? "
                                       "The task file and the tasks on the server stay as they "
                                       "are.")
                            .arg(qtext(profile_->name())),
                        QMessageBox::NoButton, this);
        ask.setObjectName("remove_question");
        QPushButton* remove =
            ask.addButton(QStringLiteral("&Remove"), QMessageBox::DestructiveRole);
        // Cancel is the default, so pressing Enter by habit removes nothing.
        ask.setDefaultButton(ask.addButton(QMessageBox::Cancel));
        ask.exec();
        if (ask.clickedButton() != remove)
            return;
    }
    guarded([&] {
        if (!saved) {
            profile_.reset();  // nothing stored yet: the draft is simply dropped
            // Leaves only the lambda: the code below still runs and puts another profile, or an
            // empty form, in place of the draft.
            return;
        }
        // A copy, because profile_ is reset below while the id is still needed for the keychain.
        const std::string id = profile_->id();
        // Checked before anything is cleared, so a refused removal leaves the profile, its waiting
        // jobs and its background run as they were.
        if (jobs_.syncing(id))
            throw std::runtime_error("Wait for the running sync of this profile to end");
        jobs_.clear_waiting(id);
        background_.stop(id);
        keyring_waits_.erase(id);
        statuses_.erase(id);
        other_states_.erase(id);
        plans_.erase(id);
        conflict_plans_.erase(id);
        if (const auto aside = profile_store_.delete_profile(id))
            append(qtext("The unreadable profiles file was kept as " + aside->string()));
        std::erase_if(profiles_, [&](const Profile& p) { return p.id() == id; });
        // Taken before the reset, which would leave no name for the message.
        const QString name = qtext(profile_->name());
        profile_.reset();
        append(QStringLiteral("Profile \u201c") + name + QStringLiteral("\u201d removed."));
        // The password goes too; a keychain that fails leaves it behind, which is said.
        vault_.delete_password(id);
    });
    // The form must not keep pointing at a removed profile: the first remaining one is shown, or a
    // fresh draft when none is left.
    if (!profiles_.empty()) {
        show_profile(profiles_.front(), true);
        refresh_picker();
    } else {
        add_profile();
    }
}

// Turns the form into a Profile and stores it in profile_ as well. That side effect keeps the
// identity stable: a draft used twice is created on the first call and only updated on the second.
Profile Window::profile_from_form() {
    const std::string name = name_->text().toStdString();
    const std::string source = source_->text().toStdString();
    const std::string url = url_->text().toStdString();
    const std::string username = username_->text().toStdString();
    // Starting from the existing fields carries over whatever the form does not show, the id among
    // them; only the seven fields set below are replaced.
    Profile::Fields f = profile_ ? profile_->fields()
                                 : Profile::create({.name = name,
                                                    .source_path = source,
                                                    .collection_url = url,
                                                    .username = username})
                                       .fields();
    f.name = normalise_profile_name(name);
    f.source_path = normalise_source_path(source);
    f.collection_url = trim(url);
    f.username = trim(username);
    f.verify_tls = verify_tls_->isChecked();
    f.take_remote_completion = take_completion_->isChecked();
    f.take_remote_changes = take_changes_->isChecked();
    profile_ = Profile(std::move(f));
    return *profile_;
}

// Gives the profile and a non-empty password, or throws with the message for the user. The typed
// password wins over the stored one, so a new password can be tried before it is saved.
std::pair<Profile, std::string> Window::credentials() {
    Profile profile = profile_from_form();
    if (profile.source_path().empty())
        throw std::invalid_argument(CHOOSE_TASK_FILE_MESSAGE);
    std::string password = password_->text().toStdString();
    if (password.empty()) {
        if (const auto stored = vault_.password(profile.id()))
            password = *stored;
    }
    // A saved password behind a keyring whose unlock prompt was dismissed reads as none.
    if (password.empty() && CredentialVault::locked())
        throw std::invalid_argument(LOCKED_PASSWORD_MESSAGE);
    if (password.empty())
        throw std::invalid_argument(NEED_PASSWORD_MESSAGE);
    // The keyring answered (or was not needed): whatever waited for it can go on.
    if (!keyring_waits_.empty() && !CredentialVault::locked())
        resume_after_keyring();
    return {std::move(profile), std::move(password)};
}

// Stores the profile without its password, which save() handles. An unchanged profile returns
// early, so the file is not rewritten for nothing.
void Window::keep_profile(const Profile& profile) {
    const auto known = std::find_if(profiles_.begin(), profiles_.end(),
                                    [&](const Profile& p) { return p.id() == profile.id(); });
    if (known != profiles_.end() && *known == profile)
        return;
    // Only a saved profile whose collection URL changed is marked as moved; a new one has no
    // earlier collection. The comparison needs the old entry, so it comes before the list is
    // reloaded.
    if (known != profiles_.end() && known->collection_url() != profile.collection_url())
        moved_profiles_.insert(profile.id());
    if (const auto aside = profile_store_.upsert(profile))
        append(qtext("The unreadable profiles file was kept as " + aside->string()));
    // Worked out before the reload, because assigning to profiles_ invalidates the iterator.
    const bool first = known == profiles_.end();
    profiles_ = profile_store_.load();
    refresh_picker();
    if (first)
        append(QStringLiteral("Profile saved before its first sync."));
}

void Window::choose_file() {
    guarded([&] {
        const QString chosen = QFileDialog::getOpenFileName(
            this, QStringLiteral("Choose task file"), QDir::homePath(),
            QStringLiteral("Task files (*.TODO *.todo *.md);;All files (*)"));
        // A cancelled dialog returns an empty string, and the path already in the field is kept.
        if (!chosen.isEmpty())
            source_->setText(chosen);
    });
}

// Answers false only when the query finished and named no application. A missing tool, a failed
// start or a timeout all count as true, so doubt never blocks the attempt to open.
bool Window::has_application_for(const QString& path) const {
    // Without xdg-mime there is no way to tell: let the desktop try.
    const QString xdg_mime = QStandardPaths::findExecutable(QStringLiteral("xdg-mime"));
    if (xdg_mime.isEmpty())
        return true;
    QProcess query;
    query.start(xdg_mime, {QStringLiteral("query"), QStringLiteral("default"),
                           QMimeDatabase().mimeTypeForFile(path).name()});
    // Blocks the window for at most five seconds.
    if (!query.waitForFinished(5000))
        return true;
    return !query.readAllStandardOutput().trimmed().isEmpty();
}

void Window::open_task_file() {
    guarded([&] {
        const std::string path = normalise_source_path(source_->text().toStdString());
        if (path.empty())
            throw std::invalid_argument(CHOOSE_TASK_FILE_MESSAGE);
        const QString file = qtext(path);
        // The desktop is asked to open the file only if the first test passes; a failure of either
        // leads to the offer to open the folder.
        if (has_application_for(file) && QDesktopServices::openUrl(QUrl::fromLocalFile(file)))
            return;
        const QString folder = QFileInfo(file).absolutePath();
        error(QStringLiteral("No application is set to open ") + file);
        QMessageBox ask(QMessageBox::Information, QStringLiteral("Open task file"),
                        QStringLiteral("No application on this desktop opens %1. Open the folder "
                                       "that holds it instead?")
                            .arg(QFileInfo(file).fileName()),
                        QMessageBox::NoButton, this);
        ask.setObjectName("open_folder_question");
        QPushButton* open = ask.addButton(QStringLiteral("Open &folder"), QMessageBox::AcceptRole);
        ask.setDefaultButton(open);
        ask.addButton(QMessageBox::Cancel);
        ask.exec();
        if (ask.clickedButton() == open && !QDesktopServices::openUrl(QUrl::fromLocalFile(folder)))
            error(QStringLiteral("No application opens the folder ") + folder);
    });
}

// Stores the password and the profile together, then reloads the list and informs the background
// runs. Each check throws before anything is written, and guarded() ends the save there.
void Window::save() {
    guarded([&] {
        // Trimmed as profile_from_form() trims it, so stray spaces around a URL do not hide it
        // from the lookup.
        const QString url = url_->text().trimmed();
        if (not_collections_.count(url) > 0) {
            // A server or home URL would fail every sync: the collections below it are offered.
            collections_->setVisible(collection_list_->count() > 0);
            throw std::invalid_argument(
                "Not saved: " + url.toStdString() +
                " is not a task collection. Choose one of the collections found there, then "
                "save.");
        }
        const Profile profile = profile_from_form();
        // Only the field counts here: unlike credentials(), a save does not fall back to the
        // stored password. The text is not trimmed, as spaces can belong to a password.
        const std::string password = password_->text().toStdString();
        if (password.empty())
            throw std::invalid_argument(NEED_PASSWORD_MESSAGE);
        // Both or neither: the secret first (the step that fails most), then the file; should
        // the file fail, the secret goes back to what it was.
        const std::optional<std::string> before = vault_.password(profile.id());
        vault_.set_password(profile.id(), password);
        std::optional<std::filesystem::path> aside;
        try {
            aside = profile_store_.upsert(profile);
        } catch (...) {
            try {
                if (before)
                    vault_.set_password(profile.id(), *before);
                else
                    vault_.delete_password(profile.id());
            } catch (const std::exception&) {
                // The failure of the save is what the user needs to see.
            }
            // The inner handler has ended by now, so this rethrows the store's exception even if
            // restoring the secret failed too.
            throw;
        }
        if (aside)
            append(qtext("The unreadable profiles file was kept as " + aside->string()));
        profiles_ = profile_store_.load();
        refresh_picker();
        // The next background run uses what was saved, the new password included.
        background_.update(profile, password);
        append(QStringLiteral("Profile saved. Secret stored in the system keychain."));
    });
}

void Window::set_start_at_login(bool enabled) {
    guarded([&] {
        // Comes before the message, so a failure here never logs that the setting was changed.
        set_autostart(enabled, QCoreApplication::applicationFilePath().toStdString());
        append(enabled ? QStringLiteral("Pellory will start hidden in the tray at login.")
                       : QStringLiteral("Pellory will no longer start at login."));
    });
}

}  // namespace pellory_bridge::desktop

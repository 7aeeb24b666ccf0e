#include "window.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QColor>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QMimeDatabase>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTableWidget>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "desktop/autostart.hpp"
#include "pellory_bridge/text/whitespace.hpp"
#include "plan_view.hpp"

namespace pellory_bridge::desktop {

namespace {

QString qtext(const std::string& text) {
    return QString::fromStdString(text);
}

// "1 task", "3 tasks"
QString tasks_text(std::size_t n) {
    return n == 1 ? QStringLiteral("1 task") : QStringLiteral("%1 tasks").arg(n);
}

// The recent activity keeps this many lines; the log keeps the detail.
constexpr int ACTIVITY_LIMIT = 50;

// How often a locked keyring is asked (without a prompt) whether it has been unlocked.
constexpr int KEYRING_POLL_MS = 3000;

}  // namespace

Window::Window(QWidget* parent) : QMainWindow(parent) {
    setWindowTitle(QStringLiteral("Pellory"));
    setWindowIcon(app_icon());
    // Fits a 1366×768 screen with its panel; a smaller one scrolls the content.
    resize(preferred_size(screen() != nullptr ? screen()->availableGeometry().size()
                                              : QSize(1366, 768)));
    build_widgets();
    connect_jobs();
    keyring_poll_ = new QTimer(this);
    keyring_poll_->setInterval(KEYRING_POLL_MS);
    connect(keyring_poll_, &QTimer::timeout, this, [this] {
        if (!CredentialVault::locked())
            resume_after_keyring();
    });
    load_profiles();
    // Status first; a first start has nothing to show but the form.
    if (profiles_.empty())
        show_settings();
    else
        show_overview();
    // A locked keyring would prompt before any window or icon says who asks: the passwords
    // are read once the event loop runs, after the tray icon is up.
    if (CredentialVault::locked())
        QTimer::singleShot(0, this, &Window::start_saved_background_syncs);
    else
        start_saved_background_syncs();
    update_status();
}

Window::~Window() {
    jobs_.shut_down();
    background_.stop_all();
}

void Window::connect_jobs() {
    connect(&jobs_, &JobQueue::started, this, &Window::job_started);
    connect(&jobs_, &JobQueue::progress, this, &Window::job_progress);
    connect(&jobs_, &JobQueue::succeeded, this, &Window::job_succeeded);
    connect(&jobs_, &JobQueue::failed, this, &Window::job_failed);
    connect(&jobs_, &JobQueue::ended, this, [this] {
        set_busy(false);
        update_status();
    });
    connect(&jobs_, &JobQueue::queued, this, [this](const SyncRequest& r) {
        if (!r.background)
            append(QStringLiteral("A sync is running; this one starts when it ends."));
    });
    connect(&background_, &BackgroundSync::due, this, [this](const SyncRequest& request) {
        if (!quitting_)
            start_job(JobKind::sync, request);
    });
}

// ---------------------------------------------------------------------------------------------
// Jobs

void Window::test_connection() {
    guarded([&] {
        auto [profile, password] = credentials();
        if (!jobs_.start_test(profile, password))
            error(QStringLiteral("Wait for the running job to end"));
    });
}

void Window::sync(bool preview) {
    guarded([&] {
        auto [profile, password] = credentials();
        if (!preview)
            keep_profile(profile);
        // The run, its plan and its outcome are on the overview.
        show_overview();
        start_job(preview ? JobKind::preview : JobKind::sync,
                  SyncRequest{profile, password, {.dry_run = preview}, false});
    });
}

void Window::sync_profile(const std::string& profile_id) {
    if (in_form(profile_id) || profile_id.empty()) {
        sync_now();
        return;
    }
    guarded([&] {
        const auto p = std::find_if(profiles_.begin(), profiles_.end(),
                                    [&](const Profile& q) { return q.id() == profile_id; });
        if (p == profiles_.end())
            return;
        const auto password = vault_.password(profile_id);
        if (!password || password->empty())
            throw std::invalid_argument("\u201c" + p->name() +
                                        "\u201d needs its password: "
                                        "enter it and save");
        if (!keyring_waits_.empty())
            resume_after_keyring();
        start_job(JobKind::sync, SyncRequest{*p, *password, {}, false});
    });
}

void Window::keep_file_version() {
    guarded([&] {
        std::set<std::string> chosen;
        for (int row = 0; row < conflict_table_->rowCount(); ++row) {
            const QTableWidgetItem* item = conflict_table_->item(row, 0);
            if (item != nullptr && item->checkState() == Qt::Checked)
                chosen.insert(item->data(Qt::UserRole).toString().toStdString());
        }
        if (chosen.empty())
            throw std::invalid_argument("Tick the tasks whose file version should be kept");
        auto [profile, password] = credentials();
        keep_profile(profile);
        // The other conflicts, if any, stay as they are; everything else is written.
        start_job(JobKind::sync,
                  SyncRequest{profile,
                              password,
                              {.resolve_local = ResolveLocal::only(std::move(chosen)),
                               .skip_conflicts = true},
                              false});
    });
}

void Window::sync_skipping_conflicts() {
    guarded([&] {
        auto [profile, password] = credentials();
        keep_profile(profile);
        start_job(JobKind::sync, SyncRequest{profile, password, {.skip_conflicts = true}, false});
    });
}

void Window::cancel() {
    if (!jobs_.busy())
        return;
    jobs_.cancel();
    cancel_button_->setEnabled(false);
    append(QStringLiteral("Cancelling\u2026"));
}

void Window::start_job(JobKind kind, SyncRequest request) {
    // A run asked for by hand uses what the form holds from now on, in the background too.
    if (!request.background && !request.options.dry_run)
        background_.update(request.profile, request.password);
    jobs_.start_sync(kind, std::move(request));
}

void Window::job_started(const Job& job) {
    statuses_.set_next_retry(job.profile_id, QDateTime());
    set_busy(true);
    update_status();
}

void Window::job_progress(const Job& job, const JobProgress& p) {
    if (p.writes == 0) {
        progress_->setRange(0, 1);
        progress_->setValue(1);
        progress_->setFormat(QStringLiteral("Nothing to write"));
    } else {
        progress_->setRange(0, p.writes);
        progress_->setValue(p.written);
        progress_->setFormat(QStringLiteral("%v of %m written"));
    }
    if (in_form(job.profile_id))
        update_status();
}

void Window::job_succeeded(const Job& job, const QVariant& value) {
    const std::string& id = job.profile_id;
    if (job.kind == JobKind::test) {
        const auto report = value.value<ConnectionReport>();
        if (!report.connected && !report.collections.empty()) {
            // Not a failure: the server answered, and the box below offers its collections.
            log_for(id,
                    qtext(report.message).section(QLatin1Char('\n'), 0, 0) +
                        QStringLiteral(" Choose one of the %1 task collections found there.")
                            .arg(report.collections.size()),
                    false);
        } else {
            log_for(id, qtext(report.message), !report.connected);
        }
        if (report.connected)
            collections_->setVisible(false);
        else
            show_collections(report.collections);
        not_collections_.erase(url_->text().trimmed());
        if (!report.connected && !report.collections.empty())
            not_collections_.insert(url_->text().trimmed());
        return;
    }
    const auto result = value.value<SyncResult>();
    if (result.other_state) {
        other_states_.insert_or_assign(id, OtherStateStop{*result.other_state, result.dry_run});
        conflict_plans_.erase(id);
        if (in_form(id))
            show_other_state(id);
    } else if (other_states_.erase(id) > 0 && in_form(id)) {
        // A run that got as far as a plan no longer meets another state's objects (taken
        // over, or the form now names another collection): the offer is over.
        other_state_->setVisible(false);
    }
    if (result.taken_over > 0) {
        log_for(id,
                QStringLiteral("Took over %1 of this file already on the server.")
                    .arg(tasks_text(result.taken_over)),
                false);
    }
    if (!result.other_state) {
        plans_[id] = ShownPlan{result, job.kind, QDateTime::currentDateTime()};
        if (in_form(id))
            show_plan(id);
    }
    // Once per run, like the command line: an insecure connection, an unsaved cache.
    for (const std::string& warning : result.warnings)
        log_for(id, QString::fromStdString(warning), true);
    if (job.kind == JobKind::sync)
        background_.succeeded(id);
    JobReport report = report_sync(job, result, profile_name(id), statuses_.status_of(id));
    if (report.record && !result.warnings.empty()) {
        QString first = QString::fromStdString(result.warnings.front());
        first.remove(QStringLiteral("Warning: "));
        report.outcome += (report.outcome.isEmpty() ? QString() : QStringLiteral("; ")) +
                          QStringLiteral("warning: ") + first;
    }
    apply(job, report);
    if (job.kind == JobKind::sync && !result.stopped_on_conflicts && !result.other_state)
        statuses_.set_next_retry(id, QDateTime());
}

void Window::job_failed(const Job& job, const JobFailure& failure) {
    const std::string& id = job.profile_id;
    apply(job, report_failure(job, failure, profile_name(id), statuses_.status_of(id)));
    if (failure.cancelled || job.kind != JobKind::sync)
        return;
    // An edit that did not reach the server is tried again without waiting for the next one.
    if (background_.running(id))
        statuses_.set_next_retry(id, background_.failed(id));
    if (failure.kind == FailureKind::password_refused && in_form(id)) {
        password_->setFocus();
        password_->selectAll();
    }
    update_status();
}

void Window::apply(const Job& job, const JobReport& report) {
    const std::string& id = job.profile_id;
    if (!report.log.isEmpty())
        log_for(id, report.log, report.error);
    if (report.conflicts == JobReport::Conflicts::show) {
        const std::vector<SyncAction>& plan = plans_[id].result.actions;
        if (job.kind != JobKind::preview)
            conflict_plans_[id] = plan;
        if (in_form(id))
            show_conflicts(plan);
    } else if (report.conflicts == JobReport::Conflicts::clear) {
        conflict_plans_.erase(id);
        if (in_form(id))
            conflicts_->setVisible(false);
    }
    if (report.record) {
        statuses_.record(id, report.state, report.outcome);
        statuses_.set_trouble(id, report.trouble, report.conflict_count, report.delivered);
    }
    if (!report.activity.isEmpty())
        add_activity(id, report.activity, report.error);
    if (report.notification && job.background && !isVisible())
        Q_EMIT notification(report.notification->title, report.notification->text,
                            report.notification->failed);
    update_status();
}

void Window::set_busy(bool busy) {
    for (QPushButton* b : {test_button_, preview_button_, sync_button_, skip_button_,
                           take_over_button_})
        b->setEnabled(!busy);
    keep_button_->setEnabled(!busy && keepable_conflicts_);
    cancel_button_->setEnabled(busy);
    progress_->setVisible(busy);
    if (busy) {
        // Busy indicator until the plan is made and the writes begin.
        progress_->setRange(0, 0);
        progress_->setValue(0);
    }
}

void Window::present(const SyncResult& result) {
    const std::string id = profile_ ? profile_->id() : std::string();
    const JobKind kind = result.dry_run ? JobKind::preview : JobKind::sync;
    plans_[id] = ShownPlan{result, kind, QDateTime::currentDateTime()};
    show_plan(id);
    // Recorded and told as a finished run of this kind would be.
    const Job job{kind, id, nullptr, false, false, 0};
    apply(job, report_sync(job, result, profile_name(id), statuses_.status_of(id)));
    show_conflicts(result.actions);
}

void Window::show_plan(const std::string& profile_id) {
    const auto it = plans_.find(profile_id);
    if (it == plans_.end()) {
        fill_plan_table(*plan_table_, {});
        plan_summary_->setText(QStringLiteral("No preview or sync yet."));
        plan_box_->setVisible(false);
        return;
    }
    const ShownPlan& shown = it->second;
    fill_plan_table(*plan_table_, shown.result.actions);
    // The table is for deciding before anything is written; a sync's outcome is in the
    // status and the activity.
    plan_box_->setVisible(shown.kind == JobKind::preview);
    const QString label = shown.result.stopped_on_conflicts ? QStringLiteral("Stopped on conflicts")
                          : shown.kind == JobKind::preview  ? QStringLiteral("Preview")
                                                            : QStringLiteral("Sync");
    plan_summary_->setText(label + QStringLiteral(" at ") + clock_time(shown.at) +
                           QStringLiteral(" \u2014 ") + plan_summary(shown.result.actions));
}

void Window::show_conflicts(const std::vector<SyncAction>& plan) {
    conflict_table_->setRowCount(0);
    keepable_conflicts_ = false;
    bool any_delivered = false;
    for (const SyncAction& action : plan) {
        if (action.kind != ActionKind::CONFLICT)
            continue;
        const ConflictView view = describe_conflict(action);
        const int row = conflict_table_->rowCount();
        conflict_table_->insertRow(row);
        auto* task = new QTableWidgetItem(view.title);
        QString tip = view.title + QStringLiteral(": ") + view.explanation;
        if (view.line > 0)
            tip += QStringLiteral(" (line %1 of the task file)").arg(view.line);
        if (view.can_keep_file_version) {
            task->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable | Qt::ItemIsSelectable);
            // Nothing is ticked until the user says so: keeping the file's version overwrites
            // the change made elsewhere.
            task->setCheckState(Qt::Unchecked);
            keepable_conflicts_ = true;
        } else {
            // No box to tick where keeping the file's version would settle nothing.
            task->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
            tip += QStringLiteral("\nKeeping the file's version does not settle this one: edit "
                                  "the task file, or sync the rest");
        }
        task->setData(Qt::UserRole, view.source_id);
        task->setData(Qt::UserRole + 1, view.line);
        task->setToolTip(tip);
        conflict_table_->setItem(row, 0, task);
        const QStringList* columns[] = {&view.delivered, &view.file, &view.server};
        for (int c = 0; c < 3; ++c) {
            auto* cell = new QTableWidgetItem(columns[c]->join(QLatin1Char('\n')));
            cell->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
            conflict_table_->setItem(row, c + 1, cell);
        }
        any_delivered = any_delivered || !view.delivered.join(QString()).isEmpty();
    }
    // Without a record of what was delivered the column would be empty on every row.
    conflict_table_->setColumnHidden(1, !any_delivered);
    conflicts_->setVisible(conflict_table_->rowCount() > 0);
    keep_button_->setEnabled(keepable_conflicts_ && !jobs_.busy());
    fit_conflict_table();
}

void Window::show_collections(const std::vector<FoundCollection>& collections) {
    collection_list_->clear();
    for (const FoundCollection& c : collections) {
        auto* item = new QListWidgetItem(
            qtext(c.display_name) + QStringLiteral("  \u2014  ") + qtext(c.url), collection_list_);
        item->setData(Qt::UserRole, qtext(c.url));
        item->setToolTip(qtext(c.url));
    }
    if (collection_list_->count() > 0)
        collection_list_->setCurrentRow(0);
    use_collection_button_->setEnabled(collection_list_->count() > 0);
    collections_->setVisible(collection_list_->count() > 0);
}

void Window::use_collection() {
    const QListWidgetItem* item = collection_list_->currentItem();
    if (item == nullptr)
        return;
    const QString url = item->data(Qt::UserRole).toString();
    url_->setText(url);
    collections_->setVisible(false);
    append(QStringLiteral("Collection URL set to ") + url +
           QStringLiteral(". Save the profile to keep it."));
    url_->setFocus();
}

void Window::show_other_state(const std::string& profile_id) {
    const auto it = other_states_.find(profile_id);
    if (it == other_states_.end()) {
        other_state_->setVisible(false);
        return;
    }
    const OtherState& found = it->second.found;
    // The story differs: a profile whose collection URL changed met its own earlier tasks
    // (another spelling of the same collection, or one it used before); a new profile met
    // those of one made again or lost.
    const QString whose =
        moved_profiles_.count(profile_id) > 0
            ? QStringLiteral("written by Pellory for this profile before its collection URL "
                             "changed (the same collection under another address, or one it "
                             "used before)")
            : QStringLiteral("written by Pellory for an earlier profile with these settings (one "
                             "made again, or lost with an unreadable profiles file)");
    QString text = QStringLiteral(
                       "The collection already holds %1 of this task file, %2. Syncing this "
                       "profile as a new one would put every task there a second time, so "
                       "nothing was written. Take them over to sync those tasks from now on, or "
                       "leave them for now.")
                       .arg(tasks_text(found.task_count), whose);
    if (found.other_count > 0) {
        text += QStringLiteral(
                    " %1 more earlier profile(s) left copies of some tasks as well; "
                    "those stay as they are.")
                    .arg(found.other_count);
    }
    other_state_text_->setText(text);
    // Nothing was planned, so no conflict of an earlier run applies any more.
    conflicts_->setVisible(false);
    other_state_->setVisible(true);
}

void Window::take_over() {
    guarded([&] {
        auto [profile, password] = credentials();
        const auto it = other_states_.find(profile.id());
        if (it == other_states_.end())
            throw std::invalid_argument("Nothing to take over: sync the profile first");
        // The rebuilt state belongs to this profile's ID: it must be the saved one.
        keep_profile(profile);
        SyncCallOptions options;
        options.dry_run = it->second.dry_run;
        options.take_over_bridge_id = it->second.found.bridge_id;
        start_job(options.dry_run ? JobKind::preview : JobKind::sync,
                  SyncRequest{profile, password, options, false});
    });
}

void Window::leave_other_state() {
    other_state_->setVisible(false);
    append(
        QStringLiteral("Nothing was taken over. Each sync of this profile stops at the same "
                       "point until you take the tasks over."));
}

// ---------------------------------------------------------------------------------------------
// Log, activity and window

void Window::add_activity(const std::string& profile_id, const QString& text, bool failed) {
    auto* item = new QListWidgetItem(QDateTime::currentDateTime().toString(QStringLiteral("HH:mm")) +
                                     QStringLiteral("  ") + profile_name(profile_id) +
                                     QStringLiteral(": ") + text);
    if (failed)
        item->setForeground(QColor(0xa3, 0x3a, 0x1e));
    activity_->insertItem(0, item);
    while (activity_->count() > ACTIVITY_LIMIT)
        delete activity_->takeItem(activity_->count() - 1);
}

void Window::show_overview() {
    pages_->setCurrentWidget(overview_page_);
}

void Window::show_settings() {
    pages_->setCurrentWidget(settings_page_);
}

void Window::show_profile_status(const std::string& profile_id) {
    if (!in_form(profile_id) || !profile_) {
        for (int i = 0; i < picker_->count(); ++i) {
            if (picker_->itemData(i).toString().toStdString() == profile_id) {
                picker_->setCurrentIndex(i);
                select_profile(i);
                break;
            }
        }
    }
    show_overview();
}

void Window::append(const QString& text) {
    log_->appendPlainText(text);
    // The newest line stays in view, also when the log was scrolled up or is not shown yet.
    log_->verticalScrollBar()->setValue(log_->verticalScrollBar()->maximum());
}

void Window::error(const QString& message) {
    append(QStringLiteral("[") + clock_time(QDateTime::currentDateTime()) +
           QStringLiteral("] Error: ") + message);
}

void Window::log_for(const std::string& profile_id, const QString& text, bool failed) {
    append(QStringLiteral("[") + clock_time(QDateTime::currentDateTime()) + QStringLiteral("] ") +
           profile_name(profile_id) + QStringLiteral(": ") +
           (failed ? QStringLiteral("Error: ") : QString()) + text);
}

void Window::clear_log() {
    log_->clear();
    activity_->clear();
}

void Window::guarded(const std::function<void()>& action) {
    // Qt must never see an exception leave a slot; every failure ends up in the log.
    try {
        action();
    } catch (const std::exception& e) {
        error(QString::fromUtf8(e.what()));
    } catch (...) {
        error(QStringLiteral("Unexpected failure"));
    }
}

void Window::show_window() {
    show();
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    raise();
    activateWindow();
}

void Window::quit_application() {
    // Should the platform ask the windows to close on the way out, this one must not refuse.
    quitting_ = true;
    stop_watching();
    jobs_.shut_down();
    QCoreApplication::quit();
}

bool Window::tray_available() const {
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void Window::closeEvent(QCloseEvent* event) {
    if (!quitting_ && tray_ != nullptr && tray_->isVisible() && tray_available()) {
        // Keep running in the tray; background sync goes on.
        hide();
        event->ignore();
        return;
    }
    stop_watching();
    jobs_.cancel();
    event->accept();
    Q_EMIT closed();
}

}  // namespace pellory_bridge::desktop

/*
 * Turns the end of a job into the texts and flags of a JobReport: log line, recent activity,
 * recorded outcome, tray state and notification. report_sync() takes a result and report_failure()
 * a failure, and both build their wording from the small text functions above them. They keep no
 * state of their own; what the profile showed before comes in as a ProfileStatus. Its outcome text
 * is compared with the new one to decide whether a background job notifies again, so the outcome
 * wordings also act as keys.
 */
#include "desktop/outcome.hpp"

#include <exception>

#include "pellory_bridge/ical/vtodo.hpp"

namespace pellory_bridge::desktop {

namespace {

QString quoted(const QString& text) {
    return QStringLiteral("\u201c") + text + QStringLiteral("\u201d");
}

// Writes named by title in a line of the recent activity; the rest are counted.
constexpr int TITLES_SHOWN = 3;

std::size_t conflicts_in(const std::vector<SyncAction>& plan) {
    return count_plan(plan).of(ActionKind::CONFLICT);
}

}  // namespace

// The count matters for conflicts alone: 1 gives "conflict", 0 or 2 gives "conflicts". Kinds
// without a wording here fall back to to_string().
QString kind_label(ActionKind kind, std::size_t count) {
    switch (kind) {
        case ActionKind::NOOP:
            return QStringLiteral("unchanged");
        case ActionKind::MARK_MISSING:
            return QStringLiteral("missing");
        case ActionKind::KEEP_MISSING:
            return QStringLiteral("kept missing");
        case ActionKind::CONFLICT:
            return count == 1 ? QStringLiteral("conflict") : QStringLiteral("conflicts");
        default:
            return QString::fromStdString(std::string(to_string(kind)));
    }
}

QString plan_summary(const std::vector<SyncAction>& plan) {
    const PlanCounts counts = count_plan(plan);
    const std::string listed = plan_counts_text(counts, SummaryTense::PLANNED);
    QString out = QString::number(counts.total) + QStringLiteral(" planned");
    // With nothing to list the colon is left out, as in "0 planned".
    if (!listed.empty())
        out += QStringLiteral(": ") + QString::fromStdString(listed);
    return out;
}

// Tries the local task first, then the title inside the server's object, and last the source ID.
// The middle step serves actions that have no local task.
QString task_title(const SyncAction& action) {
    if (action.task)
        return QString::fromStdString(action.task->title);
    if (action.remote && !action.remote->raw_data.empty()) {
        try {
            return QString::fromStdString(canonical_from_ics(action.remote->raw_data).title);
        } catch (const std::exception&) {
            // An unreadable object is named by its ID below.
        }
    }
    return QString::fromStdString(action.source_id);
}

// Gives an empty string when the plan has no conflict; report_sync() uses that as its test for
// conflicts.
QString conflict_titles(const std::vector<SyncAction>& plan) {
    QStringList titles;
    for (const SyncAction& action : plan) {
        if (action.kind == ActionKind::CONFLICT)
            titles << quoted(task_title(action));
    }
    return titles.join(QStringLiteral(", "));
}

QString written_text(const std::vector<SyncAction>& plan) {
    return QString::number(count_plan(plan).writes()) + QStringLiteral(" written");
}

// Five written tasks A to E give “A”, “B”, “C” and 2 more. An empty result means that no action
// counted as a write.
QString written_titles(const std::vector<SyncAction>& plan) {
    QStringList titles;
    std::size_t more = 0;
    for (const SyncAction& action : plan) {
        switch (action.kind) {
            case ActionKind::NOOP:
            case ActionKind::CONFLICT:
            case ActionKind::KEEP_MISSING:
                // Goes on with the next action of the loop. Kinds not listed here count as
                // written, so a new kind that writes nothing has to be added to these cases.
                continue;
            default:
                break;
        }
        if (titles.size() < TITLES_SHOWN)
            titles << quoted(task_title(action));
        else
            ++more;
    }
    QString text = titles.join(QStringLiteral(", "));
    if (more > 0)
        text += QStringLiteral(" and %1 more").arg(more);
    return text;
}

QString failure_headline(const JobFailure& failure, const QString& profile_name) {
    switch (failure.kind) {
        case FailureKind::password_refused:
            return QStringLiteral("The server refused the password for ") + profile_name +
                   QStringLiteral(": enter it again");
        case FailureKind::unreachable:
            return QStringLiteral("Cannot reach ") + failure.host;
        case FailureKind::other:
            break;
    }
    // Only the first line: with_cause() puts the cause on a line of its own below the message, and
    // that belongs in the log, not in a headline.
    return failure.message.section(QLatin1Char('\n'), 0, 0);
}

// The order of the tests decides the report: tasks held under another state, then a stop on
// conflicts, then a preview, and last a completed sync. Each of the first three returns early, so
// the code below may assume that the sync went through.
JobReport report_sync(const Job& job, const SyncResult& result, const QString& profile_name,
                      const ProfileStatus& before) {
    JobReport report;
    // Tasks are named by their titles: a generated ID means nothing to a person.
    const QString ids = conflict_titles(result.actions);
    const bool background_note = job.background;
    if (result.other_state) {
        report.record = true;
        report.state = TrayState::attention;
        report.outcome = QStringLiteral("stopped: its tasks are already on the server");
        report.activity = QStringLiteral("stopped: this file's tasks are already on the server");
        report.error = true;
        report.log = QStringLiteral(
                         "Nothing was written: the collection already holds %1 of this task "
                         "file from an earlier profile. Take them over to go on syncing.")
                         .arg(result.other_state->task_count == 1
                                  ? QStringLiteral("1 task")
                                  : QStringLiteral("%1 tasks").arg(result.other_state->task_count));
        // Only background jobs notify, and only when the outcome differs from the recorded one, so
        // that repeated runs do not bring up the same message.
        if (background_note && before.outcome != report.outcome) {
            report.notification = Notification{
                QStringLiteral("Pellory: tasks already on the server"),
                profile_name + QStringLiteral(": the collection already holds this file's tasks "
                                              "from an earlier profile. Open Pellory to take "
                                              "them over."),
                false};
        }
        return report;
    }
    if (result.stopped_on_conflicts) {
        report.record = true;
        report.state = TrayState::attention;
        report.outcome = QStringLiteral("stopped on conflicts: ") + ids;
        report.error = true;
        report.log = QStringLiteral("Sync stopped before changes because of conflicts: ") + ids;
        report.conflicts = JobReport::Conflicts::show;
        report.trouble = Trouble::conflicts;
        report.conflict_count = conflicts_in(result.actions);
        report.activity = QStringLiteral("stopped, nothing written; waiting for you: ") + ids;
        // The outcome contains the titles, so the same conflicts stay quiet on the next run, while
        // a change from “A” to “A”, “B” notifies again.
        if (background_note && before.outcome != report.outcome) {
            report.notification =
                Notification{QStringLiteral("Pellory: sync stopped on conflicts"),
                             profile_name + QStringLiteral(": ") + conflict_titles(result.actions) +
                                 QStringLiteral(" changed on the server. Open Pellory to choose."),
                             false};
        }
        return report;
    }
    // Both stops are tested before this, so a preview that meets one is reported and recorded as
    // that stop. A preview that gets here leaves record, state and outcome untouched.
    if (job.kind == JobKind::preview) {
        report.log = QStringLiteral("Preview: ") + plan_summary(result.actions);
        report.activity = QStringLiteral("preview: ") + plan_summary(result.actions);
        if (!ids.isEmpty())
            report.conflicts = JobReport::Conflicts::show;
        return report;
    }
    report.record = true;
    report.log = QStringLiteral("Sync complete: ") + plan_summary(result.actions);
    report.delivered = written_titles(result.actions);
    report.activity = report.delivered.isEmpty()
                          ? QStringLiteral("checked, nothing new to deliver")
                          : QStringLiteral("delivered ") + report.delivered;
    // The run went through around the conflicts, so the texts built so far are extended rather
    // than replaced: the activity still names what was delivered.
    if (job.skip_conflicts && !ids.isEmpty()) {
        report.log += QStringLiteral("; left untouched because of conflicts: ") + ids;
        report.state = TrayState::attention;
        report.outcome = written_text(result.actions) + QStringLiteral(", conflicts left: ") + ids;
        report.conflicts = JobReport::Conflicts::show;
        report.trouble = Trouble::conflicts;
        report.conflict_count = conflicts_in(result.actions);
        report.activity += QStringLiteral("; left for you: ") + ids;
        // Only the end of the old outcome is compared, because the number in front changes from
        // run to run. After "3 written, conflicts left: “A”", a run with "0 written, conflicts
        // left: “A”" does not notify.
        if (background_note && !before.outcome.endsWith(QStringLiteral("conflicts left: ") + ids)) {
            report.notification = Notification{
                QStringLiteral("Pellory: changed on the server"),
                profile_name + QStringLiteral(": ") + conflict_titles(result.actions) +
                    QStringLiteral(" changed on the server since the last sync; the other tasks "
                                   "were synced. Open Pellory to choose."),
                false};
        }
    } else {
        report.state = TrayState::idle;
        report.outcome = written_text(result.actions);
        // No conflicts were left behind by choice, so the report asks for those shown earlier to
        // be cleared.
        report.conflicts = JobReport::Conflicts::clear;
    }
    return report;
}

// Cancellation is dealt with first and is not an error: it sets neither the error flag nor a
// notification. Other failures are logged for each kind of job, but only a sync changes the
// profile's recorded status.
JobReport report_failure(const Job& job, const JobFailure& failure, const QString& profile_name,
                         const ProfileStatus& before) {
    JobReport report;
    if (failure.cancelled) {
        report.log = QStringLiteral("Sync cancelled. What was written before is recorded.");
        report.activity = QStringLiteral("cancelled");
        // A cancelled test or preview is logged without being recorded, so the profile keeps the
        // outcome of its last sync.
        if (job.kind == JobKind::sync) {
            report.record = true;
            report.outcome = QStringLiteral("cancelled");
        }
        return report;
    }
    report.error = true;
    const QString headline = failure_headline(failure, profile_name);
    report.activity = QStringLiteral("failed: ") + headline;
    // The log has the engine's message and its cause below the desktop's own words.
    report.log = failure.kind == FailureKind::other
                     ? failure.message
                     : headline + QLatin1Char('\n') + failure.message;
    // Tests and previews end here, with the error in the log and the activity. The old status
    // stays, and later comparisons with it still refer to a sync.
    if (job.kind != JobKind::sync)
        return report;
    report.record = true;
    report.state = TrayState::error;
    report.outcome = QStringLiteral("failed: ") + headline;
    report.trouble = failure.kind == FailureKind::password_refused ? Trouble::password_refused
                     : failure.kind == FailureKind::unreachable    ? Trouble::unreachable
                                                                   : Trouble::failed;
    // Notifies on the change into the error state or when the error reads differently. A server
    // that is unreachable on two runs in a row notifies once; a refused password after that
    // notifies again.
    if (job.background && (before.state != TrayState::error || before.outcome != report.outcome)) {
        // The headline for a refused password already names the profile, so putting the name in
        // front would repeat it.
        const QString text = failure.kind == FailureKind::password_refused
                                 ? headline
                                 : profile_name + QStringLiteral(": ") + headline;
        report.notification =
            Notification{QStringLiteral("Pellory: background sync failed"), text, true};
    }
    return report;
}

}  // namespace pellory_bridge::desktop

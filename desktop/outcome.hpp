#pragma once
// What the desktop makes of a finished job: the profile's new record (state and outcome text),
// the log line, whether the conflicts box shows or clears, and the desktop notification a
// background run deserves while the window is hidden. Words only; the window applies them.

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

#include "desktop/jobs.hpp"
#include "desktop/service.hpp"
#include "desktop/status.hpp"
#include "pellory_bridge/engine/plan/models.hpp"

namespace pellory_bridge::desktop {

struct Notification {
    QString title;
    QString text;
    bool failed = false;
};

struct JobReport {
    bool record = false;  // the profile's record changes to `state` and `outcome`
    TrayState state = TrayState::idle;
    QString outcome;
    QString log;  // without time or profile name
    bool error = false;
    // With `record`: why the profile needs the user now, how many conflicts wait, and what
    // the run delivered ("“Renew passport”, “Call Sam”"; empty when it wrote nothing).
    Trouble trouble = Trouble::none;
    std::size_t conflict_count = 0;
    QString delivered;
    // The line for the recent activity, in titles (without time or profile name); empty for
    // a job that leaves none (a connection test).
    QString activity;
    enum class Conflicts { keep, show, clear } conflicts = Conflicts::keep;
    // For a background run while the window is hidden; none when it would only repeat the
    // last one (the same failure again at each retry).
    std::optional<Notification> notification;
};

// The word for a kind: "create", "update", "unchanged", "missing", "kept missing", "conflict"
// (with a count above one, "conflicts").
QString kind_label(ActionKind kind, std::size_t count = 1);

// "4 planned: 1 update, 3 unchanged", the kinds in ACTION_KINDS_IN_SUMMARY_ORDER.
QString plan_summary(const std::vector<SyncAction>& plan);

// The task's title as the file or, failing that, the server has it; its source ID otherwise.
QString task_title(const SyncAction& action);
// "“Renew passport”, “Call Sam”": the titles of the plan's conflicts.
QString conflict_titles(const std::vector<SyncAction>& plan);
// "3 written": the writes of the plan, unchanged, kept and conflicting tasks aside.
QString written_text(const std::vector<SyncAction>& plan);
// "“Renew passport”, “Call Sam” and 3 more": the titles of the tasks the plan writes.
QString written_titles(const std::vector<SyncAction>& plan);

// The failure's first line as the desktop words it: "The server refused the password for
// Week: enter it again", "Cannot reach dav.example.com", or the message's own first line.
QString failure_headline(const JobFailure& failure, const QString& profile_name);

// `before` is the profile's record before this job.
JobReport report_sync(const Job& job, const SyncResult& result, const QString& profile_name,
                      const ProfileStatus& before);
JobReport report_failure(const Job& job, const JobFailure& failure, const QString& profile_name,
                         const ProfileStatus& before);

}  // namespace pellory_bridge::desktop

// pellory watch [-c FILE]: a sync at start and after each quiet period following a change of the
// task file, a growing wait between attempts after a failure, one line of outcome per sync,
// until Ctrl-C.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/commands.hpp"
#include "cli/credentials.hpp"
#include "cli/explain.hpp"
#include "cli/failure_words.hpp"
#include "cli/interrupt.hpp"
#include "cli/log_priority.hpp"
#include "pellory_bridge/engine/run/sync.hpp"
#include "pellory_bridge/engine/settings/config.hpp"
#include "pellory_bridge/engine/store/caldav_store.hpp"
#include "pellory_bridge/engine/watch/watcher.hpp"
#include "pellory_bridge/platform/paths.hpp"

namespace pellory_cli {

namespace {

using pellory_bridge::ActionKind;
using Clock = std::chrono::steady_clock;

// How often the loop looks at Ctrl-C and at the watched directory's identity.
constexpr std::chrono::milliseconds TICK{200};
constexpr std::chrono::seconds DIRECTORY_CHECK{1};

// "3 planned actions (1 update, 2 unchanged)"
std::string planned_summary(const std::vector<pellory_bridge::SyncAction>& plan) {
    const pellory_bridge::PlanCounts counts = pellory_bridge::count_plan(plan);
    const std::string listed =
        pellory_bridge::plan_counts_text(counts, pellory_bridge::SummaryTense::PLANNED);
    const std::string text = std::to_string(counts.total) + " planned actions";
    return listed.empty() ? text : text + " (" + listed + ")";
}

// "2 s", "1 min 4 s", "5 min"
std::string duration_text(std::chrono::seconds wait) {
    const auto minutes = wait.count() / 60;
    const auto seconds = wait.count() % 60;
    if (minutes == 0)
        return std::to_string(seconds) + " s";
    return std::to_string(minutes) + " min" +
           (seconds == 0 ? "" : " " + std::to_string(seconds) + " s");
}

// The identity of a directory: a directory removed and made again under the same name is
// another directory, which the notifier of the old one never hears of. (When the watch runs
// inside the directory, as a service with WorkingDirectory= does, the kernel does not even
// report the removal: the working directory keeps the old one alive.)
struct DirectoryId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const DirectoryId&) const = default;
};

std::optional<DirectoryId> directory_id_of(const std::filesystem::path& directory) {
    struct stat info {};
    if (::stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return std::nullopt;
    return DirectoryId{info.st_dev, info.st_ino};
}

// One conflict as it stands: the task, the file's version of it and the server's copy. A
// conflict is reported again only when one of them changes.
std::string conflict_key(const pellory_bridge::SyncAction& action) {
    std::string key = action.source_id;
    key += '\n';
    key += action.desired_hash.value_or("-");
    key += '\n';
    key += action.remote ? action.remote->etag.value_or("?") : std::string("-");
    return key;
}

class Watch {
  public:
    Watch(pellory_bridge::AppConfig config, const InterruptScope& interrupt)
        : config_(std::move(config)),
          // Watch where the file really lives, so edits of a linked task file are seen.
          source_(pellory_bridge::resolve_path(config_.source_path)),
          directory_(source_.parent_path()),
          interrupt_(interrupt) {}

    int run() {
        if (!wait_for_source())
            return stopped();
        start_notifier();
        std::optional<DirectoryId> directory_id = directory_id_of(directory_);
        std::ostringstream delay;
        delay << config_.debounce_seconds;
        std::cerr << info() << "Watching " << source_.string() << " (sync " << delay.str()
                  << " s after the last change";
        if (pellory_bridge::brings_changes_home(config_)) {
            std::ostringstream every;
            every << config_.poll_seconds;
            std::cerr << ", and every " << every.str() << " s for changes on the server";
        }
        std::cerr << "); press Ctrl-C to stop." << std::endl;

        // An edit made while nothing watched is delivered now.
        // When the next sync is due; NEVER while nothing waits to be delivered.
        constexpr Clock::time_point NEVER = Clock::time_point::max();
        Clock::time_point next_sync = Clock::now();
        std::chrono::seconds retry{0};
        // With a setting that brings changes home, the server is asked for them every
        // poll_seconds too, not only when the file changes: a change on the phone then reaches
        // the file without a local edit. A poll that finds nothing costs one request.
        const bool polling = pellory_bridge::brings_changes_home(config_);
        const auto poll = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(config_.poll_seconds));
        Clock::time_point next_poll = NEVER;
        Clock::time_point next_directory_check = Clock::now() + DIRECTORY_CHECK;
        while (!interrupt_.interrupted()) {
            {
                std::unique_lock lock(mutex_);
                Clock::time_point until = Clock::now() + TICK;
                until = std::min(until, next_sync);
                changed_cv_.wait_until(lock, until, [this] { return changed_; });
                if (changed_) {
                    // The file changed and has been quiet since: the retries start over.
                    changed_ = false;
                    next_sync = Clock::now();
                    retry = std::chrono::seconds(0);
                }
            }
            if (interrupt_.interrupted())
                break;
            const Clock::time_point now = Clock::now();
            if (now >= next_directory_check) {
                next_directory_check = now + DIRECTORY_CHECK;
                const std::optional<DirectoryId> current = directory_id_of(directory_);
                if (!current) {
                    throw std::filesystem::filesystem_error(
                        "stopped watching: the task file's directory is gone", directory_,
                        std::make_error_code(std::errc::no_such_file_or_directory));
                }
                if (current != directory_id || !watch_.running()) {
                    std::cerr << info()
                              << "The task file's directory was replaced; watching the new one."
                              << std::endl;
                    start_notifier();
                    directory_id = current;
                    next_sync = now;
                    retry = std::chrono::seconds(0);
                }
            }
            if (now < next_sync)
                continue;
            // A poll that finds nothing to do says nothing; one after a failure, or that
            // follows a change of the file, reports as every sync does.
            const bool quiet_poll = polling && retry.count() == 0 && next_sync == next_poll;
            next_sync = NEVER;
            std::string failure;
            if (sync_once(failure, quiet_poll)) {
                // Also a run that stopped on conflicts: trying again cannot settle them, so it
                // waits for the next change of the file (or the next poll) instead.
                retry = std::chrono::seconds(0);
                if (polling) {
                    next_poll = Clock::now() + poll;
                    next_sync = next_poll;
                }
                continue;
            }
            if (interrupt_.interrupted())
                break;
            retry = std::chrono::duration_cast<std::chrono::seconds>(
                pellory_bridge::next_retry_wait(retry));
            next_sync = Clock::now() + retry;
            // The cause and the hint below the line, as a failed `pellory sync` gives them.
            std::string report =
                "Sync failed: " + failure + "; retrying in " + duration_text(retry) + "\n";
            for (const std::string& line : failure_details_)
                report += line + "\n";
            std::cerr << with_priority(STDERR_FILENO, LogPriority::ERR, report) << std::flush;
        }
        return stopped();
    }

  private:
    static std::string info() { return journal_prefix(STDERR_FILENO, LogPriority::INFO); }

    int stopped() {
        std::cerr << info() << "Stopped watching." << std::endl;
        return EXIT_OK;
    }

    // A task file that is not there (yet) at start, as at login with a home on a network share
    // or a file-sync tool still starting: said once, then looked for until it appears. False
    // when Ctrl-C came first.
    bool wait_for_source() {
        const auto present = [this] {
            std::error_code ec;
            return std::filesystem::symlink_status(config_.source_path, ec).type() !=
                   std::filesystem::file_type::not_found;
        };
        if (present())
            return true;
        std::cerr << info() << "Waiting for the task file " << config_.source_path.string()
                  << " to appear." << std::endl;
        while (!present()) {
            if (interrupt_.interrupted())
                return false;
            std::unique_lock lock(mutex_);
            changed_cv_.wait_for(lock, TICK);
        }
        source_ = pellory_bridge::resolve_path(config_.source_path);
        directory_ = source_.parent_path();
        std::cerr << info() << "The task file " << config_.source_path.string() << " appeared."
                  << std::endl;
        return true;
    }

    void start_notifier() {
        // On the watch's thread, once the file has been quiet for the debounce period.
        watch_.start(source_, config_.debounce_seconds, [this] {
            std::lock_guard lock(mutex_);
            changed_ = true;
            changed_cv_.notify_all();
        });
    }

    // Explains the plan's conflicts that were not explained while they stood as they are now.
    void report_conflicts(const std::vector<pellory_bridge::SyncAction>& plan) {
        std::set<std::string> standing;
        std::vector<pellory_bridge::SyncAction> fresh;
        for (const pellory_bridge::SyncAction& action : plan) {
            if (action.kind != ActionKind::CONFLICT)
                continue;
            std::string key = conflict_key(action);
            if (!reported_.contains(key))
                fresh.push_back(action);
            standing.insert(std::move(key));
        }
        reported_ = std::move(standing);
        if (!fresh.empty())
            std::cerr << explain_conflicts(fresh) << std::flush;
    }

    // One sync; its outcome line when it ran or stopped on conflicts (for a `quiet` one, only
    // when its plan did more than find everything unchanged), else false with the message in
    // `failure`.
    bool sync_once(std::string& failure, bool quiet = false) {
        pellory_bridge::SyncOptions options;
        options.cancel = interrupt_.token();
        // A watch writes the other tasks unless told to stop (sync.on_conflict = "stop").
        options.default_on_conflict = pellory_bridge::ConflictPolicy::SKIP;
        std::string failed_task;
        options.hooks.warning = [](const std::string& line) { std::cerr << line << std::endl; };
        options.hooks.failed = [&failed_task](const pellory_bridge::SyncAction& action) {
            failed_task = describe_task(action);
        };
        try {
            pellory_bridge::validate_local_config(config_);
            const auto outcome = with_store(
                config_, interrupt_.token(), [&](pellory_bridge::CalDAVStore& store) {
                    const WarningPrinter printer{store};
                    return pellory_bridge::run_sync(config_, store, options);
                });
            const pellory_bridge::PlanCounts counts = pellory_bridge::count_plan(outcome.plan);
            if (!quiet || counts.of(ActionKind::NOOP) != counts.total) {
                std::cout << journal_prefix(STDOUT_FILENO, LogPriority::INFO)
                          << "Sync complete: " << planned_summary(outcome.plan) << std::endl;
            }
            report_conflicts(outcome.plan);
            return true;
        } catch (const pellory_bridge::PlanConflictError& stop) {
            std::cout << journal_prefix(STDOUT_FILENO, LogPriority::INFO) << stop.what()
                      << "; waiting for the next change of the task file"
                      << std::endl;
            report_conflicts(stop.outcome().plan);
            return true;
        } catch (...) {
            failure = message_for(std::current_exception());
            failure_details_ = failure_details(std::current_exception());
            if (!failed_task.empty())
                failure += " (task " + failed_task + ")";
        }
        return false;
    }

    pellory_bridge::AppConfig config_;
    std::filesystem::path source_;
    std::filesystem::path directory_;
    const InterruptScope& interrupt_;
    std::set<std::string> reported_;  // the conflicts explained while they stand
    std::vector<std::string> failure_details_;  // of the last failed sync

    std::mutex mutex_;
    std::condition_variable changed_cv_;
    bool changed_ = false;  // the file changed and has been quiet since
    // Last: stopped before anything its callback touches goes away.
    pellory_bridge::SourceWatch watch_;
};

// The password from the keyring, which at login may not answer yet (no session bus, the
// keyring daemon not started or still locked): said once, then asked again, at most
// KEYRING_RETRY_MOST apart, until it answers or Ctrl-C. False when Ctrl-C came first.
constexpr std::chrono::seconds KEYRING_RETRY_MOST{30};

bool wait_for_password(pellory_bridge::AppConfig& config, const InterruptScope& interrupt) {
    std::chrono::seconds wait{0};
    bool said = false;
    for (;;) {
        try {
            resolve_credentials(config);
            break;
        } catch (const KeyringUnavailableError& unavailable) {
            if (!said) {
                std::string what = unavailable.what();
                what = what.substr(what.find('\n') + 1);  // "(the keyring is unavailable: ...)"
                std::cerr << with_priority(STDERR_FILENO, LogPriority::WARNING,
                                           "Waiting for the system keyring, which holds the "
                                           "password " + what + "; trying again until it "
                                           "answers.\n")
                          << std::flush;
                said = true;
            }
        }
        wait = wait.count() == 0 ? pellory_bridge::FIRST_RETRY : std::min(wait * 2, KEYRING_RETRY_MOST);
        const Clock::time_point until = Clock::now() + wait;
        while (Clock::now() < until) {
            if (interrupt.interrupted())
                return false;
            std::this_thread::sleep_for(TICK);
        }
    }
    if (said) {
        std::cerr << journal_prefix(STDERR_FILENO, LogPriority::INFO)
                  << "The system keyring answered." << std::endl;
    }
    return true;
}

int run_watch_command(const std::string& config_path) {
    pellory_bridge::AppConfig config = load_config_reporting(config_path);
    // A missing task file is waited for rather than refused (see wait_for_source).
    std::error_code ec;
    if (std::filesystem::symlink_status(config.source_path, ec).type() ==
        std::filesystem::file_type::not_found)
        pellory_bridge::check_source_apart_from_state(config.source_path, config.state_path);
    else
        pellory_bridge::validate_local_config(config);
    // Ctrl-C ends the watch with exit code 0, also when the sync under way has to be left.
    InterruptScope interrupt(EXIT_OK, "Stopped watching; the sync under way was abandoned.\n");
    if (!wait_for_password(config, interrupt)) {
        std::cerr << journal_prefix(STDERR_FILENO, LogPriority::INFO) << "Stopped watching."
                  << std::endl;
        return EXIT_OK;
    }
    Watch watch(std::move(config), interrupt);
    return watch.run();
}

}  // namespace

void add_watch_command(CLI::App& app, Action& action) {
    auto config = std::make_shared<std::string>();
    CLI::App* command =
        app.add_subcommand("watch", "Sync after each change of the task file, until Ctrl-C");
    command->footer(
        "Syncs once at start, then watches the task file's directory; once the file has been\n"
        "quiet for watch.debounce_seconds after a change, runs one sync and prints one line with\n"
        "its outcome. After a failed sync it tries again after 2 s, then after twice as long each\n"
        "time (at most 5 minutes apart), until a sync succeeds or the file changes again.\n"
        "Conflicts do not stop it: the other tasks are written and each conflict is explained\n"
        "once, until the task or the server's copy changes (sync.on_conflict = \"stop\" writes\n"
        "nothing while any stands, and waits for the next change of the file). With\n"
        "sync.take_remote_completion = true it also syncs every watch.poll_seconds (300 by\n"
        "default), so a change on another device reaches the file without a local edit; a poll\n"
        "that finds nothing prints nothing and costs one request. A\n"
        "directory removed and made again is watched anew. A task file that does not exist yet\n"
        "is waited for. Ctrl-C ends it within a second, with exit code 0. Under systemd, lines\n"
        "carry journal priorities.");
    add_config_option(*command, *config);
    command->callback([config, &action] { action = [config] { return run_watch_command(*config); }; });
}

}  // namespace pellory_cli

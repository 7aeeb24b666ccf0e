// pellory sync [-c FILE] [--dry-run] [--json] [--resolve-local] [--resolve-local-id ID]
// [--skip-conflicts | --stop-on-conflicts] [--new-state]: one sync pass.

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.hpp"
#include "cli/explain.hpp"
#include "cli/failure_words.hpp"
#include "cli/interrupt.hpp"
#include "cli/log_priority.hpp"
#include "pellory_bridge/engine/plan/planner.hpp"
#include "pellory_bridge/engine/run/sync.hpp"
#include "pellory_bridge/engine/store/caldav_store.hpp"

namespace pellory_cli {

namespace {

// "Applied action 3 of 10: update call-anna" on one terminal line, rewritten per action and
// cleared when the run ends, so the plan printed afterwards stands alone.
class ProgressLine {
  public:
    explicit ProgressLine(bool enabled) : enabled_(enabled) {}
    ~ProgressLine() { clear(); }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    void show(const pellory_bridge::SyncProgress& progress) {
        if (!enabled_)
            return;
        std::cerr << "\r\033[KApplied action " << progress.index << " of " << progress.total << ": "
                  << pellory_bridge::to_string(progress.kind) << " " << progress.source_id
                  << std::flush;
        shown_ = true;
    }
    void clear() {
        if (!shown_)
            return;
        std::cerr << "\r\033[K" << std::flush;
        shown_ = false;
    }

  private:
    bool enabled_;
    bool shown_ = false;
};

using pellory_bridge::ActionKind;

// The colour of a kind on a terminal.
const char* colour_of(ActionKind kind) {
    switch (kind) {
        case ActionKind::CREATE:
            return "\033[32m";  // green
        case ActionKind::UPDATE:
        case ActionKind::COMPLETE_LOCAL:
        case ActionKind::REOPEN_LOCAL:
        case ActionKind::ADVANCE:
        case ActionKind::TAKE_REMOTE:
            return "\033[33m";  // yellow
        case ActionKind::ADOPT:
            return "\033[36m";  // cyan
        case ActionKind::NOOP:
            return "\033[2m";  // dim
        case ActionKind::MARK_MISSING:
        case ActionKind::KEEP_MISSING:
            return "\033[35m";  // magenta
        case ActionKind::CANCEL:
            return "\033[31m";  // red
        case ActionKind::CONFLICT:
            return "\033[1;31m";  // bold red
    }
    return "";
}

// The plan as text, its kinds in colour (colour_wanted(): on a terminal unless NO_COLOR or
// TERM=dumb, or as --color says), or as JSON.
void print_plan(const std::vector<pellory_bridge::SyncAction>& plan, bool as_json,
                bool conflicts_skipped) {
    if (as_json) {
        write_output(plan_json(plan, conflicts_skipped) + "\n");
        return;
    }
    if (plan.empty() || !colour_wanted(STDOUT_FILENO)) {
        write_output(pellory_bridge::format_plan(plan) + "\n");
        return;
    }
    std::string out;
    for (const pellory_bridge::SyncAction& action : plan)
        out += pellory_bridge::plan_line(action, colour_of(action.kind), "\033[0m") + "\n";
    write_output(out);
}

}  // namespace

int run_sync_command(const std::string& config_path, const SyncRequest& request) {
    const pellory_bridge::AppConfig config = load_checked_config(config_path);
    ProgressLine progress(request.show_progress && ::isatty(STDERR_FILENO) == 1);
    InterruptScope interrupt(EXIT_INTERRUPTED, "\nInterrupted; the next sync goes on from here.\n");
    pellory_bridge::SyncOptions options;
    options.dry_run = request.dry_run;
    options.resolve_local = request.resolve_local;
    // The flags win over sync.on_conflict; a single sync stops by default.
    if (request.skip_conflicts)
        options.on_conflict = pellory_bridge::ConflictPolicy::SKIP;
    else if (request.stop_on_conflicts)
        options.on_conflict = pellory_bridge::ConflictPolicy::STOP;
    const bool conflicts_skipped = pellory_bridge::conflict_policy(config, options) ==
                                   pellory_bridge::ConflictPolicy::SKIP;
    options.new_state = request.new_state;
    options.cancel = interrupt.token();
    options.hooks.progress = [&progress](const pellory_bridge::SyncProgress& p) {
        progress.show(p);
    };
    std::string failed_task;
    options.hooks.warning = [](const std::string& line) { std::cerr << line << std::endl; };
    options.hooks.failed = [&failed_task](const pellory_bridge::SyncAction& action) {
        failed_task = describe_task(action);
    };
    pellory_bridge::SyncOutcome outcome;
    try {
        outcome = with_store(
            config, interrupt.token(), [&](pellory_bridge::CalDAVStore& store) {
                // Objects the run skipped or found rewritten are named whether or not it
                // succeeds.
                const WarningPrinter printer{store};
                return pellory_bridge::run_sync(config, store, options);
            });
    } catch (const pellory_bridge::PlanConflictError& stop) {
        // The plan on standard output as always; the error and what to do about each conflict
        // on standard error.
        progress.clear();
        print_plan(stop.outcome().plan, request.as_json, conflicts_skipped);
        std::cerr << "Error: " << stop.what() << "\n\n"
                  << explain_conflicts(stop.outcome().plan) << std::flush;
        return EXIT_CONFLICT;
    } catch (...) {
        if (failed_task.empty())
            throw;
        // The store's message knows the object by its UID only; the task is named below it.
        progress.clear();
        const std::exception_ptr failure = std::current_exception();
        std::string report = "Error: " + message_for(failure) + "\n  Task: " + failed_task + "\n";
        for (const std::string& line : failure_details(failure))
            report += line + "\n";
        std::cerr << with_priority(STDERR_FILENO, LogPriority::ERR, report) << std::flush;
        return exit_code_for(failure);
    }
    progress.clear();
    // Quiet: a run that wrote nothing says nothing; one that wrote gives its summary only. A
    // script's JSON is printed all the same.
    const bool wrote = !request.dry_run && pellory_bridge::count_plan(outcome.plan).writes() > 0;
    if (request.as_json || !output_style().quiet)
        print_plan(outcome.plan, request.as_json, conflicts_skipped);
    const std::vector<std::string> conflict_ids = pellory_bridge::conflict_ids(outcome.plan);
    const std::size_t conflicts = conflict_ids.size();
    if (conflicts > 0) {
        std::string ids;
        for (const std::string& id : conflict_ids)
            ids += (ids.empty() ? "" : ", ") + id;
        if (!request.dry_run) {
            std::cerr << conflicts << (conflicts == 1 ? " conflict" : " conflicts")
                      << " skipped, left as they are: " << ids
                      << "; everything else was written.\n";
        }
        std::cerr << "\n" << explain_conflicts(outcome.plan, request.skip_conflicts) << std::flush;
    }
    // On standard error, so the plan on standard output stays as callers read it.
    if (!output_style().quiet || wrote)
        std::cerr << plan_summary(outcome.plan, !request.dry_run) << std::endl;
    // Conflicts found while writing (a task file that cannot be replaced safely) left the other
    // tasks written; unless conflicts were to be skipped, the exit code still says so.
    if (conflicts > 0 && !request.dry_run && !conflicts_skipped)
        return EXIT_CONFLICT;
    return EXIT_OK;
}

void add_sync_command(CLI::App& app, Action& action) {
    struct Options {
        std::string config;
        SyncRequest request;
        bool resolve_local = false;
        std::set<std::string> resolve_local_ids;
    };
    auto options = std::make_shared<Options>();
    options->request.show_progress = true;
    CLI::App* command = app.add_subcommand("sync", "Run one sync against the CalDAV collection");
    command->footer(
        "Plans what must change, carries the plan out against the collection, saves the state\n"
        "file and prints the plan. When the plan holds conflicts nothing is written, each\n"
        "conflict is explained on standard error with its ways out, and the exit code is 7;\n"
        "with --skip-conflicts (or sync.on_conflict = \"skip\") everything else is written and\n"
        "the exit code is 0; --stop-on-conflicts stops also under that setting. With\n"
        "sync.take_remote_completion = true, a task completed or reopened on another client\n"
        "and not edited in the file since has its checkbox set in the task file\n"
        "(complete_local, reopen_local), and is then delivered; with\n"
        "sync.take_remote_changes = true, so is a title, due, priority or tag changed there\n"
        "and not in the file (take_remote). A task file that cannot be replaced safely (other\n"
        "hard links, extended attributes, read-only, another user's, in a read-only folder) is\n"
        "left alone, those tasks are conflicts, everything else is written and the exit code\n"
        "is 7. While the plan\n"
        "runs, progress is shown on standard error (on a terminal). Ctrl-C aborts the run\n"
        "within a second (exit code 130); what was written is recorded.");
    add_config_option(*command, options->config);
    command->add_flag("--dry-run", options->request.dry_run,
                      "Only plan and print; write nothing (same as `pellory preview`)");
    command->add_flag("--json", options->request.as_json, "Print the plan as a JSON array");
    command->add_flag("--resolve-local", options->resolve_local,
                      "Let the task file win over server copies changed since the last sync");
    command
        ->add_option("--resolve-local-id", options->resolve_local_ids,
                     "As --resolve-local, for this task only (repeatable)")
        ->type_name("ID");
    CLI::Option* skip =
        command->add_flag("--skip-conflicts", options->request.skip_conflicts,
                          "Write everything else and leave conflicting tasks as they are");
    command
        ->add_flag("--stop-on-conflicts", options->request.stop_on_conflicts,
                   "Write nothing when the plan holds conflicts (over sync.on_conflict)")
        ->excludes(skip);
    command->add_flag("--new-state", options->request.new_state,
                      "Without a state file, start a new one even where the collection holds "
                      "tasks of this file under another bridge ID (another task file sharing "
                      "the collection); those objects stay untouched");
    command->callback([options, &action] {
        // Named tasks narrow --resolve-local to them.
        SyncRequest& request = options->request;
        if (!options->resolve_local_ids.empty())
            request.resolve_local = pellory_bridge::ResolveLocal::only(options->resolve_local_ids);
        else if (options->resolve_local)
            request.resolve_local = pellory_bridge::ResolveLocal::all();
        action = [options] { return run_sync_command(options->config, options->request); };
    });
}

}  // namespace pellory_cli

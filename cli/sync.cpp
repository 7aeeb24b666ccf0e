// pellory sync [-c FILE] [--dry-run] [--json] [--resolve-local]: one sync pass.

#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>

#include "cli/commands.hpp"
#include "pellory_bridge/engine/caldav_store.hpp"
#include "pellory_bridge/engine/sync.hpp"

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

}  // namespace

int run_sync_command(const std::string& config_path, const SyncRequest& request) {
    const pellory_bridge::AppConfig config = load_checked_config(config_path);
    ProgressLine progress(request.show_progress && ::isatty(STDERR_FILENO) == 1);
    pellory_bridge::SyncOptions options;
    options.dry_run = request.dry_run;
    options.resolve_local = request.resolve_local;
    options.as_json = request.as_json;
    options.hooks.progress = [&progress](const pellory_bridge::SyncProgress& p) {
        progress.show(p);
    };
    const pellory_bridge::SyncOutcome outcome =
        pellory_bridge::connected_store(config, [&](pellory_bridge::CalDAVStore& store) {
            // Objects the run skipped or found rewritten are named whether or not it succeeds.
            struct WarningPrinter {
                pellory_bridge::CalDAVStore& store;
                ~WarningPrinter() {
                    for (const std::string& line : store.take_warnings())
                        std::cerr << line << "\n";
                }
            } printer{store};
            return pellory_bridge::run_sync(config, store, options);
        });
    progress.clear();
    std::cout << outcome.rendering << "\n";
    return EXIT_OK;
}

void add_sync_command(CLI::App& app, Action& action) {
    struct Options {
        std::string config;
        SyncRequest request;
    };
    auto options = std::make_shared<Options>();
    options->request.show_progress = true;
    CLI::App* command = app.add_subcommand("sync", "Run one sync against the CalDAV collection");
    command->footer(
        "Plans what must change, carries the plan out against the collection, saves the state\n"
        "file and prints the plan. When the plan holds conflicts nothing is written and the exit\n"
        "code is 7. While the plan runs, progress is shown on standard error (on a terminal).");
    add_config_option(*command, options->config);
    command->add_flag("--dry-run", options->request.dry_run,
                      "Only plan and print; write nothing (same as `pellory preview`)");
    command->add_flag("--json", options->request.as_json, "Print the plan as a JSON array");
    command->add_flag("--resolve-local", options->request.resolve_local,
                      "Let the task file win over server copies changed since the last sync");
    command->callback([options, &action] {
        action = [options] { return run_sync_command(options->config, options->request); };
    });
}

}  // namespace pellory_cli

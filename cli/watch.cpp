// pellory watch [-c FILE]: a sync after each quiet period following a change of the task file,
// one line of outcome per sync, until Ctrl-C.

#include <array>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "cli/commands.hpp"
#include "pellory_bridge/engine/config.hpp"
#include "pellory_bridge/engine/caldav_store.hpp"
#include "pellory_bridge/engine/sync.hpp"
#include "pellory_bridge/platform/paths.hpp"
#include "pellory_bridge/engine/watcher.hpp"

namespace pellory_cli {

namespace {

using pellory_bridge::ActionKind;

// "3 planned actions (1 update, 2 noop)"
std::string _summary(const std::vector<pellory_bridge::SyncAction>& plan) {
    constexpr std::array KINDS = {ActionKind::CREATE,       ActionKind::UPDATE,
                                  ActionKind::ADOPT,        ActionKind::NOOP,
                                  ActionKind::MARK_MISSING, ActionKind::KEEP_MISSING,
                                  ActionKind::CANCEL,       ActionKind::CONFLICT};
    std::string text = std::to_string(plan.size()) + " planned actions";
    std::string counts;
    for (const ActionKind kind : KINDS) {
        std::size_t n = 0;
        for (const auto& action : plan)
            n += action.kind == kind ? 1 : 0;
        if (n == 0)
            continue;
        counts += (counts.empty() ? "" : ", ") + std::to_string(n) + " " +
                  std::string(pellory_bridge::to_string(kind));
    }
    return counts.empty() ? text : text + " (" + counts + ")";
}

// Syncs run on the watcher's timer threads, one at a time; once the watch has ended, a timer
// that fired just before no longer starts one.
struct WatchSession {
    pellory_bridge::AppConfig config;
    std::mutex mutex;
    bool stopping = false;

    void sync_once() {
        std::lock_guard lock(mutex);
        if (stopping)
            return;
        try {
            pellory_bridge::validate_local_config(config);
            const auto outcome =
                pellory_bridge::connected_store(config, [this](pellory_bridge::CalDAVStore& s) {
                    struct WarningPrinter {
                        pellory_bridge::CalDAVStore& store;
                        ~WarningPrinter() {
                            for (const std::string& line : store.take_warnings())
                                std::cerr << line << std::endl;
                        }
                    } printer{s};
                    return pellory_bridge::run_sync(config, s);
                });
            std::cout << "Sync complete: " << _summary(outcome.plan) << std::endl;
        } catch (...) {
            // The watch goes on: the next change of the file brings the next attempt.
            std::cerr << "Error: " << message_for(std::current_exception()) << std::endl;
        }
    }
};

int _run(const std::string& config_path) {
    auto session = std::make_shared<WatchSession>();
    session->config = load_checked_config(config_path);
    // Watch where the file really lives, so edits of a linked task file are seen.
    const std::filesystem::path source = pellory_bridge::resolve_path(session->config.source_path);

    std::ostringstream delay;
    delay << session->config.debounce_seconds;
    pellory_bridge::watch_source(
        source, session->config.debounce_seconds, [session] { session->sync_once(); },
        [&] {
            std::cerr << "Watching " << source.string() << " (sync " << delay.str()
                      << " s after the last change); press Ctrl-C to stop." << std::endl;
        });
    {
        // Let a sync that is under way finish, and start none after it.
        std::lock_guard lock(session->mutex);
        session->stopping = true;
    }
    std::error_code ec;
    if (!std::filesystem::is_directory(source.parent_path(), ec)) {
        throw std::filesystem::filesystem_error(
            "stopped watching: the task file's directory is gone", source.parent_path(),
            std::make_error_code(std::errc::no_such_file_or_directory));
    }
    return EXIT_OK;
}

}  // namespace

void add_watch_command(CLI::App& app, Action& action) {
    auto config = std::make_shared<std::string>();
    CLI::App* command =
        app.add_subcommand("watch", "Sync after each change of the task file, until Ctrl-C");
    command->footer(
        "Watches the task file's directory; once the file has been quiet for\n"
        "watch.debounce_seconds after a change, runs one sync and prints one line with its\n"
        "outcome. A failed sync is reported and watching goes on. Ctrl-C ends it with exit code\n"
        "0.");
    add_config_option(*command, *config);
    command->callback([config, &action] { action = [config] { return _run(*config); }; });
}

}  // namespace pellory_cli

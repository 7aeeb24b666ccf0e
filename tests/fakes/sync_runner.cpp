// sync_runner: one run_sync in a process of its own, against a file-persisted MemoryStore.
//
//   sync_runner --source FILE --state FILE --store FILE [--dry-run]
//               [--kill-after-writes K]
//
// Prints the plan rendering on stdout. An expected failure prints its message on stderr and
// exits with 1; anything else exits with 3. With --kill-after-writes the process sends itself
// SIGKILL once K writes reached the store (K = 0: just before the first write), which is
// indistinguishable from being killed from outside at that point.

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>

#include "fakes/memory_store.hpp"
#include "pellory_bridge/engine/plan/planner.hpp"
#include "pellory_bridge/engine/run/sync.hpp"
#include "pellory_bridge/errors.hpp"

using namespace pellory_bridge;

int main(int argc, char** argv) {
    AppConfig config;
    std::filesystem::path store_file;
    SyncOptions options;
    long kill_after = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "missing value for " << arg << "\n";
                std::exit(3);
            }
            return argv[++i];
        };
        if (arg == "--source") {
            config.source_path = value();
        } else if (arg == "--state") {
            config.state_path = value();
        } else if (arg == "--store") {
            store_file = value();
        } else if (arg == "--dry-run") {
            options.dry_run = true;
        } else if (arg == "--kill-after-writes") {
            kill_after = std::stol(value());
        } else {
            std::cerr << "unknown argument " << arg << "\n";
            return 3;
        }
    }
    try {
        fakes::MemoryStore store(store_file);
        if (kill_after >= 0) {
            auto kill_at = [kill_after](std::size_t applied) {
                if (static_cast<long>(applied) == kill_after) {
                    ::kill(::getpid(), SIGKILL);
                }
            };
            (kill_after == 0 ? store.before_write : store.after_write) = kill_at;
        }
        const SyncOutcome outcome = run_sync(config, store, options);
        std::cout << format_plan(outcome.plan) << "\n";
        return 0;
    } catch (const PelloryError& error) {
        std::cerr << error.what() << "\n";
        return 1;
    } catch (const std::exception& error) {
        std::cerr << "internal: " << error.what() << "\n";
        return 3;
    }
}

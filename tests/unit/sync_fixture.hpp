// The sync run's test fixture against an in-memory store: a task file, a nested state path and
// a server URL in a temporary directory of its own, and waits recorded instead of slept.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/memory_store.hpp"
#include "pellory_bridge/engine/run/sync.hpp"
#include "pellory_bridge/engine/state/state.hpp"
#include "support/files.hpp"

namespace pellory_bridge {
namespace {

using pellory_test::read_file;

namespace fs = std::filesystem;
using fakes::FaultMode;
using fakes::MemoryStore;
using fakes::StoreOp;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Keeps the order of the plan, so a test can match kinds position by position.
inline std::vector<ActionKind> kinds(const std::vector<SyncAction>& plan) {
    std::vector<ActionKind> result;
    for (const auto& action : plan) {
        result.push_back(action.kind);
    }
    return result;
}

// Drops order and duplicates: two plans compare by which UIDs they hold, not by where those stand.
inline std::set<std::string> uids(const std::vector<SyncAction>& plan) {
    std::set<std::string> result;
    for (const auto& action : plan) {
        result.insert(action.uid);
    }
    return result;
}

// Runs `body` and returns the message of the `E` it throws ("" if none: the test then fails).
template <typename E, typename F>
std::string message_of(F&& body) {
    try {
        body();
    } catch (const E& error) {
        return error.what();
    }
    // Records the failure without returning, since this function owes a string; FAIL and the
    // ASSERT macros return void and would not compile here.
    ADD_FAILURE() << "expected an exception";
    return "";
}

class SyncTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the X's in place, so it needs a writable buffer, which holds the real
        // name afterwards.
        std::string pattern = (fs::temp_directory_path() / "pellory-sync-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        config_.source_path = dir_ / "tasks.md";
        // SetUp leaves state/nested uncreated, so a first run starts without its directory.
        config_.state_path = dir_ / "state" / "nested" / "bridge.json";
        config_.collection_url = "https://dav.invalid/tasks/";
        config_.username = "user";
        config_.password = "secret";
        options_.hooks.sleep = [this](std::chrono::duration<double> wait) {
            waits_.push_back(wait.count());
        };
        write_tasks("- [ ] Alpha @id(alpha)\n- [ ] Beta @id(beta)\n");
    }
    void TearDown() override { fs::remove_all(dir_); }

    void write_tasks(const std::string& text) {
        // The temporary stream closes at the end of the statement, so the text is in the file
        // before the next run reads it.
        std::ofstream(config_.source_path, std::ios::binary | std::ios::trunc) << text;
    }
    SyncOutcome sync(MemoryStore& store, bool dry_run = false) {
        // A copy keeps dry_run out of options_; whatever a test sets in options_ itself stays for
        // its later runs.
        SyncOptions options = options_;
        options.dry_run = dry_run;
        return run_sync(config_, store, options);
    }
    // Reads from disk on each call, so tests see what a run saved, not what it returned.
    BridgeState saved_state() const { return load_state(config_.state_path, config_.source_path); }
    BridgeState backup_state() const {
        fs::path backup = config_.state_path;
        // Appends to the file name (bridge.json.bak), where / would add a path component.
        backup += ".bak";
        return load_state(backup, config_.source_path);
    }
    std::string uid_of(const std::string& source_id) const {
        return saved_state().entries.at(source_id).uid;
    }

    fs::path dir_;
    AppConfig config_;
    SyncOptions options_;
    // Seconds, in the order waited; a test that loops over cases has to clear it between them.
    std::vector<double> waits_;
};

}  // namespace
}  // namespace pellory_bridge

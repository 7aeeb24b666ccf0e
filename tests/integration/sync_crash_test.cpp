// A real sync process is killed with SIGKILL after k server writes; the next run, with the task
// file edited meanwhile, must finish the job without writing any object twice, and the one
// after it must find nothing to do.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/memory_store.hpp"
#include "pellory_bridge/engine/state/state.hpp"
#include "pellory_bridge/engine/state/state_journal.hpp"
#include "pellory_bridge/ical/vtodo.hpp"

// Checks an external sync program from the outside: by its wait status, the plan it prints and the
// files it leaves. Each case has its own temporary directory with the task file, the state and its
// journal, and a store kept in a file, so anything one run hands to the next passes through that
// directory. The test makes three runs whose order matters: one killed, one recovering, one
// settled. The expected counts all follow from the parameter k and the number of tasks.
extern char** environ;

namespace pellory_bridge {
namespace {

namespace fs = std::filesystem;

constexpr int TASKS = 20;

// `status` is the raw value from waitpid, to be read with WIFEXITED, WIFSIGNALED and the like. Its
// default of 0 decodes as a clean exit, so a failed start shows only through the failure that
// run() records.
struct Finished {
    int status = 0;
    std::string out;
    std::string err;
};

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class SyncCrashTest : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "pellory-crash-XXXXXX").string();
        // mkdtemp replaces the X characters in place, which is why it gets a mutable string and
        // `dir_` is set only afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        std::ofstream tasks(dir_ / "tasks.md", std::ios::binary);
        for (int i = 1; i <= TASKS; ++i) {
            tasks << "- [ ] Task number " << i << " @id(t" << i << ") #crash\n";
        }
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Blocks until the child has ended. Every call uses the same paths, and the output files are
    // truncated each time, so the returned strings are all that remains of an earlier run's
    // output.
    Finished run(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {PELLORY_SYNC_RUNNER,
                                         "--source",
                                         (dir_ / "tasks.md").string(),
                                         "--state",
                                         (dir_ / "state.json").string(),
                                         "--store",
                                         store_file().string()};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        // `argv` borrows the strings' buffers: `args` must be complete before this loop and
        // outlive the spawn, since a later insertion could move them.
        for (auto& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        const fs::path out = dir_ / "out.txt";
        const fs::path err = dir_ / "err.txt";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Output goes to files, not pipes, so the child cannot block on a full pipe while the
        // parent sits in waitpid.
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        pid_t pid = 0;
        const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        Finished finished;
        if (spawned != 0) {
            ADD_FAILURE() << "cannot start " << argv[0];
            return finished;
        }
        ::waitpid(pid, &finished.status, 0);
        finished.out = slurp(out);
        finished.err = slurp(err);
        return finished;
    }
    fs::path store_file() const { return dir_ / "store.json"; }

    // Number of plan lines per action kind in a text rendering.
    static std::map<std::string, int> kinds(const std::string& rendering) {
        std::map<std::string, int> count;
        std::istringstream lines(rendering);
        std::string kind;
        std::string rest;
        // The first word of a line is its kind and getline discards the rest: "create a", "create
        // b", "noop c" give {create: 2, noop: 1}.
        while (lines >> kind && std::getline(lines, rest)) {
            ++count[kind];
        }
        return count;
    }

    fs::path dir_;
};

TEST_P(SyncCrashTest, NextRunCompletesWithoutDuplicates) {
    const int k = GetParam();

    const Finished killed = run({"--kill-after-writes", std::to_string(k)});
    ASSERT_TRUE(WIFSIGNALED(killed.status) && WTERMSIG(killed.status) == SIGKILL)
        << "status " << killed.status << ", stderr: " << killed.err;
    EXPECT_EQ(fakes::MemoryStore::read_file(store_file()).size(), static_cast<std::size_t>(k));
    // The bridge ID was on disk before the first write; the writes are in the journal beside
    // it, the last one unanswered (the process died before the server's answer was read).
    const BridgeState initial = load_state(dir_ / "state.json", dir_ / "tasks.md");
    EXPECT_EQ(initial.successful_syncs, 0);
    EXPECT_TRUE(initial.entries.empty());
    // For k = 7 that is 13 records: seven writes and six answers. With k = 0 one record is
    // expected although the store is still empty.
    EXPECT_EQ(read_journal(dir_ / "state.json.journal").size(),
              static_cast<std::size_t>(k == 0 ? 1 : 2 * k - 1));

    // Every task edited before the next run: the objects already written are updated as the
    // program's own, none is created twice.
    {
        // The ids stay and only the titles change, so a written task comes up as an update rather
        // than a noop. The enclosing block closes the stream, and so flushes it, before the next
        // run reads the file.
        std::ofstream tasks(dir_ / "tasks.md", std::ios::binary | std::ios::trunc);
        for (int i = 1; i <= TASKS; ++i) {
            tasks << "- [ ] Task number " << i << " edited @id(t" << i << ") #crash\n";
        }
    }
    const Finished recovery = run();
    ASSERT_TRUE(WIFEXITED(recovery.status) && WEXITSTATUS(recovery.status) == 0) << recovery.err;
    std::map<std::string, int> expected;
    // A kind that does not occur has no key in kinds(), so a zero entry here would break the
    // comparison. k = 7 expects 7 updates and 13 creates; k = 20 expects updates alone.
    if (k > 0) {
        expected["update"] = k;
    }
    if (k < TASKS) {
        expected["create"] = TASKS - k;
    }
    EXPECT_EQ(kinds(recovery.out), expected) << recovery.out;

    const auto objects = fakes::MemoryStore::read_file(store_file());
    std::set<std::string> uids;
    std::set<std::string> source_ids;
    for (const auto& object : objects) {
        const IcsMetadata meta = metadata_from_ics(object.data);
        uids.insert(meta.uid);
        source_ids.insert(meta.source_id);
        EXPECT_EQ(meta.bridge_id, initial.bridge_id);
    }
    // The three sizes work together: a task stored twice under a new UID would give 21 objects but
    // still 20 source ids.
    EXPECT_EQ(objects.size(), static_cast<std::size_t>(TASKS));
    EXPECT_EQ(uids.size(), static_cast<std::size_t>(TASKS));
    EXPECT_EQ(source_ids.size(), static_cast<std::size_t>(TASKS));

    const Finished settled = run();
    ASSERT_TRUE(WIFEXITED(settled.status) && WEXITSTATUS(settled.status) == 0) << settled.err;
    EXPECT_EQ(kinds(settled.out), (std::map<std::string, int>{{"noop", TASKS}})) << settled.out;
    // The recovery and the settled run count; the killed one does not.
    EXPECT_EQ(load_state(dir_ / "state.json", dir_ / "tasks.md").successful_syncs, 2);
}

// The values cover the edges around TASKS: no write, the first, one in the middle, all but one,
// and all of them. They have to be adapted if TASKS changes.
INSTANTIATE_TEST_SUITE_P(KilledAfterWrites, SyncCrashTest, ::testing::Values(0, 1, 7, 19, 20),
                         [](const auto& param_info) {
                             return std::string("k").append(std::to_string(param_info.param));
                         });

}  // namespace
}  // namespace pellory_bridge

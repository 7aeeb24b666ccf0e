// The `pellory` program killed with SIGKILL in the middle of its server writes, against a real
// Radicale. A proxy in front of the server forwards the k-th PUT and kills the program before
// the answer can reach it, so the server holds exactly what the program wrote up to its death.
// Whatever k, the following runs must end with every task on the server exactly once.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "pellory_bridge/engine/state/state.hpp"
#include "pellory_bridge/engine/store/caldav_store.hpp"
#include "pellory_bridge/ical/vtodo.hpp"
#include "support/cli_process.hpp"
#include "support/dav_server.hpp"
#include "support/fault_proxy.hpp"

namespace {

namespace fs = std::filesystem;
using pellory_test::CliResult;
using pellory_test::Fault;

// One server and one proxy for the whole matrix; each case gets its own collection.
class Shared {
  public:
    static Shared& get() {
        static Shared shared;
        return shared;
    }
    pellory_test::DavServer& server() { return *server_; }
    pellory_test::FaultProxy& proxy() { return *proxy_; }

  private:
    Shared()
        : server_(pellory_test::DavServer::start()),
          proxy_(std::make_unique<pellory_test::FaultProxy>(server_->port())) {}
    std::unique_ptr<pellory_test::DavServer> server_;
    std::unique_ptr<pellory_test::FaultProxy> proxy_;
};

// A task file, its configuration and a collection reached through the proxy.
class Workspace {
  public:
    // `connections`: caldav.max_connections. One by default: the matrix counts on the writes
    // reaching the server in plan order, one at a time.
    Workspace(const std::string& collection, const std::string& sync_table, int connections = 1) {
        auto& shared = Shared::get();
        direct_url_ = shared.server().make_collection(collection);
        const std::string proxied =
            shared.proxy().base_url() + direct_url_.substr(shared.server().base_url().size());
        config_ = fs::path(dir_.path()) / "pellory.toml";
        std::ofstream(config_) << "[source]\npath = \"tasks.md\"\n"
                               << "[state]\npath = \"state/tasks.json\"\n"
                               << "[caldav]\ncollection_url = \"" << proxied << "\"\n"
                               << "max_connections = " << connections << "\n"
                               << "[sync]\nretry_max_attempts = 1\n"
                               << sync_table;
    }

    fs::path tasks() const { return fs::path(dir_.path()) / "tasks.md"; }
    fs::path state_path() const { return fs::path(dir_.path()) / "state" / "tasks.json"; }
    pellory_bridge::BridgeState state() const {
        return pellory_bridge::load_state(state_path(), tasks());
    }
    std::string state_text() const {
        std::ifstream in(state_path(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Tasks t{i} for each i given, in that order, with `suffix` after each title.
    void write_tasks(const std::vector<int>& ids, const std::string& suffix = "") const {
        std::ofstream out(tasks(), std::ios::binary | std::ios::trunc);
        for (int i : ids)
            out << "- [ ] Task number " << i << suffix << " @id(t" << i << ") #matrix\n";
    }

    CliResult run(std::vector<std::string> args) const {
        args.insert(args.end(), {"-c", config_.string()});
        return pellory_test::run_cli(pellory_test::pellory_binary(), args, options());
    }

    // Runs `args`; as the program sends its `writes`-th PUT, it is killed and the PUT forwarded
    // to the server (which stores it) with the answer dropped. With 0 writes the program is
    // killed at its first PUT, which never reaches the server.
    CliResult run_killed_after(int writes, std::vector<std::string> args) const {
        args.insert(args.end(), {"-c", config_.string()});
        auto pid = std::make_shared<std::atomic<pid_t>>(0);
        auto& proxy = Shared::get().proxy();
        const int at = writes == 0 ? 1 : writes;
        proxy.set_rule([pid, at, writes](const pellory_test::ProxyRequest& r, int index) {
            if (r.method != "PUT" || index != at)
                return Fault::none;
            while (pid->load() == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ::kill(pid->load(), SIGKILL);
            return writes == 0 ? Fault::unavailable : Fault::drop_after_forward;
        });
        pellory_test::CliProcess process(pellory_test::pellory_binary(), args, options());
        pid->store(process.pid());
        CliResult result = process.wait();
        proxy.set_rule(nullptr);
        return result;
    }

    // Runs `args` and sends `sig` to the program either as it sends its `at_put`-th PUT (that PUT
    // then forwarded, its answer dropped or not) or, with at_put 0, after `delay`.
    CliResult run_interrupted(std::vector<std::string> args, int sig, int at_put, bool forward,
                              std::chrono::milliseconds delay) const {
        args.insert(args.end(), {"-c", config_.string()});
        auto pid = std::make_shared<std::atomic<pid_t>>(0);
        auto& proxy = Shared::get().proxy();
        if (at_put > 0) {
            proxy.set_rule([pid, at_put, sig, forward](const pellory_test::ProxyRequest& r,
                                                      int index) {
                if (r.method != "PUT" || index != at_put)
                    return Fault::none;
                while (pid->load() == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                ::kill(pid->load(), sig);
                return forward ? Fault::drop_after_forward : Fault::unavailable;
            });
        }
        pellory_test::CliProcess process(pellory_test::pellory_binary(), args, options());
        pid->store(process.pid());
        std::thread timer;
        if (at_put == 0) {
            timer = std::thread([&process, sig, delay] {
                std::this_thread::sleep_for(delay);
                process.signal(sig);
            });
        }
        CliResult result = process.wait();
        if (timer.joinable())
            timer.join();
        proxy.set_rule(nullptr);
        return result;
    }

    int server_count() const { return Shared::get().server().count_objects(direct_url_); }

    // The program dies the moment its last PUT is handed on, so that PUT may still be on its
    // way to the server when the program is gone: wait until the server shows `expected` holds
    // (bounded, in case it never does).
    template <typename Condition>
    void settle(Condition&& expected) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!expected() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    int cancelled_count() const {
        int n = 0;
        for (const auto& [uid, task] : server_objects())
            n += task.raw_data.find("STATUS:CANCELLED") != std::string::npos ? 1 : 0;
        return n;
    }

    // The server's objects, read past the proxy; the listing fails on a UID seen twice.
    std::map<std::string, pellory_bridge::RemoteTask> server_objects() const {
        pellory_bridge::AppConfig direct;
        direct.collection_url = direct_url_;
        return pellory_bridge::connected_store(
            direct, [](pellory_bridge::CalDAVStore& s) { return s.list_tasks(); });
    }

    // Every object belongs to this bridge and one of the tasks t{i}, each exactly once.
    void expect_server_holds(const std::vector<int>& ids) const {
        EXPECT_EQ(server_count(), static_cast<int>(ids.size()));
        const auto objects = server_objects();
        const std::string bridge = state().bridge_id;
        std::set<std::string> sources;
        for (const auto& [uid, task] : objects) {
            EXPECT_EQ(task.bridge_id, bridge) << uid;
            sources.insert(task.source_id);
        }
        std::set<std::string> expected;
        for (int i : ids)
            expected.insert(std::string("t").append(std::to_string(i)));
        EXPECT_EQ(sources, expected);
        EXPECT_EQ(objects.size(), ids.size());
    }

  private:
    static pellory_test::CliOptions options() {
        // Radicale runs without authentication here; the program still wants both variables.
        return {.env = {{"PELLORY_CALDAV_USERNAME", "test"}, {"PELLORY_CALDAV_PASSWORD", "unused"}},
                .output_dir = {}};
    }

    pellory_test::TempDir dir_;
    fs::path config_;
    std::string direct_url_;
};

// Counts per action kind of a JSON plan, and the reasons of one kind.
struct Plan {
    std::map<std::string, int> kinds;
    nlohmann::json records;

    static Plan of(const CliResult& result) {
        Plan plan;
        plan.records = nlohmann::json::parse(result.out);
        for (const auto& record : plan.records)
            ++plan.kinds[record.at("action").get<std::string>()];
        return plan;
    }
    int count(const std::string& kind) const {
        const auto it = kinds.find(kind);
        return it == kinds.end() ? 0 : it->second;
    }
    std::vector<std::string> reasons_of(const std::string& kind) const {
        std::vector<std::string> out;
        for (const auto& record : records)
            if (record.at("action") == kind)
                out.push_back(record.at("reason").get<std::string>() + " (" +
                              record.at("source_id").get<std::string>() + ")");
        return out;
    }
};

#if !PELLORY_CRASH_RANDOM

std::vector<int> int_range(int first, int last) {
    std::vector<int> out;
    for (int i = first; i <= last; ++i)
        out.push_back(i);
    return out;
}

constexpr int TASKS = 30;

class FirstSyncKilled : public ::testing::TestWithParam<int> {};

// A first sync of 30 tasks killed after its k-th create, then every title edited: the next run
// updates the k objects as its own (the journal beside the state recorded them, the last one
// unanswered and found on the server as sent) and creates the rest; the run after that has
// nothing to do.
TEST_P(FirstSyncKilled, NextRunCompletesWithEveryTaskOnce) {
    const int k = GetParam();
    Workspace ws("first-" + std::to_string(k), "");
    ws.write_tasks(int_range(1, TASKS));

    const CliResult killed = ws.run_killed_after(k, {"sync", "--json"});
    ASSERT_TRUE(killed.killed_by(SIGKILL)) << killed.describe() << "\n" << killed.err;
    ws.settle([&] { return ws.server_count() >= k; });
    EXPECT_EQ(ws.server_count(), k);
    // The bridge ID reached the state file before the first write; the writes are journalled.
    EXPECT_EQ(ws.state().successful_syncs, 0);
    EXPECT_TRUE(ws.state().entries.empty());

    ws.write_tasks(int_range(1, TASKS), " edited");
    const CliResult recovery = ws.run({"sync", "--json"});
    ASSERT_TRUE(recovery.exited_with(0)) << recovery.describe() << "\n" << recovery.err;
    const Plan plan = Plan::of(recovery);
    std::map<std::string, int> expected;
    if (k > 0)
        expected["update"] = k;
    if (k < TASKS)
        expected["create"] = TASKS - k;
    EXPECT_EQ(plan.kinds, expected) << recovery.out;
    for (const auto& reason : plan.reasons_of("update"))
        EXPECT_EQ(reason.rfind("local task changed (", 0), 0u) << reason;
    ws.expect_server_holds(int_range(1, TASKS));

    const CliResult settled = ws.run({"sync", "--json"});
    ASSERT_TRUE(settled.exited_with(0)) << settled.describe() << "\n" << settled.err;
    EXPECT_EQ(Plan::of(settled).kinds, (std::map<std::string, int>{{"noop", TASKS}}));
    EXPECT_EQ(ws.state().successful_syncs, 2);
    EXPECT_EQ(ws.server_count(), TASKS);
}

INSTANTIATE_TEST_SUITE_P(AfterWrite, FirstSyncKilled, ::testing::Range(0, TASKS + 1),
                         [](const auto& param_info) {
                             return std::string("k").append(std::to_string(param_info.param));
                         });

// The same with writes side by side on 4 connections: when the program dies, the PUTs then
// under way may still reach the server, so it holds k or a few more. Every object there is
// the next run's own (each write was journalled before it went out), updated, never created a
// second time.
class FirstSyncKilledParallel : public ::testing::TestWithParam<int> {};

TEST_P(FirstSyncKilledParallel, NextRunCompletesWithEveryTaskOnce) {
    const int k = GetParam();
    Workspace ws("parallel-" + std::to_string(k), "", 4);
    ws.write_tasks(int_range(1, TASKS));

    const CliResult killed = ws.run_killed_after(k, {"sync", "--json"});
    ASSERT_TRUE(killed.killed_by(SIGKILL)) << killed.describe() << "\n" << killed.err;
    // Until the writes still on their way have landed.
    int held = -1;
    ws.settle([&] {
        const int now = ws.server_count();
        const bool steady = now == held && now >= k;
        held = now;
        if (!steady)
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return steady;
    });
    EXPECT_GE(held, k);

    ws.write_tasks(int_range(1, TASKS), " edited");
    const CliResult recovery = ws.run({"sync", "--json"});
    ASSERT_TRUE(recovery.exited_with(0)) << recovery.describe() << "\n" << recovery.err;
    std::map<std::string, int> expected;
    if (held > 0)
        expected["update"] = held;
    if (held < TASKS)
        expected["create"] = TASKS - held;
    EXPECT_EQ(Plan::of(recovery).kinds, expected) << recovery.out;
    ws.expect_server_holds(int_range(1, TASKS));

    const CliResult settled = ws.run({"sync", "--json"});
    ASSERT_TRUE(settled.exited_with(0)) << settled.describe() << "\n" << settled.err;
    EXPECT_EQ(Plan::of(settled).kinds, (std::map<std::string, int>{{"noop", TASKS}}));
}

INSTANTIATE_TEST_SUITE_P(AfterWrite, FirstSyncKilledParallel, ::testing::Values(0, 1, 5, 29),
                         [](const auto& param_info) {
                             return std::string("k").append(std::to_string(param_info.param));
                         });

// Cancellation under the "cancel" policy (grace 1): three of six tasks leave the file and the
// run that cancels them is killed after its j-th cancel reached the server. The journal holds
// those j: the next run knows them as cancelled and cancels only the rest.
constexpr int REMOVED = 3;

class CancelKilled : public ::testing::TestWithParam<int> {};

TEST_P(CancelKilled, NextRunCompletesTheCancellation) {
    const int j = GetParam();
    Workspace ws("cancel-" + std::to_string(j),
                 "missing_policy = \"cancel\"\nmissing_grace_observations = 1\n");
    ws.write_tasks(int_range(1, 6));
    ASSERT_TRUE(ws.run({"sync"}).exited_with(0));
    ws.write_tasks({1, 3, 5});  // t2, t4 and t6 are cancelled, in that order
    const std::string state_before = ws.state_text();

    const CliResult killed = ws.run_killed_after(j, {"sync"});
    ASSERT_TRUE(killed.killed_by(SIGKILL)) << killed.describe() << "\n" << killed.err;
    ws.settle([&] { return ws.cancelled_count() >= j; });
    EXPECT_EQ(ws.cancelled_count(), j);
    EXPECT_EQ(ws.state_text(), state_before);

    const std::string removed[REMOVED] = {"t2", "t4", "t6"};
    std::vector<std::string> kept;
    std::vector<std::string> cancels;
    for (int i = 0; i < REMOVED; ++i) {
        (i < j ? kept : cancels)
            .push_back((i < j ? "remote task already cancelled ("
                              : "missing for 1 successful observations (") +
                       removed[i] + ")");
    }
    const CliResult preview = ws.run({"preview", "--json"});
    ASSERT_TRUE(preview.exited_with(0)) << preview.err;
    EXPECT_EQ(Plan::of(preview).reasons_of("keep_missing"), kept) << preview.out;
    EXPECT_EQ(Plan::of(preview).reasons_of("cancel"), cancels) << preview.out;

    const CliResult completed = ws.run({"sync", "--json"});
    ASSERT_TRUE(completed.exited_with(0)) << completed.describe() << "\n" << completed.err;
    EXPECT_EQ(Plan::of(completed).reasons_of("keep_missing"), kept) << completed.out;
    EXPECT_EQ(Plan::of(completed).reasons_of("cancel"), cancels) << completed.out;
    ws.expect_server_holds(int_range(1, 6));
    for (const auto& [uid, task] : ws.server_objects()) {
        const bool gone =
            task.source_id == "t2" || task.source_id == "t4" || task.source_id == "t6";
        EXPECT_EQ(task.raw_data.find("STATUS:CANCELLED") != std::string::npos, gone)
            << task.source_id;
    }
    EXPECT_EQ(ws.state().successful_syncs, 2);

    // Settled: a cancelled task is not written again.
    const CliResult later = ws.run({"sync", "--json"});
    ASSERT_TRUE(later.exited_with(0)) << later.describe() << "\n" << later.err;
    EXPECT_EQ(Plan::of(later).kinds,
              (std::map<std::string, int>{{"noop", 3}, {"keep_missing", REMOVED}}));
    ws.expect_server_holds(int_range(1, 6));
}

INSTANTIATE_TEST_SUITE_P(AfterCancel, CancelKilled, ::testing::Range(0, REMOVED + 1),
                         [](const auto& param_info) {
                             return std::string("j").append(std::to_string(param_info.param));
                         });

#else

// A first sync of 300 tasks interrupted twenty times at random points (SIGKILL or SIGINT, as a
// PUT goes out, its answer delivered or lost, or after a random delay, which may fall into the
// listing or the saving of the state), with titles edited between the rounds. The sync after
// that completes: every task on the server exactly once, the state valid and in step with the
// server, and the next sync has nothing to do.
TEST(RandomInterruptions, FirstSyncSurvivesTwentyInterruptionsWithEditsBetween) {
    constexpr int TASK_COUNT = 300;
    constexpr int ROUNDS = 20;
    const unsigned seed = 20261215;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const auto pick = [&random](int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(random);
    };
    Workspace ws("random", "", 4);  // writes side by side, as by default
    std::vector<std::string> titles(TASK_COUNT + 1);
    for (int i = 1; i <= TASK_COUNT; ++i)
        titles[static_cast<std::size_t>(i)] = "Task number " + std::to_string(i);
    const auto write_file = [&] {
        std::ofstream out(ws.tasks(), std::ios::binary | std::ios::trunc);
        for (int i = 1; i <= TASK_COUNT; ++i)
            out << "- [ ] " << titles[static_cast<std::size_t>(i)] << " @id(t" << i << ")\n";
    };

    for (int round = 1; round <= ROUNDS; ++round) {
        for (int edits = 0; edits < 5; ++edits) {
            const int i = pick(1, TASK_COUNT);
            titles[static_cast<std::size_t>(i)] += " r" + std::to_string(round);
        }
        write_file();
        const int sig = pick(0, 1) == 0 ? SIGKILL : SIGINT;
        const int at_put = pick(0, 2) == 0 ? 0 : pick(1, 25);
        const bool forward = pick(0, 1) == 0;
        const auto delay = std::chrono::milliseconds(pick(0, 2500));
        SCOPED_TRACE("round " + std::to_string(round) + ": signal " + std::to_string(sig) +
                     (at_put > 0 ? " at PUT " + std::to_string(at_put) +
                                       (forward ? " (taken)" : " (not taken)")
                                 : " after " + std::to_string(delay.count()) + " ms"));
        const CliResult result = ws.run_interrupted({"sync"}, sig, at_put, forward, delay);
        // Killed, stopped by the interrupt, or done before it came; never an internal error.
        EXPECT_TRUE(result.killed_by(sig) || (result.status != -1 && !result.exited_with(1)))
            << result.describe() << "\n" << result.err;
        // A PUT handed on as the program died may still be on its way.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    const CliResult final_sync = ws.run({"sync", "--json"});
    ASSERT_TRUE(final_sync.exited_with(0)) << final_sync.describe() << "\n" << final_sync.err;
    const auto objects = ws.server_objects();  // fails on a UID seen twice
    EXPECT_EQ(ws.server_count(), TASK_COUNT);
    const pellory_bridge::BridgeState state = ws.state();
    EXPECT_EQ(state.entries.size(), static_cast<std::size_t>(TASK_COUNT));
    std::set<std::string> sources;
    for (const auto& [uid, task] : objects) {
        EXPECT_EQ(task.bridge_id, state.bridge_id) << uid;
        sources.insert(task.source_id);
        const auto entry = state.entries.find(task.source_id);
        ASSERT_NE(entry, state.entries.end()) << task.source_id;
        EXPECT_EQ(entry->second.uid, uid);
        EXPECT_EQ(entry->second.etag, task.etag) << task.source_id;
        const std::string number = task.source_id.substr(1);
        EXPECT_EQ(pellory_bridge::canonical_from_ics(task.raw_data).title,
                  titles[std::stoul(number)]);
    }
    EXPECT_EQ(sources.size(), static_cast<std::size_t>(TASK_COUNT));
    EXPECT_FALSE(fs::exists(fs::path(ws.state_path()) += ".journal"));

    const CliResult settled = ws.run({"sync", "--json"});
    ASSERT_TRUE(settled.exited_with(0)) << settled.describe() << "\n" << settled.err;
    EXPECT_EQ(Plan::of(settled).kinds, (std::map<std::string, int>{{"noop", TASK_COUNT}}));
}

#endif

}  // namespace

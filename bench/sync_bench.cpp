// Whole sync runs on a local Radicale against the protocol's own cost: the least a sync must
// send, sent by a bare keep-alive client (plain libcurl, one reused handle) that only reads each
// answer into memory. Our sync goes through a recording proxy first, so that its request counts
// are checked, and the bare client sends the same bodies our client does.
//
//   first sync     N tasks into an empty collection: ours sends N PUTs, a calendar-multiget per
//                  100 (the read-back) and one listing; the bare client N keep-alive PUTs and
//                  one listing. Ours (on one connection) and the bare requests run in lockstep,
//                  one write each in turn, so that both meet the same load on a busy machine.
//                  Then ours alone as `pellory sync` runs it, with its pool of connections.
//   no-change      a seeded collection, every action a noop: ours against one bare ETag-only
//                  PROPFIND Depth 1 and one bare calendar-query REPORT with every object's
//                  text. Alternating, run by run; bytes received by our requests against a
//                  full listing's.
//   one changed    one object changed by another client before each run: ours against the
//                  bare PROPFIND plus a one-object calendar-multiget.
//   breakdown      each phase of the no-change sync timed on its own (wall and CPU).
//   peak memory    the `pellory` program's maximum resident set size for the no-change sync.
//   --hold=S       seed, then keep the server S seconds for profiling `pellory sync` by hand.
//   --scaling=N    time per write while a first sync of N tasks fills the collection, ours and
//                  bare in lockstep, written as CSV (--csv=FILE) for scripts/plot-sync-scaling.
//
//   build-rel/bench/sync_bench [--reps=5] [--first-tasks=200] [--big-tasks=2000] [--rounds=15]
//                              [--scaling=N --csv=docs/sync-scaling.csv] [benchmark flags]
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pellory_bridge/caldav/client.hpp"
#include "pellory_bridge/caldav/discovery.hpp"
#include "pellory_bridge/engine/plan/planner.hpp"
#include "pellory_bridge/engine/run/sync.hpp"
#include "pellory_bridge/engine/state/state.hpp"
#include "pellory_bridge/engine/store/caldav_store.hpp"
#include "pellory_bridge/ical/vtodo.hpp"
#include "pellory_bridge/taskfile/parser.hpp"
#include "support/dav_server.hpp"
#include "support/fault_proxy.hpp"
#include "sync_bench_support.hpp"

namespace sync_bench {
namespace {

struct Bench {
    Args args;
    std::unique_ptr<pellory_test::DavServer> server;
    pellory_test::TempDir root;
    int collections = 0;

    std::string fresh_collection(const std::string& prefix) {
        return server->make_collection(prefix + "-" + std::to_string(++collections));
    }

    // ---- first sync, ours and the bare replay in lockstep ----

    struct Lockstep {
        double ours = 0;
        double bare = 0;
        std::vector<double> ours_steps;  // per write; step 1 includes connect, parse, first listing
        std::vector<double> bare_steps;
    };

    // In the progress callback after our i-th action, the bare client sends step i of the
    // script (step 0 too, before the first); our time is the wall time minus the bare time.
    Lockstep first_sync_lockstep(int tasks, const Script& script) {
        Workspace ours = make_workspace(root.path(), "first-" + std::to_string(++collections),
                                        tasks, fresh_collection("ours"));
        // One write each in turn needs ours on one connection, writes one after another.
        ours.config.max_connections = 1;
        const std::string bare_path = path_of(fresh_collection("bare"));
        BareClient bare(server->base_url());
        Lockstep result;
        double bare_total = 0;
        Clock::time_point mark = Clock::now();
        const Clock::time_point start = mark;
        pellory_bridge::SyncHooks hooks;
        hooks.progress = [&](const pellory_bridge::SyncProgress& p) {
            const Clock::time_point t0 = Clock::now();
            result.ours_steps.push_back(seconds_between(mark, t0));
            if (p.index == 1) {
                // The protocol's cost of a first sync is the listing and the PUTs; the
                // connection's check of the collection is ours.
                std::vector<BareRequest> listing = script.step_for(0, bare_path);
                std::erase_if(listing, [](const BareRequest& r) { return r.method != "REPORT"; });
                bare.send_all(listing);
            }
            bare.send_all(script.step_for(p.index, bare_path));
            const Clock::time_point t1 = Clock::now();
            result.bare_steps.push_back(seconds_between(t0, t1));
            bare_total += seconds_between(t0, t1);
            mark = t1;
        };
        const auto outcome = sync_once(ours.config, hooks);
        const Clock::time_point end = Clock::now();
        result.ours = seconds_between(start, end) - bare_total;
        result.ours_steps.back() +=
            seconds_between(mark, end);  // the state save after the last write
        result.bare = bare_total;
        expect(kinds_of(outcome.plan)[ActionKind::CREATE] == tasks, "a first sync creates all");
        expect(server->count_objects(ours.config.collection_url) == tasks, "ours wrote all");
        expect(server->count_objects(server->base_url() + bare_path) == tasks, "bare wrote all");
        return result;
    }

    void first_sync() {
        const int n = args.first_tasks;
        std::printf("\n== First sync of %d tasks (load average %s)\n", n, load_average().c_str());
        Workspace capture =
            make_workspace(root.path(), "first-capture", n, fresh_collection("capture"));
        pellory_bridge::SyncOutcome outcome;
        const Script script = record_script(*server, capture, &outcome);
        std::printf("requests of our sync, recorded by the proxy: %s\n", script.summary().c_str());
        const auto count = [&script](const char* what) {
            const auto it = script.counts.find(what);
            return it == script.counts.end() ? 0 : it->second;
        };
        expect(count("PUT") == n && count("GET") == 0 && count("multiget") == (n + 99) / 100 &&
                   count("REPORT") == 1 && count("PROPFIND") == 1,
               "n PUTs, a multiget per 100, one listing, one PROPFIND");

        std::vector<double> ours, bare, ratio;
        for (int rep = 0; rep < args.reps; ++rep) {
            const Lockstep r = first_sync_lockstep(n, script);
            ours.push_back(r.ours);
            bare.push_back(r.bare);
            ratio.push_back(r.ours / r.bare);
            std::printf("  rep %d: ours %.2f s, bare %.2f s, ratio %.3f (load %s)\n", rep + 1,
                        r.ours, r.bare, r.ours / r.bare, load_average().c_str());
            std::fflush(stdout);
        }
        std::printf("first sync of %d, medians of %d: ours %.2f s, bare %.2f s, ratio %.3f\n", n,
                    args.reps, median(ours), median(bare), median(ratio));

        // As the program runs it, nothing in lockstep: the default pool of write connections
        // and one connection, alternating.
        std::vector<double> pooled, single;
        for (int rep = 0; rep < args.reps; ++rep) {
            for (const int wanted : {pellory_bridge::AppConfig{}.max_connections, 1}) {
                Workspace alone =
                    make_workspace(root.path(), "first-" + std::to_string(++collections), n,
                                   fresh_collection("alone"));
                alone.config.max_connections = wanted;
                std::size_t used = 1;
                pellory_bridge::SyncHooks hooks;
                hooks.write_connections = [&used](std::size_t connections) { used = connections; };
                const Clock::time_point t0 = Clock::now();
                sync_once(alone.config, hooks);
                (wanted == 1 ? single : pooled).push_back(seconds_between(t0, Clock::now()));
                expect(server->count_objects(alone.config.collection_url) == n, "ours wrote all");
                std::printf("  rep %d: ours alone, %zu write connection%s, %.2f s (load %s)\n",
                            rep + 1, used, used == 1 ? "" : "s",
                            (wanted == 1 ? single : pooled).back(), load_average().c_str());
                std::fflush(stdout);
            }
        }
        std::printf("first sync of %d alone, medians of %d: the default pool %.2f s, one "
                    "connection %.2f s, ratio %.3f\n",
                    n, args.reps, median(pooled), median(single), median(pooled) / median(single));
    }

    // ---- no-change sync of a large collection ----

    Workspace big;
    Script big_script;

    // Seeding by a first sync would take n PUTs and n GETs; instead the objects our
    // sync would write (same codec, same UIDs under the state's bridge ID) go up in one PUT of
    // the whole calendar, which Radicale splits into one resource per UID. A real sync then
    // adopts them all and saves the state; the measured runs find nothing to do.
    void seed_big() {
        const int n = args.big_tasks;
        const auto t0 = Clock::now();
        big = make_workspace(root.path(), "big", n, fresh_collection("big"));
        const auto state = pellory_bridge::new_state(big.config.source_path);
        pellory_bridge::save_state(big.config.state_path, state);
        std::string calendar =
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:" + std::string(pellory_bridge::PRODID) +
            "\r\n";
        for (const auto& task : pellory_bridge::parse_file(big.config.source_path)) {
            const std::string ics = pellory_bridge::build_ics(
                task, pellory_bridge::uid_for(state.bridge_id, task.source_id), state.bridge_id);
            const auto from = ics.find("BEGIN:VTODO");
            const auto to = ics.find("END:VTODO");
            expect(from != std::string::npos && to != std::string::npos &&
                       ics.find("BEGIN:VTIMEZONE") == std::string::npos,
                   "one VTODO without a time zone per object");
            calendar += ics.substr(from, to + 11 - from);
        }
        calendar += "END:VCALENDAR\r\n";
        BareClient put(server->base_url());
        put.send({"PUT", path_of(big.config.collection_url), {ICS_TYPE}, calendar, 201});
        expect(server->count_objects(big.config.collection_url) == n, "collection seeded");

        const auto adopted = sync_once(big.config);
        expect(kinds_of(adopted.plan)[ActionKind::ADOPT] == n, "every seeded object adopted");
        pellory_bridge::SyncOutcome again;
        big_script = record_script(*server, big, &again, /*warm=*/true);
        expect(kinds_of(again.plan)[ActionKind::NOOP] == n, "the second sync has nothing to do");
        std::printf("\n== No-change sync of %d tasks; seeded in %.1f s\n", n,
                    seconds_between(t0, Clock::now()));
        std::printf("requests of our sync, recorded by the proxy: %s\n",
                    big_script.summary().c_str());
        write_file(big.dir / "pellory.toml",
                   "[source]\npath = \"tasks.md\"\n[state]\npath = \"state.json\"\n"
                   "[caldav]\ncollection_url = \"" +
                       big.config.collection_url + "\"\n");
        expect(big_script.counts.size() == 1 && big_script.counts.at("REPORT") == 1,
               "one sync-collection REPORT, no object data: the whole no-change sync");
    }

    BareRequest etag_listing() const {
        return {"PROPFIND",
                path_of(big.config.collection_url),
                {XML_TYPE, "Depth: 1"},
                PROPFIND_GETETAG,
                207};
    }
    BareRequest full_listing() const {
        return {"REPORT",
                path_of(big.config.collection_url),
                {XML_TYPE, "Depth: 1"},
                CALENDAR_QUERY_TODOS,
                207};
    }

    double no_change_ours() {
        const auto t0 = Clock::now();
        const auto outcome = sync_once(big.config);
        const double s = seconds_between(t0, Clock::now());
        expect(kinds_of(outcome.plan)[ActionKind::NOOP] == args.big_tasks, "all noop");
        return s;
    }

    // The least a no-change sync must ask: one ETag-only listing.
    double no_change_bare(BareClient& bare, bool full = false) {
        const BareRequest request = full ? full_listing() : etag_listing();
        const auto t0 = Clock::now();
        bare.send(request);
        return seconds_between(t0, Clock::now());
    }

    // Our own requests (the recorded sync-collection REPORT) sent bare: the server's share.
    double no_change_replay(BareClient& bare) {
        const auto requests = big_script.all_for(big_script.collection_path);
        const auto t0 = Clock::now();
        bare.send_all(requests);
        return seconds_between(t0, Clock::now());
    }

    // Bytes received: our sync's own requests (replayed) against a full listing with data.
    void no_change_bytes() {
        BareClient ours(server->base_url());
        ours.send_all(big_script.all_for(big_script.collection_path));
        BareClient full(server->base_url());
        full.send(full_listing());
        std::printf("bytes received: our no-change sync %zu, a full listing %zu (%.1f %%)\n",
                    ours.received(), full.received(),
                    100.0 * static_cast<double>(ours.received()) /
                        static_cast<double>(full.received()));
    }

    // Another client changes object `k` (a COMMENT added, so the sync adopts its new ETag).
    std::string changed_href;
    void change_one(BareClient& other, int k) {
        const auto& tasks = big_tasks();
        const auto& task = tasks.at(static_cast<std::size_t>(k) % tasks.size());
        const auto state = pellory_bridge::load_state(big.config.state_path, big.config.source_path);
        std::string ics = pellory_bridge::build_ics(
            task, pellory_bridge::uid_for(state.bridge_id, task.source_id), state.bridge_id);
        ics.insert(ics.find("END:VTODO"), "COMMENT:round " + std::to_string(k) + "\r\n");
        changed_href = state.entries.at(task.source_id).href.value();
        other.send({"PUT", path_of(changed_href), {ICS_TYPE}, ics, 201});
    }
    const std::vector<pellory_bridge::LocalTask>& big_tasks() {
        static const auto tasks = pellory_bridge::parse_file(big.config.source_path);
        return tasks;
    }

    void one_changed() {
        BareClient other(server->base_url());
        BareClient bare(server->base_url());
        std::vector<double> ours, plain, ratio;
        for (int round = 0; round < args.rounds; ++round) {
            change_one(other, round * 7919);
            const auto t0 = Clock::now();
            const auto outcome = sync_once(big.config);
            const double o = seconds_between(t0, Clock::now());
            expect(kinds_of(outcome.plan)[ActionKind::ADOPT] == 1, "one object adopted");
            const std::string path = path_of(changed_href);
            const std::string multiget =
                "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                "<C:calendar-multiget xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
                "<D:prop><D:getetag/><C:calendar-data/></D:prop><D:href>" +
                path + "</D:href></C:calendar-multiget>";
            const auto t1 = Clock::now();
            bare.send(etag_listing());
            bare.send({"REPORT",
                       path_of(big.config.collection_url),
                       {XML_TYPE, "Depth: 1"},
                       multiget,
                       207});
            const double b = seconds_between(t1, Clock::now());
            ours.push_back(o);
            plain.push_back(b);
            ratio.push_back(o / b);
        }
        std::printf(
            "one changed among %d, medians of %d rounds: ours %.3f s, bare PROPFIND + "
            "multiget %.3f s, ratio %.3f (load %s)\n",
            args.big_tasks, args.rounds, median(ours), median(plain), median(ratio),
            load_average().c_str());
        std::fflush(stdout);
    }

    void no_change() {
        std::printf("load average %s\n", load_average().c_str());
        BareClient bare(server->base_url());
        std::vector<double> ours, plain, ratio, full, full_ratio, replay;
        no_change_ours();  // warm: Radicale's item cache, our code and data pages
        no_change_bare(bare);
        no_change_bare(bare, true);
        for (int round = 0; round < args.rounds; ++round) {
            // Alternating the order cancels a drift of the machine's load within a round.
            double o = 0, b = 0, f = 0, r = 0;
            if (round % 2 == 0) {
                b = no_change_bare(bare);
                f = no_change_bare(bare, true);
                r = no_change_replay(bare);
                o = no_change_ours();
            } else {
                o = no_change_ours();
                r = no_change_replay(bare);
                f = no_change_bare(bare, true);
                b = no_change_bare(bare);
            }
            replay.push_back(r);
            ours.push_back(o);
            plain.push_back(b);
            ratio.push_back(o / b);
            full.push_back(f);
            full_ratio.push_back(o / f);
        }
        std::printf(
            "no-change sync of %d, medians of %d rounds: ours %.3f s, bare ETag-only PROPFIND "
            "%.3f s, ratio %.3f; bare calendar-query REPORT with every object's text %.3f s, "
            "ratio %.3f (load %s)\n",
            args.big_tasks, args.rounds, median(ours), median(plain), median(ratio), median(full),
            median(full_ratio), load_average().c_str());
        std::printf("  our requests sent bare (the server's share): %.3f s\n", median(replay));
        no_change_bytes();
        std::fflush(stdout);
    }

    // Where a no-change sync spends its time: each phase on its own, in rotation, wall and
    // process CPU time (all threads) as medians.
    void breakdown() {
        struct Phase {
            const char* name;
            std::function<void()> run;
            std::vector<double> wall, cpu;
        };
        const auto& c = big.config;
        BareClient bare(server->base_url());
        pellory_bridge::caldav::Client client(c.collection_url, "", "", true);
        auto calendar = client.calendar(c.collection_url);
        pellory_bridge::CalDAVStore store(c);
        store.connect();
        const auto tasks = pellory_bridge::parse_file(c.source_path);
        const auto state = pellory_bridge::load_state(c.state_path, c.source_path);
        store.use_cache_of(state.bridge_id);
        const auto remotes = store.list_tasks();
        const auto plan = pellory_bridge::build_plan(tasks, state, remotes, {});
        const fs::path scratch = big.dir / "scratch-state.json";
        pellory_bridge::save_state(scratch, state);  // so that each save also makes the backup
        const auto requests = big_script.all_for(big_script.collection_path);
        std::vector<std::pair<std::vector<pellory_bridge::LocalTask>,
                              std::map<std::string, pellory_bridge::RemoteTask>>>
            plan_inputs(static_cast<std::size_t>(args.rounds), {tasks, remotes});
        std::size_t next_plan_input = 0;
        std::vector<Phase> phases = {
            {"bare requests of the sync", [&] { bare.send_all(requests); }, {}, {}},
            {"client REPORT + XML (search_todos)",
             [&] { benchmark::DoNotOptimize(calendar->search_todos()); },
             {},
             {}},
            {"list_tasks (ETag listing + cache)",
             [&] { benchmark::DoNotOptimize(store.list_tasks()); },
             {},
             {}},
            {"parse task file",
             [&] { benchmark::DoNotOptimize(pellory_bridge::parse_file(c.source_path)); },
             {},
             {}},
            {"load state",
             [&] {
                 benchmark::DoNotOptimize(pellory_bridge::load_state(c.state_path, c.source_path));
             },
             {},
             {}},
            // As the sync run plans: the task list and the listing are handed over, so each
            // round gets copies made before the clock starts.
            {"plan (its inputs handed over)",
             [&] {
                 auto& [t, r] = plan_inputs.at(next_plan_input++);
                 benchmark::DoNotOptimize(
                     pellory_bridge::build_plan(std::move(t), state, std::move(r), {}));
             },
             {},
             {}},
            {"render plan",
             [&] { benchmark::DoNotOptimize(pellory_bridge::format_plan(plan)); },
             {},
             {}},
            {"save state (with backup)",
             [&] { pellory_bridge::save_state(scratch, state); },
             {},
             {}},
            {"whole sync", [&] { no_change_ours(); }, {}, {}},
        };
        auto cpu_now = [] {
            rusage u{};
            ::getrusage(RUSAGE_SELF, &u);
            return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                   static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
        };
        for (int round = 0; round < args.rounds; ++round) {
            for (Phase& phase : phases) {
                const double cpu0 = cpu_now();
                const auto t0 = Clock::now();
                phase.run();
                phase.wall.push_back(seconds_between(t0, Clock::now()));
                phase.cpu.push_back(cpu_now() - cpu0);
            }
        }
        std::printf("\nbreakdown of a no-change sync of %d, medians of %d rounds (load %s):\n",
                    args.big_tasks, args.rounds, load_average().c_str());
        std::printf("  %-40s %10s %10s\n", "phase", "wall ms", "cpu ms");
        for (const Phase& phase : phases) {
            std::printf("  %-40s %10.1f %10.1f\n", phase.name, median(phase.wall) * 1000,
                        median(phase.cpu) * 1000);
        }
        std::fflush(stdout);
    }

    // ---- the command-line program's peak memory ----

    void cli_memory() {
        const fs::path toml = big.dir / "pellory.toml";
        const fs::path report = big.dir / "maxrss.txt";
        std::vector<double> rss_mb, wall;
        for (int i = 0; i < 3; ++i) {
            const auto t0 = Clock::now();
            const pid_t pid = ::fork();
            if (pid == 0) {
                const int null = ::open("/dev/null", O_WRONLY);
                ::dup2(null, STDOUT_FILENO);
                ::setenv("PELLORY_CALDAV_USERNAME", "bench", 1);
                ::setenv("PELLORY_CALDAV_PASSWORD", "bench", 1);
                // Through /usr/bin/time: a child forked from this large process counts this
                // process's pages in its own peak until it executes something, so wait4 here
                // would report the benchmark's size. time forks pellory from a small process.
                ::execl("/usr/bin/time", "/usr/bin/time", "-f", "%M", "-o", report.c_str(),
                        PELLORY_CLI, "sync", "-c", toml.c_str(), static_cast<char*>(nullptr));
                ::_exit(127);
            }
            int status = 0;
            ::waitpid(pid, &status, 0);
            wall.push_back(seconds_between(t0, Clock::now()));
            expect(WIFEXITED(status) && WEXITSTATUS(status) == 0, "pellory sync succeeded");
            double kib = 0;
            std::ifstream(report) >> kib;
            expect(kib > 0, "/usr/bin/time reported the peak");
            rss_mb.push_back(kib / 1024.0);
        }
        std::printf(
            "\n== pellory sync, no change, %d tasks: peak RSS %.1f MiB (max of 3 %.1f), "
            "wall %.3f s (median of 3)\n",
            args.big_tasks, median(rss_mb), *std::max_element(rss_mb.begin(), rss_mb.end()),
            median(wall));
    }

    // ---- time per write as the collection grows ----

    void scaling() {
        const int n = args.scaling;
        std::printf("\n== Scaling: first sync of %d tasks (load average %s)\n", n,
                    load_average().c_str());
        Workspace capture =
            make_workspace(root.path(), "scaling-capture", n, fresh_collection("cap"));
        pellory_bridge::SyncOutcome outcome;
        const Script script = record_script(*server, capture, &outcome);
        const Lockstep r = first_sync_lockstep(n, script);
        std::printf("first sync of %d: ours %.1f s, bare %.1f s, ratio %.3f (load %s)\n", n, r.ours,
                    r.bare, r.ours / r.bare, load_average().c_str());
        if (args.csv.empty())
            return;
        std::ofstream csv(args.csv, std::ios::trunc);
        csv << "objects_before_write,ours_write_s,bare_write_s,ours_total_s,bare_total_s\n";
        double ours_total = 0, bare_total = 0;
        for (std::size_t i = 0; i < r.ours_steps.size(); ++i) {
            ours_total += r.ours_steps[i];
            bare_total += r.bare_steps[i];
            char line[160];
            std::snprintf(line, sizeof line, "%zu,%.5f,%.5f,%.4f,%.4f\n", i, r.ours_steps[i],
                          r.bare_steps[i], ours_total, bare_total);
            csv << line;
        }
        std::printf("wrote %s\n", args.csv.c_str());
    }
};

Bench* g_bench = nullptr;

void BM_NoChangeSync(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(g_bench->no_change_ours());
}

void BM_NoChangeBareRequests(benchmark::State& state) {
    BareClient bare(g_bench->server->base_url());
    for (auto _ : state)
        benchmark::DoNotOptimize(g_bench->no_change_bare(bare));
}

BENCHMARK(BM_NoChangeSync)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_NoChangeBareRequests)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace
}  // namespace sync_bench

int main(int argc, char** argv) {
    using namespace sync_bench;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    Bench bench;
    bench.args = take_args(argc, argv);
    bench.server = pellory_test::DavServer::start({"radicale"});
    g_bench = &bench;
    std::printf("Radicale on %s; %u hardware threads; load average %s\n",
                bench.server->base_url().c_str(), std::thread::hardware_concurrency(),
                load_average().c_str());
    try {
        if (bench.args.scaling > 0) {
            bench.scaling();
            return 0;
        }
        bench.seed_big();
        if (bench.args.hold > 0) {
            // For profiling the program by hand against the seeded collection.
            std::printf(
                "seeded; holding the server for %d s: PELLORY_CALDAV_USERNAME=bench "
                "PELLORY_CALDAV_PASSWORD=bench pellory sync -c %s\n",
                bench.args.hold, (bench.big.dir / "pellory.toml").c_str());
            std::fflush(stdout);
            std::this_thread::sleep_for(std::chrono::seconds(bench.args.hold));
            return 0;
        }
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        bench.no_change();
        bench.one_changed();
        if (bench.args.breakdown)
            bench.breakdown();
        if (bench.args.memory)
            bench.cli_memory();
        if (bench.args.reps > 0)
            bench.first_sync();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sync_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}

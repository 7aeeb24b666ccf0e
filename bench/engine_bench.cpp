// Parsing, hashing and planning a large task file: the local half of every sync run.
//
//   engine_bench                       Google Benchmark runs (parse, hash, plan, all three)
//   engine_bench --pipeline-once [N]   one parse, hash and plan of N lines (default 100000) and
//                                      exit, for measuring peak memory with /usr/bin/time -v
//   engine_bench --write FILE [N]      write the task file of N lines to FILE and exit (the
//                                      input of bench/tasks_output.sh)

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "pellory_bridge/engine/plan/models.hpp"
#include "pellory_bridge/engine/plan/planner.hpp"
#include "pellory_bridge/taskfile/parser.hpp"

using namespace pellory_bridge;

namespace {

constexpr int LINES = 100000;

// A deterministic task file with the mix a long-lived list has: mostly checkboxes, some done,
// headings, blank lines and comments between sections, explicit IDs, every due form, priorities,
// tags, non-ASCII titles, and titles that repeat so derived IDs count up.
std::string make_task_file(int lines) {
    static const char* const WORDS[] = {"Buy",
                                        "milk",
                                        "Call",
                                        "Anna",
                                        "review",
                                        "the",
                                        "draft",
                                        "Pay",
                                        "M\u00fcller",
                                        "invoice",
                                        "Stra\u00dfe",
                                        "fix",
                                        "build",
                                        "\u65e5\u672c\u8a9e",
                                        "water",
                                        "plants",
                                        "\u0421\u043f\u0440\u043e\u0441\u0438\u0442\u044c",
                                        "report",
                                        "caf\u00e9",
                                        "\U0001F680",
                                        "ship",
                                        "release",
                                        "notes",
                                        "for",
                                        "team",
                                        "book",
                                        "flight",
                                        "renew",
                                        "passport"};
    static const char* const DUES[] = {"2024-05-01",
                                       "20240501",
                                       "2024-W18-3",
                                       "2024-W18",
                                       "2024-05-01T09:00Z",
                                       "20240501T0900+0200",
                                       "2024-05-01T09:00:00.5-05:30"};
    static const char* const TAGS[] = {"#work",        "#Home",    "#errands",
                                       "#Stra\u00dfe", "#q3-plan", "#\u65e5\u672c"};
    std::uint64_t seed = 0x9E3779B97F4A7C15ull;
    const auto next = [&seed](std::uint64_t bound) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return (seed >> 33) % bound;
    };
    std::string text;
    text.reserve(static_cast<std::size_t>(lines) * 72);
    for (int n = 1; n <= lines; ++n) {
        const auto kind = next(100);
        if (kind < 2) {
            text += "## Section " + std::to_string(n) + "\n";
            continue;
        }
        if (kind < 4) {
            text += "\n";
            continue;
        }
        if (kind == 4) {
            text += "<!-- notes for line " + std::to_string(n) + " -->\n";
            continue;
        }
        text += kind < 10 ? "  " : "";
        text += kind < 90 ? (next(4) == 0 ? "- [x] " : "- [ ] ") : "* ";
        const auto words = 2 + next(5);
        for (std::uint64_t w = 0; w < words; ++w) {
            if (w != 0)
                text += ' ';
            text += WORDS[next(std::size(WORDS))];
        }
        if (next(100) < 30)
            text += " @id(task-" + std::to_string(n) + ")";
        if (next(100) < 25)
            text += std::string(" @due(") + DUES[next(std::size(DUES))] + ")";
        if (next(100) < 20)
            text += " @priority(" + std::to_string(next(10)) + ")";
        for (auto t = next(4); t > 0 && next(100) < 60; --t) {
            text += ' ';
            text += TAGS[next(std::size(TAGS))];
        }
        text += next(20) == 0 ? "\r\n" : "\n";
    }
    return text;
}

BridgeState fresh_state() {
    BridgeState state;
    state.bridge_id = "0b5d2a51-6c8e-4f5e-9c1a-3f2e7d9a8b10";
    state.source_path = "/home/user/tasks.todo";
    return state;
}

struct PipelineResult {
    std::size_t tasks = 0;
    std::size_t actions = 0;
};

// Hashes every task the way the canonical comparison does; the digests are not kept, as a sync
// run keeps only the planner's own.
std::size_t hash_all(const std::vector<LocalTask>& tasks) {
    std::size_t hashed = 0;
    for (const LocalTask& t : tasks) {
        const std::string h = payload_hash(canonical_task(t));
        benchmark::DoNotOptimize(h.data());
        hashed += h.size() == 64 ? 1 : 0;
    }
    return hashed;
}

// As a sync run does it: the plan takes over the parsed tasks.
PipelineResult run_pipeline(const std::string& text) {
    std::vector<LocalTask> tasks = parse_text(text);
    hash_all(tasks);
    const std::size_t count = tasks.size();
    const std::vector<SyncAction> plan =
        build_plan(std::move(tasks), fresh_state(), {}, PlanOptions{});
    return {count, plan.size()};
}

const std::string& task_file() {
    static const std::string text = make_task_file(LINES);
    return text;
}

void BM_Parse(benchmark::State& state) {
    const std::string& text = task_file();
    for (auto _ : state) {
        auto tasks = parse_text(text);
        benchmark::DoNotOptimize(tasks.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(text.size()));
}

void BM_Hash(benchmark::State& state) {
    const auto tasks = parse_text(task_file());
    for (auto _ : state) {
        benchmark::DoNotOptimize(hash_all(tasks));
    }
    state.counters["tasks"] = static_cast<double>(tasks.size());
}

void BM_Plan(benchmark::State& state) {
    const auto tasks = parse_text(task_file());
    const BridgeState bridge = fresh_state();
    const std::map<std::string, RemoteTask> remotes;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<LocalTask> copy = tasks;  // the plan takes over its tasks, as in a sync run
        state.ResumeTiming();
        auto plan = build_plan(std::move(copy), bridge, remotes, PlanOptions{});
        benchmark::DoNotOptimize(plan.data());
    }
}

void BM_ParseHashPlan(benchmark::State& state) {
    const std::string& text = task_file();
    PipelineResult result;
    for (auto _ : state) {
        result = run_pipeline(text);
        benchmark::DoNotOptimize(result);
    }
    state.counters["lines"] = LINES;
    state.counters["tasks"] = static_cast<double>(result.tasks);
    state.counters["actions"] = static_cast<double>(result.actions);
    state.counters["file_MB"] = static_cast<double>(text.size()) / 1e6;
}

// Steps that use several threads show it here: the time column is wall time, the CPU column
// the whole process's.
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_Hash)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_Plan)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_ParseHashPlan)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

double seconds_of(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

}  // namespace

// Wall, user and system time of one step and the peak memory so far, for the one-shot mode.
// System time is mostly page faults on freshly allocated memory.
template <class F>
auto timed(const char* name, double& wall_ms, F&& step) {
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const auto wall0 = std::chrono::steady_clock::now();
    auto result = step();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    std::printf("%-6s wall %7.1f ms  user %7.1f ms  sys %7.1f ms  peak rss %6.1f MB\n", name,
                wall * 1e3, (seconds_of(after.ru_utime) - seconds_of(before.ru_utime)) * 1e3,
                (seconds_of(after.ru_stime) - seconds_of(before.ru_stime)) * 1e3,
                static_cast<double>(after.ru_maxrss) / 1024.0);
    wall_ms = wall * 1e3;
    return result;
}

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--write") == 0) {
        const std::string text = make_task_file(argc >= 4 ? std::atoi(argv[3]) : LINES);
        std::FILE* out = std::fopen(argv[2], "wb");
        const bool written = out != nullptr &&
                             std::fwrite(text.data(), 1, text.size(), out) == text.size();
        return (out != nullptr && std::fclose(out) == 0 && written) ? 0 : 1;
    }
    if (argc >= 2 && std::strcmp(argv[1], "--pipeline-once") == 0) {
        const int lines = argc >= 3 ? std::atoi(argv[2]) : LINES;
        double file_ms = 0;
        double parse_ms = 0;
        double hash_ms = 0;
        double plan_ms = 0;
        const std::string text = timed("file", file_ms, [&] { return make_task_file(lines); });
        const auto wall0 = std::chrono::steady_clock::now();
        auto tasks = timed("parse", parse_ms, [&] { return parse_text(text); });
        const std::size_t hashed = timed("hash", hash_ms, [&] { return hash_all(tasks); });
        const std::size_t task_count = tasks.size();
        const auto plan = timed("plan", plan_ms, [&] {
            return build_plan(std::move(tasks), fresh_state(), {}, PlanOptions{});
        });
        const double total =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        // A sync run parses and plans; the plan hashes every task itself, so the separate hash
        // step is reported apart from it.
        std::printf(
            "lines=%d bytes=%zu tasks=%zu hashed=%zu actions=%zu\n"
            "sync run (parse + plan) wall %.1f ms; all three steps wall %.1f ms\n",
            lines, text.size(), task_count, hashed, plan.size(), parse_ms + plan_ms, total * 1e3);
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

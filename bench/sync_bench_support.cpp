/*
 * Builds the inputs for benchmarks of a sync from a Markdown task file to a CalDAV collection, and
 * captures the HTTP traffic of such a sync as a list of bare requests. make_workspace generates a
 * task file on disk and a config pointing at it; record_script then runs a real sync of that
 * workspace through a proxy and turns what the proxy saw into steps with expected statuses. The
 * remaining functions handle timing statistics, plan counts, precondition checks and command-line
 * flags. Failed preconditions and failed file writes surface as std::runtime_error.
 */
#include "sync_bench_support.hpp"

#include <fcntl.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "pellory_bridge/engine/state/state.hpp"
#include "support/fault_proxy.hpp"

namespace sync_bench {

double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// Takes the vector by value, so sorting leaves the caller's samples in their order. An even count
// averages the middle two: 4, 1, 3, 2 gives 2.5. No samples gives 0.
double median(std::vector<double> v) {
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    const std::size_t mid = v.size() / 2;
    return v.size() % 2 == 1 ? v[mid] : (v[mid - 1] + v[mid]) / 2.0;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

// The text depends on count alone, so equal counts give identical files. Task 3, for example,
// becomes "- [x] Book the quarterly report 3 @due(2025-04-04) #home #errands".
std::string task_file_text(int count) {
    static const char* const VERBS[] = {"Call", "Write", "Review", "Book", "Fix", "Plan", "Pay"};
    static const char* const THINGS[] = {"the quarterly report", "the dentist",
                                         "train tickets",        "the bike's rear brake",
                                         "the team offsite",     "the electricity bill",
                                         "Anna about the lease"};
    std::ostringstream out;
    out << "# Tasks\n\n";
    for (int i = 0; i < count; ++i) {
        if (i % 50 == 0)
            out << "\n## Block " << i / 50 + 1 << "\n\n";
        // The verb changes with each task and the object every seven, so the pairs repeat after 49
        // tasks; the trailing index keeps titles distinct.
        out << (i % 5 == 3 ? "- [x] " : "- [ ] ") << VERBS[i % 7] << " " << THINGS[(i / 7) % 7]
            << " " << i;
        if (i % 4 == 0)
            out << " @id(task-" << i << ")";
        // One task in three gets a plain date, one a UTC date-time and one no due date. Days stop
        // at 28, so the date is valid in every month.
        if (i % 3 == 0)
            out << " @due(2025-" << (i % 12 < 9 ? "0" : "") << i % 12 + 1 << "-"
                << (i % 28 < 9 ? "0" : "") << i % 28 + 1 << ")";
        else if (i % 3 == 1)
            out << " @due(2025-06-" << (i % 28 < 9 ? "0" : "") << i % 28 + 1 << "T09:30Z)";
        if (i % 2 == 0)
            out << " @priority(" << i % 9 + 1 << ")";
        out << (i % 2 == 0 ? " #work" : " #home") << (i % 3 == 0 ? " #errands" : "") << "\n";
    }
    return out.str();
}

std::string path_of(const std::string& url) {
    const auto scheme = url.find("://");
    const auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    return slash == std::string::npos ? "/" : url.substr(slash);
}

Workspace make_workspace(const fs::path& root, const std::string& name, int tasks,
                         const std::string& collection_url) {
    Workspace w;
    w.dir = root / name;
    fs::create_directories(w.dir);
    write_file(w.dir / "tasks.md", task_file_text(tasks));
    // canonical requires an existing path, so the task file is written first. The state file does
    // not exist in a fresh workspace, hence only its directory is resolved.
    w.config.source_path = fs::canonical(w.dir / "tasks.md");
    w.config.state_path = fs::canonical(w.dir) / "state.json";
    w.config.collection_url = collection_url;
    // A failed write is a fault of the benchmark, not something to wait out.
    w.config.retry_max_attempts = 1;
    return w;
}

std::map<ActionKind, int> kinds_of(const std::vector<pellory_bridge::SyncAction>& plan) {
    std::map<ActionKind, int> kinds;
    for (const auto& action : plan)
        kinds[action.kind] += 1;
    return kinds;
}

void expect(bool ok, const std::string& what) {
    if (!ok)
        throw std::runtime_error("benchmark precondition failed: " + what);
}

pellory_bridge::SyncOutcome sync_once(const pellory_bridge::AppConfig& config,
                                      const pellory_bridge::SyncHooks& hooks) {
    pellory_bridge::SyncOptions options;
    options.hooks = hooks;
    return pellory_bridge::connected_store(config, [&](pellory_bridge::CalDAVStore& store) {
        return pellory_bridge::run_sync(config, store, options);
    });
}
// The workspace comes by value, so redirecting its URL and state path leaves the caller's config
// alone. outcome must not be null; it receives the result of the recorded sync, not of the warming
// one.
Script record_script(pellory_test::DavServer& server, Workspace w,
                     pellory_bridge::SyncOutcome* outcome, bool warm) {
    pellory_test::FaultProxy proxy(server.port());
    const std::string path = path_of(w.config.collection_url);
    w.config.collection_url = proxy.base_url() + path;
    // The state records the collection by its URL, and the proxy's is another: the recording
    // runs on a copy of the state that names the proxy's.
    const fs::path copy = w.dir / "recording";
    // Clears any earlier recording, so a leftover state.json cannot be picked up when the
    // workspace has no state of its own.
    fs::remove_all(copy);
    fs::create_directories(copy);
    if (fs::exists(w.config.state_path)) {
        auto state = pellory_bridge::load_state(w.config.state_path, w.config.source_path);
        state.collection_url = w.config.collection_url;
        pellory_bridge::save_state(copy / "state.json", state);
    }
    w.config.state_path = copy / "state.json";
    std::vector<std::string> written;
    pellory_bridge::SyncOptions options;
    // The listing cache belongs to one collection URL, and the proxy's is another: a sync
    // through it first lets the recorded one list incrementally, as the measured runs do.
    std::size_t skip = 0;
    if (warm) {
        sync_once(w.config);
        // Requests of the warming sync stay in the proxy's log; their number is where the recorded
        // sync begins.
        skip = proxy.requests().size();
    }
    *outcome = pellory_bridge::connected_store(w.config, [&](pellory_bridge::CalDAVStore& store) {
        RecordingStore recording(store);
        auto result = pellory_bridge::run_sync(w.config, recording, options);
        // The bodies must be moved out here, since the recording store ends with this callback.
        written = std::move(recording.written);
        return result;
    });

    Script script;
    script.collection_path = path;
    std::size_t next_body = 0;
    // Step 0 holds what precedes the first PUT. Each PUT opens a new step and is its first
    // request, so three writes give four steps.
    script.steps.emplace_back();
    const auto requests = proxy.requests();
    for (std::size_t i = skip; i < requests.size(); ++i) {
        const pellory_test::ProxyRequest& seen = requests[i];
        BareRequest r;
        r.method = seen.method;
        r.path = seen.target;
        // More than one step means a PUT has been seen. From then on multigets are counted under
        // their own key but left out of the script; an earlier one is kept as an ordinary REPORT.
        if (seen.method == "REPORT" && script.steps.size() > 1 &&
            seen.body.find("calendar-multiget") != std::string::npos) {
            script.counts["multiget"] += 1;
            continue;
        }
        if (seen.method == "PROPFIND" || seen.method == "REPORT") {
            // Sent as recorded: the connection's check, the sync token, the listing or the
            // changes since the last one.
            r.headers = {XML_TYPE, "Depth: " + seen.depth};
            r.body = seen.body;
            r.expected_status = 207;
        } else if (seen.method == "GET") {
            script.counts[seen.method] += 1;
            continue;
        } else if (seen.method == "PUT") {
            expect(next_body < written.size(), "a PUT for every recorded write");
            // This header lets the PUT succeed only if nothing exists at the path, so a replay
            // needs those resources absent to get its 201.
            r.headers = {ICS_TYPE, "If-None-Match: *"};
            // Bodies are paired with PUTs purely by order, the first PUT taking the first recorded
            // write; the checks here and after the loop catch unequal counts.
            r.body = written[next_body++];
            r.expected_status = 201;
            script.steps.emplace_back();
        } else {
            throw std::runtime_error("unexpected request in a sync: " + seen.method);
        }
        script.counts[seen.method] += 1;
        script.steps.back().push_back(std::move(r));
    }
    expect(next_body == written.size(), "every write went out as one PUT");
    return script;
}

// Consumes the flags it knows and compacts the rest to the front of argv, lowering argc, so
// another parser can run afterwards: "prog --reps=5 --x" leaves "prog --x" and argc 2.
Args take_args(int& argc, char** argv) {
    Args a;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](const std::string& name) -> const char* {
            // Matches only the "name=value" form and returns a pointer into argv just past the
            // "="; a bare "--reps" is left in argv.
            return arg.rfind(name + "=", 0) == 0 ? argv[i] + name.size() + 1 : nullptr;
        };
        if (const char* v = value("--reps"))
            a.reps = std::atoi(v);
        else if (const char* v2 = value("--first-tasks"))
            a.first_tasks = std::atoi(v2);
        else if (const char* v3 = value("--big-tasks"))
            a.big_tasks = std::atoi(v3);
        else if (const char* v4 = value("--rounds"))
            a.rounds = std::atoi(v4);
        else if (const char* v5 = value("--scaling"))
            a.scaling = std::atoi(v5);
        else if (const char* v6 = value("--csv"))
            a.csv = v6;
        else if (const char* v7 = value("--hold"))
            a.hold = std::atoi(v7);
        else if (arg == "--no-memory")
            a.memory = false;
        else if (arg == "--no-breakdown")
            a.breakdown = false;
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    return a;
}
}  // namespace sync_bench

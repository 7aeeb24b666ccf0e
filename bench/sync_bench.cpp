// Whole sync runs on a local Radicale against the protocol's own cost: the least a sync must
// send, sent by a bare keep-alive client (plain libcurl, one reused handle) that only reads each
// answer into memory. Our sync goes through a recording proxy first, so that its request counts
// are checked, and the bare client sends the same bodies our client does.
//
//   first sync     N tasks into an empty collection: ours sends N PUTs, N GETs (the read-back)
//                  and one listing; the bare client N keep-alive PUTs and one listing. Ours and
//                  the bare requests run in lockstep, one write each in turn, so that both meet
//                  the same load on a busy machine.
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
#include "pellory_bridge/taskfile/parser.hpp"
#include "pellory_bridge/engine/planner.hpp"
#include "pellory_bridge/engine/caldav_store.hpp"
#include "pellory_bridge/engine/state.hpp"
#include "pellory_bridge/engine/sync.hpp"
#include "pellory_bridge/ical/vtodo.hpp"
#include "support/dav_server.hpp"
#include "support/fault_proxy.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using pellory_bridge::ActionKind;

namespace {

double _seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

double _median(std::vector<double> v) {
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    const std::size_t mid = v.size() / 2;
    return v.size() % 2 == 1 ? v[mid] : (v[mid - 1] + v[mid]) / 2.0;
}

std::string _loadavg() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

void _write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

// A task list of the usual shape: checkboxes, some done, explicit IDs on some lines, due dates
// and times, priorities, tags. Dates and UTC times only, so no object needs a VTIMEZONE.
std::string _task_file(int count) {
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
        out << (i % 5 == 3 ? "- [x] " : "- [ ] ") << VERBS[i % 7] << " " << THINGS[(i / 7) % 7]
            << " " << i;
        if (i % 4 == 0)
            out << " @id(task-" << i << ")";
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

// The requests are replayed with the client's own content types and bodies, so that the bare
// side asks the server for exactly the same work.
using pellory_bridge::caldav::CALENDAR_QUERY_TODOS;
using pellory_bridge::caldav::ICS_TYPE;
using pellory_bridge::caldav::PROPFIND_RESOURCE_KIND;
using pellory_bridge::caldav::PROPFIND_GETETAG;
using pellory_bridge::caldav::XML_TYPE;

struct BareRequest {
    std::string method;
    std::string path;  // request target, below the server's base URL
    std::vector<std::string> headers;
    std::string body;
    long expected_status = 0;
};

std::size_t _collect(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// The protocol's cost: one reused libcurl handle (keep-alive), each answer read into memory.
// Like our client on loopback, it asks for no compression.
class BareClient {
  public:
    explicit BareClient(std::string base_url)
        : base_url_(std::move(base_url)), curl_(curl_easy_init()) {
        if (curl_ == nullptr)
            throw std::runtime_error("curl_easy_init failed");
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, _collect);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body_);
        curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    }
    ~BareClient() { curl_easy_cleanup(curl_); }
    BareClient(const BareClient&) = delete;
    BareClient& operator=(const BareClient&) = delete;

    void send(const BareRequest& r) {
        body_.clear();
        curl_slist* list = nullptr;
        for (const std::string& h : r.headers)
            list = curl_slist_append(list, h.c_str());
        list = curl_slist_append(list, "Expect:");
        const std::string url = base_url_ + r.path;
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list);
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, r.body.data());
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(r.body.size()));
        curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        const CURLcode rc = curl_easy_perform(curl_);
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, nullptr);
        curl_slist_free_all(list);
        long status = 0;
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
        // 204 only where a PUT replaces: the whole-calendar load of a collection.
        const bool ok = status == r.expected_status || (r.method == "PUT" && status == 204);
        if (rc != CURLE_OK || !ok) {
            throw std::runtime_error("bare " + r.method + " " + r.path + " gave HTTP " +
                                     std::to_string(status) + " (" + curl_easy_strerror(rc) + ")");
        }
        received_ += body_.size();
    }
    void send_all(const std::vector<BareRequest>& requests) {
        for (const BareRequest& r : requests)
            send(r);
    }
    std::size_t received() const { return received_; }

  private:
    std::string base_url_;
    CURL* curl_;
    std::string body_;
    std::size_t received_ = 0;
};

// Wraps the real store and keeps the bodies of the writes, in order.
class RecordingStore : public pellory_bridge::RemoteStore {
  public:
    explicit RecordingStore(pellory_bridge::RemoteStore& inner) : inner_(inner) {}
    std::map<std::string, pellory_bridge::RemoteTask> list_tasks() override {
        return inner_.list_tasks();
    }
    pellory_bridge::RemoteTask create(const std::string& ics) override {
        written.push_back(ics);
        return inner_.create(ics);
    }
    pellory_bridge::RemoteTask update(const pellory_bridge::RemoteTask& remote,
                                      const std::string& ics) override {
        written.push_back(ics);
        return inner_.update(remote, ics);
    }
    std::vector<std::string> written;

  private:
    pellory_bridge::RemoteStore& inner_;
};

// The path part of a collection URL ("http://127.0.0.1:PORT/test/x/" -> "/test/x/").
std::string _path_of(const std::string& url) {
    const auto scheme = url.find("://");
    const auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    return slash == std::string::npos ? "/" : url.substr(slash);
}

// One task file, its state sidecar and its collection.
struct Workspace {
    fs::path dir;
    pellory_bridge::AppConfig config;
};

Workspace _workspace(const fs::path& root, const std::string& name, int tasks,
                     const std::string& collection_url) {
    Workspace w;
    w.dir = root / name;
    fs::create_directories(w.dir);
    _write_file(w.dir / "tasks.md", _task_file(tasks));
    w.config.source_path = fs::canonical(w.dir / "tasks.md");
    w.config.state_path = fs::canonical(w.dir) / "state.json";
    w.config.collection_url = collection_url;
    // A failed write is a fault of the benchmark, not something to wait out.
    w.config.retry_max_attempts = 1;
    return w;
}

std::map<ActionKind, int> _kinds(const std::vector<pellory_bridge::SyncAction>& plan) {
    std::map<ActionKind, int> kinds;
    for (const auto& action : plan)
        kinds[action.kind] += 1;
    return kinds;
}

void _expect(bool ok, const std::string& what) {
    if (!ok)
        throw std::runtime_error("benchmark precondition failed: " + what);
}

// One sync as the command-line program runs it: connect, sync, close.
pellory_bridge::SyncOutcome _sync(const pellory_bridge::AppConfig& config,
                                  const pellory_bridge::SyncHooks& hooks = {}) {
    pellory_bridge::SyncOptions options;
    options.hooks = hooks;
    return pellory_bridge::connected_store(config, [&](pellory_bridge::CalDAVStore& store) {
        return pellory_bridge::run_sync(config, store, options);
    });
}

// What the bare client sends for one sync: requests grouped in steps, a new step at every
// write, so that step 0 is the connection and the listing and step i the i-th write. `counts`
// are the requests our sync sent, as the proxy saw them (GETs, our read-backs, have no bare
// counterpart).
struct Script {
    std::string collection_path;  // the recorded collection, replaced on replay
    std::vector<std::vector<BareRequest>> steps;
    std::map<std::string, int> counts;

    std::vector<BareRequest> step_for(std::size_t i, const std::string& collection_path_now) const {
        std::vector<BareRequest> out = steps.at(i);
        for (BareRequest& r : out) {
            _expect(r.path.rfind(collection_path, 0) == 0, "request outside the collection");
            r.path = collection_path_now + r.path.substr(collection_path.size());
        }
        return out;
    }
    std::vector<BareRequest> all_for(const std::string& collection_path_now) const {
        std::vector<BareRequest> out;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            auto step = step_for(i, collection_path_now);
            out.insert(out.end(), step.begin(), step.end());
        }
        return out;
    }
    std::string summary() const {
        std::string s;
        for (const auto& [method, n] : counts)
            s += (s.empty() ? "" : ", ") + std::to_string(n) + " " + method;
        return s;
    }
};

// Runs one sync of `w` through a recording proxy and turns what went over the wire into a
// script. Only the methods our client uses for a sync are expected.
Script _record(pellory_test::DavServer& server, Workspace w, pellory_bridge::SyncOutcome* outcome,
               bool warm = false) {
    pellory_test::FaultProxy proxy(server.port());
    const std::string path = _path_of(w.config.collection_url);
    w.config.collection_url = proxy.base_url() + path;
    // The state records the collection by its URL, and the proxy's is another: the recording
    // runs on a copy of the state that names the proxy's.
    const fs::path copy = w.dir / "recording";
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
        _sync(w.config);
        skip = proxy.requests().size();
    }
    *outcome = pellory_bridge::connected_store(w.config, [&](pellory_bridge::CalDAVStore& store) {
        RecordingStore recording(store);
        auto result = pellory_bridge::run_sync(w.config, recording, options);
        written = std::move(recording.written);
        return result;
    });

    Script script;
    script.collection_path = path;
    std::size_t next_body = 0;
    script.steps.emplace_back();
    const auto requests = proxy.requests();
    for (std::size_t i = skip; i < requests.size(); ++i) {
        const pellory_test::ProxyRequest& seen = requests[i];
        BareRequest r;
        r.method = seen.method;
        r.path = seen.target;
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
            _expect(next_body < written.size(), "a PUT for every recorded write");
            r.headers = {ICS_TYPE, "If-None-Match: *"};
            r.body = written[next_body++];
            r.expected_status = 201;
            script.steps.emplace_back();
        } else {
            throw std::runtime_error("unexpected request in a sync: " + seen.method);
        }
        script.counts[seen.method] += 1;
        script.steps.back().push_back(std::move(r));
    }
    _expect(next_body == written.size(), "every write went out as one PUT");
    return script;
}

struct Args {
    int reps = 5;
    int first_tasks = 200;
    int big_tasks = 2000;
    int rounds = 15;
    int scaling = 0;
    std::string csv;
    bool memory = true;
    bool breakdown = true;
    int hold = 0;
};

Args _take_args(int& argc, char** argv) {
    Args a;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](const std::string& name) -> const char* {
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
        Workspace ours = _workspace(root.path(), "first-" + std::to_string(++collections), tasks,
                                    fresh_collection("ours"));
        const std::string bare_path = _path_of(fresh_collection("bare"));
        BareClient bare(server->base_url());
        Lockstep result;
        double bare_total = 0;
        Clock::time_point mark = Clock::now();
        const Clock::time_point start = mark;
        pellory_bridge::SyncHooks hooks;
        hooks.progress = [&](const pellory_bridge::SyncProgress& p) {
            const Clock::time_point t0 = Clock::now();
            result.ours_steps.push_back(_seconds(mark, t0));
            if (p.index == 1) {
                // The protocol's cost of a first sync is the listing and the PUTs; the
                // connection's check of the collection is ours.
                std::vector<BareRequest> listing = script.step_for(0, bare_path);
                std::erase_if(listing, [](const BareRequest& r) { return r.method != "REPORT"; });
                bare.send_all(listing);
            }
            bare.send_all(script.step_for(p.index, bare_path));
            const Clock::time_point t1 = Clock::now();
            result.bare_steps.push_back(_seconds(t0, t1));
            bare_total += _seconds(t0, t1);
            mark = t1;
        };
        const auto outcome = _sync(ours.config, hooks);
        const Clock::time_point end = Clock::now();
        result.ours = _seconds(start, end) - bare_total;
        result.ours_steps.back() += _seconds(mark, end);  // the state save after the last write
        result.bare = bare_total;
        _expect(_kinds(outcome.plan)[ActionKind::CREATE] == tasks, "a first sync creates all");
        _expect(server->count_objects(ours.config.collection_url) == tasks, "ours wrote all");
        _expect(server->count_objects(server->base_url() + bare_path) == tasks, "bare wrote all");
        return result;
    }

    void first_sync() {
        const int n = args.first_tasks;
        std::printf("\n== First sync of %d tasks (load average %s)\n", n, _loadavg().c_str());
        Workspace capture =
            _workspace(root.path(), "first-capture", n, fresh_collection("capture"));
        pellory_bridge::SyncOutcome outcome;
        const Script script = _record(*server, capture, &outcome);
        std::printf("requests of our sync, recorded by the proxy: %s\n", script.summary().c_str());
        _expect(script.counts.at("PUT") == n && script.counts.at("GET") == n &&
                    script.counts.at("REPORT") == 1 && script.counts.at("PROPFIND") == 1,
                "n PUTs, n GETs, one listing, one PROPFIND");

        std::vector<double> ours, bare, ratio;
        for (int rep = 0; rep < args.reps; ++rep) {
            const Lockstep r = first_sync_lockstep(n, script);
            ours.push_back(r.ours);
            bare.push_back(r.bare);
            ratio.push_back(r.ours / r.bare);
            std::printf("  rep %d: ours %.2f s, bare %.2f s, ratio %.3f (load %s)\n", rep + 1,
                        r.ours, r.bare, r.ours / r.bare, _loadavg().c_str());
            std::fflush(stdout);
        }
        std::printf("first sync of %d, medians of %d: ours %.2f s, bare %.2f s, ratio %.3f\n", n,
                    args.reps, _median(ours), _median(bare), _median(ratio));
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
        big = _workspace(root.path(), "big", n, fresh_collection("big"));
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
            _expect(from != std::string::npos && to != std::string::npos &&
                        ics.find("BEGIN:VTIMEZONE") == std::string::npos,
                    "one VTODO without a time zone per object");
            calendar += ics.substr(from, to + 11 - from);
        }
        calendar += "END:VCALENDAR\r\n";
        BareClient put(server->base_url());
        put.send({"PUT", _path_of(big.config.collection_url), {ICS_TYPE}, calendar, 201});
        _expect(server->count_objects(big.config.collection_url) == n, "collection seeded");

        const auto adopted = _sync(big.config);
        _expect(_kinds(adopted.plan)[ActionKind::ADOPT] == n, "every seeded object adopted");
        pellory_bridge::SyncOutcome again;
        big_script = _record(*server, big, &again, /*warm=*/true);
        _expect(_kinds(again.plan)[ActionKind::NOOP] == n, "the second sync has nothing to do");
        std::printf("\n== No-change sync of %d tasks; seeded in %.1f s\n", n,
                    _seconds(t0, Clock::now()));
        std::printf("requests of our sync, recorded by the proxy: %s\n",
                    big_script.summary().c_str());
        _write_file(big.dir / "pellory.toml",
                    "[source]\npath = \"tasks.md\"\n[state]\npath = \"state.json\"\n"
                    "[caldav]\ncollection_url = \"" +
                        big.config.collection_url + "\"\n");
        _expect(big_script.counts.size() == 1 && big_script.counts.at("REPORT") == 1,
                "one sync-collection REPORT, no object data: the whole no-change sync");
    }

    BareRequest etag_listing() const {
        return {"PROPFIND", _path_of(big.config.collection_url), {XML_TYPE, "Depth: 1"},
                PROPFIND_GETETAG, 207};
    }
    BareRequest full_listing() const {
        return {"REPORT", _path_of(big.config.collection_url), {XML_TYPE, "Depth: 1"},
                CALENDAR_QUERY_TODOS, 207};
    }

    double no_change_ours() {
        const auto t0 = Clock::now();
        const auto outcome = _sync(big.config);
        const double s = _seconds(t0, Clock::now());
        _expect(_kinds(outcome.plan)[ActionKind::NOOP] == args.big_tasks, "all noop");
        return s;
    }

    // The least a no-change sync must ask: one ETag-only listing.
    double no_change_bare(BareClient& bare, bool full = false) {
        const BareRequest request = full ? full_listing() : etag_listing();
        const auto t0 = Clock::now();
        bare.send(request);
        return _seconds(t0, Clock::now());
    }

    // Our own requests (the recorded sync-collection REPORT) sent bare: the server's share.
    double no_change_replay(BareClient& bare) {
        const auto requests = big_script.all_for(big_script.collection_path);
        const auto t0 = Clock::now();
        bare.send_all(requests);
        return _seconds(t0, Clock::now());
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
        other.send({"PUT", _path_of(changed_href), {ICS_TYPE}, ics, 201});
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
            const auto outcome = _sync(big.config);
            const double o = _seconds(t0, Clock::now());
            _expect(_kinds(outcome.plan)[ActionKind::ADOPT] == 1, "one object adopted");
            const std::string path = _path_of(changed_href);
            const std::string multiget =
                "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                "<C:calendar-multiget xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
                "<D:prop><D:getetag/><C:calendar-data/></D:prop><D:href>" +
                path + "</D:href></C:calendar-multiget>";
            const auto t1 = Clock::now();
            bare.send(etag_listing());
            bare.send({"REPORT", _path_of(big.config.collection_url), {XML_TYPE, "Depth: 1"},
                       multiget, 207});
            const double b = _seconds(t1, Clock::now());
            ours.push_back(o);
            plain.push_back(b);
            ratio.push_back(o / b);
        }
        std::printf(
            "one changed among %d, medians of %d rounds: ours %.3f s, bare PROPFIND + "
            "multiget %.3f s, ratio %.3f (load %s)\n",
            args.big_tasks, args.rounds, _median(ours), _median(plain), _median(ratio),
            _loadavg().c_str());
        std::fflush(stdout);
    }

    void no_change() {
        std::printf("load average %s\n", _loadavg().c_str());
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
            args.big_tasks, args.rounds, _median(ours), _median(plain), _median(ratio),
            _median(full), _median(full_ratio), _loadavg().c_str());
        std::printf("  our requests sent bare (the server's share): %.3f s\n", _median(replay));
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
        pellory_bridge::caldav::Client client(c.collection_url, "", "", true, std::nullopt);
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
                phase.wall.push_back(_seconds(t0, Clock::now()));
                phase.cpu.push_back(cpu_now() - cpu0);
            }
        }
        std::printf("\nbreakdown of a no-change sync of %d, medians of %d rounds (load %s):\n",
                    args.big_tasks, args.rounds, _loadavg().c_str());
        std::printf("  %-40s %10s %10s\n", "phase", "wall ms", "cpu ms");
        for (const Phase& phase : phases) {
            std::printf("  %-40s %10.1f %10.1f\n", phase.name, _median(phase.wall) * 1000,
                        _median(phase.cpu) * 1000);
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
            wall.push_back(_seconds(t0, Clock::now()));
            _expect(WIFEXITED(status) && WEXITSTATUS(status) == 0, "pellory sync succeeded");
            double kib = 0;
            std::ifstream(report) >> kib;
            _expect(kib > 0, "/usr/bin/time reported the peak");
            rss_mb.push_back(kib / 1024.0);
        }
        std::printf(
            "\n== pellory sync, no change, %d tasks: peak RSS %.1f MiB (max of 3 %.1f), "
            "wall %.3f s (median of 3)\n",
            args.big_tasks, _median(rss_mb), *std::max_element(rss_mb.begin(), rss_mb.end()),
            _median(wall));
    }

    // ---- time per write as the collection grows ----

    void scaling() {
        const int n = args.scaling;
        std::printf("\n== Scaling: first sync of %d tasks (load average %s)\n", n,
                    _loadavg().c_str());
        Workspace capture = _workspace(root.path(), "scaling-capture", n, fresh_collection("cap"));
        pellory_bridge::SyncOutcome outcome;
        const Script script = _record(*server, capture, &outcome);
        const Lockstep r = first_sync_lockstep(n, script);
        std::printf("first sync of %d: ours %.1f s, bare %.1f s, ratio %.3f (load %s)\n", n, r.ours,
                    r.bare, r.ours / r.bare, _loadavg().c_str());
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

int main(int argc, char** argv) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    Bench bench;
    bench.args = _take_args(argc, argv);
    bench.server = pellory_test::DavServer::start({"radicale"});
    g_bench = &bench;
    std::printf("Radicale on %s; %u hardware threads; load average %s\n",
                bench.server->base_url().c_str(), std::thread::hardware_concurrency(),
                _loadavg().c_str());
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

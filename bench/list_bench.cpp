// Listing a collection of 1,000 VTODOs on a local Radicale: CalDAVStore::list_tasks (request,
// XML, iCalendar parsing, hashing) against the same calendar-query REPORT sent with plain
// libcurl and only read into memory. Both run interleaved in one process against one server,
// so the server's own time is the same on both sides.
//
//   build-rel/bench/list_bench [--benchmark_min_time=...]
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <vector>

#include "pellory_bridge/caldav/client.hpp"
#include "pellory_bridge/engine/store/caldav_store.hpp"
#include "support/dav_server.hpp"

namespace {

// The seed loop, the check after loading and the check on each benchmarked listing all use this
// count, so changing it here rescales the whole benchmark.
constexpr int OBJECTS = 1000;

// Owned by main for the whole run; `url` is filled in only once `_load` has verified the object
// count.
struct Setup {
    std::unique_ptr<pellory_test::DavServer> server;
    std::string url;
};

// Registered benchmark functions receive only their State, so they reach the server's collection
// through this pointer. It is null until main sets it, which must happen before the benchmarks
// run.
Setup* g_setup = nullptr;

// libcurl write callback, called once per received chunk. `user` must point to a std::string, and
// returning anything but the full byte count would make libcurl abort the transfer.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// The bare request: one reused libcurl handle, the REPORT, the body read into memory.
class BareReport {
  public:
    // The handle keeps the address of `body_`, so the object has to stay where it was constructed.
    explicit BareReport(const std::string& url) : curl_(curl_easy_init()) {
        headers_ = curl_slist_append(nullptr, pellory_bridge::caldav::XML_TYPE.c_str());
        headers_ = curl_slist_append(headers_, "Depth: 1");
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, "REPORT");
        // POSTFIELDS supplies the body and would imply POST; CUSTOMREQUEST replaces just the
        // method name. libcurl keeps this pointer without copying the text, unlike the URL.
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDS,
                         pellory_bridge::caldav::CALENDAR_QUERY_TODOS.c_str());
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, collect_body);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body_);
    }
    ~BareReport() {
        // libcurl uses the header list without copying it, which is why it is a member and is
        // released only here, after the last transfer.
        curl_slist_free_all(headers_);
        curl_easy_cleanup(curl_);
    }
    std::size_t run() {
        // The callback appends, so without this each answer would pile up on the one before.
        body_.clear();
        long status = 0;
        if (curl_easy_perform(curl_) != CURLE_OK)
            throw std::runtime_error("bare REPORT failed");
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
        // CURLE_OK only means the transfer completed, even with an HTTP error. Requiring 207
        // Multi-Status keeps a short error page from being timed as a fast listing.
        if (status != 207)
            throw std::runtime_error("bare REPORT status " + std::to_string(status));
        return body_.size();
    }

  private:
    CURL* curl_;
    curl_slist* headers_ = nullptr;
    std::string body_;
};

pellory_bridge::AppConfig bench_config() {
    pellory_bridge::AppConfig config;
    config.collection_url = g_setup->url;
    return config;
}

void BM_BareReport(benchmark::State& state) {
    BareReport bare(g_setup->url);
    for (auto _ : state)
        benchmark::DoNotOptimize(bare.run());
}

// Sits between the other two: its distance from the bare REPORT is the client's share, and the
// rest up to BM_ListTasks is the store's.
void BM_ClientSearch(benchmark::State& state) {
    pellory_bridge::caldav::Client client(g_setup->url, "", "", true);
    auto calendar = client.calendar(g_setup->url);
    for (auto _ : state)
        benchmark::DoNotOptimize(calendar->search_todos().size());
}

void BM_ListTasks(benchmark::State& state) {
    pellory_bridge::CalDAVStore store(bench_config());
    // Connecting happens before the loop, so its cost stays out of the measured iterations.
    store.connect();
    for (auto _ : state) {
        const auto tasks = store.list_tasks();
        // An incomplete listing would look faster than a full one, so a wrong count marks the run
        // as an error.
        if (tasks.size() != OBJECTS)
            state.SkipWithError("wrong object count");
        benchmark::DoNotOptimize(tasks.size());
    }
}

// Without UseRealTime the minimum of 3 s counts the main thread's CPU time, so a benchmark that
// mostly waits for the server runs longer by the clock.
BENCHMARK(BM_BareReport)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_ClientSearch)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_ListTasks)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// Takes a copy, so the caller's samples keep their round order. `v` must not be empty; for an even
// count this is the upper middle value, with 30 samples the 16th smallest.
double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Only differences between two readings mean anything. With several threads busy, a difference can
// exceed the wall time elapsed.
double cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Alternates the two so that drift in the server's speed hits both alike. CPU time is this
// process's, all threads: on a busy machine wall-clock time mostly measures the queue for a core.
void interleaved_ratio(int rounds) {
    BareReport bare(g_setup->url);
    pellory_bridge::CalDAVStore store(bench_config());
    store.connect();
    std::vector<double> bare_ms, ours_ms, bare_cpu, ours_cpu;
    for (int i = 0; i < rounds; ++i) {
        const double c0 = cpu_ms();
        const auto t0 = std::chrono::steady_clock::now();
        bare.run();
        // This pair of readings closes the bare request and opens list_tasks, so the two intervals
        // meet without a gap. With t0 = 0, t1 = 40 and t2 = 100 ms, bare gets 40 and ours 60, a
        // ratio of 1.5.
        const double c1 = cpu_ms();
        const auto t1 = std::chrono::steady_clock::now();
        store.list_tasks();
        const double c2 = cpu_ms();
        const auto t2 = std::chrono::steady_clock::now();
        bare_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        ours_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
        bare_cpu.push_back(c1 - c0);
        ours_cpu.push_back(c2 - c1);
    }
    // The printed ratio divides these two medians; it is not the median of the per-round ratios.
    // Medians also keep the first round, where the bare handle opens its connection, from weighing
    // on the result.
    const double b = median_of(bare_ms);
    const double o = median_of(ours_ms);
    std::printf(
        "\ninterleaved, %d rounds, medians:\n"
        "  bare REPORT   wall %7.1f ms   client CPU %6.1f ms\n"
        "  list_tasks    wall %7.1f ms   client CPU %6.1f ms (all threads)\n"
        "  ratio of wall times %.2f\n",
        rounds, b, median_of(bare_cpu), o, median_of(ours_cpu), o / b);
}

// 1,000 PUTs take a minute and a half on Radicale; one PUT of a whole calendar onto a new
// collection path (Radicale's import) loads them in one request.
void _load(Setup& setup) {
    std::string ics = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Pellory Bench//EN\r\n";
    for (int i = 0; i < OBJECTS; ++i) {
        const std::string n = std::to_string(i);
        // The UID must differ per task, since the import makes one object per UID. Priorities
        // cycle through 0 to 9, so task 37 gets 7 and each value occurs 100 times.
        ics += "BEGIN:VTODO\r\nUID:pellory-bench-" + n +
               "@local\r\nDTSTAMP:20240101T000000Z\r\nLAST-MODIFIED:20240101T000000Z\r\n"
               "SUMMARY:Task number " +
               n + "\r\nDESCRIPTION:- [ ] Task number " + n +
               " @due(2024-05-01) #work #home\r\nSTATUS:NEEDS-ACTION\r\nPERCENT-COMPLETE:0\r\n"
               "DUE;VALUE=DATE:20240501\r\nPRIORITY:" +
               std::to_string(i % 10) +
               "\r\nCATEGORIES:home,work\r\nX-PELLORY-BRIDGE:1\r\n"
               "X-PELLORY-BRIDGE-ID:8d6f1f1e-7d43-4c1c-9a4e-0f3b7c2f5a10\r\n"
               "X-PELLORY-SOURCE-ID:auto-task-number-" +
               n + "\r\nEND:VTODO\r\n";
    }
    ics += "END:VCALENDAR\r\n";
    // make_collection creates the owner's principal; then replace the collection by the import.
    const std::string url = setup.server->make_collection("bench");
    CURL* curl = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, pellory_bridge::caldav::ICS_TYPE.c_str());
    std::string sink;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
    // The text is not copied, so `ics` has to outlive the transfer.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, ics.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    long status = 0;
    // The result is kept and checked after the cleanup below, so a failure throws without leaking
    // the handle or the headers. If no response arrived, `status` stays 0 and the message reads
    // HTTP 0.
    const CURLcode rc = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK || (status != 201 && status != 204)) {
        throw std::runtime_error("loading the collection failed: HTTP " + std::to_string(status));
    }
    // A success status alone does not show that the calendar was split into separate objects, so
    // they are counted.
    const int count = setup.server->count_objects(url);
    if (count != OBJECTS)
        throw std::runtime_error("collection holds " + std::to_string(count));
    setup.url = url;
}

}  // namespace

// libcurl's global setup comes before any handle exists. The server then has to be started and
// loaded before the benchmarks, which all read the same collection.
int main(int argc, char** argv) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    Setup setup;
    setup.server = pellory_test::DavServer::start({"radicale"});
    const auto t0 = std::chrono::steady_clock::now();
    _load(setup);
    std::printf("loaded %d VTODOs in %.1f s\n", OBJECTS,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    g_setup = &setup;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // Runs after the registered benchmarks whatever filter was given to them, and needs `g_setup`
    // as they do.
    interleaved_ratio(30);
    benchmark::Shutdown();
    return 0;
}

// First syncs over a link with latency, side by side: our sync, vdirsyncer and a bare client
// (keep-alive PUTs on one connection and one listing; the same PUTs over four connections with
// libcurl's multi interface), each into a fresh collection of the same server, through the
// delay line (bench/delay_line) at each delay; then the request census of our syncs.
//
//   delay_bench [--servers=radicale,davical] [--delays=0,25,50] [--sizes=200,1000]
//               [--tools=ours,vdirsyncer,bare1,bare4] [--skip=TOOL:SIZE:DELAY,...]
//               [--csv=FILE] [--no-census] [--census-size=N] [--no-runs] [--h2-front]
//               [--php-workers=N] [--tls]
//
// --tls: Radicale serves HTTPS itself (HTTP/1.1 over TLS; a certificate made at start, which
// every tool trusts).
//
// --php-workers=N: DAViCal's web server (PHP's built-in one) answers with N processes side by
// side, as under a real web server; without it one request at a time.
//
// With --h2-front every tool goes through an HTTP/2-over-TLS front (Apache, tests/support) put
// between the delay line and the server, and trusts its certificate: our writes and the bare
// four-handle client's then go as streams side by side on one connection; the tool
// `bare4h1` sends the same PUTs over four HTTP/1.1 connections for comparison. No census then.
//
// Every figure is one run (the first sync of N tasks takes minutes at 50 ms for the slower
// tools). After our first sync and vdirsyncer's, a second sync with nothing to do is timed too.
// The census runs without delay through the tests' recording proxy: the requests of a first
// sync of N, of a sync with nothing to do, and of one with one object changed by another client.
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "pellory_bridge/caldav/client.hpp"
#include "pellory_bridge/engine/plan/planner.hpp"
#include "pellory_bridge/engine/run/sync.hpp"
#include "pellory_bridge/engine/state/state.hpp"
#include "pellory_bridge/engine/store/caldav_store.hpp"
#include "pellory_bridge/ical/vtodo.hpp"
#include "pellory_bridge/taskfile/parser.hpp"
#include "support/dav_server.hpp"
#include "support/fault_proxy.hpp"
#include "support/h2_front.hpp"
#include "support/process.hpp"
#include "sync_bench_support.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// What the whole-sync benchmark has already: the load average, a file written or the run
// stopped, a precondition, the path of a collection URL.
using sync_bench::expect;
using sync_bench::load_average;
using sync_bench::path_of;
using sync_bench::write_file;

double seconds_since(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ',');)
        if (!part.empty())
            parts.push_back(part);
    return parts;
}

std::string task_file(int count) {
    std::string text;
    for (int i = 0; i < count; ++i)
        text += "- [ ] Task number " + std::to_string(i) + " of the benchmark @id(t" +
                std::to_string(i) + ") @due(2025-06-" + (i % 28 < 9 ? "0" : "") +
                std::to_string(i % 28 + 1) + ") #bench\n";
    return text;
}

// The objects our sync writes for task_file(count), under a bridge of their own: what the
// other clients upload, byte for byte the same size.
std::vector<std::pair<std::string, std::string>> objects_for(int count) {
    const std::string bridge = "00000000-0000-4000-8000-00000000be4c";
    std::vector<std::pair<std::string, std::string>> objects;
    for (const auto& task : pellory_bridge::parse_text(task_file(count))) {
        const std::string uid = pellory_bridge::uid_for(bridge, task.source_id);
        objects.emplace_back(uid, pellory_bridge::build_ics(task, uid, bridge));
    }
    return objects;
}

// The delay line as a child process, in front of `port`.
class DelayLine {
  public:
    DelayLine(const fs::path& program, int port, int delay_ms, const fs::path& log) {
        int out[2];
        expect(::pipe(out) == 0, "pipe");
        pid_ = ::fork();
        expect(pid_ >= 0, "fork");
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (err >= 0)
                ::dup2(err, 2);
            ::close(out[0]);
            const std::string to = std::to_string(port), delay = std::to_string(delay_ms);
            ::execl(program.c_str(), program.c_str(), "--to", to.c_str(), "--delay", delay.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        char line[32] = {};
        const ssize_t n = ::read(out[0], line, sizeof line - 1);
        ::close(out[0]);
        port_ = n > 0 ? std::atoi(line) : 0;
        expect(port_ > 0, "the delay line started (" + program.string() + ")");
    }
    ~DelayLine() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    DelayLine(const DelayLine&) = delete;
    DelayLine& operator=(const DelayLine&) = delete;
    int port() const { return port_; }

  private:
    pid_t pid_ = -1;
    int port_ = 0;
};

size_t discard(char*, size_t size, size_t count, void* received) {
    *static_cast<std::size_t*>(received) += size * count;
    return size * count;
}

// One bare request handle: keep-alive, the server's credentials sent at once (Basic), no
// compression asked for.
struct Handle {
    CURL* curl = curl_easy_init();
    curl_slist* headers = nullptr;
    std::string body;
    std::size_t received = 0;
    // `ca_file`: a certificate to trust (the HTTP/2 front's); `http1`: no HTTP/2 over TLS.
    Handle(const std::string& user, const std::string& password, const std::string& ca_file,
           bool http1 = false) {
        // Through the HTTP/2 front the handles wait for the first connection and multiplex on
        // it (over plain HTTP waiting would put every request on one connection).
        if (!ca_file.empty()) {
            curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
            curl_easy_setopt(curl, CURLOPT_PIPEWAIT, 1L);
        }
        if (http1)
            curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
        if (!user.empty()) {
            curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
            curl_easy_setopt(curl, CURLOPT_USERNAME, user.c_str());
            curl_easy_setopt(curl, CURLOPT_PASSWORD, password.c_str());
        }
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
    }
    ~Handle() {
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    void prepare(const std::string& method, const std::string& url, std::string content,
                 std::vector<std::string> lines) {
        body = std::move(content);
        curl_slist_free_all(headers);
        headers = nullptr;
        for (const std::string& line : lines)
            headers = curl_slist_append(headers, line.c_str());
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    long status() const {
        long code = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        return code;
    }
    void put(const std::string& collection, const std::pair<std::string, std::string>& object) {
        prepare("PUT", collection + object.first + ".ics", object.second,
                {"Content-Type: text/calendar; charset=utf-8", "If-None-Match: *"});
    }
    void listing(const std::string& collection) {
        prepare("REPORT", collection, pellory_bridge::caldav::CALENDAR_QUERY_TODOS,
                {"Content-Type: application/xml; charset=utf-8", "Depth: 1"});
    }
    void perform(long expected_class) {
        const CURLcode code = curl_easy_perform(curl);
        expect(code == CURLE_OK && status() / 100 == expected_class,
               std::string("bare request: ") + curl_easy_strerror(code) + ", HTTP " +
                   std::to_string(status()));
    }
};

struct Target {
    const pellory_test::DavServer* server;
    std::string collection;  // through the delay line
    std::string ca_file;     // the HTTP/2 front's certificate; empty without one
};

// N keep-alive PUTs on one connection, then one listing.
void bare_one(const Target& t, const std::vector<std::pair<std::string, std::string>>& objects) {
    Handle h(t.server->username(), t.server->password(), t.ca_file);
    for (const auto& object : objects) {
        h.put(t.collection, object);
        h.perform(2);
    }
    h.listing(t.collection);
    h.perform(2);
}

// The same PUTs over `connections` connections with the multi interface: each handle takes the
// next object as soon as its answer is in. Then one listing.
void bare_multi(const Target& t, const std::vector<std::pair<std::string, std::string>>& objects,
                int connections, bool http1 = false) {
    CURLM* multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(connections));
    std::vector<std::unique_ptr<Handle>> handles;
    std::size_t next = 0;
    for (int i = 0; i < connections && next < objects.size(); ++i) {
        handles.push_back(std::make_unique<Handle>(t.server->username(), t.server->password(),
                                                   t.ca_file, http1));
        handles.back()->put(t.collection, objects[next++]);
        curl_multi_add_handle(multi, handles.back()->curl);
    }
    int running = static_cast<int>(handles.size());
    while (running > 0) {
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg != CURLMSG_DONE)
                continue;
            expect(msg->data.result == CURLE_OK, "bare PUT over the multi interface");
            Handle* done = nullptr;
            for (auto& h : handles)
                if (h->curl == msg->easy_handle)
                    done = h.get();
            expect(done && done->status() / 100 == 2, "bare PUT answered 2xx");
            curl_multi_remove_handle(multi, done->curl);
            if (next < objects.size()) {
                done->put(t.collection, objects[next++]);
                curl_multi_add_handle(multi, done->curl);
                ++running;
            }
        }
        if (running > 0)
            curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    curl_multi_cleanup(multi);
    handles.front()->listing(t.collection);
    handles.front()->perform(2);
}

pellory_bridge::AppConfig our_config(const fs::path& dir, const Target& t, int tasks) {
    fs::create_directories(dir);
    write_file(dir / "tasks.md", task_file(tasks));
    pellory_bridge::AppConfig config;
    config.source_path = fs::canonical(dir / "tasks.md");
    config.state_path = fs::canonical(dir) / "state.json";
    config.collection_url = t.collection;
    config.username = t.server->username();
    config.password = t.server->password();
    config.retry_max_attempts = 1;  // a failed write is a fault of the benchmark
    config.ca_file = t.ca_file;
    return config;
}

pellory_bridge::SyncOutcome our_sync(const pellory_bridge::AppConfig& config) {
    return pellory_bridge::connected_store(config, [&](pellory_bridge::CalDAVStore& store) {
        return pellory_bridge::run_sync(config, store);
    });
}

std::size_t count_kind(const pellory_bridge::SyncOutcome& outcome,
                       pellory_bridge::ActionKind kind) {
    return static_cast<std::size_t>(
        std::count_if(outcome.plan.begin(), outcome.plan.end(),
                      [&](const pellory_bridge::SyncAction& a) { return a.kind == kind; }));
}

// vdirsyncer in a directory of its own: a vdir of the objects paired with the collection.
class Vdirsyncer {
  public:
    Vdirsyncer(const fs::path& dir, const Target& t,
               const std::vector<std::pair<std::string, std::string>>& objects)
        : dir_(dir) {
        fs::create_directories(dir / "vdir");
        fs::create_directories(dir / "status");
        for (const auto& [uid, text] : objects)
            write_file(dir / "vdir" / (uid + ".ics"), text);
        std::string config = "[general]\nstatus_path = \"" + (dir / "status").string() +
                             "/\"\n\n[pair bench]\na = \"bench_local\"\nb = \"bench_remote\"\n"
                             "collections = null\nconflict_resolution = \"a wins\"\n\n"
                             "[storage bench_local]\ntype = \"filesystem\"\npath = \"" +
                             (dir / "vdir").string() +
                             "/\"\nfileext = \".ics\"\n\n[storage bench_remote]\ntype = "
                             "\"caldav\"\nurl = \"" +
                             t.collection + "\"\n";
        if (!t.ca_file.empty())
            config += "verify = \"" + t.ca_file + "\"\n";
        if (!t.server->username().empty())
            config += "username = \"" + t.server->username() + "\"\npassword = \"" +
                      t.server->password() + "\"\n";
        write_file(dir / "config", config);
        run("discover");
    }
    void sync() { run("sync"); }

  private:
    void run(const std::string& command) {
        const std::string line = "vdirsyncer -c '" + (dir_ / "config").string() + "' " + command +
                                 " >>'" + (dir_ / "log").string() + "' 2>&1 </dev/null";
        const int status = std::system(line.c_str());
        if (status != 0) {
            std::ifstream in(dir_ / "log");
            std::stringstream log;
            log << in.rdbuf();
            throw std::runtime_error("vdirsyncer " + command + " failed:\n" + log.str());
        }
    }
    fs::path dir_;
};

struct Args {
    std::vector<std::string> servers = {"radicale", "davical"};
    std::vector<int> delays = {0, 25, 50};
    std::vector<int> sizes = {200, 1000};
    std::vector<std::string> tools = {"ours", "vdirsyncer", "bare1", "bare4"};
    std::set<std::string> skip;
    std::string csv;
    bool census = true;
    bool runs = true;
    bool h2_front = false;
    bool tls = false;
    int php_workers = 0;
    int census_size = 200;
};

Args parse_args(int argc, char** argv) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&](const char* name) -> std::optional<std::string> {
            const std::string prefix = std::string("--") + name + "=";
            if (arg.rfind(prefix, 0) != 0)
                return std::nullopt;
            return arg.substr(prefix.size());
        };
        const auto ints = [](const std::string& text) {
            std::vector<int> values;
            for (const std::string& part : split(text))
                values.push_back(std::atoi(part.c_str()));
            return values;
        };
        std::optional<std::string> v;
        if ((v = value("servers")))
            a.servers = split(*v);
        else if ((v = value("delays")))
            a.delays = ints(*v);
        else if ((v = value("sizes")))
            a.sizes = ints(*v);
        else if ((v = value("tools")))
            a.tools = split(*v);
        else if ((v = value("skip"))) {
            for (const std::string& part : split(*v))
                a.skip.insert(part);
        } else if ((v = value("csv")))
            a.csv = *v;
        else if ((v = value("census-size")))
            a.census_size = std::atoi(v->c_str());
        else if (arg == "--no-census")
            a.census = false;
        else if (arg == "--no-runs")
            a.runs = false;
        else if (arg == "--h2-front")
            a.h2_front = true;
        else if (arg == "--tls")
            a.tls = true;
        else if ((v = value("php-workers")))
            a.php_workers = std::atoi(v->c_str());
        else
            throw std::runtime_error("unknown argument " + arg);
    }
    return a;
}

std::string census_line(const std::vector<pellory_test::ProxyRequest>& requests, std::size_t from) {
    std::map<std::string, int> counts;
    for (std::size_t i = from; i < requests.size(); ++i)
        ++counts[requests[i].method];
    if (std::getenv("DELAY_BENCH_TRACE"))
        for (std::size_t i = from; i < requests.size(); ++i)
            std::printf("  %s %s depth=%s %zu bytes: %.80s\n", requests[i].method.c_str(),
                        requests[i].target.c_str(), requests[i].depth.c_str(),
                        requests[i].response_bytes, requests[i].body.c_str());
    std::string text = std::to_string(requests.size() - from) + " (";
    for (const auto& [method, count] : counts)
        text += (text.back() == '(' ? "" : ", ") + std::to_string(count) + " " + method;
    return text + ")";
}

// Our requests without delay, as the recording proxy sees them.
void census(pellory_test::DavServer& server, const fs::path& root, int n) {
    pellory_test::FaultProxy proxy(server.port());
    const std::string direct = server.make_collection("census-" + std::to_string(n));
    const Target t{&server, proxy.base_url() + path_of(direct)};
    const auto config = our_config(root / ("census-" + server.kind()), t, n);
    std::size_t from = 0;
    our_sync(config);
    std::printf("census %s: first sync of %d: %s; goal <= %d\n", server.kind().c_str(), n,
                census_line(proxy.requests(), from).c_str(), n + n / 100 + 3);
    const char* const AGAIN[] = {"second sync (cache and token kept)", "no-change sync",
                                 "no-change sync"};
    for (const char* what : AGAIN) {
        from = proxy.requests().size();
        const auto outcome = our_sync(config);
        expect(count_kind(outcome, pellory_bridge::ActionKind::NOOP) == static_cast<std::size_t>(n),
               "nothing to do");
        std::printf("census %s: %s of %d: %s\n", server.kind().c_str(), what, n,
                    census_line(proxy.requests(), from).c_str());
    }
    // Another client adds a COMMENT to one object (no part of a task: its ETag is adopted).
    const auto state = pellory_bridge::load_state(config.state_path, config.source_path);
    const auto& entry = state.entries.begin()->second;
    const auto listing = pellory_bridge::connected_store(
        config, [](pellory_bridge::CalDAVStore& store) { return store.list_tasks(); });
    std::string text = listing.at(entry.uid).raw_data;
    text.insert(text.find("END:VTODO"), "COMMENT:changed by another client\r\n");
    const auto reply = server.request("PUT", server.base_url() + path_of(*entry.href), text,
                                      {"Content-Type: text/calendar; charset=utf-8"});
    expect(reply.status / 100 == 2, "another client's PUT");
    from = proxy.requests().size();
    const auto outcome = our_sync(config);
    expect(count_kind(outcome, pellory_bridge::ActionKind::ADOPT) == 1, "one object adopted");
    std::printf("census %s: one changed among %d: %s\n", server.kind().c_str(), n,
                census_line(proxy.requests(), from).c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Args args = parse_args(argc, argv);
        curl_global_init(CURL_GLOBAL_DEFAULT);
        const fs::path delay_program = fs::canonical("/proc/self/exe").parent_path() / "delay_line";
        pellory_test::TempDir root;
        std::ofstream csv;
        if (!args.csv.empty()) {
            csv.open(args.csv, std::ios::app);
            csv << "server,delay_ms,tasks,tool,first_sync_s,no_change_s,load\n";
        }
        for (const std::string& kind : args.servers) {
            pellory_test::DavServerOptions options;
            options.kind = kind;
            options.php_workers = args.php_workers;
            options.tls = args.tls && !args.h2_front;
            auto server = pellory_test::DavServer::start(options);
            std::printf("== %s at %s (load %s)\n", kind.c_str(), server->base_url().c_str(),
                        load_average().c_str());
            std::fflush(stdout);
            if (args.census && !args.h2_front && !options.tls)
                census(*server, root.path(), args.census_size);
            if (!args.runs)
                continue;
            std::unique_ptr<pellory_test::H2Front> front;
            if (args.h2_front)
                front = std::make_unique<pellory_test::H2Front>(server->base_url());
            const std::string scheme = front || options.tls ? "https" : "http";
            const std::string ca_file =
                front ? front->ca_file() : options.tls ? server->ca_file() : std::string();
            std::string label = front ? kind + "+h2" : options.tls ? kind + "+tls" : kind;
            if (kind == "davical" && args.php_workers > 1)
                label += "/" + std::to_string(args.php_workers) + "w";
            for (const int delay : args.delays) {
                DelayLine line(delay_program, front ? front->port() : server->port(), delay,
                               fs::path(root.path()) / "delay.log");
                for (const int n : args.sizes) {
                    const auto objects = objects_for(n);
                    for (const std::string& tool : args.tools) {
                        const std::string key =
                            tool + ":" + std::to_string(n) + ":" + std::to_string(delay);
                        if (args.skip.count(key) != 0)
                            continue;
                        const std::string name =
                            tool + "-" + std::to_string(n) + "-" + std::to_string(delay);
                        const std::string direct = server->make_collection(name);
                        const Target t{server.get(),
                                       scheme + "://127.0.0.1:" + std::to_string(line.port()) +
                                           path_of(direct),
                                       ca_file};
                        const fs::path dir = fs::path(root.path()) / kind / name;
                        double first = 0, again = -1;
                        if (tool == "ours") {
                            const auto config = our_config(dir, t, n);
                            auto t0 = Clock::now();
                            const auto outcome = our_sync(config);
                            first = seconds_since(t0);
                            expect(count_kind(outcome, pellory_bridge::ActionKind::CREATE) ==
                                       static_cast<std::size_t>(n),
                                   "our first sync creates every task");
                            t0 = Clock::now();
                            our_sync(config);
                            again = seconds_since(t0);
                        } else if (tool == "vdirsyncer") {
                            Vdirsyncer v(dir, t, objects);
                            auto t0 = Clock::now();
                            v.sync();
                            first = seconds_since(t0);
                            t0 = Clock::now();
                            v.sync();
                            again = seconds_since(t0);
                        } else if (tool == "bare1" || tool == "bare4" || tool == "bare4h1") {
                            const auto t0 = Clock::now();
                            if (tool == "bare1")
                                bare_one(t, objects);
                            else
                                bare_multi(t, objects, 4, tool == "bare4h1");
                            first = seconds_since(t0);
                        } else {
                            throw std::runtime_error("unknown tool " + tool);
                        }
                        expect(server->count_objects(direct) == n, tool + " stored every object");
                        std::printf("%-8s %2d ms each way, %4d tasks, %-10s first sync %8.2f s",
                                    label.c_str(), delay, n, tool.c_str(), first);
                        if (again >= 0)
                            std::printf(", no-change sync %6.3f s", again);
                        std::printf("  (load %s)\n", load_average().c_str());
                        std::fflush(stdout);
                        if (csv.is_open()) {
                            csv << label << ',' << delay << ',' << n << ',' << tool << ',' << first
                                << ',' << (again >= 0 ? std::to_string(again) : "") << ",\""
                                << load_average() << "\"\n";
                            csv.flush();
                        }
                    }
                }
            }
        }
        curl_global_cleanup();
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "delay_bench: %s\n", pellory_test::failure_chain(e).c_str());
        return 1;
    }
}

// What the whole-sync benchmark is made of: a task file of the usual shape, a workspace (task
// file, state, collection), a bare keep-alive client, and the script of requests a recorded sync
// of ours sent, for the bare client to replay.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "pellory_bridge/caldav/client.hpp"
#include "pellory_bridge/caldav/discovery.hpp"
#include "pellory_bridge/engine/run/sync.hpp"
#include "pellory_bridge/engine/store/caldav_store.hpp"
#include "support/dav_server.hpp"

namespace sync_bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using pellory_bridge::ActionKind;

double seconds_between(Clock::time_point from, Clock::time_point to);
double median(std::vector<double> v);
std::string load_average();  // the three figures of /proc/loadavg
void write_file(const fs::path& path, const std::string& text);
// A task list of the usual shape: checkboxes, some done, explicit IDs on some lines, due dates
// and times, priorities, tags. Dates and UTC times only, so no object needs a VTIMEZONE.
std::string task_file_text(int count);

// The requests are replayed with the client's own content types and bodies, so that the bare
// side asks the server for exactly the same work.
using pellory_bridge::caldav::CALENDAR_QUERY_TODOS;
using pellory_bridge::caldav::ICS_TYPE;
using pellory_bridge::caldav::PROPFIND_GETETAG;
using pellory_bridge::caldav::PROPFIND_RESOURCE_KIND;
using pellory_bridge::caldav::XML_TYPE;

struct BareRequest {
    std::string method;
    std::string path;  // request target, below the server's base URL
    std::vector<std::string> headers;
    std::string body;
    long expected_status = 0;
};

// The protocol's cost: one reused libcurl handle (keep-alive), each answer read into memory.
// Like our client on loopback, it asks for no compression.
class BareClient {
  public:
    explicit BareClient(std::string base_url)
        : base_url_(std::move(base_url)), curl_(curl_easy_init()) {
        if (curl_ == nullptr)
            throw std::runtime_error("curl_easy_init failed");
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, collect);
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
    static std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
        static_cast<std::string*>(user)->append(data, size * count);
        return size * count;
    }

    std::string base_url_;
    CURL* curl_;
    std::string body_;
    std::size_t received_ = 0;
};

// Wraps the real store and keeps the bodies of the writes, in order. Writes go through it one
// after another (it offers one write slot) and are read back as the store reads them back.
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
    std::optional<pellory_bridge::RemoteTask> read_back(const std::string& uid) override {
        return inner_.read_back(uid);
    }
    pellory_bridge::SentWrite send_create(const pellory_bridge::TaskWrite& write) override {
        written.push_back(write.text);
        return inner_.send_create(write);
    }
    pellory_bridge::SentWrite send_update(const pellory_bridge::RemoteTask& remote,
                                          const pellory_bridge::TaskWrite& write) override {
        written.push_back(write.text);
        return inner_.send_update(remote, write);
    }
    std::optional<pellory_bridge::RemoteTask> read_written(
        const pellory_bridge::SentWrite& sent) override {
        return inner_.read_written(sent);
    }
    std::vector<std::optional<pellory_bridge::RemoteTask>> read_written_all(
        const std::vector<pellory_bridge::SentWrite>& sent) override {
        return inner_.read_written_all(sent);
    }
    void use_cache_of(const std::string& bridge_id) override { inner_.use_cache_of(bridge_id); }
    std::string collection_url() const override { return inner_.collection_url(); }
    std::vector<std::string> written;

  private:
    pellory_bridge::RemoteStore& inner_;
};

// One task file, its state sidecar and its collection.
struct Workspace {
    fs::path dir;
    pellory_bridge::AppConfig config;
};

Workspace make_workspace(const fs::path& root, const std::string& name, int tasks,
                         const std::string& collection_url);
// The path part of a collection URL ("http://127.0.0.1:PORT/test/x/" -> "/test/x/").
std::string path_of(const std::string& url);
std::map<ActionKind, int> kinds_of(const std::vector<pellory_bridge::SyncAction>& plan);
void expect(bool ok, const std::string& what);  // throws when a precondition fails
// One sync as the command-line program runs it: connect, sync, close.
pellory_bridge::SyncOutcome sync_once(const pellory_bridge::AppConfig& config,
                                      const pellory_bridge::SyncHooks& hooks = {});

// What the bare client sends for one sync: requests grouped in steps, a new step at every
// write, so that step 0 is the connection and the listing and step i the i-th write. `counts`
// are the requests our sync sent, as the proxy saw them; our read-backs after the writes (GETs,
// counted under "GET", and calendar-multigets, under "multiget") have no bare counterpart.
struct Script {
    std::string collection_path;  // the recorded collection, replaced on replay
    std::vector<std::vector<BareRequest>> steps;
    std::map<std::string, int> counts;

    std::vector<BareRequest> step_for(std::size_t i, const std::string& collection_path_now) const {
        std::vector<BareRequest> out = steps.at(i);
        for (BareRequest& r : out) {
            expect(r.path.rfind(collection_path, 0) == 0, "request outside the collection");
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
Script record_script(pellory_test::DavServer& server, Workspace w,
                     pellory_bridge::SyncOutcome* outcome, bool warm = false);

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

// Takes the benchmark's own options out of argv, leaving Google Benchmark's.
Args take_args(int& argc, char** argv);

}  // namespace sync_bench

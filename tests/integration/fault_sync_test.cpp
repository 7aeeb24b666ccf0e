// Sync runs against a real Radicale behind a fault-injecting proxy: answers lost after the
// server applied a write, bursts of 503, and a server that stops answering. Retry waits go
// through the sleep seam, so nothing here really sleeps between attempts.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pellory_bridge/errors.hpp"
#include "pellory_bridge/engine/planner.hpp"
#include "pellory_bridge/engine/caldav_store.hpp"
#include "pellory_bridge/engine/state.hpp"
#include "pellory_bridge/engine/sync.hpp"
#include "support/dav_server.hpp"
#include "support/fault_proxy.hpp"

using namespace pellory_bridge;
using pellory_test::Fault;
namespace fs = std::filesystem;

namespace {

std::map<std::string, int> _kinds(const std::vector<SyncAction>& plan) {
    std::map<std::string, int> out;
    for (const auto& action : plan)
        ++out[std::string(to_string(action.kind))];
    return out;
}

// One collection on the shared Radicale, a fresh proxy in front of it, and a task file and
// state path of its own.
class Rig {
  public:
    Rig(pellory_test::DavServer& server, const std::string& collection)
        : server_(server), proxy_(server.port()), direct_url_(server.make_collection(collection)) {
        config_.source_path = fs::path(dir_.path()) / "tasks.md";
        config_.state_path = fs::path(dir_.path()) / "state" / "tasks.json";
        config_.collection_url = proxy_.base_url() + direct_url_.substr(server.base_url().size());
        config_.retry_max_attempts = 4;
        config_.retry_initial_seconds = 1.0;
    }

    pellory_test::FaultProxy& proxy() { return proxy_; }
    AppConfig& config() { return config_; }
    const std::vector<double>& waits() const { return waits_; }
    std::string state_text() const { return pellory_test::read_text_file(config_.state_path); }
    std::string backup_text() const {
        return pellory_test::read_text_file(config_.state_path.string() + ".bak");
    }
    BridgeState state() const { return load_state(config_.state_path, config_.source_path); }

    // t1..t{count}; the first task's title can be changed to make an update.
    void write_tasks(int count, const std::string& first_title = "Task") {
        std::ofstream out(config_.source_path, std::ios::binary | std::ios::trunc);
        for (int i = 1; i <= count; ++i)
            out << "- [ ] " << (i == 1 ? first_title : "Task") << " " << i << " @id(t" << i
                << ")\n";
    }

    // One sync through the proxy; the retry waits it asks for are recorded.
    SyncOutcome sync(bool resolve_local = false) {
        waits_.clear();
        SyncOptions options;
        options.resolve_local = resolve_local;
        options.hooks.sleep = [this](std::chrono::duration<double> d) {
            waits_.push_back(d.count());
        };
        return connected_store(
            config_, [&](CalDAVStore& store) { return run_sync(config_, store, options); });
    }

    // A sync that must fail with E; its message chain.
    template <typename E>
    std::string sync_fails() {
        try {
            sync();
        } catch (const E& e) {
            return pellory_test::failure_chain(e);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "unexpected failure: " << pellory_test::failure_chain(e);
            return {};
        }
        ADD_FAILURE() << "the sync succeeded";
        return {};
    }

    // What the server holds, read past the proxy. list_tasks fails on a UID seen twice.
    std::map<std::string, RemoteTask> server_objects() {
        AppConfig direct = config_;
        direct.collection_url = direct_url_;
        return connected_store(direct, [](CalDAVStore& store) { return store.list_tasks(); });
    }
    int server_count() { return server_.count_objects(direct_url_); }

    std::string uid_of(const std::string& source_id) const {
        return uid_for(state().bridge_id, source_id);
    }

    // The server holds exactly `count` objects, one per task, all of this bridge, under the
    // UIDs this bridge derives.
    void expect_server_holds(int count) {
        EXPECT_EQ(server_count(), count);
        const auto objects = server_objects();
        ASSERT_EQ(objects.size(), static_cast<std::size_t>(count));
        const std::string bridge = state().bridge_id;
        std::set<std::string> sources;
        for (const auto& [uid, task] : objects) {
            EXPECT_EQ(task.bridge_id, bridge) << uid;
            EXPECT_EQ(uid, uid_for(bridge, task.source_id));
            sources.insert(task.source_id);
        }
        EXPECT_EQ(sources.size(), static_cast<std::size_t>(count));
    }

  private:
    pellory_test::DavServer& server_;
    pellory_test::TempDir dir_;
    pellory_test::FaultProxy proxy_;
    std::string direct_url_;
    AppConfig config_;
    std::vector<double> waits_;
};

class FaultSync : public ::testing::Test {
  protected:
    void SetUp() override { server_ = pellory_test::DavServer::start(); }
    std::unique_ptr<pellory_test::DavServer> server_;
    int collections_ = 0;

    std::unique_ptr<Rig> rig() {
        return std::make_unique<Rig>(*server_, "tasks" + std::to_string(++collections_));
    }
};

int _puts(const pellory_test::FaultProxy& proxy) {
    int n = 0;
    for (const auto& request : proxy.requests())
        n += request.method == "PUT" ? 1 : 0;
    return n;
}

// A write that reached the server although the client saw no answer, and read-backs that fail.
// A PUT whose answer was lost (the proxy forwards it, then closes the kept-alive connection) is
// never sent again, neither by the HTTP client on a new connection nor by the run: the object
// is read, holds exactly what was sent, and the run takes it as written. A read-back that
// fails is retried on its own; one that never succeeds leaves the write standing, and the next
// listing confirms it. Not one second PUT reaches the server in any case.
void _lost_answers(pellory_test::DavServer& server) {
    struct Case {
        const char* name;
        bool update;  // the write concerned is an update of t1 (else the create of t3)
        const char* method;
        int index;
        int count;
        Fault fault;
        // Whether a retry wait comes before the next attempt; -1: either (libcurl itself
        // sends a read once more when a kept-alive connection fails under it, or not).
        int waits;
    };
    // GET n is the store's read-back of what write n left.
    const Case cases[] = {
        {"create: PUT answer lost", false, "PUT", 3, 1, Fault::drop_after_forward, 0},
        {"create: read-back refused once", false, "GET", 3, 1, Fault::unavailable, 1},
        {"create: read-back reset once", false, "GET", 3, 1, Fault::reset, -1},
        {"create: read-back reset twice", false, "GET", 3, 2, Fault::reset, 1},
        {"create: read-back never answered", false, "GET", 3, 4, Fault::unavailable, 1},
        {"update: PUT answer lost", true, "PUT", 1, 1, Fault::drop_after_forward, 0},
        {"update: read-back refused once", true, "GET", 1, 1, Fault::unavailable, 1},
        {"update: read-back reset twice", true, "GET", 1, 2, Fault::reset, 1},
    };
    int collection = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " on " + server.kind());
        Rig r(server, "lost" + std::to_string(++collection));
        r.write_tasks(5);
        if (c.update) {
            r.sync();
            r.write_tasks(5, "Renamed");
        }
        const int puts_before = _puts(r.proxy());
        r.proxy().fault_method(c.method, c.index, c.count, c.fault);

        const SyncOutcome outcome = r.sync();
        EXPECT_GE(r.proxy().faults(), 1);
        EXPECT_EQ(_puts(r.proxy()) - puts_before, c.update ? 1 : 5);
        if (c.waits == 0) {
            EXPECT_EQ(r.waits(), std::vector<double>{});
        } else if (c.waits == 1) {
            EXPECT_FALSE(r.waits().empty());
        }
        EXPECT_EQ(_kinds(outcome.plan),
                  c.update ? (std::map<std::string, int>{{"update", 1}, {"noop", 4}})
                           : (std::map<std::string, int>{{"create", 5}}))
            << format_plan(outcome.plan);
        r.expect_server_holds(5);
        EXPECT_EQ(r.state().successful_syncs, c.update ? 2 : 1);

        r.proxy().set_rule(nullptr);
        const int puts_settled = _puts(r.proxy());
        const SyncOutcome settled = r.sync();
        for (const SyncAction& action : settled.plan)
            EXPECT_TRUE(action.kind == ActionKind::NOOP || action.kind == ActionKind::ADOPT)
                << format_plan(settled.plan);
        EXPECT_EQ(_puts(r.proxy()), puts_settled);
    }
}

TEST_F(FaultSync, LostAnswersAndReadBacksNeverResendAWrite) {
    _lost_answers(*server_);
}

TEST(FaultSyncXandikos, LostAnswersAndReadBacksNeverResendAWrite) {
    pellory_test::DavServerOptions options;
    options.kind = "xandikos";
    const auto server = pellory_test::DavServer::start(options);
    _lost_answers(*server);
}

// Bursts of 503 on the writes: a burst shorter than the attempts is ridden out with doubling
// waits; a longer one ends the run with the last failure, the state file and its backup as
// they were, and the server unchanged.
TEST_F(FaultSync, BurstsOfServiceUnavailable) {
    struct Case {
        int burst;
        int attempts;
        double initial;
        std::vector<double> waits;
        bool succeeds;
    };
    const Case cases[] = {
        {3, 4, 1.0, {1.0, 2.0, 4.0}, true},
        {4, 4, 1.0, {1.0, 2.0, 4.0}, false},
        {1, 2, 0.25, {0.25}, true},
        {2, 2, 0.25, {0.25}, false},
        {1, 1, 1.0, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("burst of " + std::to_string(c.burst) + ", " + std::to_string(c.attempts) +
                     " attempts");
        auto r = rig();
        r->write_tasks(3);
        r->sync();
        r->write_tasks(3);  // a second sync, so that a backup exists
        r->sync();
        // Now one update (t1) and one create (t4), in that order.
        r->write_tasks(3, "Changed");
        std::ofstream(r->config().source_path, std::ios::app) << "- [ ] Task 4 @id(t4)\n";
        const std::string state_before = r->state_text();
        const std::string backup_before = r->backup_text();
        const auto server_before = r->server_objects();
        r->config().retry_max_attempts = c.attempts;
        r->config().retry_initial_seconds = c.initial;
        r->proxy().fault_method("PUT", 1, c.burst, Fault::unavailable);

        if (c.succeeds) {
            const SyncOutcome outcome = r->sync();
            EXPECT_EQ(_kinds(outcome.plan),
                      (std::map<std::string, int>{{"update", 1}, {"create", 1}, {"noop", 2}}));
            EXPECT_EQ(r->state().successful_syncs, 3);
            EXPECT_EQ(r->backup_text(), state_before);
            r->expect_server_holds(4);
        } else {
            const std::string error = r->sync_fails<RemoteError>();
            EXPECT_EQ(error, "Cannot update remote task " + r->uid_of("t1") +
                                 " <- PUT request failed: HTTP 503 Service Unavailable");
            EXPECT_EQ(r->state_text(), state_before);
            EXPECT_EQ(r->backup_text(), backup_before);
            EXPECT_EQ(r->server_objects(), server_before);
        }
        EXPECT_EQ(r->waits(), c.waits);
        EXPECT_EQ(r->proxy().faults(), c.burst);
    }
}

// A server that takes a request and never answers ends the run with a RemoteError after the
// client's stall time-out (shortened here through PELLORY_HTTP_STALL_SECONDS), not a hang. (A
// listing that stalls is read again object by object, so it does not end the run.)
TEST_F(FaultSync, StalledServerEndsTheRunInsteadOfHanging) {
    ::setenv("PELLORY_HTTP_STALL_SECONDS", "2", 1);
    struct Case {
        const char* method;
        int count;  // requests of that method that stall, from the first
        const char* message;
    };
    const Case cases[] = {
        {"PROPFIND", 1, "Cannot connect to the configured CalDAV collection"},
        {"PUT", 2, "Cannot create remote task "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        auto r = rig();
        r->write_tasks(2);
        r->config().retry_max_attempts = 2;
        r->proxy().fault_method(c.method, 1, c.count, Fault::stall);
        const auto started = std::chrono::steady_clock::now();
        const std::string error = r->sync_fails<RemoteError>();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        EXPECT_EQ(error.rfind(c.message, 0), 0u) << error;
        EXPECT_NE(error.find("the server stopped responding"), std::string::npos) << error;
        // Far below the default of three minutes: the variable was honoured.
        EXPECT_LT(seconds, 60.0);
        EXPECT_EQ(r->proxy().faults(), c.count);
        if (std::string(c.method) == "PUT") {
            EXPECT_EQ(r->waits(), std::vector<double>{1.0});
            EXPECT_EQ(r->state().successful_syncs, 0);
            EXPECT_EQ(r->server_count(), 0);
        } else {
            EXPECT_FALSE(fs::exists(r->config().state_path));
        }
    }
    ::unsetenv("PELLORY_HTTP_STALL_SECONDS");
}

}  // namespace

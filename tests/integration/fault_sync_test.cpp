// Sync runs against a real Radicale behind a fault-injecting proxy: answers lost after the
// server applied a write, bursts of 503, and a server that stops answering. Retry waits go
// through the sleep seam, so nothing here really sleeps between attempts.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pellory_bridge/caldav/client.hpp"
#include "pellory_bridge/engine/plan/planner.hpp"
#include "pellory_bridge/engine/run/sync.hpp"
#include "pellory_bridge/engine/state/state.hpp"
#include "pellory_bridge/engine/state/state_journal.hpp"
#include "pellory_bridge/engine/store/caldav_store.hpp"
#include "pellory_bridge/errors.hpp"
#include "support/dav_server.hpp"
#include "support/fault_proxy.hpp"

using namespace pellory_bridge;
using pellory_test::Fault;
namespace fs = std::filesystem;

namespace {

std::map<std::string, int> kind_counts(const std::vector<SyncAction>& plan) {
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
        return sync_with([&](SyncOptions& options) {
            options.resolve_local = resolve_local ? ResolveLocal::all() : ResolveLocal::none();
        });
    }

    // One sync with options of the test's choosing (the sleep seam stays the rig's).
    SyncOutcome sync_with(const std::function<void(SyncOptions&)>& adjust) {
        waits_.clear();
        SyncOptions options;
        adjust(options);
        options.hooks.sleep = [this](std::chrono::duration<double> d) {
            waits_.push_back(d.count());
        };
        return connected_store(config_, options.cancel, [&](CalDAVStore& store) {
            return run_sync(config_, store, options);
        });
    }

    // A sync that must fail with E; its message chain.
    template <typename E>
    std::string sync_fails() {
        return sync_with_fails<E>([](SyncOptions&) {});
    }

    // A sync that fails with E, run with options of the test's choosing; its message chain.
    template <typename E>
    std::string sync_with_fails(const std::function<void(SyncOptions&)>& adjust) {
        try {
            sync_with(adjust);
        } catch (const E& e) {
            return pellory_test::failure_chain(e);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "unexpected failure: " << pellory_test::failure_chain(e);
            return {};
        }
        ADD_FAILURE() << "the sync succeeded";
        return {};
    }

    // The state records exactly the objects the server holds, each at the ETag it has there.
    void expect_state_matches_server() {
        const auto objects = server_objects();
        const BridgeState recorded = state();
        EXPECT_EQ(recorded.entries.size(), objects.size());
        for (const auto& [source_id, entry] : recorded.entries) {
            const auto it = objects.find(entry.uid);
            ASSERT_NE(it, objects.end()) << source_id << " is recorded but not on the server";
            EXPECT_EQ(entry.etag, it->second.etag) << source_id;
        }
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

int count_method(const pellory_test::FaultProxy& proxy, const std::string& method) {
    int n = 0;
    for (const auto& request : proxy.requests())
        n += request.method == method ? 1 : 0;
    return n;
}

int put_count(const pellory_test::FaultProxy& proxy) {
    return count_method(proxy, "PUT");
}

bool is_multiget(const pellory_test::ProxyRequest& request) {
    return request.method == "REPORT" &&
           request.body.find("calendar-multiget") != std::string::npos;
}

int multiget_count(const pellory_test::FaultProxy& proxy) {
    int n = 0;
    for (const auto& request : proxy.requests())
        n += is_multiget(request) ? 1 : 0;
    return n;
}

// Whether a request reads back what writes left: the calendar-multiget REPORT after them, or
// a GET of one object.
bool is_read_back(const pellory_test::ProxyRequest& request) {
    return request.method == "GET" || is_multiget(request);
}

// A write that reached the server although the client saw no answer, and read-backs that fail.
// A PUT whose answer was lost (the proxy forwards it, then closes the kept-alive connection) is
// never sent again, neither by the HTTP client on a new connection nor by the run: the object
// is read, holds exactly what was sent, and the run takes it as written. A read-back that
// fails for the connection is retried on its own; a multiget the server refuses is done with
// GETs instead; one that never succeeds leaves the writes standing, and the next listing
// confirms them. Not one second PUT reaches the server in any case.
void lost_answers(pellory_test::DavServer& server) {
    struct Case {
        const char* name;
        bool update;  // the write concerned is an update of t1 (else the create of t3)
        const char* method;  // "PUT", or "read" for the read-back requests (multiget, GET)
        int index;
        int count;
        Fault fault;
        // Whether a retry wait comes before the next attempt; -1: either (libcurl itself
        // sends a read once more when a kept-alive connection fails under it, or not; after
        // the creates it may find another writer's kept-alive connection for that, and fail
        // there too).
        int waits;
    };
    // Read 1 is the multiget of what the writes left.
    const Case cases[] = {
        {"create: PUT answer lost", false, "PUT", 3, 1, Fault::drop_after_forward, 0},
        {"create: read-back refused once", false, "read", 1, 1, Fault::unavailable, 0},
        {"create: read-back reset once", false, "read", 1, 1, Fault::reset, -1},
        {"create: read-back reset twice", false, "read", 1, 2, Fault::reset, -1},
        {"create: read-back never answered", false, "read", 1, 100, Fault::unavailable, 1},
        {"update: PUT answer lost", true, "PUT", 1, 1, Fault::drop_after_forward, 0},
        {"update: read-back refused once", true, "read", 1, 1, Fault::unavailable, 0},
        {"update: read-back reset twice", true, "read", 1, 2, Fault::reset, 1},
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
        const int puts_before = put_count(r.proxy());
        if (std::string(c.method) == "read") {
            auto reads = std::make_shared<int>(0);
            r.proxy().set_rule([reads, c](const pellory_test::ProxyRequest& request, int) {
                if (!is_read_back(request))
                    return Fault::none;
                const int n = ++*reads;
                return n >= c.index && n < c.index + c.count ? c.fault : Fault::none;
            });
        } else {
            r.proxy().fault_method(c.method, c.index, c.count, c.fault);
        }

        const SyncOutcome outcome = r.sync();
        EXPECT_GE(r.proxy().faults(), 1);
        EXPECT_EQ(put_count(r.proxy()) - puts_before, c.update ? 1 : 5);
        if (c.waits == 0) {
            EXPECT_EQ(r.waits(), std::vector<double>{});
        } else if (c.waits == 1) {
            EXPECT_FALSE(r.waits().empty());
        }
        EXPECT_EQ(kind_counts(outcome.plan),
                  c.update ? (std::map<std::string, int>{{"update", 1}, {"noop", 4}})
                           : (std::map<std::string, int>{{"create", 5}}))
            << format_plan(outcome.plan);
        r.expect_server_holds(5);
        EXPECT_EQ(r.state().successful_syncs, c.update ? 2 : 1);

        r.proxy().set_rule(nullptr);
        const int puts_settled = put_count(r.proxy());
        const SyncOutcome settled = r.sync();
        for (const SyncAction& action : settled.plan)
            EXPECT_TRUE(action.kind == ActionKind::NOOP || action.kind == ActionKind::ADOPT)
                << format_plan(settled.plan);
        EXPECT_EQ(put_count(r.proxy()), puts_settled);
    }
}

TEST_F(FaultSync, LostAnswersAndReadBacksNeverResendAWrite) {
    lost_answers(*server_);
}

TEST(FaultSyncXandikos, LostAnswersAndReadBacksNeverResendAWrite) {
    pellory_test::DavServerOptions options;
    options.kind = "xandikos";
    const auto server = pellory_test::DavServer::start(options);
    lost_answers(*server);
}

// Ctrl-C during a first sync over a slow server, then a sync at once: the server carries out
// the interrupted PUT only after the rerun listed the collection, and the rerun's create of
// that task meets it (412). The journal shows it is the first run's own write: it is read
// back and taken, and the rerun delivers every task once.
TEST_F(FaultSync, RerunAfterInterruptedFirstSyncTakesItsOwnEarlierWrite) {
    auto r = rig();
    r->write_tasks(3);
    auto cancel = std::make_shared<CancelToken>();
    // Written on the proxy's thread, read on this one.
    std::mutex held_mutex;
    std::string held_target;
    std::string held_body;
    r->proxy().set_rule([&](const pellory_test::ProxyRequest& request, int index) {
        if (request.method != "PUT" || index != 2)
            return Fault::none;
        {
            const std::lock_guard<std::mutex> lock(held_mutex);
            held_target = request.target;
            held_body = request.body;
        }
        cancel->cancel();
        return Fault::stall;  // still on its way to the server
    });
    r->sync_with_fails<CancelledError>([&](SyncOptions& options) { options.cancel = cancel; });
    EXPECT_EQ(r->server_count(), 1);
    {
        const std::lock_guard<std::mutex> lock(held_mutex);
        ASSERT_FALSE(held_body.empty());
    }
    const int puts_before = put_count(r->proxy());

    caldav::Client direct(server_->base_url(), "", "", true);
    long held_status = 0;
    r->proxy().set_rule([&](const pellory_test::ProxyRequest& request, int index) {
        if (request.method == "PUT" && index == 1) {
            const std::lock_guard<std::mutex> lock(held_mutex);
            held_status = direct
                              .request("PUT", server_->base_url() + held_target,
                                       {"Content-Type: text/calendar; charset=utf-8",
                                        "If-None-Match: *"},
                                       held_body)
                              .status;
        }
        return Fault::none;
    });
    const SyncOutcome outcome = r->sync();
    {
        const std::lock_guard<std::mutex> lock(held_mutex);
        EXPECT_EQ(held_status, 201);
    }
    EXPECT_EQ(kind_counts(outcome.plan), (std::map<std::string, int>{{"create", 2}, {"noop", 1}}));
    r->expect_server_holds(3);
    r->expect_state_matches_server();
    EXPECT_EQ(put_count(r->proxy()) - puts_before, 2);  // each create once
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
        r->config().max_connections = 1;  // the writes in plan order: the waits are the one's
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
            EXPECT_EQ(kind_counts(outcome.plan),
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
        r->config().max_connections = 1;  // one write stalls at a time
        r->write_tasks(2);
        r->config().retry_max_attempts = 2;
        r->proxy().fault_method(c.method, 1, c.count, Fault::stall);
        const std::string error = r->sync_fails<RemoteError>();
        EXPECT_EQ(error.rfind(c.message, 0), 0u) << error;
        EXPECT_NE(error.find("the server stopped responding"), std::string::npos) << error;
        // The variable was honoured: the stall was declared after its 2 s, not the default.
        EXPECT_NE(error.find("the last 2 seconds"), std::string::npos) << error;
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

// A first sync of N tasks costs N PUTs and one calendar-multiget per 100 of them, no GET, on
// one connection or side by side on several; a server that refuses the multiget has the objects read with GET.
// Either way the state records every object at the ETag the server gives it.
TEST_F(FaultSync, FirstSyncReadsBackInBatches) {
    constexpr int TASKS = 101;
    struct Case {
        int connections;
        bool refuse_multiget;
        int multigets;
        int gets;
    };
    const Case cases[] = {
        {1, false, 2, 0},
        {4, false, 2, 0},
        {4, true, 1, TASKS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.connections) + " connections" +
                     (c.refuse_multiget ? ", multiget refused" : ""));
        auto r = rig();
        r->config().max_connections = c.connections;
        r->write_tasks(TASKS);
        if (c.refuse_multiget) {
            r->proxy().set_rule([](const pellory_test::ProxyRequest& request, int) {
                return is_multiget(request) ? Fault::unavailable : Fault::none;
            });
        }
        const SyncOutcome outcome = r->sync();
        EXPECT_EQ(kind_counts(outcome.plan), (std::map<std::string, int>{{"create", TASKS}}));
        EXPECT_EQ(put_count(r->proxy()), TASKS);
        EXPECT_EQ(multiget_count(r->proxy()), c.multigets);
        EXPECT_EQ(count_method(r->proxy(), "GET"), c.gets);
        int side_by_side = 0;
        for (const pellory_test::ProxyRequest& request : r->proxy().requests())
            if (request.method == "PUT")
                side_by_side = std::max(side_by_side, request.in_flight);
        if (c.connections == 1)
            EXPECT_EQ(side_by_side, 1);
        else
            EXPECT_GT(side_by_side, 1);
        EXPECT_EQ(r->waits(), std::vector<double>{});
        r->expect_server_holds(TASKS);
        r->expect_state_matches_server();
        EXPECT_FALSE(fs::exists(journal_path_for(r->config().state_path)));
    }
}

// Writes side by side: one that fails ends the run naming it, and every write the server took
// meanwhile is in the state; the next run writes only what is left. Progress counts every
// completed action once.
TEST_F(FaultSync, ParallelWriteFailureKeepsTheOthers) {
    constexpr int TASKS = 12;
    auto r = rig();
    r->write_tasks(TASKS);
    r->config().retry_max_attempts = 1;
    r->proxy().fault_method("PUT", 5, 1, Fault::unavailable);
    std::vector<std::size_t> reported;
    std::vector<std::string> failed;
    const std::string error = r->sync_with_fails<RemoteError>([&](SyncOptions& options) {
        options.hooks.progress = [&](const SyncProgress& p) { reported.push_back(p.index); };
        options.hooks.failed = [&](const SyncAction& a) { failed.push_back(a.uid); };
    });
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(error, "Cannot create remote task " + failed[0] +
                         " <- PUT request failed: HTTP 503 Service Unavailable");
    const int taken = r->server_count();
    EXPECT_GE(taken, 4);
    EXPECT_LT(taken, TASKS);
    EXPECT_EQ(r->server_objects().count(failed[0]), 0u);
    r->expect_state_matches_server();
    for (std::size_t i = 0; i < reported.size(); ++i)
        EXPECT_EQ(reported[i], i + 1);
    EXPECT_EQ(reported.size(), static_cast<std::size_t>(taken));

    r->proxy().set_rule(nullptr);
    const int puts_before = put_count(r->proxy());
    const SyncOutcome outcome = r->sync();
    EXPECT_EQ(kind_counts(outcome.plan),
              (std::map<std::string, int>{{"create", TASKS - taken}, {"noop", taken}}));
    EXPECT_EQ(put_count(r->proxy()) - puts_before, TASKS - taken);
    r->expect_server_holds(TASKS);
    r->expect_state_matches_server();
}

// Cancelled while writes are under way, stalled ones among them: the run ends at once, and
// the writes the server answered are in the state, none of the others.
TEST_F(FaultSync, CancelDuringParallelWritesKeepsTheCompleted) {
    auto r = rig();
    r->write_tasks(20);
    r->proxy().set_rule([](const pellory_test::ProxyRequest& request, int index) {
        return request.method == "PUT" && index > 6 ? Fault::stall : Fault::none;
    });
    auto cancel = std::make_shared<CancelToken>();
    r->sync_with_fails<CancelledError>([&](SyncOptions& options) {
        options.cancel = cancel;
        options.hooks.progress = [&](const SyncProgress& p) {
            if (p.written == 6)
                cancel->cancel();
        };
    });
    // The stalled transfers were aborted, not waited out: each one's connection was closed.
    EXPECT_GT(r->proxy().faults(), 0);
    for (int i = 0; i < 100 && r->proxy().abandoned() < r->proxy().faults(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(r->proxy().abandoned(), r->proxy().faults());
    EXPECT_EQ(r->server_count(), 6);
    r->expect_state_matches_server();
}

// A 429 or 503 halves the connections for the rest of the run, down to one; the writes ride
// it out with their retries.
TEST_F(FaultSync, OverloadedServerHalvesThePool) {
    auto r = rig();
    r->write_tasks(16);
    r->proxy().fault_method("PUT", 2, 3, Fault::unavailable);
    std::vector<std::size_t> pool;
    r->sync_with([&](SyncOptions& options) {
        options.hooks.write_connections = [&](std::size_t n) { pool.push_back(n); };
    });
    EXPECT_EQ(pool, (std::vector<std::size_t>{4, 2, 1}));
    EXPECT_EQ(r->waits().size(), 3u);
    EXPECT_EQ(put_count(r->proxy()), 16 + 3);
    r->expect_server_holds(16);
    r->expect_state_matches_server();
}

// The scheme the first requests learn goes with every connection's first write: no PUT is
// sent twice for a 401.
TEST(FaultSyncAuth, ParallelWritersUseTheLearntScheme) {
    pellory_test::DavServerOptions options;
    options.username = "user";
    options.password = "secret";
    const auto server = pellory_test::DavServer::start(options);
    Rig r(*server, "auth");
    r.config().username = "user";
    r.config().password = "secret";
    r.write_tasks(8);
    r.sync();
    EXPECT_EQ(put_count(r.proxy()), 8);
    r.expect_state_matches_server();
}

}  // namespace

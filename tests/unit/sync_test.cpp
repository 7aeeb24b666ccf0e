/*
 * Runs syncs against an in-memory store and checks the plan or exception, the objects in the store
 * and the state files on disk. Tests typically sync once for a baseline, change the task file or
 * the remote objects, then sync again and look at what moved. Faults and hooks have to be in place
 * before the run they act on, and loops that need a first run in each case wipe the state
 * directory to get one. Two tests hand a plan straight to execute_plan to reach steps that a whole
 * run would not, and the lock test adds a second thread and a second process.
 */
#include "pellory_bridge/engine/run/sync.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/memory_store.hpp"
#include "pellory_bridge/engine/plan/planner.hpp"
#include "pellory_bridge/engine/state/lost_state.hpp"
#include "pellory_bridge/engine/state/state.hpp"
#include "pellory_bridge/engine/state/state_journal.hpp"
#include "pellory_bridge/errors.hpp"
#include "pellory_bridge/ical/vtodo.hpp"
#include "pellory_bridge/platform/file_lock.hpp"
#include "pellory_bridge/taskfile/parser.hpp"
#include "support/files.hpp"
#include "unit/sync_fixture.hpp"

#include <nlohmann/json.hpp>

namespace pellory_bridge {
namespace {

// A preview without a state needs a bridge ID to derive UIDs from, but saves none. The next run
// therefore draws another one, and the UIDs of the same two tasks differ from preview to preview
// and from the real run.
TEST_F(SyncTest, PreviewWritesNothingAndDrawsAFreshBridgeIdEachTime) {
    MemoryStore store;
    const SyncOutcome first = sync(store, /*dry_run=*/true);
    const SyncOutcome second = sync(store, /*dry_run=*/true);

    EXPECT_THAT(kinds(first.plan), ElementsAre(ActionKind::CREATE, ActionKind::CREATE));
    EXPECT_NE(uids(first.plan), uids(second.plan));
    EXPECT_EQ(store.writes(), 0u);
    // Only the lock file: no state, no backup, no temporary file.
    std::vector<std::string> names;
    // The iterator throws when the directory is absent, so this also shows that a preview creates
    // the state's directory for its lock.
    for (const auto& item : fs::directory_iterator(config_.state_path.parent_path())) {
        names.push_back(item.path().filename().string());
    }
    EXPECT_THAT(names, ElementsAre("bridge.json.lock"));

    const SyncOutcome real = sync(store);
    EXPECT_NE(uids(real.plan), uids(first.plan));
    EXPECT_NE(uids(real.plan), uids(second.plan));
    // The real run saved its bridge ID and entries, so the UIDs in its plan are the ones later
    // runs find in the state.
    EXPECT_EQ(uids(real.plan), (std::set<std::string>{uid_of("alpha"), uid_of("beta")}));
}

// One plan mixes conflicts with an action that could go ahead. The stop has to cover the whole
// plan: late's update must not be written merely because it is no conflict itself.
TEST_F(SyncTest, ConflictsStopTheSyncBeforeAnyWriteButNotAPreview) {
    write_tasks(
        "- [ ] Zeta @id(zeta)\n- [ ] Alpha @id(alpha)\n- [ ] Mid @id(mid)\n"
        "- [ ] Late @id(late)\n");
    MemoryStore store;
    sync(store);
    // Another client renames zeta (ETag moves) and deletes alpha; zeta and late change
    // locally, so late alone would be a plain update.
    std::string zeta = store.object(uid_of("zeta"))->data;
    // 12 is the length of "SUMMARY:Zeta"; the replacement may be longer, since the rest of the
    // text shifts along.
    zeta.replace(zeta.find("SUMMARY:Zeta"), 12, "SUMMARY:Zeta renamed");
    store.put_object(zeta);
    store.remove_object(uid_of("alpha"));
    write_tasks(
        "- [ ] Zeta edited @id(zeta)\n- [ ] Alpha @id(alpha)\n- [ ] Mid @id(mid)\n"
        "- [ ] Late edited @id(late)\n");
    fs::path backup = config_.state_path;
    backup += ".bak";
    // These snapshots come after the other client's edits, so they hold exactly what the stopped
    // run has to leave in place.
    const std::string state_before = read_file(config_.state_path);
    const std::string backup_before = read_file(backup);
    const auto objects_before = store.objects();
    const std::size_t writes_before = store.writes();

    const SyncOutcome preview = sync(store, /*dry_run=*/true);
    // The plan follows the task file: zeta changed on both sides, alpha is gone from the server,
    // mid is untouched and late changed in the file alone. A preview returns this plan instead of
    // throwing.
    EXPECT_THAT(kinds(preview.plan), ElementsAre(ActionKind::CONFLICT, ActionKind::CONFLICT,
                                                 ActionKind::NOOP, ActionKind::UPDATE));

    // The message names the conflicting source IDs in plan order, not sorted, and leaves out late
    // although its update is held back too.
    EXPECT_EQ(message_of<ConflictError>([&] { sync(store); }),
              "Sync stopped before changes because of conflicts: zeta, alpha");
    EXPECT_EQ(store.writes(), writes_before);
    EXPECT_EQ(store.objects(), objects_before);
    EXPECT_EQ(read_file(config_.state_path), state_before);
    EXPECT_EQ(read_file(backup), backup_before);
}

// The initial state has to be on disk before the first create. Otherwise a crash after that create
// would leave an object whose bridge ID is recorded nowhere, and the next run would draw a new
// one.
TEST_F(SyncTest, FirstSyncSavesTheInitialStateBeforeWritingAndKeepsItAsBackup) {
    for (const std::string tasks : {"", "- [ ] Alpha @id(alpha)\n- [ ] Beta @id(beta)\n"}) {
        SCOPED_TRACE("tasks: " + tasks);
        // Removes the state together with its backup, journal and lock, so both cases begin as a
        // first sync.
        fs::remove_all(config_.state_path.parent_path());
        write_tasks(tasks);
        MemoryStore store;
        std::vector<BridgeState> on_disk_before_writes;
        // Loads the state from disk just before a write goes to the store, which shows what a run
        // broken off at that point would leave.
        store.before_write = [&](std::size_t) { on_disk_before_writes.push_back(saved_state()); };

        sync(store);

        const BridgeState final_state = saved_state();
        const BridgeState initial = backup_state();
        EXPECT_EQ(final_state.successful_syncs, 1);
        // The backup is the state file as it stood before the final save, so it carries the bridge
        // ID but no entries and a count of 0.
        EXPECT_EQ(initial.successful_syncs, 0);
        EXPECT_TRUE(initial.entries.empty());
        EXPECT_EQ(initial.bridge_id, final_state.bridge_id);
        for (const BridgeState& seen : on_disk_before_writes) {
            // The second create sees the initial state as well: the state file is not rewritten
            // between the two writes.
            EXPECT_EQ(seen, initial);
        }
        // Guards the loop above against checking nothing: two tasks give two writes and two
        // entries, the empty file gives 0 and 0.
        EXPECT_EQ(on_disk_before_writes.size(), final_state.entries.size());
        for (const auto& [uid, remote] : store.list_tasks()) {
            EXPECT_EQ(remote.bridge_id, final_state.bridge_id);
            // The state has to hold the server's own ETag and href, since the next run compares
            // the ETag with its listing to tell whether another client changed the object.
            EXPECT_EQ(final_state.entries.at(remote.source_id).etag, remote.etag);
            EXPECT_EQ(final_state.entries.at(remote.source_id).href, remote.href);
        }
    }
}

// A run that fails part-way keeps what it wrote: the next run finds its objects as its own,
// even with the task file edited in between, and writes nothing twice.
TEST_F(SyncTest, FailedRunLeavesTheStateHoldingExactlyItsWrites) {
    write_tasks(
        "- [ ] One @id(t1)\n- [ ] Two @id(t2)\n- [ ] Three @id(t3)\n- [ ] Four @id(t4)\n"
        "- [ ] Five @id(t5)\n");
    MemoryStore store;
    // Retries count as calls too: calls 1 and 2 create t1 and t2, and calls 3 to 6 are the
    // attempts for t3.
    for (int call = 3; call <= 6; ++call) {  // the third create, on each of its 4 attempts
        store.add_fault({StoreOp::CREATE, call, "", FaultMode::REMOTE_BEFORE, 1});
    }
    EXPECT_THAT(message_of<RemoteError>([&] { sync(store); }), HasSubstr("Cannot create"));
    EXPECT_EQ(store.objects().size(), 2u);
    // Four attempts have three gaps, so the fourth failure passes on without a further wait.
    EXPECT_THAT(waits_, ElementsAre(1.0, 2.0, 4.0));
    const BridgeState after_failure = saved_state();
    // Entries and count move apart here: the two creates are recorded, but the run did not
    // succeed.
    EXPECT_EQ(after_failure.successful_syncs, 0);
    ASSERT_EQ(after_failure.entries.size(), 2u);
    for (const fakes::StoredObject& object : store.objects()) {
        const StateEntry& entry = after_failure.entries.at(metadata_from_ics(object.data).source_id);
        EXPECT_EQ(entry.uid, object.uid);
        EXPECT_EQ(entry.etag, object.etag);
        EXPECT_EQ(entry.href, object.href);
    }
    EXPECT_TRUE(backup_state().entries.empty());  // the state as it was before the run
    // The write that failed may have reached the server unanswered: the journal keeps it for
    // the next run to settle against its listing.
    const auto unsettled = read_journal(journal_path_for(config_.state_path));
    // One record, for t3: t1 and t2 were answered and are settled in the state, while t4 and t5
    // were not sent.
    ASSERT_EQ(unsettled.size(), 1u);
    EXPECT_EQ(unsettled[0].kind, JournalRecord::Kind::SENT);
    EXPECT_EQ(unsettled[0].entry.source_id, "t3");

    write_tasks(
        "- [ ] One edited @id(t1)\n- [ ] Two @id(t2)\n- [ ] Three @id(t3)\n- [ ] Four @id(t4)\n"
        "- [ ] Five @id(t5)\n");
    const SyncOutcome retry = sync(store);
    // t1 is known and edited, so it is an update; t2 is known and unchanged. The listing has no
    // object for t3, so its journal record does not count as a delivery and it is created like t4
    // and t5. The faults ended with call 6, so these creates pass.
    EXPECT_THAT(kinds(retry.plan),
                ElementsAre(ActionKind::UPDATE, ActionKind::NOOP, ActionKind::CREATE,
                            ActionKind::CREATE, ActionKind::CREATE));
    EXPECT_EQ(store.objects().size(), 5u);
    const BridgeState state = saved_state();
    // With a new bridge ID, t1 and t2 would get other UIDs and be created a second time.
    EXPECT_EQ(state.bridge_id, after_failure.bridge_id);
    EXPECT_EQ(state.entries.size(), 5u);
    EXPECT_EQ(state.successful_syncs, 1);
}

// The answer to a write is lost after the server took it; the retry meets 412. The object is
// read back and taken when it holds exactly what was sent, and the run goes on.
TEST_F(SyncTest, LostAnswerIsSettledByReadingTheObjectBack) {
    struct Case {
        const char* name;
        StoreOp op;
        bool someone_else_wrote;  // another client's content sits there instead
        bool taken;
    };
    const std::vector<Case> cases = {
        {"create", StoreOp::CREATE, false, true},
        {"update", StoreOp::UPDATE, false, true},
        {"create, other content there", StoreOp::CREATE, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(config_.state_path.parent_path());
        write_tasks("- [ ] Alpha @id(alpha)\n- [ ] Beta @id(beta)\n");
        MemoryStore store;
        // An update needs an earlier delivery, so this case syncs once and then edits alpha. Beta
        // stays unchanged, which makes alpha's update the first one the fault can hit.
        if (c.op == StoreOp::UPDATE) {
            sync(store);
            write_tasks("- [ ] Alpha edited @id(alpha)\n- [ ] Beta @id(beta)\n");
        }
        // The store keeps the object and then reports a remote error, so the sender cannot tell
        // whether its write arrived.
        store.add_fault({c.op, 1, "", FaultMode::REMOTE_AFTER, 1});
        bool edited_once = false;
        if (c.someone_else_wrote) {
            store.after_write = [&](std::size_t) {
                // The flag is set before put_object runs, so the edit happens after the first
                // write alone, also if put_object should trigger this hook again.
                if (std::exchange(edited_once, true))
                    return;
                const fakes::StoredObject first = store.objects().front();
                std::string edited = first.data;
                // 13 is the length of "SUMMARY:Alpha". The object keeps its UID and markers, so
                // its content is what tells it from the one sent.
                edited.replace(edited.find("SUMMARY:Alpha"), 13, "SUMMARY:Other");
                store.put_object(edited);
            };
        }
        if (!c.taken) {
            EXPECT_THROW(sync(store), PelloryError);
            // The run did read the object back; it is the comparison that fails, since the summary
            // differs from what was sent.
            EXPECT_EQ(store.calls(StoreOp::READ_BACK), 1);
            continue;
        }
        const SyncOutcome outcome = sync(store);
        // One read for two tasks: the answer for the other write was not lost.
        EXPECT_EQ(store.calls(StoreOp::READ_BACK), 1);
        EXPECT_EQ(store.objects().size(), 2u);
        const BridgeState state = saved_state();
        for (const fakes::StoredObject& object : store.objects()) {
            // The lost answer would have carried the ETag, so the entry has to take it from the
            // object read back. A missing or older one would turn the next run's NOOP into
            // something else.
            EXPECT_EQ(state.entries.at(metadata_from_ics(object.data).source_id).etag,
                      object.etag);
        }
        EXPECT_THAT(kinds(sync(store).plan), ElementsAre(ActionKind::NOOP, ActionKind::NOOP));
    }
}

// A raised cancel token stops the run between actions and ends a retry wait; what was written
// by then is in the state, and no counter of a successful run moved.
TEST_F(SyncTest, CancelTokenStopsTheRunWithItsWritesRecorded) {
    write_tasks("- [ ] One @id(t1)\n- [ ] Two @id(t2)\n- [ ] Three @id(t3)\n");
    auto token = std::make_shared<CancelToken>();
    options_.cancel = token;
    {
        MemoryStore store;
        store.after_write = [&](std::size_t writes) {
            // Raised once the second write is in the store: that write is still recorded, and the
            // third task is not started.
            if (writes == 2)
                token->cancel();
        };
        EXPECT_EQ(message_of<CancelledError>([&] { sync(store); }), "Sync cancelled");
        EXPECT_EQ(store.objects().size(), 2u);
        EXPECT_EQ(saved_state().entries.size(), 2u);
        EXPECT_EQ(saved_state().successful_syncs, 0);
    }
    // The options share this token, so it has to be lowered before the next run.
    token->reset();
    fs::remove_all(config_.state_path.parent_path());
    {
        MemoryStore store;
        store.add_fault({StoreOp::CREATE, 0, "", FaultMode::REMOTE_BEFORE, -1});
        // Replaces the fixture's recorder, so it has to record the wait itself before it raises
        // the token.
        options_.hooks.sleep = [&](std::chrono::duration<double> wait) {
            waits_.push_back(wait.count());
            token->cancel();  // Ctrl-C during the first wait
        };
        EXPECT_EQ(message_of<CancelledError>([&] { sync(store); }), "Sync cancelled");
        // One attempt and one wait: the token is looked at after the wait, before a second create
        // goes out.
        EXPECT_EQ(store.calls(StoreOp::CREATE), 1);
        EXPECT_THAT(waits_, ElementsAre(1.0));
    }
    // Without a sleep seam, a long wait ends soon after the token is raised.
    token->reset();
    fs::remove_all(config_.state_path.parent_path());
    {
        MemoryStore store;
        store.add_fault({StoreOp::CREATE, 0, "", FaultMode::REMOTE_BEFORE, -1});
        // Without the hook the run waits in real time. The first wait would last an hour, so the
        // test ends promptly only if the raised token breaks the wait off.
        options_.hooks.sleep = nullptr;
        config_.retry_initial_seconds = 3600;
        std::thread raise([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            token->cancel();
        });
        EXPECT_EQ(message_of<CancelledError>([&] { sync(store); }), "Sync cancelled");
        // Joined before the thread object goes out of scope, since destroying a joinable
        // std::thread terminates the process.
        raise.join();
    }
}

// The expected waits follow from the other fields: one after each failed attempt except the last
// permitted one, starting at initial_seconds and doubling up to the cap. With 0.25 and three
// failures out of four attempts they are 0.25, 0.5 and 1.0.
struct RetryCase {
    const char* name;
    int max_attempts;
    double initial_seconds;
    int failures;  // RemoteErrors before the server accepts the create
    std::vector<double> waits;
    bool succeeds;
};

// A create succeeds when the failures are fewer than the attempts allowed. The infinite and the
// 1e300 start values check that the cap is applied before a wait is handed to the sleep hook.
TEST_F(SyncTest, RetryRuleForServerWrites) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<RetryCase> cases = {
        {"two failures with the defaults", 4, 1.0, 2, {1.0, 2.0}, true},
        {"fractions double", 4, 0.25, 3, {0.25, 0.5, 1.0}, true},
        {"last failure passes on", 4, 1.0, 4, {1.0, 2.0, 4.0}, false},
        {"one attempt, no wait", 1, 1.0, 1, {}, false},
        {"unbounded delay is capped",
         3,
         inf,
         2,
         {MAX_RETRY_WAIT_SECONDS, MAX_RETRY_WAIT_SECONDS},
         true},
        {"huge delay is capped", 2, 1e300, 1, {MAX_RETRY_WAIT_SECONDS}, true},
    };
    write_tasks("- [ ] Alpha @id(alpha)\n");
    for (const RetryCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(config_.state_path.parent_path());
        // The waits add up over the whole test, so without this a case would be compared with
        // those of the cases before it too.
        waits_.clear();
        config_.retry_max_attempts = c.max_attempts;
        config_.retry_initial_seconds = c.initial_seconds;
        int clock_reads = 0;
        // Counts reads of the clock and still returns the real time, so the run itself behaves as
        // usual.
        options_.hooks.now = [&] {
            ++clock_reads;
            return std::chrono::system_clock::now();
        };
        MemoryStore store;
        // Not tied to a call number: it hits the first c.failures creates, whichever attempt they
        // are, and then lets the rest through.
        store.add_fault({StoreOp::CREATE, 0, "", FaultMode::REMOTE_BEFORE, c.failures});

        if (c.succeeds) {
            sync(store);
            EXPECT_EQ(saved_state().successful_syncs, 1);
        } else {
            EXPECT_THROW(sync(store), RemoteError);
            // There is a state to load even here, because the initial one is saved before the
            // first create.
            EXPECT_EQ(saved_state().successful_syncs, 0);
        }
        // Exact comparison of doubles is fine: doubling only changes the exponent, so 0.25, 0.5
        // and 1.0 carry no rounding.
        EXPECT_EQ(waits_, c.waits);
        // The accepted attempt adds one call: two failures make three creates, while four failures
        // out of four attempts make four.
        EXPECT_EQ(store.calls(StoreOp::CREATE), c.succeeds ? c.failures + 1 : c.failures);
        EXPECT_EQ(clock_reads, 1) << "the text is built once, before the first attempt";
    }
}

// A remote error may pass, but a changed ETag stays changed: sending the same update again would
// meet the same refusal. The run therefore gives up after one attempt, without a wait.
TEST_F(SyncTest, ConflictFromAWriteIsNotRetried) {
    MemoryStore store;
    sync(store);
    write_tasks("- [ ] Alpha edited @id(alpha)\n- [ ] Beta @id(beta)\n");
    const std::string alpha = uid_of("alpha");
    // Another client gives alpha a priority between our listing and our update.
    bool touched = false;
    store.on_list = [&] {
        // The preview below lists again, and without the flag it would insert a second PRIORITY
        // line.
        if (!touched) {
            touched = true;
            std::string data = store.object(alpha)->data;
            // Inserted in front of END:VTODO so that the property lies inside the task, with the
            // CRLF that ends an iCalendar line.
            data.insert(data.find("END:VTODO"), "PRIORITY:1\r\n");
            store.put_object(data);
        }
    };
    // The planner saw nothing wrong, so the refusal comes from the write and names the UID;
    // conflicts found in the plan are named by source ID.
    EXPECT_EQ(message_of<ConflictError>([&] { sync(store); }), "Remote ETag changed: " + alpha);
    EXPECT_EQ(store.calls(StoreOp::UPDATE), 1);
    EXPECT_TRUE(waits_.empty());

    const SyncOutcome next = sync(store, /*dry_run=*/true);
    // The failed run kept the old ETag in alpha's entry. Now the listing shows the new one beside
    // a local edit, so the same clash is found at planning, before any write.
    EXPECT_EQ(next.plan[0].kind, ActionKind::CONFLICT);
    EXPECT_EQ(next.plan[0].reason, "remote ETag changed since the last successful sync");
}

// A whole run stops at a conflict in the plan before it writes. Calling execute_plan directly
// skips that check and shows the executor's own rule: it works through the plan in order and
// throws when it reaches the conflict.
TEST_F(SyncTest, ExecutePlanStopsAtAConflictActionAfterEarlierWrites) {
    const BridgeState state = new_state(config_.source_path);
    // An empty listing and a new state make both tasks creates.
    std::vector<SyncAction> plan =
        build_plan(parse_file(config_.source_path), state, {}, PlanOptions{});
    // Goes between the two creates: alpha is written before it is reached, beta is not.
    plan.insert(plan.begin() + 1, SyncAction{ActionKind::CONFLICT,
                                             "gamma",
                                             "pellory-x@local",
                                             "known remote task is missing",
                                             {},
                                             {},
                                             {}});
    MemoryStore store;
    EXPECT_EQ(message_of<ConflictError>([&] { execute_plan(plan, state, store, config_); }),
              "Conflict for source ID gamma: known remote task is missing");
    EXPECT_EQ(store.objects().size(), 1u) << "the action before the conflict was carried out";

    plan.erase(plan.begin() + 1);
    // The first store already holds alpha under the UID this plan uses, so the complete plan needs
    // an empty one.
    MemoryStore fresh;
    const BridgeState next = execute_plan(plan, state, fresh, config_);
    EXPECT_EQ(next.successful_syncs, 1);
    EXPECT_EQ(next.entries.size(), 2u);
}

// With zero attempts the retry loop has neither a result to return nor an error to pass on. That
// is a caller's mistake, not a failed sync, so it surfaces as std::logic_error and not as one of
// the kinds a front end reports.
TEST_F(SyncTest, RetryWithoutAnyAttemptIsAnInternalError) {
    const BridgeState state = new_state(config_.source_path);
    const auto plan = build_plan(parse_file(config_.source_path), state, {}, PlanOptions{});
    config_.retry_max_attempts = 0;
    MemoryStore store;
    try {
        execute_plan(plan, state, store, config_);
        FAIL() << "expected std::logic_error";
    } catch (const PelloryError&) {
        FAIL() << "an internal error is not one of the system's error kinds";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "retry loop exited unexpectedly");
    }
    EXPECT_EQ(store.calls(StoreOp::CREATE), 0);
}

// A NOOP can still change an entry: being seen again resets the count of missing observations and
// the cancelled mark. Such a run has to save its state although it sends nothing to the server.
TEST_F(SyncTest, AllNoopSyncStillSavesAndRewritesEntries) {
    MemoryStore store;
    sync(store);
    BridgeState edited = saved_state();  // as a hand edit might leave it
    edited.entries.at("alpha").missing_observations = 5;
    edited.entries.at("alpha").cancelled = true;
    save_state(config_.state_path, edited);

    const SyncOutcome outcome = sync(store);
    // The ETag and the content still match the server, so the edited fields do not turn the NOOP
    // into a write.
    EXPECT_THAT(kinds(outcome.plan), ElementsAre(ActionKind::NOOP, ActionKind::NOOP));
    const BridgeState state = saved_state();
    EXPECT_EQ(state.successful_syncs, 2);
    EXPECT_EQ(state.entries.at("alpha").missing_observations, 0);
    EXPECT_FALSE(state.entries.at("alpha").cancelled);
    // The backup equals the hand-edited state, which shows that the run replaced the state file
    // and kept the version it found.
    EXPECT_EQ(backup_state(), edited);
    // Both creates belong to the first sync; the second run adds no write.
    EXPECT_EQ(store.calls(StoreOp::CREATE) + store.calls(StoreOp::UPDATE), 2);
}

// A run that delivers nothing leaves the state file and its backup as they are (same inode,
// same time, same bytes) and still counts itself; the next run that changes something writes
// the count into the state file again. A count file that is torn or belongs to another version
// of the state file is not believed.
TEST_F(SyncTest, NoChangeRunLeavesTheStateFilesAndStillCountsItself) {
    MemoryStore store;
    sync(store);  // the state before it is the backup
    fs::path backup = config_.state_path;
    backup += ".bak";
    // The three fields catch different rewrites: a new inode shows a file replaced by another, the
    // time shows one written in place, and the bytes show changed content.
    struct Seen {
        ino_t inode;
        fs::file_time_type time;
        std::string bytes;
        bool operator==(const Seen&) const = default;
    };
    const auto seen = [](const fs::path& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        return Seen{st.st_ino, fs::last_write_time(path), read_file(path)};
    };
    const Seen state_before = seen(config_.state_path);
    const Seen backup_before = seen(backup);

    for (int run = 2; run <= 3; ++run) {
        EXPECT_THAT(kinds(sync(store).plan), ElementsAre(ActionKind::NOOP, ActionKind::NOOP));
        // The state file still says 1. Loading takes the higher count from the count file beside
        // it, so callers see 2 and then 3.
        EXPECT_EQ(saved_state().successful_syncs, run);
    }
    EXPECT_TRUE(seen(config_.state_path) == state_before);
    EXPECT_TRUE(seen(backup) == backup_before);

    write_tasks("- [ ] Alpha @id(alpha)\n- [ ] Beta @id(beta)\n- [ ] Gamma @id(gamma)\n");
    sync(store);
    EXPECT_NE(seen(config_.state_path).inode, state_before.inode);
    // One first sync, two runs without a change and this one make 4, now written in the state file
    // itself.
    EXPECT_THAT(read_file(config_.state_path), HasSubstr("\"successful_syncs\": 4"));
    // The backup is the replaced file byte for byte, and that one still said 1: the two runs
    // counted beside it do not appear.
    EXPECT_EQ(backup_state().successful_syncs, 1);  // the file as it was, count and all
    sync(store);
    EXPECT_EQ(saved_state().successful_syncs, 5);

    const fs::path runs = run_count_path_for(config_.state_path);
    const std::string kept = read_file(runs);
    // Half of the content stands for a write broken off. The count then falls back to the 4 in the
    // state file, and restoring the full content brings back 5.
    std::ofstream(runs, std::ios::binary | std::ios::trunc) << kept.substr(0, kept.size() / 2);
    EXPECT_EQ(saved_state().successful_syncs, 4);  // torn
    std::ofstream(runs, std::ios::binary | std::ios::trunc) << kept;
    EXPECT_EQ(saved_state().successful_syncs, 5);
    // saved_state() returns 5, so the save puts 5 into the state file. Both files then agree, and
    // the check below cannot tell which one was used; the step after it, with 1 in the state file
    // and 5 in the count file, can.
    save_state(config_.state_path, saved_state());  // another version of the state file
    std::ofstream(runs, std::ios::binary | std::ios::trunc) << kept;
    BridgeState older = saved_state();
    EXPECT_EQ(older.successful_syncs, 5);  // as the state file now holds it
    older.successful_syncs = 1;
    save_state(config_.state_path, older);
    std::ofstream(runs, std::ios::binary | std::ios::trunc) << kept;
    EXPECT_EQ(saved_state().successful_syncs, 1);

    // A link planted in the count's place is not followed: the state file takes the count.
    fs::remove(runs);
    const fs::path target = dir_ / "planted-target";
    fs::create_symlink(target, runs);
    // Nothing changed, so this count would normally go beside the state file. With a link there it
    // goes into the state file instead: 1 becomes 2.
    sync(store);
    // The link points at nothing, so opening it for writing would have created the target.
    EXPECT_FALSE(fs::exists(target));
    EXPECT_THAT(read_file(config_.state_path), HasSubstr("\"successful_syncs\": 2"));
    EXPECT_EQ(saved_state().successful_syncs, 2);
}

// Follows one task through its absence and return. Absences are counted in the state alone until
// the grace of 3 is reached; then the object is updated to CANCELLED, not deleted, so that it can
// be revived under the same UID.
TEST_F(SyncTest, CancelPolicyMarksMissingThenCancelsThroughUpdate) {
    config_.missing_policy = MissingPolicy::CANCEL;
    config_.missing_grace_observations = 3;
    MemoryStore store;
    sync(store);
    const std::string beta = uid_of("beta");
    // Kept to tell the delivered content from the cancelled one in the checks below.
    const std::string delivered_hash = *saved_state().entries.at("beta").last_payload_hash;
    write_tasks("- [ ] Alpha @id(alpha)\n");

    struct Expected {
        ActionKind kind;
        std::string reason;
        std::int64_t count;
        bool cancelled;
    };
    // The rows are consecutive runs, not separate cases: each starts from the state the one before
    // it left, so their order matters.
    const std::vector<Expected> runs = {
        {ActionKind::MARK_MISSING, "missing observation 1 of 3", 1, false},
        {ActionKind::MARK_MISSING, "missing observation 2 of 3", 2, false},
        {ActionKind::CANCEL, "missing for 3 successful observations", 3, true},
        // Cancelled once: left alone, no write and no counting.
        {ActionKind::KEEP_MISSING, "remote task already cancelled", 3, true},
    };
    for (const Expected& run : runs) {
        SCOPED_TRACE(run.reason);
        const SyncOutcome outcome = sync(store);
        ASSERT_EQ(outcome.plan.size(), 2u);
        // Tasks that have left the file come after those still in it, so beta is at index 1
        // although it is no longer written there.
        EXPECT_EQ(outcome.plan[1].kind, run.kind);
        EXPECT_EQ(outcome.plan[1].reason, run.reason);
        const StateEntry entry = saved_state().entries.at("beta");
        EXPECT_EQ(entry.missing_observations, run.count);
        EXPECT_EQ(entry.cancelled, run.cancelled);
        const auto object = store.object(beta);
        ASSERT_TRUE(object);
        if (run.cancelled) {
            EXPECT_EQ(canonical_from_ics(object->data).status, "CANCELLED");
            EXPECT_EQ(entry.etag, object->etag);
            // The entry describes what the server now holds, so its hash is that of the cancelled
            // content. This is what later makes the returning task count as changed.
            EXPECT_EQ(entry.last_payload_hash, canonical_hash_from_ics(object->data));
            EXPECT_NE(entry.last_payload_hash, delivered_hash);
        } else {
            EXPECT_EQ(entry.last_payload_hash, delivered_hash);
        }
    }
    // One update over four runs: marking and keeping a missing task send nothing.
    EXPECT_EQ(store.calls(StoreOp::UPDATE), 1);

    write_tasks("- [ ] Alpha @id(alpha)\n- [ ] Beta @id(beta)\n");
    const SyncOutcome back = sync(store);
    EXPECT_EQ(back.plan[1].kind, ActionKind::UPDATE);
    // The line in the file is the same as at the first delivery, but the hash in the entry is that
    // of the cancelled content. The two differ, so the task is sent again.
    EXPECT_EQ(back.plan[1].reason, "local task changed");
    const StateEntry entry = saved_state().entries.at("beta");
    EXPECT_EQ(entry.missing_observations, 0);
    EXPECT_FALSE(entry.cancelled);
    // The same task gives the same hash again, so reviving it leaves no trace in the content.
    EXPECT_EQ(entry.last_payload_hash, delivered_hash);
    EXPECT_EQ(canonical_from_ics(store.object(beta)->data).status, "NEEDS-ACTION");
}

// Another client deletes a cancelled object: nothing to do, also with --resolve-local; the task
// coming back is created again under its UID.
TEST_F(SyncTest, CancelledObjectDeletedElsewhereIsNoObstacle) {
    config_.missing_policy = MissingPolicy::CANCEL;
    // With a grace of 1 the first run without beta cancels it, with no marking run before.
    config_.missing_grace_observations = 1;
    MemoryStore store;
    sync(store);
    const std::string beta = uid_of("beta");
    write_tasks("- [ ] Alpha @id(alpha)\n");
    EXPECT_EQ(sync(store).plan[1].kind, ActionKind::CANCEL);
    store.remove_object(beta);
    for (const bool resolve : {false, true}) {
        options_.resolve_local = resolve ? ResolveLocal::all() : ResolveLocal::none();
        const SyncOutcome outcome = sync(store);
        EXPECT_EQ(outcome.plan[1].kind, ActionKind::KEEP_MISSING);
        EXPECT_EQ(outcome.plan[1].reason, "cancelled remote task no longer exists");
        // Still 1 after both runs: a cancelled task is not counted further, whether or not its
        // object exists.
        EXPECT_EQ(saved_state().entries.at("beta").missing_observations, 1);
    }
    write_tasks("- [ ] Alpha @id(alpha)\n- [ ] Beta @id(beta)\n");
    const SyncOutcome back = sync(store);
    EXPECT_EQ(back.plan[1].kind, ActionKind::CREATE);
    EXPECT_EQ(back.plan[1].reason, "cancelled task returned after its remote task was deleted");
    // The UID derives from the bridge ID and the source ID, and both are unchanged, so the new
    // object takes the place of the deleted one.
    EXPECT_EQ(back.plan[1].uid, beta);
    EXPECT_EQ(canonical_from_ics(store.object(beta)->data).status, "NEEDS-ACTION");
    EXPECT_FALSE(saved_state().entries.at("beta").cancelled);
}

// Index counts from 1 and total is the length of the plan, so actions that send nothing, such as
// NOOP and KEEP_MISSING, are reported as well. Beta has left the file and comes after gamma,
// though it was delivered earlier.
TEST_F(SyncTest, ProgressReportsEachExecutedActionInOrder) {
    MemoryStore store;
    sync(store);
    write_tasks("- [ ] Alpha @id(alpha)\n- [ ] Gamma @id(gamma)\n");
    std::vector<std::tuple<std::size_t, std::size_t, ActionKind, std::string>> reports;
    options_.hooks.progress = [&](const SyncProgress& p) {
        reports.emplace_back(p.index, p.total, p.kind, p.source_id);
    };
    const SyncOutcome outcome = sync(store);
    EXPECT_THAT(reports, ElementsAre(std::tuple(1u, 3u, ActionKind::NOOP, "alpha"),
                                     std::tuple(2u, 3u, ActionKind::CREATE, "gamma"),
                                     std::tuple(3u, 3u, ActionKind::KEEP_MISSING, "beta")));
}

// Blocks the first run inside its listing until released, on every way out of the test.
struct ListingGate {
    // Set by the run once it is listing and so already holds the lock; the test waits for this
    // before it tries a second run.
    std::promise<void> entered;
    std::promise<void> release;
    // Initialised from release, so it has to be declared after it.
    std::shared_future<void> released = release.get_future().share();
    bool open = false;
    void let_go() {
        // Setting a promise twice throws std::future_error. The flag lets the test, the scope
        // guard and the destructor all call this.
        if (!open) {
            open = true;
            release.set_value();
        }
    }
    ~ListingGate() { let_go(); }
};

// The runner in a process of its own: its exit code and what it wrote to stderr.
std::pair<int, std::string> run_in_other_process(const AppConfig& config, const fs::path& store) {
    // Paths may hold spaces but no single quote, which would end the quoting. The order of the
    // redirections matters: stderr is pointed at the pipe first and stdout is dropped afterwards;
    // the other way round would drop both.
    const std::string command = std::string("'") + PELLORY_SYNC_RUNNER + "' --source '" +
                                config.source_path.string() + "' --state '" +
                                config.state_path.string() + "' --store '" + store.string() +
                                "' 2>&1 >/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string output;
    char buffer[256];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe)) {
        output += buffer;
    }
    // pclose waits for the process and returns its wait status, not its exit code. A process ended
    // by a signal has no exit code and gives -1.
    const int status = pipe ? ::pclose(pipe) : -1;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST_F(SyncTest, SecondRunFailsAtOnceWhileTheLockIsHeld) {
    const std::string expected =
        "Another Pellory process holds the lock: " + lock_path_for(config_.state_path).string();
    ListingGate gate;
    MemoryStore first_store;
    // Holds the first run at a point where it has the lock and has written nothing.
    first_store.on_list = [&] {
        gate.entered.set_value();
        gate.released.wait();
    };
    auto first = std::async(std::launch::async, [&] { return sync(first_store); });
    // If an assertion leaves the test early, locals die in reverse order: this guard opens the
    // gate, then the future from std::async blocks until its run is over. The gate's own
    // destructor would come too late, since the gate was declared before the future.
    struct LetGo {  // before `first` joins its thread
        ListingGate& gate;
        ~LetGo() { gate.let_go(); }
    } let_go{gate};
    // The time limit turns a run that does not get as far as listing into a failure instead of a
    // hang.
    ASSERT_EQ(gate.entered.get_future().wait_for(std::chrono::seconds(60)),
              std::future_status::ready);

    MemoryStore second_store;
    // The same process asks for the lock again from another thread, so the lock has to hold within
    // a process as well as between processes.
    auto second = std::async(std::launch::async, [&] { return sync(second_store); });
    // get() rethrows in this thread what the run threw in its own.
    EXPECT_EQ(message_of<StateError>([&] { second.get(); }), expected);
    // The lock is taken before the listing, so the losing run does not reach the server.
    EXPECT_EQ(second_store.calls(StoreOp::LIST), 0);

    const auto [code, output] = run_in_other_process(config_, dir_ / "other-store.json");
    EXPECT_EQ(code, 1);
    EXPECT_EQ(output, expected + "\n");
    EXPECT_FALSE(fs::exists(dir_ / "other-store.json"));

    gate.let_go();
    // The refused runs left the first one undisturbed: it creates both tasks and counts as one
    // successful sync.
    const SyncOutcome outcome = first.get();
    EXPECT_THAT(kinds(outcome.plan), ElementsAre(ActionKind::CREATE, ActionKind::CREATE));
    EXPECT_EQ(first_store.objects().size(), 2u);
    EXPECT_EQ(saved_state().successful_syncs, 1);
}

// The state is read while the server lists; the failures still come in the run's order: the
// task file before anything reaches the server, then the state, then the listing.
TEST_F(SyncTest, FailuresComeInTheOrderOfTheRun) {
    MemoryStore store;
    // The listing is set to fail from the start, so an error of another kind below shows that its
    // step is reported ahead of the listing.
    store.add_fault({StoreOp::LIST, 0, "", FaultMode::REMOTE_BEFORE});
    // "tomorrow" is not accepted as a due date, so the task file fails to parse.
    write_tasks("- [ ] Alpha @due(tomorrow)\n");
    EXPECT_THROW(sync(store), ParseError);
    EXPECT_EQ(store.calls(StoreOp::LIST), 0);

    write_tasks("- [ ] Alpha @id(alpha)\n");
    fs::create_directories(config_.state_path.parent_path());
    std::ofstream(config_.state_path) << "{ not json";
    // Both the state and the listing fail here, and the state's error is the one reported, for a
    // real run and for a preview.
    EXPECT_THROW(sync(store), StateError);
    EXPECT_THROW(sync(store, true), StateError);

    fs::remove(config_.state_path);
    EXPECT_THROW(sync(store), RemoteError);
    // The initial state is saved after the listing, so a run that fails there leaves no bridge ID
    // behind.
    EXPECT_FALSE(fs::exists(config_.state_path));
}

// In a shared directory another user can plant links under the names of the files beside the
// state. None is followed: the lock's target is never created, the journal's never read, and
// the run says what it found there before it reaches the server.
TEST_F(SyncTest, PlantedLinksBesideTheStateAreNamedNotFollowed) {
    struct Case {
        const char* what;
        fs::path link;
    };
    const Case cases[] = {
        {"The lock file", lock_path_for(config_.state_path)},
        {"The state journal", journal_path_for(config_.state_path)},
    };
    write_tasks("- [ ] Alpha @id(alpha)\n");
    fs::create_directories(config_.state_path.parent_path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The target does not exist, so if it appears later, something was created through the
        // link.
        const fs::path target = dir_ / "planted-target";
        fs::remove(target);
        fs::create_symlink(target, c.link);
        MemoryStore store;
        const std::string message = message_of<StateError>([&] { sync(store); });
        // rfind with position 0 returns 0 only when the message starts with this text; what
        // follows it is left open.
        EXPECT_EQ(message.rfind(std::string(c.what) + " " + c.link.string() +
                                    " is a symbolic link (to " + target.string() + ")",
                                0),
                  0u)
            << message;
        EXPECT_FALSE(fs::exists(target));
        EXPECT_EQ(store.calls(StoreOp::LIST), 0);
        // The next case must meet its own link and not this one, and the final run needs both
        // names free.
        fs::remove(c.link);
    }
    MemoryStore store;
    sync(store);
    EXPECT_EQ(store.objects().size(), 1u);
}

// The failures hit different stages: before the task file is read, at the listing and at a write.
// The lock has to be released on each of these ways out, or the next run would be refused.
TEST_F(SyncTest, LockIsFreeAgainAfterAFailedRun) {
    const fs::path lock_path = lock_path_for(config_.state_path);
    struct Failure {
        const char* name;
        std::function<void(MemoryStore&)> arrange;
    };
    const std::vector<Failure> failures = {
        {"listing fails",
         [](MemoryStore& s) {
             s.add_fault({StoreOp::LIST, 1, "", FaultMode::REMOTE_BEFORE});
         }},
        {"write fails",
         [](MemoryStore& s) {
             s.add_fault({StoreOp::CREATE, 0, "", FaultMode::REMOTE_BEFORE});
         }},
        {"write conflicts",
         [](MemoryStore& s) {
             s.add_fault({StoreOp::CREATE, 0, "", FaultMode::CONFLICT});
         }},
        {"task file unreadable", [this](MemoryStore&) { fs::remove(config_.source_path); }},
    };
    // Without this the failing create would be repeated, with waits, before its error came out.
    config_.retry_max_attempts = 1;
    for (const Failure& failure : failures) {
        SCOPED_TRACE(failure.name);
        MemoryStore store;
        failure.arrange(store);
        EXPECT_THROW(sync(store), PelloryError);
        // The lock acquired here is a temporary and is given up at the end of the statement, so
        // the next case can take it.
        EXPECT_TRUE(FileLock::try_acquire(lock_path).has_value());
        // Restores a readable task file for the next case, also after a case that removed it.
        write_tasks("- [ ] Alpha @id(alpha)\n");
    }
}

}  // namespace
}  // namespace pellory_bridge

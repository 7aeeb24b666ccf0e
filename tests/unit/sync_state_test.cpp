// The sync run and the state's identity: a lost state refused and rebuilt, a state bound to its
// collection, two task files sharing one collection, a rebuild that takes over only this file's
// tasks.

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pellory_bridge/engine/plan/planner.hpp"
#include "pellory_bridge/engine/state/lost_state.hpp"
#include "pellory_bridge/errors.hpp"
#include "pellory_bridge/ical/vtodo.hpp"
#include "unit/sync_fixture.hpp"

namespace pellory_bridge {
namespace {

// Deleting the state file is no way to start over: the objects of the lost bridge ID would be
// written a second time. The run refuses and names the way out, which works.
TEST_F(SyncTest, LostStateIsRefusedAndRebuiltFromTheServer) {
    MemoryStore store;
    sync(store);
    const BridgeState original = saved_state();
    fs::path backup = config_.state_path;
    backup += ".bak";
    for (const bool with_backup : {true, false}) {
        SCOPED_TRACE(with_backup ? "backup present" : "no backup");
        fs::remove(config_.state_path);
        if (!with_backup)
            fs::remove(backup);
        const std::string message = message_of<StateError>([&] { sync(store); });
        EXPECT_EQ(message, "No state file at " + config_.state_path.string() +
                               ", but the collection already holds tasks of this file under "
                               "bridge ID " +
                               original.bridge_id + " (2 tasks); nothing was written");
        EXPECT_EQ(store.objects().size(), 2u);
        EXPECT_FALSE(fs::exists(config_.state_path));
    }
    // The refusal carries the other bridge and how many of this file's tasks it holds, for a
    // front end that offers to take them over.
    try {
        sync(store);
        ADD_FAILURE() << "the lost state was not refused";
    } catch (const LostStateError& lost) {
        EXPECT_EQ(lost.bridges(), (std::map<std::string, std::size_t>{{original.bridge_id, 2u}}));
        EXPECT_EQ(lost.likeliest_bridge(), original.bridge_id);
        EXPECT_EQ(lost.facts().state_path, config_.state_path);
        EXPECT_FALSE(lost.facts().backup_path);  // removed above
        EXPECT_TRUE(lost.facts().unmatched.empty());
    }

    EXPECT_EQ(message_of<StateError>([&] { rebuild_state(config_, store, "nobody"); }),
              "The collection holds no task of bridge ID nobody");
    const RebuiltState rebuilt = rebuild_state(config_, store, original.bridge_id);
    EXPECT_TRUE(rebuilt.copies.empty());
    EXPECT_EQ(rebuilt.not_in_file, 0u);
    EXPECT_EQ(rebuilt.state.collection_url, config_.collection_url);
    // File and server agree on both: each takes that content as what was delivered.
    EXPECT_EQ(rebuilt.state.entries, original.entries);
    EXPECT_EQ(saved_state().entries, original.entries);
    EXPECT_THAT(message_of<StateError>([&] { rebuild_state(config_, store, original.bridge_id); }),
                HasSubstr("A state file already exists"));
    EXPECT_THAT(kinds(sync(store).plan), ElementsAre(ActionKind::NOOP, ActionKind::NOOP));
    EXPECT_EQ(store.objects().size(), 2u);
    EXPECT_EQ(saved_state().entries, original.entries);
}

// A rebuild knows what was delivered only where the file and the server agree: a task ticked
// in the file afterwards is the file's change, while one that differed at the rebuild stays
// marked rebuilt (nobody knows which side changed) until its next delivery.
TEST_F(SyncTest, ARebuildTakesWhatFileAndServerAgreeOnAsDelivered) {
    MemoryStore store;
    sync(store);
    const std::string bridge_id = saved_state().bridge_id;
    write_tasks("- [ ] Alpha @id(alpha)\n- [ ] Beta moved @id(beta)\n");
    fs::remove(config_.state_path);
    const RebuiltState rebuilt = rebuild_state(config_, store, bridge_id);
    EXPECT_FALSE(rebuilt.state.entries.at("alpha").rebuilt);
    EXPECT_TRUE(rebuilt.state.entries.at("alpha").delivered);
    EXPECT_TRUE(rebuilt.state.entries.at("beta").rebuilt);
    EXPECT_FALSE(rebuilt.state.entries.at("beta").delivered);

    write_tasks("- [x] Alpha @id(alpha)\n- [ ] Beta moved @id(beta)\n");
    const std::vector<SyncAction> plan = sync(store, /*dry_run=*/true).plan;
    EXPECT_EQ(plan[0].kind, ActionKind::UPDATE);
    EXPECT_EQ(plan[0].reason, REASON_TICKED);
    EXPECT_EQ(plan[1].kind, ActionKind::CONFLICT);
    EXPECT_EQ(plan[1].reason, REBUILT_DIFFERS);
}

// A store that reaches its collection through a redirect: the server answers at another URL.
class RedirectedStore : public MemoryStore {
  public:
    std::string answered;
    std::string collection_url() const override { return answered; }
};

// The state records its collection; a run against another one stops before it lists or writes
// anything, while other spellings of the same collection (and a redirect on its origin) pass.
TEST_F(SyncTest, StateBelongsToItsCollection) {
    RedirectedStore store;
    store.answered = "https://dav.invalid/tasks/";
    config_.collection_url = "https://user@DAV.invalid/old-tasks";  // redirected
    sync(store);
    EXPECT_EQ(saved_state().collection_url, "https://dav.invalid/tasks/");

    const std::vector<std::pair<std::string, bool>> cases = {
        {"https://dav.invalid/tasks", true},
        {"https://dav.invalid:443/%74asks/", true},
        {"HTTPS://Dav.Invalid/tasks/./", true},
        {"https://dav.invalid/old-tasks/", true},  // answered at the recorded URL
        {"https://dav.invalid/other/", false},
        {"http://dav.invalid/tasks/", false},
        {"https://elsewhere.invalid/tasks/", false},
    };
    for (const auto& [url, same] : cases) {
        SCOPED_TRACE(url);
        config_.collection_url = url;
        store.answered =
            url == "https://dav.invalid/old-tasks/" ? "https://dav.invalid/tasks/" : url;
        const int lists = store.calls(StoreOp::LIST);
        const std::size_t writes = store.writes();
        if (same) {
            EXPECT_THAT(kinds(sync(store).plan), ElementsAre(ActionKind::NOOP, ActionKind::NOOP));
            continue;
        }
        for (const bool dry_run : {true, false}) {
            try {
                sync(store, dry_run);
                ADD_FAILURE() << "another collection was not refused";
            } catch (const CollectionMismatchError& stop) {
                EXPECT_EQ(std::string(stop.what()),
                          "State belongs to collection https://dav.invalid/tasks/, not " + url);
                EXPECT_EQ(stop.state_path(), config_.state_path);
            }
        }
        EXPECT_EQ(store.calls(StoreOp::LIST), lists);
        EXPECT_EQ(store.writes(), writes);
        EXPECT_EQ(saved_state().collection_url, "https://dav.invalid/tasks/");
    }

    // A state written before the collection was recorded takes it at its next successful run,
    // not at a preview.
    nlohmann::json older = nlohmann::json::parse(read_file(config_.state_path));
    older.erase("collection_url");
    std::ofstream(config_.state_path, std::ios::trunc) << older.dump(2);
    config_.collection_url = store.answered = "https://dav.invalid/tasks/";
    sync(store, /*dry_run=*/true);
    EXPECT_EQ(saved_state().collection_url, "");
    sync(store);
    EXPECT_EQ(saved_state().collection_url, "https://dav.invalid/tasks/");
}

// A second task file sharing the collection, with tasks of the same source IDs: its first sync
// is refused as a possibly lost state, and a new state beside the other file's objects leaves
// them alone, also under the cancel policy.
TEST_F(SyncTest, TwoTaskFilesShareOneCollection) {
    MemoryStore store;
    write_tasks("- [ ] Buy milk\n- [ ] Alpha @id(alpha)\n- [ ] Only here\n");
    sync(store);
    const AppConfig first = config_;

    config_.source_path = dir_ / "home.md";
    config_.state_path = dir_ / "home-state.json";
    config_.missing_policy = MissingPolicy::CANCEL;
    config_.missing_grace_observations = 1;
    write_tasks("- [ ] Buy milk\n- [ ] Alpha @id(alpha)\n- [ ] Home only\n");
    try {
        sync(store);
        ADD_FAILURE() << "the first sync was not refused";
    } catch (const LostStateError& lost) {
        EXPECT_EQ(lost.bridges().size(), 1u);
        EXPECT_EQ(lost.bridges().begin()->second, 2u);
        EXPECT_EQ(lost.facts().unmatched.begin()->second, 1u);  // "Only here"
    }
    EXPECT_FALSE(fs::exists(config_.state_path));
    options_.new_state = true;
    EXPECT_THAT(kinds(sync(store).plan),
                ElementsAre(ActionKind::CREATE, ActionKind::CREATE, ActionKind::CREATE));
    options_.new_state = false;
    EXPECT_EQ(store.objects().size(), 6u);
    // Each file's tasks leave it: neither state cancels the other's objects.
    write_tasks("- [ ] Buy milk\n");
    EXPECT_THAT(kinds(sync(store).plan),
                ElementsAre(ActionKind::NOOP, ActionKind::CANCEL, ActionKind::CANCEL));
    const AppConfig second = config_;
    config_ = first;
    EXPECT_THAT(kinds(sync(store).plan),
                ElementsAre(ActionKind::NOOP, ActionKind::NOOP, ActionKind::NOOP));
    config_ = second;
    options_.new_state = true;  // no effect once the state exists
    EXPECT_THAT(kinds(sync(store).plan),
                ElementsAre(ActionKind::NOOP, ActionKind::KEEP_MISSING, ActionKind::KEEP_MISSING));
    EXPECT_EQ(store.objects().size(), 6u);
}

// rebuild_state takes over only this file's tasks of the bridge, each by the object under its
// derived UID (not a copy another client made), and every task that differs from the server's
// copy is a conflict on the next sync, since either side may have changed.
TEST_F(SyncTest, RebuildTakesOverOnlyThisFilesOriginals) {
    MemoryStore store;
    write_tasks("- [ ] Alpha @id(alpha)\n- [ ] Beta @id(beta)\n- [ ] Gamma @id(gamma)\n");
    sync(store);
    const BridgeState original = saved_state();
    // The phone completes Beta and makes a copy of Alpha (markers included, a new UID that
    // sorts before the original's).
    std::string beta = store.object(uid_of("beta"))->data;
    beta.replace(beta.find("STATUS:NEEDS-ACTION"), 19, "STATUS:COMPLETED");
    beta.replace(beta.find("DESCRIPTION:- [ ]"), 17, "DESCRIPTION:- [x]");
    store.put_object(beta);
    std::string copy = store.object(uid_of("alpha"))->data;
    copy.replace(copy.find("UID:") + 4, uid_of("alpha").size(), "aaaa-copy");
    store.put_object(copy);

    // The state is lost; this file no longer has Gamma and gained Delta.
    fs::remove(config_.state_path);
    write_tasks("- [ ] Alpha @id(alpha)\n- [ ] Beta @id(beta)\n- [ ] Delta @id(delta)\n");
    config_.missing_policy = MissingPolicy::CANCEL;
    config_.missing_grace_observations = 1;
    const RebuiltState rebuilt = rebuild_state(config_, store, original.bridge_id);
    EXPECT_EQ(rebuilt.state.entries.at("alpha").uid, original.entries.at("alpha").uid);
    ASSERT_EQ(rebuilt.copies.size(), 1u);
    EXPECT_EQ(rebuilt.copies[0].uid, "aaaa-copy");
    EXPECT_EQ(rebuilt.not_in_file, 1u);  // gamma
    EXPECT_EQ(rebuilt.state.entries.count("gamma"), 0u);

    try {
        sync(store);
        ADD_FAILURE() << "the differing task was not a conflict";
    } catch (const PlanConflictError& stop) {
        EXPECT_THAT(kinds(stop.outcome().plan),
                    ElementsAre(ActionKind::NOOP, ActionKind::CONFLICT, ActionKind::CREATE));
        EXPECT_EQ(stop.outcome().plan[1].reason, REBUILT_DIFFERS);
    }
    // Skipping it keeps the conflict for the next run; taking the phone's change in ends it.
    options_.on_conflict = ConflictPolicy::SKIP;
    EXPECT_THAT(kinds(sync(store).plan),
                ElementsAre(ActionKind::NOOP, ActionKind::CONFLICT, ActionKind::CREATE));
    EXPECT_TRUE(saved_state().entries.at("beta").rebuilt);
    write_tasks("- [ ] Alpha @id(alpha)\n- [x] Beta @id(beta)\n- [ ] Delta @id(delta)\n");
    EXPECT_THAT(kinds(sync(store).plan),
                ElementsAre(ActionKind::NOOP, ActionKind::NOOP, ActionKind::NOOP));
    for (const auto& [id, entry] : saved_state().entries)
        EXPECT_FALSE(entry.rebuilt) << id;
    // Gamma and the copy stay as they were: never cancelled, never this state's.
    EXPECT_EQ(store.objects().size(), 5u);
    EXPECT_EQ(store.object(original.entries.at("gamma").uid)->data.find("CANCELLED"),
              std::string::npos);
}

// What a run does about a conflict: the front end's flag, else the configured policy, else the
// front end's default. A stopped run writes nothing; a skipping one writes the new task.
TEST_F(SyncTest, ConflictPolicyComesFromTheFlagThenTheSettingThenTheDefault) {
    using P = ConflictPolicy;
    struct Case {
        std::optional<P> flag;
        std::optional<P> setting;
        P fallback;
        bool stops;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, P::STOP, true}, {std::nullopt, std::nullopt, P::SKIP, false},
        {std::nullopt, P::SKIP, P::STOP, false},     {std::nullopt, P::STOP, P::SKIP, true},
        {P::SKIP, P::STOP, P::STOP, false},          {P::STOP, P::SKIP, P::SKIP, true},
    };
    for (const Case& c : cases) {
        MemoryStore store;
        fs::remove(config_.state_path);
        write_tasks("- [ ] Beta @id(beta)\n");
        sync(store);
        std::string phone = store.object(uid_of("beta"))->data;
        phone.replace(phone.find("SUMMARY:Beta"), 12, "SUMMARY:Phone");
        store.put_object(phone);
        write_tasks("- [ ] Beta edited @id(beta)\n- [ ] Gamma @id(gamma)\n");
        options_.on_conflict = c.flag;
        options_.default_on_conflict = c.fallback;
        config_.on_conflict = c.setting;
        bool stopped = false;
        try {
            sync(store);
        } catch (const PlanConflictError&) {
            stopped = true;
        }
        EXPECT_EQ(stopped, c.stops) << &c - cases;
        EXPECT_EQ(store.objects().size(), c.stops ? 1u : 2u) << &c - cases;
    }
}

}  // namespace
}  // namespace pellory_bridge

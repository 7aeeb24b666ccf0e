/*
 * Checks how build_plan turns local tasks, the recorded state and a server listing into sync
 * actions, and how format_plan prints them. The helpers build the three inputs in memory, so a
 * case differs from its neighbours only in the fields its row names. A plan has two passes: the
 * tasks in file order, then the state entries that no task in the file claims. The decision tables
 * cover one pass each and compare the reason text in full, so a change of wording fails as a
 * change of kind does. Other tests cover UID derivation, shared ownership of the inputs, ordering,
 * and long lists.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pellory_bridge/engine/plan/models.hpp"
#include "pellory_bridge/engine/plan/planner.hpp"

using namespace pellory_bridge;

namespace {

// make_state and make_remote both use this ID, so a remote object belongs to the state under test
// unless its Server value says otherwise.
const std::string BRIDGE = "bridge-1";
// Not of the form uid_for returns, so an action that shows this UID can only have taken it from
// the state entry.
const std::string STORED_UID = "stored-uid-differs-from-derived";

// The title also goes into raw_line, so tasks with different titles differ in both fields. The
// line number is 1 throughout: the order the tests expect comes from the position in the list, not
// from this field.
LocalTask make_task(const std::string& source_id, const std::string& title) {
    LocalTask t;
    t.source_id = source_id;
    t.title = title;
    t.line_number = 1;
    t.raw_line = "- [ ] " + title;
    return t;
}

// The reference hash, made with the public functions, against which the planner's own desired_hash
// is compared.
std::string hash_of(const LocalTask& task) {
    return payload_hash(canonical_task(task));
}

// Has no entries, as on a first run; each test adds the ones it needs.
BridgeState make_state() {
    BridgeState s;
    s.bridge_id = BRIDGE;
    s.source_path = "/tmp/tasks.md";
    return s;
}

// last_payload_hash is "old", which equals no hash these tests compute, so by default the task
// counts as changed since its last delivery. A test that needs an unchanged task must overwrite
// it, or a differing server copy with an equal ETag plans UPDATE instead of NOOP.
StateEntry make_entry(const std::string& source_id, const std::string& uid,
                      std::optional<std::string> etag, std::int64_t missing = 0) {
    StateEntry e;
    e.source_id = source_id;
    e.uid = uid;
    e.href = "/cal/" + source_id + ".ics";
    e.etag = std::move(etag);
    e.last_payload_hash = "old";
    e.missing_observations = missing;
    return e;
}

// What the server holds under the looked-up UID.
enum class Server { NONE, SAME, DIFFERENT, OTHER_BRIDGE, NO_MARKER, OTHER_SOURCE };

// Each Server value departs from a matching, owned object in one respect. The ownership variants
// keep matching_hash, so a conflict they cause comes from the marker and not from the content.
// NONE has no branch here and would yield the same object as SAME; callers express it by leaving
// the object out of the listing.
RemoteTask make_remote(Server server, const std::string& uid, const std::string& source_id,
                       const std::string& matching_hash, std::optional<std::string> etag) {
    RemoteTask r;
    r.uid = uid;
    r.source_id = server == Server::OTHER_SOURCE ? "someone-else" : source_id;
    r.bridge_id = server == Server::OTHER_BRIDGE ? "bridge-2"
                  : server == Server::NO_MARKER  ? ""
                                                 : BRIDGE;
    r.href = "/cal/" + source_id + ".ics";
    r.etag = std::move(etag);
    // DIFFERENT ignores matching_hash, which is why some callers pass just "h" for it.
    r.canonical_hash = server == Server::DIFFERENT ? std::string(64, '0') : matching_hash;
    // The same text in every case, so no difference between expected results can come from the raw
    // data.
    r.raw_data = "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n";
    return r;
}

// Turns the tables' true/false column into the two extremes; choosing single tasks has a test of
// its own.
ResolveLocal resolving(bool every_task) {
    return every_task ? ResolveLocal::all() : ResolveLocal::none();
}

// The grace counts the current run: with 3, two earlier observations plus this one reach it and
// the task is cancelled.
PlanOptions cancel_policy(std::int64_t grace, bool resolve_local = false) {
    return PlanOptions{MissingPolicy::CANCEL, grace, resolving(resolve_local)};
}

}  // namespace

// The derivation has to stay stable. A task without a state entry is looked up under its derived
// UID, and that is how an object left by a failed run is found and adopted instead of being
// created twice.
TEST(Planner, UidIsDerivedFromBridgeAndSourceId) {
    // Reference values from an independent RFC 4122 version 5 implementation.
    EXPECT_EQ(uid_for("6f1c0a52-3c1e-4d6e-9a55-0d5f7c3e2b10", "inv-7"),
              "pellory-30622004-6180-55b8-bc9a-656abb80974a@local");
    // Colons in the source ID are not escaped.
    EXPECT_EQ(uid_for("bridge-1", "a:b"), "pellory-ab821297-b777-532f-bec6-6bf328083454@local");
    // Two bridges with the same source ID get separate UIDs, so their objects do not collide in
    // one collection.
    EXPECT_NE(uid_for("bridge-1", "a"), uid_for("bridge-2", "a"));
}

// build_plan may be given its inputs as lvalues, which it copies, or as rvalues, which it takes
// over. Either way the actions hold shared ownership, so a plan stays usable after the caller's
// containers are destroyed.
TEST(Planner, ActionsShareTheirTasksAndOutliveTheInput) {
    std::vector<SyncAction> moved;
    std::vector<SyncAction> copied;
    const LocalTask* first_before_move = nullptr;
    {
        std::vector<LocalTask> tasks = {make_task("a", "One"), make_task("b", "Two"),
                                        make_task("c", "Three")};
        // Moving a vector hands over its buffer, so this address still names the first task if the
        // planner really took the list over.
        first_before_move = tasks.data();
        // The copying call has to come first: the next one leaves `tasks` moved from.
        copied = build_plan(tasks, make_state(), {}, PlanOptions{});
        moved = build_plan(std::move(tasks), make_state(), {}, PlanOptions{});
    }  // the caller's list is gone; the plans keep what they refer to
    for (const auto* plan : {&moved, &copied}) {
        ASSERT_EQ(plan->size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            ASSERT_TRUE((*plan)[i].task);
            EXPECT_EQ((*plan)[i].task->source_id, (*plan)[i].source_id);
            // One list for the whole plan, not one allocation per task.
            EXPECT_EQ((*plan)[i].task.get(), (*plan)[0].task.get() + i);
        }
    }
    EXPECT_EQ(moved[0].task.get(), first_before_move);  // taken over, not copied
    // Both lists are still alive here, each kept by its plan, so the addresses cannot be equal
    // through reuse of freed memory.
    EXPECT_NE(copied[0].task.get(), first_before_move);
    EXPECT_EQ(copied[2].task->title, "Three");

    // A listing handed over by rvalue is shared the same way.
    std::vector<SyncAction> with_listing;
    const RemoteTask* listed_before_move = nullptr;
    {
        const LocalTask task = make_task("a", "One");
        const std::string uid = uid_for(BRIDGE, "a");
        std::map<std::string, RemoteTask> listing = {
            {uid, make_remote(Server::SAME, uid, "a", hash_of(task), "e1")}};
        // Moving a std::map keeps its nodes, so the element's address survives the move and can be
        // compared with the one in the action.
        listed_before_move = &listing.begin()->second;
        with_listing =
            build_plan(std::vector<LocalTask>{task}, make_state(), std::move(listing), {});
    }
    ASSERT_EQ(with_listing.size(), 1u);
    // There is no state entry, but the object under the derived UID has the right markers and the
    // same content hash, hence ADOPT.
    EXPECT_EQ(with_listing[0].kind, ActionKind::ADOPT);
    EXPECT_EQ(with_listing[0].remote.get(), listed_before_move);  // taken over, not copied
    EXPECT_EQ(with_listing[0].remote->etag, "e1");
}

TEST(Planner, DesiredHashIsThePayloadHashOfTheCanonicalTask) {
    // The planner renders the canonical JSON itself; it must agree with payload_hash byte for
    // byte on everything a parsed task can hold, and on what only a foreign caller could pass.
    std::vector<LocalTask> tasks;
    LocalTask plain = make_task("auto-933260194ce59178528d-1", "Buy milk");
    plain.raw_line = "- [ ] Buy milk @priority(3)";
    plain.priority = 3;
    tasks.push_back(plain);
    // Quote, backslash, control characters, DEL, U+2028 and a character outside the basic plane:
    // JSON writers differ in how they escape these, so a disagreement between the two renderings
    // would show here.
    LocalTask rich =
        make_task("inv-7", "Pay M\u00fcller \"invoice\" \\ \t\x01\x1b\x7f\u2028\U0001F600");
    // The outer white space includes U+3000 and U+00A0, which take more than one byte in UTF-8, so
    // trimming has to go by characters and not by single bytes.
    rich.raw_line = "\u3000 - [x] " + rich.title + " @due(2024-05-01T09:00Z) #Work  \u00a0";
    rich.completed = true;
    rich.due = "2024-05-01T09:00:00+00:00";
    rich.priority = -1;
    rich.tags = {"work", "finance", "\u00e9t\u00e9", "Z"};  // not sorted
    tasks.push_back(rich);
    // The byte ff never occurs in UTF-8, c3 opens a two-byte sequence that is cut short, and e2 82
    // lacks its third byte. Both renderings must treat such input alike, or the hashes differ.
    LocalTask broken = make_task("bad\xff", "T\xc3");
    broken.tags = {"\xe2\x82", "a"};
    tasks.push_back(broken);
    // Bytes that are not UTF-8 next to white space at the ends of the raw line: trimming must
    // stop at them exactly as it does on the decoded text.
    LocalTask ends = make_task("e", "E");
    ends.raw_line = "\u00a0\xff \u2003x\xe2\x82 \u3000";
    tasks.push_back(ends);
    // push_back took a copy, so changing `ends` gives a second task with the same source ID.
    // Duplicates each get their own action in list order, and index i below therefore still pairs
    // each action with its task.
    ends.raw_line = "\xc3 x \u00a0";
    tasks.push_back(ends);

    // Passed as an lvalue because the loop below still needs the tasks to compute the expected
    // hashes.
    const auto plan = build_plan(tasks, make_state(), {}, PlanOptions{});
    ASSERT_EQ(plan.size(), tasks.size());
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        EXPECT_EQ(plan[i].desired_hash, payload_hash(canonical_task(tasks[i]))) << i;
    }
}

// One row of the first-pass table. entry_etag is read only when has_entry is true, and remote_etag
// only when server is not NONE.
struct FirstPassCase {
    const char* name;
    bool has_entry;
    std::optional<std::string> entry_etag;
    Server server;
    std::optional<std::string> remote_etag;
    bool resolve_local;
    ActionKind kind;
    const char* reason;
};

TEST(Planner, FirstPassFollowsTheDecisionTable) {
    using K = ActionKind;
    // An absent ETag. The rows keep it apart from a recorded but empty one.
    const std::optional<std::string> none;
    const char* FOREIGN = "UID belongs to a different bridge or source task";
    const char* MATCHES = "remote content already matches local task";
    const char* RESOLVED = "explicit local conflict resolution";
    const char* ETAG_MOVED = "remote ETag changed since the last successful sync";
    // The groups follow the order in which the tests take effect: ownership, missing entry,
    // missing object, same content, different content. In the last group an ETag recorded as e1
    // and now e2 means another client wrote, so CONFLICT. With no recorded ETag there is nothing
    // to compare, and the same e2 gives UPDATE.
    const std::vector<FirstPassCase> cases = {
        // Ownership conflicts win over everything, resolve_local included.
        {"other bridge, no entry", false, none, Server::OTHER_BRIDGE, "e1", false, K::CONFLICT,
         FOREIGN},
        {"no marker, entry, resolve", true, "e1", Server::NO_MARKER, "e1", true, K::CONFLICT,
         FOREIGN},
        {"other source, entry, resolve", true, "e1", Server::OTHER_SOURCE, "e1", true, K::CONFLICT,
         FOREIGN},
        // No entry.
        {"new task", false, none, Server::NONE, none, false, K::CREATE, "new local task"},
        {"left by failed run, same", false, none, Server::SAME, "e1", false, K::ADOPT,
         "matching bridge-owned remote task"},
        {"left by failed run, differs, resolve", false, none, Server::DIFFERENT, "e1", true,
         K::UPDATE, RESOLVED},
        {"left by failed run, differs", false, none, Server::DIFFERENT, "e1", false, K::CONFLICT,
         "unexpected remote task with deterministic UID"},
        // Entry, object gone: resolve_local does not help.
        {"known object vanished", true, "e1", Server::NONE, none, false, K::CONFLICT,
         "known remote task is missing"},
        {"known object vanished, resolve", true, "e1", Server::NONE, none, true, K::CONFLICT,
         "known remote task is missing"},
        // Same content: plain ETag inequality decides adopt versus noop.
        {"same content, new etag", true, "e1", Server::SAME, "e2", false, K::ADOPT, MATCHES},
        {"same content, no recorded etag", true, none, Server::SAME, "e2", false, K::ADOPT,
         MATCHES},
        {"same content, remote lost etag", true, "e1", Server::SAME, none, false, K::ADOPT,
         MATCHES},
        {"same content, same etag", true, "e1", Server::SAME, "e1", false, K::NOOP, MATCHES},
        {"same content, both etags absent", true, none, Server::SAME, none, false, K::NOOP,
         MATCHES},
        // Different content.
        {"etag moved", true, "e1", Server::DIFFERENT, "e2", false, K::CONFLICT, ETAG_MOVED},
        {"etag dropped by server", true, "e1", Server::DIFFERENT, none, false, K::CONFLICT,
         ETAG_MOVED},
        {"etag moved, resolve", true, "e1", Server::DIFFERENT, "e2", true, K::UPDATE, RESOLVED},
        {"etag unchanged", true, "e1", Server::DIFFERENT, "e1", false, K::UPDATE,
         "local task changed"},
        {"empty recorded etag", true, "", Server::DIFFERENT, "e2", false, K::UPDATE,
         "local task changed"},
        {"no recorded etag", true, none, Server::DIFFERENT, "e2", false, K::UPDATE,
         "local task changed"},
    };

    for (const FirstPassCase& c : cases) {
        SCOPED_TRACE(c.name);
        const LocalTask task = make_task("t1", "Buy milk");
        const std::string hash = hash_of(task);
        BridgeState state = make_state();
        // A stored UID is used unchanged even though uid_for would give another.
        const std::string uid = c.has_entry ? STORED_UID : uid_for(BRIDGE, "t1");
        if (c.has_entry)
            state.entries["t1"] = make_entry("t1", STORED_UID, c.entry_etag);
        std::map<std::string, RemoteTask> remotes;
        // For NONE the listing gets no object under this UID; that is how the planner sees a
        // deleted or never created task.
        if (c.server != Server::NONE) {
            remotes[uid] = make_remote(c.server, uid, "t1", hash, c.remote_etag);
        }
        // Foreign objects under UIDs nothing leads to never show up.
        remotes["stray"] = make_remote(Server::OTHER_BRIDGE, "stray", "stray", hash, "x");
        // This object carries the bridge's own marker, yet neither a task nor an entry leads to
        // its UID, so the plan must still hold one action. The planner does not go through the
        // listing looking for orphans.
        remotes[uid_for(BRIDGE, "nobody")] =
            make_remote(Server::SAME, uid_for(BRIDGE, "nobody"), "nobody", hash, "x");

        PlanOptions options;
        // The missing policy keeps its default: t1 is in the file in every case, so the second
        // pass has nothing to decide.
        options.resolve_local = resolving(c.resolve_local);
        const std::vector<SyncAction> plan = build_plan({task}, state, remotes, options);

        ASSERT_EQ(plan.size(), 1u);
        const SyncAction& a = plan[0];
        EXPECT_EQ(a.kind, c.kind);
        EXPECT_EQ(a.reason, c.reason);
        EXPECT_EQ(a.source_id, "t1");
        EXPECT_EQ(a.uid, uid);
        ASSERT_TRUE(a.task);
        EXPECT_EQ(*a.task, task);
        // The hash is filled in for every kind of first-pass action, conflicts and noops included.
        EXPECT_EQ(a.desired_hash, hash);
        // The object travels with the action whatever the decision, so a conflict can be explained
        // from the plan alone. Code that reads `remote` has to expect null for CREATE and for a
        // vanished object.
        if (c.server == Server::NONE) {
            EXPECT_FALSE(a.remote);
        } else {
            ASSERT_TRUE(a.remote);
            EXPECT_EQ(*a.remote, remotes.at(uid));
        }
    }
}

// Resolving locally for chosen tasks leaves every other task's conflict standing, in both
// passes; choosing no task at all resolves nothing.
TEST(Planner, ResolvingLocallyAppliesToTheChosenTasksOnly) {
    const LocalTask t1 = make_task("t1", "Buy milk");
    const LocalTask t2 = make_task("t2", "Call Anna");
    BridgeState state = make_state();
    std::map<std::string, RemoteTask> remotes;
    for (const char* id : {"t1", "t2", "gone1", "gone2"}) {
        const std::string uid = uid_for(BRIDGE, id);
        // Two earlier observations and a grace of 3 make this run the third, so gone1 and gone2
        // reach the cancel decision instead of stopping at MARK_MISSING.
        state.entries[id] = make_entry(id, uid, "e1", 2);
        remotes[uid] = make_remote(Server::DIFFERENT, uid, id, "h", "e2");  // edited elsewhere
    }
    struct Case {
        const char* name;
        ResolveLocal resolve;
        std::vector<ActionKind> kinds;  // t1, t2, gone1, gone2
    };
    using K = ActionKind;
    // Each task is looked up in the selection by its own source ID. With t1 and gone2 chosen, t1
    // becomes UPDATE and gone2 CANCEL, while t2 and gone1 keep their ETag conflict. An ID that
    // matches nothing is ignored without an error.
    const std::vector<Case> cases = {
        {"none", ResolveLocal::none(), {K::CONFLICT, K::CONFLICT, K::CONFLICT, K::CONFLICT}},
        {"no task chosen",
         ResolveLocal::only({}),
         {K::CONFLICT, K::CONFLICT, K::CONFLICT, K::CONFLICT}},
        {"all", ResolveLocal::all(), {K::UPDATE, K::UPDATE, K::CANCEL, K::CANCEL}},
        {"t1 and gone2",
         ResolveLocal::only({"t1", "gone2"}),
         {K::UPDATE, K::CONFLICT, K::CONFLICT, K::CANCEL}},
        {"unknown ID",
         ResolveLocal::only({"nobody"}),
         {K::CONFLICT, K::CONFLICT, K::CONFLICT, K::CONFLICT}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlanOptions options = cancel_policy(3);
        options.resolve_local = c.resolve;
        const std::vector<SyncAction> plan = build_plan({t1, t2}, state, remotes, options);
        std::vector<ActionKind> kinds;
        for (const SyncAction& action : plan)
            kinds.push_back(action.kind);
        EXPECT_EQ(kinds, c.kinds);
    }
    // An empty selection must never be read as "no restriction", which would overwrite every
    // remote edit.
    EXPECT_EQ(ResolveLocal::only({}), ResolveLocal::none());
    EXPECT_NE(ResolveLocal::only({"t1"}), ResolveLocal::all());
}

// A task back in the file after its cancelled object was deleted is delivered anew under its
// recorded UID; with the object still there the usual rules apply (an update un-cancels it).
TEST(Planner, CancelledTaskThatReturnsIsDeliveredAgain) {
    const LocalTask task = make_task("t1", "Buy milk");
    BridgeState state = make_state();
    state.entries["t1"] = make_entry("t1", STORED_UID, "e1", 3);
    state.entries["t1"].cancelled = true;
    // The listing is empty. Without the cancelled flag this same input is the conflict "known
    // remote task is missing"; the flag marks the deletion as harmless, so the task can be created
    // again.
    const std::vector<SyncAction> gone = build_plan({task}, state, {}, PlanOptions{});
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].kind, ActionKind::CREATE);
    EXPECT_EQ(gone[0].uid, STORED_UID);
    EXPECT_EQ(gone[0].reason, "cancelled task returned after its remote task was deleted");

    // The ETag equals the recorded one, so nobody else wrote since the cancel, and the differing
    // content is put down to the local side.
    const std::map<std::string, RemoteTask> remotes = {
        {STORED_UID, make_remote(Server::DIFFERENT, STORED_UID, "t1", hash_of(task), "e1")}};
    const std::vector<SyncAction> present = build_plan({task}, state, remotes, PlanOptions{});
    ASSERT_EQ(present.size(), 1u);
    EXPECT_EQ(present[0].kind, ActionKind::UPDATE);
    EXPECT_EQ(present[0].reason, "local task changed");
}

// A server that stores its own form of what it was sent (it rewrites a field): while neither
// the task nor the object changed since that delivery, there is nothing to deliver.
TEST(Planner, TheServersFormOfDeliveredContentIsDelivered) {
    const LocalTask task = make_task("t1", "Buy milk");
    const std::string hash = hash_of(task);
    BridgeState state = make_state();
    state.entries["t1"] = make_entry("t1", STORED_UID, "e1");
    // Replaces "old": the task's hash now equals what was last delivered, which is the condition
    // for trusting the server's differing form.
    state.entries["t1"].last_payload_hash = hash;
    // The object's content hash differs from the task's in both rows. With e1 the object is as the
    // delivery left it, so NOOP; with e2 someone wrote after it, so CONFLICT.
    for (const auto& [etag, kind] : std::vector<std::pair<std::string, ActionKind>>{
             {"e1", ActionKind::NOOP}, {"e2", ActionKind::CONFLICT}}) {
        const std::map<std::string, RemoteTask> remotes{
            {STORED_UID, make_remote(Server::DIFFERENT, STORED_UID, "t1", hash, etag)}};
        EXPECT_EQ(build_plan({task}, state, remotes, PlanOptions{})[0].kind, kind) << etag;
    }
    // The task changed since: delivered again.
    const LocalTask changed = make_task("t1", "Buy oat milk");
    // The ETag still matches, but the new title's hash is no longer the recorded
    // last_payload_hash, so the exemption for the server's own form does not apply.
    const std::map<std::string, RemoteTask> remotes{
        {STORED_UID, make_remote(Server::DIFFERENT, STORED_UID, "t1", hash, "e1")}};
    EXPECT_EQ(build_plan({changed}, state, remotes, PlanOptions{})[0].kind, ActionKind::UPDATE);
}

// One row for an entry whose task is gone from the file. `missing` is the counter before this run;
// the planner adds the current observation itself. The test of cancelled entries uses the same row
// type and sets the flag in its loop.
struct SecondPassCase {
    const char* name;
    MissingPolicy policy;
    std::int64_t grace;
    std::int64_t missing;
    Server server;
    std::optional<std::string> entry_etag;
    std::optional<std::string> remote_etag;
    bool resolve_local;
    ActionKind kind;
    std::string reason;
};

TEST(Planner, SecondPassFollowsTheDecisionTable) {
    using K = ActionKind;
    using P = MissingPolicy;
    const std::optional<std::string> none;
    const std::string KEEP = "local task missing and safe keep policy is active";
    const std::string GONE = "known remote task is missing before cancellation";
    const std::string FOREIGN = "remote ownership marker does not match before cancellation";
    // Adding the current observation to this value overflows a signed 64-bit integer. The expected
    // text shows 9223372036854775808, one more than the type can hold, so the count has to be
    // formed in a way that does not overflow.
    const std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
    // The observation number is missing + 1, compared with the grace. For grace 3, a counter of 0
    // gives 1 and MARK_MISSING, 2 gives 3 and CANCEL, 3 gives 4 and still CANCEL. Once the grace
    // is reached, resolve_local overrides a moved ETag but neither a missing object nor a foreign
    // marker.
    const std::vector<SecondPassCase> cases = {
        // Keep and the grace period never look at the server copy.
        {"keep, object gone", P::KEEP, 1, 5, Server::NONE, "e1", none, false, K::KEEP_MISSING,
         KEEP},
        {"keep, foreign object", P::KEEP, 1, 5, Server::OTHER_BRIDGE, "e1", "e9", false,
         K::KEEP_MISSING, KEEP},
        {"grace, object gone", P::CANCEL, 3, 0, Server::NONE, "e1", none, false, K::MARK_MISSING,
         "missing observation 1 of 3"},
        {"grace, foreign object", P::CANCEL, 3, 1, Server::OTHER_SOURCE, "e1", "e9", false,
         K::MARK_MISSING, "missing observation 2 of 3"},
        {"negative counter", P::CANCEL, 3, -1, Server::SAME, "e1", "e1", false, K::MARK_MISSING,
         "missing observation 0 of 3"},
        // Grace used up: the server copy is tested.
        {"object gone", P::CANCEL, 1, 0, Server::NONE, "e1", none, false, K::CONFLICT, GONE},
        {"object gone, resolve", P::CANCEL, 1, 0, Server::NONE, "e1", none, true, K::CONFLICT,
         GONE},
        {"other bridge", P::CANCEL, 1, 0, Server::OTHER_BRIDGE, "e1", "e1", false, K::CONFLICT,
         FOREIGN},
        {"no marker, resolve", P::CANCEL, 1, 0, Server::NO_MARKER, "e1", "e1", true, K::CONFLICT,
         FOREIGN},
        {"other source", P::CANCEL, 1, 0, Server::OTHER_SOURCE, "e1", "e1", false, K::CONFLICT,
         FOREIGN},
        {"etag moved", P::CANCEL, 3, 2, Server::DIFFERENT, "e1", "e2", false, K::CONFLICT,
         "remote ETag changed before cancellation"},
        {"etag moved, resolve", P::CANCEL, 3, 2, Server::DIFFERENT, "e1", "e2", true, K::CANCEL,
         "missing for 3 successful observations"},
        {"no recorded etag", P::CANCEL, 3, 2, Server::SAME, none, "e2", false, K::CANCEL,
         "missing for 3 successful observations"},
        {"empty recorded etag", P::CANCEL, 3, 2, Server::SAME, "", "e2", false, K::CANCEL,
         "missing for 3 successful observations"},
        // Past the grace period and not cancelled yet (a cancel that failed, say).
        {"past the grace period", P::CANCEL, 3, 3, Server::SAME, "e1", "e1", false, K::CANCEL,
         "missing for 4 successful observations"},
        {"counter at its limit", P::CANCEL, 3, MAX, Server::SAME, "e1", "e1", false, K::CANCEL,
         "missing for 9223372036854775808 successful observations"},
    };

    for (const SecondPassCase& c : cases) {
        SCOPED_TRACE(c.name);
        BridgeState state = make_state();
        state.entries["gone"] = make_entry("gone", STORED_UID, c.entry_etag, c.missing);
        std::map<std::string, RemoteTask> remotes;
        if (c.server != Server::NONE) {
            // The hash "h" stands for nothing: without a local task there is no content to compare
            // it with.
            remotes[STORED_UID] = make_remote(c.server, STORED_UID, "gone", "h", c.remote_etag);
        }

        const std::vector<SyncAction> plan = build_plan(
            {}, state, remotes, PlanOptions{c.policy, c.grace, resolving(c.resolve_local)});

        ASSERT_EQ(plan.size(), 1u);
        const SyncAction& a = plan[0];
        EXPECT_EQ(a.kind, c.kind);
        EXPECT_EQ(a.reason, c.reason);
        EXPECT_EQ(a.source_id, "gone");
        EXPECT_EQ(a.uid, STORED_UID);
        // Second-pass actions have no local side, so code that handles them must not dereference
        // `task` or expect a desired hash.
        EXPECT_FALSE(a.task);
        EXPECT_FALSE(a.desired_hash.has_value());
        // The object is attached in the keep and grace rows too, although their decision does not
        // depend on it.
        EXPECT_EQ(static_cast<bool>(a.remote), c.server != Server::NONE);
    }
}

// An entry already cancelled is written no more: a second cancel would be a write per run,
// and an object another client deleted afterwards would stop every later sync.
TEST(Planner, CancelledEntriesAreLeftAloneUnlessSomeoneEditedThem) {
    using K = ActionKind;
    using P = MissingPolicy;
    const std::optional<std::string> none;
    const std::string KEEP = "local task missing and safe keep policy is active";
    // The flag is tested before the grace period, so a deleted object gives KEEP_MISSING even at
    // counter 0, but after the keep policy, whose own reason wins. Only a moved ETag or a foreign
    // marker brings back the usual conflict. With no recorded ETag an edit cannot be detected, so
    // e5 is left alone.
    const std::vector<SecondPassCase> cases = {
        {"cancelled, unchanged", P::CANCEL, 3, 3, Server::SAME, "e1", "e1", false, K::KEEP_MISSING,
         "remote task already cancelled"},
        {"cancelled, no recorded etag", P::CANCEL, 3, 3, Server::SAME, none, "e5", false,
         K::KEEP_MISSING, "remote task already cancelled"},
        {"cancelled, deleted since", P::CANCEL, 3, 3, Server::NONE, "e1", none, false,
         K::KEEP_MISSING, "cancelled remote task no longer exists"},
        {"cancelled, deleted since, resolve", P::CANCEL, 3, 3, Server::NONE, "e1", none, true,
         K::KEEP_MISSING, "cancelled remote task no longer exists"},
        {"cancelled, within grace, deleted", P::CANCEL, 3, 0, Server::NONE, "e1", none, false,
         K::KEEP_MISSING, "cancelled remote task no longer exists"},
        {"cancelled, keep policy", P::KEEP, 3, 3, Server::NONE, "e1", none, false, K::KEEP_MISSING,
         KEEP},
        // Someone edited the cancelled object: as for any other entry.
        {"cancelled, edited", P::CANCEL, 3, 3, Server::DIFFERENT, "e1", "e2", false, K::CONFLICT,
         "remote ETag changed before cancellation"},
        {"cancelled, edited, resolve", P::CANCEL, 3, 3, Server::DIFFERENT, "e1", "e2", true,
         K::CANCEL, "missing for 4 successful observations"},
        {"cancelled, other bridge", P::CANCEL, 3, 3, Server::OTHER_BRIDGE, "e1", "e1", false,
         K::CONFLICT, "remote ownership marker does not match before cancellation"},
    };
    for (const SecondPassCase& c : cases) {
        SCOPED_TRACE(c.name);
        BridgeState state = make_state();
        state.entries["gone"] = make_entry("gone", STORED_UID, c.entry_etag, c.missing);
        // The one difference in setup from the previous table: without the flag, the first row
        // would plan a CANCEL as the fourth observation.
        state.entries["gone"].cancelled = true;
        std::map<std::string, RemoteTask> remotes;
        if (c.server != Server::NONE) {
            remotes[STORED_UID] = make_remote(c.server, STORED_UID, "gone", "h", c.remote_etag);
        }
        const std::vector<SyncAction> plan = build_plan(
            {}, state, remotes, PlanOptions{c.policy, c.grace, resolving(c.resolve_local)});
        ASSERT_EQ(plan.size(), 1u);
        EXPECT_EQ(plan[0].kind, c.kind);
        EXPECT_EQ(plan[0].reason, c.reason);
        // Kinds are right-aligned to 12 columns, the length of "keep_missing". That kind gets no
        // spaces, "conflict" gets 4 and "cancel" 6. A kind longer than 12 characters would make
        // this unsigned subtraction wrap around.
        EXPECT_EQ(format_plan(plan), std::string(12 - to_string(c.kind).size(), ' ') +
                                         std::string(to_string(c.kind)) + "  gone  " + c.reason);
    }
}

TEST(Planner, MissingTaskProgressesThroughGraceToCancel) {
    BridgeState state = make_state();
    state.entries["gone"] = make_entry("gone", STORED_UID, "e1");
    const std::map<std::string, RemoteTask> remotes = {
        {STORED_UID, make_remote(Server::SAME, STORED_UID, "gone", "h", "e1")}};

    // Counters 0 and 1 are marked as observations 1 and 2, counter 2 reaches the grace of 3. The
    // fourth step cancels again because the test raises only the counter and never sets
    // `cancelled`, as after a cancel that did not succeed.
    const std::vector<std::pair<ActionKind, std::string>> expected = {
        {ActionKind::MARK_MISSING, "missing observation 1 of 3"},
        {ActionKind::MARK_MISSING, "missing observation 2 of 3"},
        {ActionKind::CANCEL, "missing for 3 successful observations"},
        {ActionKind::CANCEL, "missing for 4 successful observations"},
    };
    for (const auto& [kind, reason] : expected) {
        // Planning leaves the state as it is. The counter moves only when the caller raises it, so
        // planning twice without a run gives the same plan.
        const auto plan = build_plan({}, state, remotes, cancel_policy(3));
        ASSERT_EQ(plan.size(), 1u);
        EXPECT_EQ(plan[0].kind, kind);
        EXPECT_EQ(plan[0].reason, reason);
        // As the sync run counts after executing mark_missing or cancel.
        state.entries["gone"].missing_observations += 1;
    }

    // Under the keep policy the same entry is kept whatever its counter says.
    const auto kept = build_plan({}, state, {}, PlanOptions{});
    // The counter stands at 4 and the listing is empty, which under the cancel policy would be a
    // conflict.
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].kind, ActionKind::KEEP_MISSING);
}

TEST(Planner, FirstRunCreatesInFileOrderAndSecondPassFollowsCodePoints) {
    // Fresh state: one create per task in file order, each under its derived UID.
    const std::vector<LocalTask> tasks = {make_task("zeta", "Z"), make_task("alpha", "A"),
                                          make_task("mid", "M")};
    const auto first = build_plan(tasks, make_state(), {}, PlanOptions{});
    ASSERT_EQ(first.size(), 3u);
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        EXPECT_EQ(first[i].kind, ActionKind::CREATE);
        EXPECT_EQ(first[i].source_id, tasks[i].source_id);
        EXPECT_EQ(first[i].uid, uid_for(BRIDGE, tasks[i].source_id));
    }

    // Entries inserted in any order come out by code point: digits, upper case, lower case,
    // then non-ASCII. Tasks present in the file, a conflicting one and a duplicated one
    // included, are never planned as missing.
    BridgeState state = make_state();
    for (const char* id : {"b", "\u00e9", "B", "dup", "a", "1", "Z", "clash"}) {
        state.entries[id] = make_entry(id, uid_for(BRIDGE, id), "e1");
    }
    // Only "clash" has an object, and a foreign one. The entries without a task need none, as the
    // default keep policy does not look at the server.
    const std::map<std::string, RemoteTask> remotes = {
        {uid_for(BRIDGE, "clash"),
         make_remote(Server::OTHER_BRIDGE, uid_for(BRIDGE, "clash"), "clash", "h", "e1")}};
    const std::vector<LocalTask> present = {make_task("dup", "First"), make_task("clash", "C"),
                                            make_task("dup", "Second")};
    const auto plan = build_plan(present, state, remotes, PlanOptions{});

    std::vector<std::string> order;
    for (const auto& a : plan)
        order.push_back(a.source_id);
    // The first three are the tasks in file order, with "dup" twice. The rest sort as 1 (U+0031),
    // B (U+0042), Z (U+005A), a, b, then U+00E9. A locale-aware order would put upper and lower
    // case side by side and make the plan depend on the machine.
    EXPECT_EQ(order,
              (std::vector<std::string>{"dup", "clash", "dup", "1", "B", "Z", "a", "b", "\u00e9"}));
    // Both tasks find the one entry and take its UID, so a plan can hold two actions for the same
    // object.
    EXPECT_EQ(plan[0].uid, plan[2].uid);
    EXPECT_EQ(plan[1].kind, ActionKind::CONFLICT);
    for (std::size_t i = 3; i < plan.size(); ++i)
        EXPECT_EQ(plan[i].kind, ActionKind::KEEP_MISSING);
}

TEST(Planner, LongListKeepsFileOrderAndFindsEveryEntry) {
    // Long enough to be planned in parts at the same time.
    constexpr int COUNT = 20000;
    std::vector<LocalTask> tasks;
    BridgeState state = make_state();
    std::map<std::string, RemoteTask> remotes;
    for (int k = 0; k < COUNT; ++k) {
        const std::string id = "t" + std::to_string(k);
        tasks.push_back(make_task(id, "Task " + std::to_string(k)));
        if (k % 3 == 0) {  // delivered and unchanged
            const std::string uid = uid_for(BRIDGE, id);
            state.entries[id] = make_entry(id, uid, "e1");
            // Task, entry and object now agree in hash and ETag, so every third task must come out
            // as NOOP and the others, which have no entry, as CREATE.
            state.entries[id].last_payload_hash = hash_of(tasks.back());
            remotes[uid] = make_remote(Server::SAME, uid, id, hash_of(tasks.back()), "e1");
        }
    }
    // In string order "gone-a" and "gone-b" lie before all task IDs, "t0x" falls between "t0" and
    // "t1", and "t9999x" follows the greatest one, "t9999". Leftover entries are thus looked for
    // at the start, in the middle and at the end, and two of them extend a real ID by one
    // character.
    for (const char* id : {"t9999x", "gone-b", "gone-a", "t0x"})
        state.entries[id] = make_entry(id, uid_for(BRIDGE, id), "e1");

    // An explicit temporary copy takes the rvalue path, while `tasks` stays intact for the
    // comparison below.
    const auto plan = build_plan(std::vector<LocalTask>(tasks), state, remotes, PlanOptions{});
    ASSERT_EQ(plan.size(), tasks.size() + 4);
    for (std::size_t k = 0; k < tasks.size(); ++k) {
        const ActionKind kind = k % 3 == 0 ? ActionKind::NOOP : ActionKind::CREATE;
        // The address check shows that parts planned at the same time still point into one shared
        // list, each at its own index. FAIL ends the test at the first mismatch, so a shifted plan
        // does not print thousands of lines.
        if (plan[k].source_id != tasks[k].source_id || plan[k].kind != kind ||
            plan[k].task.get() != plan[0].task.get() + k) {
            FAIL() << "action " << k << ": " << plan[k].source_id << " " << to_string(plan[k].kind);
        }
    }
    std::vector<std::string> missing;
    for (std::size_t k = tasks.size(); k < plan.size(); ++k) {
        EXPECT_EQ(plan[k].kind, ActionKind::KEEP_MISSING);
        missing.push_back(plan[k].source_id);
    }
    EXPECT_EQ(missing, (std::vector<std::string>{"gone-a", "gone-b", "t0x", "t9999x"}));
}

// The planner judges each task on its own and does not look for duplicates. Equal source IDs
// derive equal UIDs, so both creates aim at one object; that IDs are unique has to be settled
// before planning.
TEST(Planner, DuplicateSourceIdsWithoutEntryBothCreateOneUid) {
    const auto plan =
        build_plan({make_task("x", "One"), make_task("x", "Two")}, make_state(), {}, PlanOptions{});
    ASSERT_EQ(plan.size(), 2u);
    EXPECT_EQ(plan[0].kind, ActionKind::CREATE);
    EXPECT_EQ(plan[1].kind, ActionKind::CREATE);
    EXPECT_EQ(plan[0].uid, plan[1].uid);
}

TEST(PlanRendering, TextFormAlignsKindsAndHasNoTrailingNewline) {
    // An empty plan still gives a full sentence, so the user does not face blank output.
    EXPECT_EQ(format_plan({}), "No tasks found and no prior state entries.");

    auto action = [](ActionKind kind, std::string source_id, std::string reason) {
        SyncAction a;
        a.kind = kind;
        a.source_id = std::move(source_id);
        // The comparison below is exact, so this text would show up as a failure if the UID were
        // ever printed.
        a.uid = "never-shown";
        a.reason = std::move(reason);
        return a;
    };
    const std::vector<SyncAction> plan = {
        action(ActionKind::CREATE, "inv-7", "new local task"),
        action(ActionKind::UPDATE, "u", "local task changed"),
        action(ActionKind::ADOPT, "a", "r"),
        action(ActionKind::NOOP, "n", "r"),
        action(ActionKind::MARK_MISSING, "m", "missing observation 1 of 3"),
        action(ActionKind::KEEP_MISSING, "k", "r"),
        action(ActionKind::CANCEL, "c", "r"),
        action(ActionKind::CONFLICT, "M\u00fcller", "r"),
    };
    // Only the kind column is padded; ID and reason follow after two spaces each, at no fixed
    // column. The non-ASCII ID is printed unchanged and does not affect the layout. Lines are
    // joined by newlines, and whoever prints the text adds the last one.
    EXPECT_EQ(format_plan(plan),
              "      create  inv-7  new local task\n"
              "      update  u  local task changed\n"
              "       adopt  a  r\n"
              "        noop  n  r\n"
              "mark_missing  m  missing observation 1 of 3\n"
              "keep_missing  k  r\n"
              "      cancel  c  r\n"
              "    conflict  M\u00fcller  r");
}

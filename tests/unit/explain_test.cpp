// Conflict explanations: the server copy's fields against the task's, decoded by the codec, and
// the text shown for them.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pellory_bridge/engine/explain.hpp"
#include "pellory_bridge/engine/planner.hpp"
#include "pellory_bridge/ical/vtodo.hpp"

using namespace pellory_bridge;

namespace {

LocalTask base_task() {
    LocalTask t;
    t.source_id = "passport";
    t.title = "Renew passport";
    t.line_number = 4;
    t.raw_line = "- [ ] Renew passport @id(passport) @due(2025-03-14) @priority(1) #admin";
    t.due = "2025-03-14";
    t.priority = 1;
    t.tags = {"admin"};
    t.explicit_id = true;
    return t;
}

// A conflict whose server copy is `server` as Pellory would have written it.
SyncAction conflict_against(const LocalTask& server) {
    SyncAction action;
    action.kind = ActionKind::CONFLICT;
    action.source_id = "passport";
    action.uid = "pellory-x@local";
    action.reason = "remote ETag changed since the last successful sync";
    action.task = std::make_shared<const LocalTask>(base_task());
    auto remote = std::make_shared<RemoteTask>();
    remote->raw_data = build_ics(server, action.uid, "bridge-1");
    action.remote = remote;
    return action;
}

TEST(Explain, EachChangedFieldIsNamedWithBothValues) {
    struct Case {
        std::function<void(LocalTask&)> edit;  // what the other client changed
        std::string shown;
        nlohmann::ordered_json server_value;
        nlohmann::ordered_json file_value;
    };
    const std::vector<Case> cases = {
        {[](LocalTask& t) { t.completed = true; },
         "status: completed on the server, open in the file", "COMPLETED", "NEEDS-ACTION"},
        {[](LocalTask& t) { t.due.reset(); }, "due: none on the server, 2025-03-14 in the file",
         nullptr, "2025-03-14"},
        {[](LocalTask& t) { t.due = "2025-03-20T09:00:00+00:00"; },
         "due: 2025-03-20T09:00:00+00:00 on the server, 2025-03-14 in the file",
         "2025-03-20T09:00:00+00:00", "2025-03-14"},
        {[](LocalTask& t) { t.priority = 5; }, "priority: 5 on the server, 1 in the file", 5, 1},
        {[](LocalTask& t) { t.tags = {"admin", "urgent"}; },
         "tags: #admin #urgent on the server, #admin in the file",
         nlohmann::ordered_json::array({"admin", "urgent"}),
         nlohmann::ordered_json::array({"admin"})},
        {[](LocalTask& t) { t.title = "Renew \x1b[2Jpassport"; },
         "title: \"Renew \u241b[2Jpassport\" on the server, \"Renew passport\" in the file",
         "Renew \x1b[2Jpassport", "Renew passport"},
    };
    for (const Case& c : cases) {
        LocalTask server = base_task();
        c.edit(server);
        const SyncAction action = conflict_against(server);
        const auto differences = field_differences(action);
        ASSERT_EQ(differences.size(), 1U) << c.shown;
        EXPECT_EQ(describe_difference(differences[0]), c.shown);
        const auto records = difference_records(differences);
        EXPECT_EQ(records[0]["server"], c.server_value) << c.shown;
        EXPECT_EQ(records[0]["file"], c.file_value) << c.shown;
    }

    // The same content differs in nothing; a copy that does not decode cannot be compared.
    EXPECT_TRUE(field_differences(conflict_against(base_task())).empty());
    SyncAction broken = conflict_against(base_task());
    auto remote = std::make_shared<RemoteTask>(*broken.remote);
    remote->raw_data = "not iCalendar";
    broken.remote = remote;
    EXPECT_TRUE(field_differences(broken).empty());
    EXPECT_NE(explain_conflicts({broken}).find("Conflict: passport (line 4, \"Renew passport\")"),
              std::string::npos);
}

// A run asked to skip conflicts does not offer skipping as a way out; the other ways stay.
TEST(Explain, SkippingIsNoWayOutOfARunThatSkipped) {
    SyncAction edited = conflict_against(base_task());
    SyncAction foreign = edited;
    foreign.reason = "UID belongs to a different bridge or source task";
    SyncAction deleted = edited;
    deleted.reason = "known remote task is missing";
    deleted.remote = nullptr;
    for (const SyncAction& action : {edited, foreign, deleted}) {
        SCOPED_TRACE(action.reason);
        const std::vector<std::string> all = ways_out(action);
        const std::vector<std::string> left = ways_out(action, true);
        ASSERT_FALSE(all.empty());
        EXPECT_NE(all.back().find("--skip-conflicts"), std::string::npos);
        EXPECT_EQ(left, std::vector<std::string>(all.begin(), all.end() - 1));
        EXPECT_EQ(explain_conflicts({action}, true).find("--skip-conflicts"), std::string::npos);
        const auto records = action_records({action}, true);
        EXPECT_EQ(records[0]["ways_out"].size(), left.size());
    }
}

// A title is printed into a terminal: its control characters are shown, never obeyed.
TEST(Explain, TitlesInThePlanCannotDriveTheTerminal) {
    LocalTask task = base_task();
    task.title = "Bell\x07 and \x1b]0;owned\x07 title\x7f";
    SyncAction action;
    action.kind = ActionKind::CREATE;
    action.source_id = "passport";
    action.reason = "new local task";
    action.task = std::make_shared<const LocalTask>(task);
    EXPECT_EQ(format_plan({action}),
              "      create  passport  new local task  "
              "\"Bell\u2407 and \u241b]0;owned\u2407 title\u2421\"");
    EXPECT_EQ(describe_task(action),
              "passport (line 4, \"Bell\u2407 and \u241b]0;owned\u2407 title\u2421\")");
}

}  // namespace

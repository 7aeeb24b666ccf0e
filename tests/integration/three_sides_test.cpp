// Three sides of a task on a real server: what was delivered, what the file says and what the
// server holds, field by field. Only a field changed on both sides stops a sync; what another
// app adds never does; with sync.take_remote_changes the phone's edits come home.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/explain.hpp"
#include "integration/remote_fixtures.hpp"
#include "pellory_bridge/engine/run/sync.hpp"
#include "pellory_bridge/engine/state/state.hpp"
#include "pellory_bridge/engine/store/caldav_store.hpp"
#include "support/dav_server.hpp"
#include "support/files.hpp"

namespace fs = std::filesystem;
using namespace pellory_bridge;
using pellory_test::DavServer;
using pellory_test::write_file;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using PhoneEdit = std::function<std::string(std::string)>;

// Replaces the first occurrence only. If `from` is missing, the test is marked as failed and the
// text comes back unchanged, so a phone edit that no longer fits the server's copy cannot pass
// unnoticed as no edit.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    if (at == std::string::npos)
        ADD_FAILURE() << "no " << from << " in\n" << text;
    else
        text.replace(at, from.size(), to);
    return text;
}

// A reminder and a location, which Pellory never writes.
const PhoneEdit REMINDER = [](std::string ics) {
    // Inserting right before END:VTODO keeps both additions inside the task. Without that marker,
    // find returns npos and insert throws std::out_of_range.
    ics.insert(ics.find("END:VTODO"),
               "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Dentist\r\nTRIGGER:-PT1H\r\n"
               "END:VALARM\r\nLOCATION:Praxis Rao\r\n");
    return ics;
};
// The server's date becomes March 5 while the rows that edit the date in the file use March 8, so
// delivered, file and server values can be told apart in an explanation.
const PhoneEdit DUE_MOVED = [](std::string ics) {
    return replaced(std::move(ics), "20260301", "20260305");
};
const PhoneEdit RENAMED = [](std::string ics) {
    return replaced(std::move(ics), "SUMMARY:Dentist appointment", "SUMMARY:Dentist (Dr. Rao)");
};

// The phone edits search for this title and date, and run_row looks the entry up by the id
// "dentist", so they have to change together.
const char* const DELIVERED = "- [ ] Dentist appointment @id(dentist) @due(2026-03-01)\n";

// One scenario with its expected outcome. rows() fills it by position, so a field added or moved
// here shifts the values of every row.
struct Row {
    std::string name;
    PhoneEdit phone;   // null: the server's copy stays as delivered
    std::string file;  // the task file after the user's edit
    bool take_remote_changes = false;
    bool older_state = false;  // a state written before it recorded what was delivered
    ActionKind kind = ActionKind::NOOP;
    std::string reason;                  // "" for any
    std::string file_after;              // "" for `file` as it was
    std::vector<std::string> explained;  // in the conflict's explanation
    std::vector<std::string> not_explained;
    std::vector<std::string> on_server;  // in the server's copy after the run
};

// Only a prefix counts: an href that starts with "http" is returned as it is, while one such as
// "/alex/t.ics" gets the server's base URL in front.
std::string absolute(const DavServer& server, const std::string& href) {
    return href.rfind("http", 0) == 0 ? href : server.base_url() + href;
}

// Delivers DELIVERED, lets the phone and the user edit, syncs once more and checks the row;
// a run that wrote is followed by one that is all noop.
void run_row(const std::string& kind, const Row& row, const std::string& collection) {
    SCOPED_TRACE(kind + ": " + row.name);
    pellory_test::TempDir dir;
    DavServer& server = pellory_test::shared_server(kind);
    const std::string url = server.make_collection(collection);
    AppConfig config =
        pellory_test::config_for(url, dir.path(), server.username(), server.password());
    config.take_remote_changes = row.take_remote_changes;
    // Every call uses the same config, so two syncs differ only in `dry_run` and in what the files
    // and the server hold by then.
    const auto sync = [&](bool dry_run) {
        SyncOptions options;
        options.dry_run = dry_run;
        return connected_store(
            config, [&](CalDAVStore& store) { return run_sync(config, store, options); });
    };
    write_file(config.source_path, DELIVERED);
    sync(false);
    const BridgeState state = load_state(config.state_path, config.source_path);
    // The steps below build on this first delivery: the href comes from its entry, and the
    // older-state case needs a `delivered` record to remove.
    ASSERT_TRUE(state.entries.at("dentist").delivered);
    const std::string href = absolute(server, *state.entries.at("dentist").href);
    // An empty std::function tests false, which skips the edit. Otherwise the object is fetched,
    // changed and put back directly, past the bridge, so its state still describes the copy it
    // delivered. Both 201 and 204 count as a successful PUT.
    if (row.phone) {
        const DavServer::Reply got = server.request("GET", href);
        ASSERT_EQ(got.status, 200) << got.body;
        const DavServer::Reply put = server.request("PUT", href, row.phone(got.body),
                                                    {"Content-Type: text/calendar; charset=utf-8"});
        ASSERT_TRUE(put.status == 201 || put.status == 204) << put.status << " " << put.body;
    }
    if (row.older_state) {
        // Drops only the `delivered` record and leaves the rest of each entry. This has to come
        // after the first sync, which writes that record, and before the next one, which reads the
        // state.
        nlohmann::json json = nlohmann::json::parse(pellory_test::read_file(config.state_path));
        for (auto& [id, entry] : json["entries"].items())
            entry.erase("delivered");
        write_file(config.state_path, json.dump(2));
    }
    write_file(config.source_path, row.file);

    // Planning as a dry run first lets the action be checked in every case; in a conflict the real
    // run throws and returns no plan. The action is copied because the result is a temporary, and
    // at(0) throws if the plan is empty.
    const SyncAction planned = sync(true).plan.at(0);
    EXPECT_EQ(planned.kind, row.kind) << planned.reason;
    if (!row.reason.empty()) {
        EXPECT_THAT(planned.reason, HasSubstr(row.reason));
    }
    const std::string explained = pellory_cli::explain_conflicts({planned});
    for (const std::string& part : row.explained)
        EXPECT_THAT(explained, HasSubstr(part));
    for (const std::string& part : row.not_explained)
        EXPECT_THAT(explained, Not(HasSubstr(part)));
    // A conflict has to stop the real run and leave the task file byte for byte as the user wrote
    // it. The row ends here, since no run has written anything that a further one could confirm.
    if (row.kind == ActionKind::CONFLICT) {
        EXPECT_THROW(sync(false), PlanConflictError);
        EXPECT_EQ(pellory_test::read_file(config.source_path), row.file);
        return;
    }
    sync(false);
    EXPECT_EQ(pellory_test::read_file(config.source_path),
              row.file_after.empty() ? row.file : row.file_after);
    // Reads the href of the first delivery again, so the expected text must be in that same object
    // and not in a new one beside it.
    const DavServer::Reply stored = server.request("GET", href);
    for (const std::string& part : row.on_server)
        EXPECT_THAT(stored.body, HasSubstr(part));
    // The loop binds to a member of the returned temporary, which keeps the whole result alive
    // until the loop ends.
    for (const SyncAction& action : sync(false).plan)
        EXPECT_EQ(action.kind, ActionKind::NOOP) << action.reason;
}

// The first row must stay first, because the suite for every server takes it with front(). In
// "different-fields-with-setting" the phone changes the title and the file moves the date to March
// 8: the file gains "Dentist (Dr. Rao)" and keeps its date, and the server ends up with both. In
// "same-field" the date is March 1 as delivered, 8 in the file and 5 on the server, which stays a
// conflict even with the setting on.
const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        {"reminder-and-file-edit",
         REMINDER,
         "- [ ] Dentist appointment moved @id(dentist) @due(2026-03-08)\n",
         false,
         false,
         ActionKind::UPDATE,
         "local task changed",
         "",
         {},
         {},
         {"BEGIN:VALARM", "LOCATION:Praxis Rao", "Dentist appointment moved", "20260308"}},
        {"reminder-only",
         REMINDER,
         DELIVERED,
         false,
         false,
         ActionKind::ADOPT,
         "remote content already matches",
         "",
         {},
         {},
         {"BEGIN:VALARM"}},
        {"server-due-without-setting",
         DUE_MOVED,
         DELIVERED,
         false,
         false,
         ActionKind::CONFLICT,
         "remote ETag changed",
         "",
         {"due: delivered 2026-03-01; file 2026-03-01; server 2026-03-05",
          "Take the server's change", "sync.take_remote_changes"},
         {},
         {}},
        {"server-due-with-setting",
         DUE_MOVED,
         DELIVERED,
         true,
         false,
         ActionKind::TAKE_REMOTE,
         "changed on another device: due",
         "- [ ] Dentist appointment @id(dentist) @due(2026-03-05)\n",
         {},
         {},
         {"20260305"}},
        {"file-only",
         nullptr,
         "- [ ] Dentist appointment @id(dentist) @due(2026-03-01) #health\n",
         false,
         false,
         ActionKind::UPDATE,
         "",
         "",
         {},
         {},
         {"health"}},
        {"different-fields-with-setting",
         RENAMED,
         "- [ ] Dentist appointment @id(dentist) @due(2026-03-08)\n",
         true,
         false,
         ActionKind::TAKE_REMOTE,
         "changed on another device: title",
         "- [ ] Dentist (Dr. Rao) @id(dentist) @due(2026-03-08)\n",
         {},
         {},
         {"SUMMARY:Dentist (Dr. Rao)", "20260308"}},
        {"different-fields-without-setting",
         RENAMED,
         "- [ ] Dentist appointment @id(dentist) @due(2026-03-08)\n",
         false,
         false,
         ActionKind::CONFLICT,
         "remote ETag changed",
         "",
         {"title: delivered \"Dentist appointment\"; file \"Dentist appointment\"; server "
          "\"Dentist (Dr. Rao)\"",
          "sync.take_remote_changes"},
         // The file's own edit is no difference, and no way out would undo it.
         {"due:", "Take the server's change"},
         {}},
        {"same-field",
         DUE_MOVED,
         "- [ ] Dentist appointment @id(dentist) @due(2026-03-08)\n",
         true,
         false,
         ActionKind::CONFLICT,
         "changed in the file and on another device: due",
         "",
         {"due: delivered 2026-03-01; file 2026-03-08; server 2026-03-05", "--resolve-local-id"},
         {"Take the server's change", "take_remote_changes"},
         {}},
        {"older-state",
         REMINDER,
         "- [ ] Dentist appointment moved @id(dentist) @due(2026-03-01)\n",
         true,
         true,
         ActionKind::CONFLICT,
         "remote ETag changed since the last successful sync",
         "",
         {"title: \"Dentist appointment\" on the server, \"Dentist appointment moved\""},
         {},
         {}},
    };
    return table;
}

}  // namespace

// A failed ASSERT in run_row returns from that row only, so the remaining rows still run. The row
// name in the collection name keeps them apart on the shared server.
TEST(ThreeSides, OnRadicale) {
    for (const Row& row : rows())
        run_row("radicale", row, "three-" + row.name);
}

class ThreeSidesOnEveryServer : public ::testing::TestWithParam<std::string> {};

// What the phone adds never stops a sync, and the file's edit goes out keeping it.
TEST_P(ThreeSidesOnEveryServer, AnotherAppsAdditionAndAFileEdit) {
    // One fixed collection name is enough, as each server gets a single row here, and it differs
    // from the names OnRadicale builds.
    run_row(GetParam(), rows().front(), "three-sides-every-server");
}

// Each string serves both as the server kind passed to run_row and as the test name's suffix, so
// it must be unique and limited to characters GoogleTest accepts in names.
INSTANTIATE_TEST_SUITE_P(Servers, ThreeSidesOnEveryServer,
                         ::testing::Values("radicale", "xandikos", "davical", "cyrus", "sabre",
                                           "sogo"),
                         [](const auto& param_info) { return param_info.param; });

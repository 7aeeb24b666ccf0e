// Reminders, start dates, repeats and subtasks on real servers: the objects each server stores,
// read back by python3-icalendar and python3-vobject; reminders another client added kept
// through an update; a repeating task ticked in the file moved on to its next occurrence.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "integration/remote_fixtures.hpp"
#include "pellory_bridge/engine/run/sync.hpp"
#include "pellory_bridge/engine/state/state.hpp"
#include "pellory_bridge/engine/store/caldav_store.hpp"
#include "pellory_bridge/ical/vtodo.hpp"
#include "pellory_bridge/taskfile/parser.hpp"
#include "support/dav_server.hpp"
#include "support/files.hpp"

namespace fs = std::filesystem;
using namespace pellory_bridge;
using pellory_test::DavServer;
using pellory_test::write_file;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Runs one small task file against real CalDAV servers and checks the plan each sync returns, the
// objects stored and, where it should change, the file. The fixture writes WEEK and the test syncs
// it; then the test edits the file, or PUTs an altered object as another client would, and syncs
// again. The state file links the syncs, and stored() and uid_of() read it too, so a sync must
// come before them. Tests pick plan entries by the order of tasks here (rent 0, plants 3, standup
// 4), so inserting a task above these shifts them.
const char* const WEEK =
    "# Week\n"
    "- [ ] Pay rent @id(rent) @due(2025-03-14T10:00+01:00) @remind(-1d, -2h, 2025-03-13T18:30Z)\n"
    "- [ ] Plan the trip @id(trip) @start(2025-03-10T08:00+01:00) @due(2025-03-20T18:00+01:00)\n"
    "  - [ ] Book hotel @id(hotel) @due(2025-03-12)\n"
    "- [ ] Water plants @id(plants) @due(2025-03-14) @every(week)\n"
    "- [ ] Standup @id(standup) @start(2025-03-10) @every(weekday)\n";

// A server may report an href as a full URL or as a path; only a path gets the base URL in front.
// rfind with position 0 tests just the start of the text.
std::string absolute(const DavServer& server, const std::string& href) {
    return href.rfind("http", 0) == 0 ? href : server.base_url() + href;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// Runs the two independent readers over the objects in `dir`; their report.
std::string read_back(const fs::path& dir, int& status) {
    // PELLORY_SOURCE_DIR must be a string literal, as it is joined to its neighbours at compile
    // time. With 2>&1 a Python traceback lands in the report and so in the failure message.
    const std::string command = "/usr/bin/python3 '" PELLORY_SOURCE_DIR
                                "/tests/integration/markers_reader.py' '" +
                                dir.string() + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string report;
    // Without a pipe the status is -1 and the report empty, so the caller's check for 0 fails.
    if (pipe == nullptr) {
        status = -1;
        return report;
    }
    // A line longer than 511 characters arrives in pieces, which the appending joins again.
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
        report += buffer;
    // pclose waits for the reader and gives its wait status, not the plain exit code; 0 still
    // means a normal exit with code 0.
    status = ::pclose(pipe);
    return report;
}

class MarkersOnServer : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        server_ = &pellory_test::shared_server(GetParam());
        // The test's name without its "/server" part: one collection per test and server.
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        config_ = pellory_test::config_for(server_->make_collection(name.substr(0, name.find('/'))),
                                           dir_.path(), server_->username(), server_->password());
        // Has to follow config_for, which supplies source_path.
        write_file(config_.source_path, WEEK);
    }

    // Connects afresh on each call and reads config_ at that moment, so a setting changed between
    // two calls applies from the next one.
    SyncOutcome sync() {
        return connected_store(config_, [&](CalDAVStore& store) { return run_sync(config_, store); });
    }

    // Fetches the object with a plain GET instead of through CalDAVStore, so a test sees the
    // server's own text. The task must have been delivered already: its entry and href are used
    // without a check.
    std::string stored(const std::string& source_id) {
        const BridgeState state = load_state(config_.state_path, config_.source_path);
        const DavServer::Reply got =
            server_->request("GET", absolute(*server_, *state.entries.at(source_id).href));
        // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a
        // value.
        EXPECT_EQ(got.status, 200) << got.body;
        return got.body;
    }

    std::string uid_of(const std::string& source_id) {
        return load_state(config_.state_path, config_.source_path).entries.at(source_id).uid;
    }

    // Names the task and the planner's reason on a mismatch. An empty plan passes, as there is
    // nothing to compare.
    static void expect_all(const SyncOutcome& outcome, ActionKind kind) {
        for (const SyncAction& action : outcome.plan)
            EXPECT_EQ(action.kind, kind) << action.source_id << ": " << action.reason;
    }

    pellory_test::TempDir dir_;
    DavServer* server_ = nullptr;
    AppConfig config_;
};

TEST_P(MarkersOnServer, ObjectsReadBackByTwoReadersAndStayDelivered) {
    expect_all(sync(), ActionKind::CREATE);
    // Built after the first sync because hotel's parent is the uid recorded for trip. Relative
    // reminders count from the due ("END"); the absolute one has no anchor, hence null. plants
    // sets no start, so its repeat starts on its due, 20250314. The explicit array() calls matter:
    // nlohmann::json would turn a braced list of string-led pairs into an object.
    const nlohmann::json cases = nlohmann::json::array({
        {{"name", "rent"},
         {"triggers",
          nlohmann::json::array({nlohmann::json::array({"-P1D", "END"}),
                                 nlohmann::json::array({"-PT2H", "END"}),
                                 nlohmann::json::array({"20250313T183000Z", nullptr})})},
         {"dtstart", nullptr},
         {"rrule", nullptr},
         {"parent", nullptr}},
        {{"name", "trip"},
         {"triggers", nlohmann::json::array()},
         {"dtstart", "20250310T080000+0100"},
         {"rrule", nullptr},
         {"parent", nullptr}},
        {{"name", "hotel"},
         {"triggers", nlohmann::json::array()},
         {"dtstart", nullptr},
         {"rrule", nullptr},
         {"parent", uid_of("trip")}},
        {{"name", "plants"},
         {"triggers", nlohmann::json::array()},
         {"dtstart", "20250314"},
         {"rrule", {{"FREQ", {"WEEKLY"}}}},
         {"parent", nullptr}},
        {{"name", "standup"},
         {"triggers", nlohmann::json::array()},
         {"dtstart", "20250310"},
         {"rrule", {{"FREQ", {"WEEKLY"}}, {"BYDAY", {"MO", "TU", "WE", "TH", "FR"}}}},
         {"parent", nullptr}},
    });
    const fs::path objects = fs::path(dir_.path()) / "objects";
    fs::create_directories(objects);
    // Each stored copy reads back, field by field, as the file's task: what the server keeps is
    // exactly what was delivered (not merely untouched since).
    const std::vector<LocalTask> tasks = parse_text(WEEK);
    for (const auto& c : cases) {
        const std::string name = c["name"];
        const std::string copy = stored(name);
        write_file(objects / (name + ".ics"), copy);
        for (const LocalTask& task : tasks) {
            if (task.source_id == name) {
                EXPECT_EQ(canonical_from_ics(copy), canonical_task(task)) << copy;
            }
        }
    }
    // The reader is given only the directory, so the expectations must be in it beside the .ics
    // files before it runs.
    write_file(objects / "cases.json", cases.dump(2));
    int status = 0;
    const std::string report = read_back(objects, status);
    EXPECT_EQ(status, 0) << report;
    // Five objects, each confirmed by two readers, make ten "ok " marks.
    EXPECT_EQ(count_of(report, "ok "), 10U) << report;
    // What the server stores reads back as exactly what was delivered.
    expect_all(sync(), ActionKind::NOOP);
}

TEST_P(MarkersOnServer, RemindersAnotherClientAddedSurviveAnUpdateOfPelloryOwn) {
    sync();
    const BridgeState state = load_state(config_.state_path, config_.source_path);
    const std::string href = absolute(*server_, *state.entries.at("rent").href);
    std::string ics = stored("rent");
    // Inserting before END:VTODO puts the alarm inside the task, where a client would keep it.
    ics.insert(ics.find("END:VTODO"),
               "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Phone reminder\r\n"
               "TRIGGER:-PT10M\r\nEND:VALARM\r\n");
    // This PUT bypasses the sync, so the state file still describes the copy delivered before.
    const DavServer::Reply put =
        server_->request("PUT", href, ics, {"Content-Type: text/calendar; charset=utf-8"});
    ASSERT_TRUE(put.status == 201 || put.status == 204) << put.status << " " << put.body;
    // The phone's alarm is not one of Pellory's reminders: the copy is taken as it is.
    EXPECT_EQ(sync().plan.at(0).kind, ActionKind::ADOPT);

    std::string text = pellory_test::read_file(config_.source_path);
    const std::string old_reminders = "@remind(-1d, -2h, 2025-03-13T18:30Z)";
    text.replace(text.find(old_reminders), old_reminders.size(), "@remind(-30m)");
    write_file(config_.source_path, text);
    EXPECT_EQ(sync().plan.at(0).kind, ActionKind::UPDATE);
    const std::string updated = stored("rent");
    // The three reminders delivered first give way to the single -30m one; with the phone's alarm
    // that makes two.
    EXPECT_EQ(count_of(updated, "BEGIN:VALARM"), 2U) << updated;
    EXPECT_THAT(updated, HasSubstr("Phone reminder"));
    EXPECT_THAT(updated, HasSubstr("-PT30M"));
    EXPECT_THAT(updated, Not(HasSubstr("-P1D")));
    expect_all(sync(), ActionKind::NOOP);
}

TEST_P(MarkersOnServer, TickedRepeatMovesOnWithTakeRemoteChanges) {
    sync();
    config_.take_remote_changes = true;
    std::string text = pellory_test::read_file(config_.source_path);
    // Five characters are the length of "- [ ]", so only the box changes and the rest of the line
    // stays.
    text.replace(text.find("- [ ] Water plants"), 5, "- [x]");
    write_file(config_.source_path, text);

    const SyncOutcome outcome = sync();
    const SyncAction& plants = outcome.plan.at(3);
    EXPECT_EQ(plants.kind, ActionKind::ADVANCE);
    // One week after the due of 2025-03-14.
    EXPECT_EQ(plants.reason, "repeats every week: next due 2025-03-21");
    // The tick is used up by the move: the box is open again and only the due differs from the
    // original line.
    EXPECT_THAT(pellory_test::read_file(config_.source_path),
                HasSubstr("- [ ] Water plants @id(plants) @due(2025-03-21) @every(week)\n"));
    const std::string copy = stored("plants");
    EXPECT_THAT(copy, HasSubstr("DUE;VALUE=DATE:20250321"));
    // The start moves along with the due, so the stored repeat begins at the new occurrence.
    EXPECT_THAT(copy, HasSubstr("DTSTART;VALUE=DATE:20250321"));
    EXPECT_THAT(copy, HasSubstr("STATUS:NEEDS-ACTION"));
    expect_all(sync(), ActionKind::NOOP);
}

TEST_P(MarkersOnServer, APhoneMovingTheDueOnMovesTheFileWithTakeRemoteChanges) {
    sync();
    config_.take_remote_changes = true;
    const BridgeState state = load_state(config_.state_path, config_.source_path);
    const std::string href = absolute(*server_, *state.entries.at("plants").href);
    std::string ics = stored("plants");
    // Both dates must move, since the object delivered for plants carries its due date as DTSTART
    // as well.
    for (const std::string property : {"DUE;VALUE=DATE:", "DTSTART;VALUE=DATE:"}) {
        const std::size_t at = ics.find(property + "20250314");
        // Stops here if the date is missing, because npos plus the property's length would wrap
        // round to a wrong position for replace.
        ASSERT_NE(at, std::string::npos) << ics;
        ics.replace(at + property.size(), 8, "20250321");
    }
    const DavServer::Reply put =
        server_->request("PUT", href, ics, {"Content-Type: text/calendar; charset=utf-8"});
    ASSERT_TRUE(put.status == 201 || put.status == 204) << put.status << " " << put.body;

    const SyncOutcome outcome = sync();
    // The file was not edited, yet the plan has the same kind and reason as for a tick made in the
    // file.
    EXPECT_EQ(outcome.plan.at(3).kind, ActionKind::ADVANCE);
    EXPECT_EQ(outcome.plan.at(3).reason, "repeats every week: next due 2025-03-21");
    EXPECT_THAT(pellory_test::read_file(config_.source_path),
                HasSubstr("- [ ] Water plants @id(plants) @due(2025-03-21) @every(week)\n"));
    expect_all(sync(), ActionKind::NOOP);
}

// take_remote_changes keeps its default here. The tick then goes out as an ordinary UPDATE: the
// line stays ticked and the stored object becomes COMPLETED instead of moving to the next weekday.
TEST_P(MarkersOnServer, TickedRepeatCompletesTheSeriesWithoutTakeRemoteChanges) {
    sync();
    const std::string delivered = stored("standup");
    std::string text = pellory_test::read_file(config_.source_path);
    text.replace(text.find("- [ ] Standup"), 5, "- [x]");
    write_file(config_.source_path, text);
    const SyncOutcome outcome = sync();
    EXPECT_EQ(outcome.plan.at(4).kind, ActionKind::UPDATE);
    EXPECT_EQ(outcome.plan.at(4).reason, "ticked") << delivered;
    EXPECT_THAT(pellory_test::read_file(config_.source_path), HasSubstr("- [x] Standup"));
    EXPECT_THAT(stored("standup"), HasSubstr("STATUS:COMPLETED"));
}

// DAViCal, Cyrus and SOGo run the same story as ctest entries of their own (tests/phone.cmake).
INSTANTIATE_TEST_SUITE_P(Servers, MarkersOnServer,
                         ::testing::Values("radicale", "xandikos", "sabre", "davical", "cyrus",
                                           "sogo"),
                         [](const auto& param_info) { return param_info.param; });

}  // namespace

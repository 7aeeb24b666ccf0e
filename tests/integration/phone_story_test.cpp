// The phone as a participant, on real servers: what another client adds to a task survives an
// update (read back by python3-icalendar), and the user's day as `pellory watch` lives it: the
// phone completes two tasks and adds a reminder to a third while the file gets five edits.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "integration/remote_fixtures.hpp"
#include "pellory_bridge/engine/run/sync.hpp"
#include "pellory_bridge/engine/state/state.hpp"
#include "pellory_bridge/engine/store/caldav_store.hpp"
#include "support/cli_process.hpp"
#include "support/dav_server.hpp"
#include "support/fault_proxy.hpp"
#include "support/files.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace pellory_bridge;
using pellory_test::CliOptions;
using pellory_test::CliProcess;
using pellory_test::DavServer;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using pellory_test::read_file;
using pellory_test::write_file;

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// What the phone adds to a task, as content lines inside its VTODO.
const char* const ADDITIONS =
    "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Leave for the office\r\nTRIGGER:-PT30M\r\n"
    "END:VALARM\r\n"
    "LOCATION:Town hall\\, room 3\r\n"
    "URL:https://example.org/passport\r\n"
    "DTSTART;VALUE=DATE:20260101\r\n"  // a recurrence needs its start (RFC 5545 3.8.5.3)
    "RRULE:FREQ=YEARLY\r\n"
    "ATTACH:https://example.org/form.pdf\r\n"
    "X-OTHER-APP-COLOUR:teal\r\n"
    "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Last call\r\nTRIGGER:-PT5M\r\nEND:VALARM\r\n";

// Another client's edit of the object at `href`: `edit` applied to the server's text, PUT back.
void edit_on_phone(DavServer& server, const std::string& href,
                   const std::function<std::string(std::string)>& edit) {
    const DavServer::Reply got = server.request("GET", href);
    ASSERT_EQ(got.status, 200) << got.body;
    const DavServer::Reply put =
        server.request("PUT", href, edit(got.body), {"Content-Type: text/calendar; charset=utf-8"});
    ASSERT_TRUE(put.status == 201 || put.status == 204) << put.status << " " << put.body;
}

std::string with_lines_before_end(std::string ics, const std::string& lines) {
    // Servers may write LF or CR LF: insert before the VTODO's END line either way.
    const std::size_t at = ics.find("END:VTODO");
    ics.insert(at, lines);
    return ics;
}

std::string completed(std::string ics) {
    const std::size_t at = ics.find("STATUS:NEEDS-ACTION");
    if (at != std::string::npos)
        ics.replace(at, 19, "STATUS:COMPLETED");
    return with_lines_before_end(ics, "COMPLETED:20261216T071500Z\r\n");
}

std::string absolute(const DavServer& server, const std::string& href) {
    return href.rfind("http", 0) == 0 ? href : server.base_url() + href;
}

class AdditionsKept : public ::testing::TestWithParam<std::string> {};

// Reminders, a location, a URL, a recurrence, an attachment, another app's property and a second
// reminder, added on the phone: a later edit in the file keeps every one of them.
TEST_P(AdditionsKept, ThroughAnUpdate) {
    pellory_test::TempDir dir;
    DavServer& server = pellory_test::shared_server(GetParam());
    const std::string url = server.make_collection("additions");
    const AppConfig config =
        pellory_test::config_for(url, dir.path(), server.username(), server.password());
    const auto sync = [&] {
        return connected_store(config, [&](CalDAVStore& store) { return run_sync(config, store); });
    };
    write_file(config.source_path, "- [ ] Renew passport @id(passport) @due(2026-03-01)\n");
    sync();
    const BridgeState state = load_state(config.state_path, config.source_path);
    const std::string href = absolute(server, *state.entries.at("passport").href);
    edit_on_phone(server, href,
                  [](std::string ics) { return with_lines_before_end(ics, ADDITIONS); });
    // Pellory's fields are as delivered: the phone's copy is taken as it is.
    ASSERT_EQ(sync().plan[0].kind, ActionKind::ADOPT);
    write_file(config.source_path, "- [ ] Renew passport today @id(passport) #admin\n");
    const SyncOutcome outcome = sync();
    ASSERT_EQ(outcome.plan.size(), 1U);
    EXPECT_EQ(outcome.plan[0].kind, ActionKind::UPDATE);

    const DavServer::Reply stored = server.request("GET", href);
    ASSERT_EQ(stored.status, 200);
    const fs::path ics = fs::path(dir.path()) / "stored.ics";
    write_file(ics, stored.body);
    const std::string command = "/usr/bin/python3 '" PELLORY_SOURCE_DIR
                                "/tests/integration/additions_reader.py' '" +
                                ics.string() + "' 'Renew passport today' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string report;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
        report += buffer;
    const int status = ::pclose(pipe);
    for (const char* kind : {"SUMMARY", "VALARM", "SECOND-VALARM", "LOCATION", "URL", "RRULE",
                             "ATTACH", "X-OTHER-APP"}) {
        EXPECT_THAT(report, HasSubstr(std::string("ok ") + kind + "\n")) << stored.body;
    }
    EXPECT_EQ(status, 0) << report;
    // The due the file no longer sets is gone; the next sync has nothing to do.
    EXPECT_EQ(stored.body.find("DUE"), std::string::npos) << stored.body;
    EXPECT_EQ(sync().plan[0].kind, ActionKind::NOOP);
}

INSTANTIATE_TEST_SUITE_P(Servers, AdditionsKept, ::testing::Values("radicale", "xandikos", "sabre"),
                         [](const auto& param_info) { return param_info.param; });

const char* const DAY =
    "# Today\n"
    "- [ ] Renew passport @id(passport)\n"
    "- [ ] Pay the electricity bill @id(power-bill)\n"
    "- [ ] Dentist appointment @id(dentist)\n"
    "- [ ] Buy milk @id(milk)\n"
    "- [ ] Call Anna @id(anna)\n"
    "- [ ] Water plants @id(plants)\n"
    "- [ ] Book train @id(train)\n"
    "- [ ] Send invoice @id(invoice)\n";

const char* const DAY_EDITED =
    "# Today\n"
    "- [ ] Renew passport @id(passport)\n"
    "- [ ] Pay the electricity bill @id(power-bill)\n"
    "- [ ] Dentist appointment @id(dentist)\n"
    "- [ ] Buy oat milk @id(milk)\n"
    "- [ ] Call Anna back @id(anna) #calls\n"
    "- [ ] Water plants @id(plants) @priority(2)\n"
    "- [ ] Book train @id(train) @due(2026-12-20)\n"
    "- [x] Send invoice @id(invoice)\n";

class PhoneStory : public ::testing::Test {
  protected:
    static DavServer& server() { return pellory_test::shared_server("radicale"); }

    void SetUp() override {
        dir_ = fs::canonical(tmp_.path());
        write_file(dir_ / "tasks.md", DAY);
        url_ = server().make_collection(
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    void write_config(const std::string& extra) {
        write_file(dir_ / "pellory.toml",
                   "[source]\npath = \"tasks.md\"\n[state]\npath = \"state.json\"\n"
                   "[caldav]\ncollection_url = \"" +
                       url_ + "\"\n[watch]\ndebounce_seconds = 0.5\n" + extra);
    }
    CliOptions options() const {
        CliOptions o;
        o.env = {{"PELLORY_CALDAV_USERNAME", "test"}, {"PELLORY_CALDAV_PASSWORD", "secret"}};
        o.cwd = dir_;
        return o;
    }
    pellory_test::CliResult run(const std::vector<std::string>& args) {
        return pellory_test::run_cli(pellory_test::pellory_binary(), args, options());
    }
    std::string href_of(const std::string& source_id) const {
        std::ifstream in(dir_ / "state.json");
        const nlohmann::json state = nlohmann::json::parse(in);
        return absolute(server(), state["entries"][source_id]["href"]);
    }
    // On the phone: two tasks completed, a reminder added to a third.
    void phone_day() {
        edit_on_phone(server(), href_of("passport"), completed);
        edit_on_phone(server(), href_of("power-bill"), completed);
        edit_on_phone(server(), href_of("dentist"), [](std::string ics) {
            return with_lines_before_end(ics,
                                         "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Dentist\r\n"
                                         "TRIGGER:-PT1H\r\nEND:VALARM\r\n");
        });
    }

    pellory_test::TempDir tmp_;
    fs::path dir_;
    std::string url_;
};

// Without take_remote_completion: the watch delivers the five edits, explains the two
// conflicts once (not on every later sync), and keeps the reminder.
TEST_F(PhoneStory, WatchDeliversTheOthersAndReportsEachConflictOnce) {
    write_config("");
    ASSERT_TRUE(run({"sync"}).exited_with(0));
    phone_day();

    CliProcess watch(pellory_test::pellory_binary(), {"watch"}, options());
    ASSERT_TRUE(watch.wait_for_out("Sync complete: 8 planned actions", 60s)) << watch.err_so_far();
    // Nothing in the file changed yet: two conflicts, the reminder adopted.
    EXPECT_THAT(watch.out_so_far(), HasSubstr("(1 adopt, 5 unchanged, 2 conflicts)"));
    write_file(dir_ / "tasks.md", DAY_EDITED);
    ASSERT_TRUE(watch.wait_for_out("(5 update, 1 unchanged, 2 conflicts)", 60s))
        << watch.out_so_far() << watch.err_so_far();
    // Another edit: the same conflicts stand and are not explained again.
    write_file(dir_ / "tasks.md", std::string(DAY_EDITED) + "- [ ] One more @id(more)\n");
    ASSERT_TRUE(watch.wait_for_out("(1 create, 6 unchanged, 2 conflicts)", 60s))
        << watch.out_so_far() << watch.err_so_far();
    watch.signal(SIGINT);
    const pellory_test::CliResult ended = watch.wait();
    EXPECT_TRUE(ended.exited_with(0)) << ended.err;
    EXPECT_EQ(count_of(ended.err, "Conflict: passport (line 2"), 1U) << ended.err;
    EXPECT_EQ(count_of(ended.err, "Conflict: power-bill (line 3"), 1U) << ended.err;
    EXPECT_THAT(ended.err, Not(HasSubstr("retrying"))) << ended.err;
    EXPECT_THAT(server().request("GET", href_of("dentist")).body, HasSubstr("DESCRIPTION:Dentist"));
    EXPECT_THAT(server().request("GET", href_of("milk")).body, HasSubstr("Buy oat milk"));
}

// With take_remote_completion: the two lines are ticked in the file, delivered, and the next
// sync is all noop.
TEST_F(PhoneStory, CompletionsComeHomeWithTheSetting) {
    write_config("[sync]\ntake_remote_completion = true\n");
    ASSERT_TRUE(run({"sync"}).exited_with(0));
    phone_day();
    write_file(dir_ / "tasks.md", DAY_EDITED);

    const pellory_test::CliResult synced = run({"sync"});
    ASSERT_TRUE(synced.exited_with(0)) << synced.err;
    EXPECT_THAT(synced.out, HasSubstr("complete_local  passport  completed on another device"));
    EXPECT_THAT(synced.out, HasSubstr("complete_local  power-bill  completed on another device"));
    std::string expected = DAY_EDITED;
    expected.replace(expected.find("- [ ] Renew"), 5, "- [x]");
    expected.replace(expected.find("- [ ] Pay"), 5, "- [x]");
    EXPECT_EQ(read_file(dir_ / "tasks.md"), expected);

    const pellory_test::CliResult again = run({"sync"});
    ASSERT_TRUE(again.exited_with(0)) << again.err;
    EXPECT_EQ(count_of(again.out, "noop"), 8U) << again.out;
    EXPECT_THAT(server().request("GET", href_of("dentist")).body, HasSubstr("DESCRIPTION:Dentist"));
}

// A task file Pellory cannot replace without changing what it is, or cannot replace at all: the
// completion that was to come home is a conflict with its ways out, the file stays exactly as
// it is, and the other task's edit is delivered all the same (exit code 7).
TEST_F(PhoneStory, AFileThatCannotBeReplacedSafelyIsAConflictAndTheRestIsDelivered) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& file)> make;
        const char* why;
    };
    const std::vector<Case> cases = {
        {"hard link",
         [](const fs::path& file) { fs::create_hard_link(file, file.parent_path() / "copy.md"); },
         "has other hard links"},
        {"xattr",
         [](const fs::path& file) {
             ASSERT_EQ(::setxattr(file.c_str(), "user.origin", "laptop", 6, 0), 0) << errno;
         },
         "has extended attributes"},
        {"0444", [](const fs::path& file) { fs::permissions(file, fs::perms(0444)); },
         "is read-only"},
        {"read-only folder",
         [](const fs::path& file) { fs::permissions(file.parent_path(), fs::perms(0555)); },
         "no file can be made in the folder"},
        {"other owner",
         [](const fs::path& file) {
             ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0) << errno;
             fs::permissions(file, fs::perms(0666));
         },
         "belongs to another user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path notes = dir_ / c.name;
        fs::create_directory(notes);
        const fs::path file = notes / "tasks.md";
        write_file(file, "- [ ] Renew passport @id(passport)\n- [ ] Buy milk @id(milk)\n");
        url_ = server().make_collection(std::string("unwritable-") + std::to_string(&c - &cases[0]));
        write_file(dir_ / "pellory.toml",
                   "[source]\npath = \"" + file.string() + "\"\n[state]\npath = \"" +
                       (notes.string() + ".state.json") + "\"\n[caldav]\ncollection_url = \"" +
                       url_ + "\"\n[sync]\ntake_remote_completion = true\n");
        ASSERT_TRUE(run({"sync"}).exited_with(0));
        std::ifstream in(notes.string() + ".state.json");
        const nlohmann::json state = nlohmann::json::parse(in);
        edit_on_phone(server(), absolute(server(), state["entries"]["passport"]["href"]),
                      completed);
        const std::string edited = "- [ ] Renew passport @id(passport)\n- [ ] Buy oat milk @id(milk)\n";
        write_file(file, edited);
        c.make(file);

        const pellory_test::CliResult synced = run({"sync"});
        EXPECT_TRUE(synced.exited_with(7)) << synced.describe() << synced.err;
        EXPECT_THAT(synced.out, HasSubstr("conflict  passport  completed on another device; the "
                                          "task file cannot be written safely"));
        EXPECT_THAT(synced.out, HasSubstr("update  milk"));
        EXPECT_THAT(synced.err, HasSubstr(c.why));
        EXPECT_THAT(synced.err, HasSubstr("Make the change in the task file yourself (line 1)"));
        EXPECT_THAT(synced.err, HasSubstr("turn `sync.take_remote_completion` off"));
        EXPECT_THAT(synced.err, HasSubstr("everything else was written"));
        EXPECT_EQ(read_file(file), edited);
        EXPECT_THAT(server()
                        .request("GET", absolute(server(), state["entries"]["milk"]["href"]))
                        .body,
                    HasSubstr("SUMMARY:Buy oat milk"));
        fs::permissions(notes, fs::perms::owner_all, fs::perm_options::add);
    }
}

// With the setting on, `pellory watch` asks the server every poll_seconds: a tick on the phone
// reaches the file without any edit of it, and a poll that finds nothing costs one request, a
// sync-collection REPORT.
TEST_F(PhoneStory, WatchPollsBringATickHomeWithoutALocalEdit) {
    pellory_test::FaultProxy proxy(server().port());
    const std::string direct = url_;
    url_ = proxy.base_url() + direct.substr(server().base_url().size());
    write_config("poll_seconds = 1\n[sync]\ntake_remote_completion = true\n");
    ASSERT_TRUE(run({"sync"}).exited_with(0));

    CliProcess watch(pellory_test::pellory_binary(), {"watch"}, options());
    ASSERT_TRUE(watch.wait_for_out("Sync complete: 8 planned actions", 60s)) << watch.err_so_far();
    edit_on_phone(server(), href_of("passport"), completed);
    ASSERT_TRUE(watch.wait_for_out("(1 tick in the task file, 7 unchanged)", 60s))
        << watch.out_so_far() << watch.err_so_far();
    std::string expected = DAY;
    expected.replace(expected.find("- [ ] Renew"), 5, "- [x]");
    EXPECT_EQ(read_file(dir_ / "tasks.md"), expected);

    // Three idle polls: one REPORT each, nothing else, and nothing printed.
    const std::size_t idle_from = proxy.requests().size();
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (proxy.requests().size() < idle_from + 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    watch.signal(SIGINT);
    const pellory_test::CliResult ended = watch.wait();
    EXPECT_TRUE(ended.exited_with(0)) << ended.err;
    const std::vector<pellory_test::ProxyRequest> requests = proxy.requests();
    ASSERT_GE(requests.size(), idle_from + 3);
    for (std::size_t i = idle_from; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].method, "REPORT") << i;
        EXPECT_THAT(requests[i].body, HasSubstr("sync-collection")) << i;
    }
    EXPECT_THAT(server().request("GET", href_of("passport")).body,
                HasSubstr("DESCRIPTION:- [x] Renew passport"));
}

// sync.on_conflict = "skip" makes a plain sync write the others; --stop-on-conflicts stops it
// again, and the two flags together are a usage error.
TEST_F(PhoneStory, OnConflictSettingAndItsFlags) {
    write_config("[sync]\non_conflict = \"skip\"\n");
    ASSERT_TRUE(run({"sync"}).exited_with(0));
    phone_day();
    write_file(dir_ / "tasks.md", DAY_EDITED);
    EXPECT_TRUE(run({"sync", "--stop-on-conflicts"}).exited_with(7));
    EXPECT_TRUE(run({"sync", "--stop-on-conflicts", "--skip-conflicts"}).exited_with(2));
    const pellory_test::CliResult skipped = run({"sync"});
    EXPECT_TRUE(skipped.exited_with(0)) << skipped.err;
    EXPECT_THAT(skipped.err, HasSubstr("2 conflicts skipped, left as they are: passport, "
                                       "power-bill; everything else was written."));
}

}  // namespace

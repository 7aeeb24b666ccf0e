// The `pellory` program when things go wrong, as users meet it: conflicts explained with their
// ways out, skipping conflicts, output that cannot be written, and `watch` riding out a server
// that is down, a directory that is replaced and a Ctrl-C during a stalled transfer. A real
// Radicale on loopback, behind the fault proxy where the network has to misbehave.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "pellory_bridge/engine/plan/planner.hpp"
#include "support/cli_process.hpp"
#include "support/dav_server.hpp"
#include "support/fault_proxy.hpp"
#include "support/files.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using pellory_test::CliOptions;
using pellory_test::CliProcess;
using pellory_test::CliResult;

namespace {

using pellory_test::write_file;

const char* const TASKS =
    "# Errands\n"
    "- [ ] Renew passport @id(passport) @due(2025-03-14) @priority(1) #admin\n"
    "- [x] Pay the electricity bill @id(power-bill) #finance\n"
    "- [ ] Buy milk\n";

void append_file(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// Another client's request, straight to the server.
std::string http(const std::string& method, const std::string& url, const std::string& body = "",
                 long* status = nullptr) {
    CURL* curl = curl_easy_init();
    std::string answer;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: text/calendar; charset=utf-8");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    if (!body.empty()) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    long code = 0;
    if (curl_easy_perform(curl) == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (status != nullptr)
        *status = code;
    return answer;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

class CliBehaviourTest : public ::testing::Test {
  protected:
    static pellory_test::DavServer& server() {
        static std::unique_ptr<pellory_test::DavServer> instance =
            pellory_test::DavServer::start();
        return *instance;
    }

    void SetUp() override {
        dir_ = fs::canonical(tmp_.path()) / "notes";
        fs::create_directories(dir_);
        write_file(dir_ / "tasks.md", TASKS);
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        url_ = server().make_collection(name);
        write_config(url_);
    }

    void write_config(const std::string& url, const std::string& extra = "") {
        write_file(dir_ / "pellory.toml",
                   "[source]\npath = \"tasks.md\"\n[state]\npath = \"state/pellory.json\"\n"
                   "[caldav]\ncollection_url = \"" +
                       url + "\"\n[watch]\ndebounce_seconds = 0.3\n" + extra);
    }

    CliOptions options() const {
        CliOptions o;
        o.env = {{"PELLORY_CALDAV_USERNAME", "test"}, {"PELLORY_CALDAV_PASSWORD", "secret"}};
        o.cwd = dir_;
        return o;
    }

    CliResult run(const std::vector<std::string>& args) {
        return pellory_test::run_cli(pellory_test::pellory_binary(), args, options());
    }

    nlohmann::json state() const {
        std::ifstream in(dir_ / "state" / "pellory.json");
        return nlohmann::json::parse(in);
    }

    std::string href_of(const std::string& source_id) const {
        std::string href = state()["entries"][source_id]["href"];
        return href.rfind("http", 0) == 0 ? href : server().base_url() + href;
    }

    pellory_test::TempDir tmp_;
    fs::path dir_;
    std::string url_;
};

// One scenario holds the three kinds of conflict at once: a task edited on the server (title
// and status), one deleted there, and another program's object under the UID a new task gets.
TEST_F(CliBehaviourTest, ConflictsAreExplainedWithTheirWaysOutAndCanBeSkipped) {
    ASSERT_TRUE(run({"sync"}).exited_with(0));
    const std::string bridge_id = state()["bridge_id"];

    std::string ics = http("GET", href_of("passport"));
    ics.replace(ics.find("SUMMARY:Renew passport"), 22, "SUMMARY:Renew passport (new form)");
    ics.replace(ics.find("STATUS:NEEDS-ACTION"), 19, "STATUS:COMPLETED");
    long status = 0;
    http("PUT", href_of("passport"), ics, &status);
    ASSERT_LT(status, 300) << ics;
    http("DELETE", href_of("power-bill"), "", &status);
    ASSERT_LT(status, 300);
    const std::string foreign_uid = pellory_bridge::uid_for(bridge_id, "anna");
    http("PUT", url_ + "from-another-app.ics",
         "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Another app//EN\r\nBEGIN:VTODO\r\nUID:" +
             foreign_uid +
             "\r\nDTSTAMP:20250101T000000Z\r\nSUMMARY:Not Pellory's\r\nEND:VTODO\r\nEND:VCALENDAR"
             "\r\n",
         &status);
    ASSERT_LT(status, 300);
    append_file(dir_ / "tasks.md", "- [ ] Call Anna @id(anna)\n- [ ] Water the plants\n");

    const CliResult stopped = run({"sync"});
    EXPECT_TRUE(stopped.exited_with(7)) << stopped.describe() << stopped.err;
    // The plan on standard output, each task's title after its reason.
    EXPECT_TRUE(contains(stopped.out,
                         "    conflict  passport  remote ETag changed since the last successful "
                         "sync  \"Renew passport\"\n"))
        << stopped.out;
    EXPECT_TRUE(contains(stopped.out, "      create  auto-")) << stopped.out;
    // The error's first line as it always was, then each conflict explained.
    EXPECT_EQ(stopped.err.rfind("Error: Sync stopped before changes because of conflicts: "
                                "passport, power-bill, anna\n",
                                0),
              0U)
        << stopped.err;
    for (const std::string& expected : std::vector<std::string>{
             "Conflict: passport (line 2, \"Renew passport\"): remote ETag changed since the "
             "last successful sync\n",
             // What was delivered, what the file says, what the server holds.
             "    title: delivered \"Renew passport\"; file \"Renew passport\"; server "
             "\"Renew passport (new form)\"\n",
             "    status: delivered open; file open; server completed\n",
             "`pellory sync --resolve-local-id passport`",
             "Conflict: power-bill (line 3, \"Pay the electricity bill\"): known remote task is "
             "missing\n",
             "Accept the deletion: remove line 3 from the task file.",
             "give it a new `@id(...)` on line 3",
             "Conflict: anna (line 5, \"Call Anna\"): UID belongs to a different bridge or "
             "source task\n",
             "Rename the task's `@id` on line 5",
             "  UID: " + foreign_uid + "\n",
         }) {
        EXPECT_TRUE(contains(stopped.err, expected)) << expected << "\n---\n" << stopped.err;
    }
    // Only the fields that differ are listed.
    EXPECT_FALSE(contains(stopped.err, "    due: ")) << stopped.err;

    // The JSON plan carries the same as data; the explanation still goes to standard error.
    const CliResult preview = run({"preview", "--json"});
    ASSERT_TRUE(preview.exited_with(0)) << preview.err;
    EXPECT_TRUE(contains(preview.err, "Conflict: passport (line 2")) << preview.err;
    const auto plan = nlohmann::ordered_json::parse(preview.out);
    ASSERT_EQ(plan.size(), 5U);
    EXPECT_EQ(plan[0]["title"], "Renew passport");
    EXPECT_EQ(plan[0]["line_number"], 2);
    EXPECT_EQ(plan[0]["differences"],
              nlohmann::ordered_json::parse(
                  R"j([{"field": "title", "server": "Renew passport (new form)",
                        "file": "Renew passport", "delivered": "Renew passport"},
                       {"field": "status", "server": "COMPLETED", "file": "NEEDS-ACTION",
                        "delivered": "NEEDS-ACTION"}])j"));
    EXPECT_FALSE(plan[0]["ways_out"].empty());
    EXPECT_EQ(plan[1]["differences"], nlohmann::ordered_json::array());  // nothing to compare
    EXPECT_EQ(plan[3]["action"], "conflict");
    EXPECT_EQ(plan[3]["source_id"], "anna");
    // The foreign object's fields against the task's.
    EXPECT_EQ(plan[3]["differences"][0]["server"], "Not Pellory's");
    EXPECT_EQ(plan[4]["action"], "create");
    EXPECT_FALSE(plan[4].contains("differences"));

    // Everything else is written; the conflicting tasks stay as they are, and the run says so.
    const std::string server_passport = http("GET", href_of("passport"));
    const CliResult skipped = run({"sync", "--skip-conflicts"});
    EXPECT_TRUE(skipped.exited_with(0)) << skipped.describe() << skipped.err;
    EXPECT_TRUE(contains(skipped.err, "3 conflicts skipped, left as they are: passport, "
                                      "power-bill, anna; everything else was written.\n"))
        << skipped.err;
    // Each conflict is still explained, but skipping is no way out of a run that skipped.
    EXPECT_TRUE(contains(stopped.err, "`pellory sync --skip-conflicts`")) << stopped.err;
    EXPECT_TRUE(contains(skipped.err, "Accept the deletion: remove line 3")) << skipped.err;
    EXPECT_FALSE(contains(skipped.err, "--skip-conflicts")) << skipped.err;
    EXPECT_EQ(server().count_objects(url_), 4);  // passport, milk, the foreign one, plants
    EXPECT_EQ(http("GET", href_of("passport")), server_passport);
    EXPECT_FALSE(state()["entries"].contains("anna"));

    // The file wins for the one task named; the others still stop the run.
    const CliResult resolved = run({"sync", "--resolve-local-id", "passport"});
    EXPECT_TRUE(resolved.exited_with(7)) << resolved.err;
    const CliResult chosen = run({"sync", "--resolve-local-id", "passport", "--skip-conflicts"});
    EXPECT_TRUE(chosen.exited_with(0)) << chosen.err;
    EXPECT_TRUE(contains(chosen.out, "      update  passport  explicit local conflict resolution"))
        << chosen.out;
    EXPECT_TRUE(contains(http("GET", href_of("passport")), "SUMMARY:Renew passport\r\n"));
}

// A run that cannot write what it did has not succeeded.
TEST_F(CliBehaviourTest, OutputThatCannotBeWrittenIsAnError) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"tasks", "tasks.md", "--json"},
             {"tasks", "tasks.md"},
             {"validate"},
             {"preview", "--json"},
             {"sync"}}) {
        CliOptions o = options();
        o.stdout_path = "/dev/full";
        const CliResult result = pellory_test::run_cli(pellory_test::pellory_binary(), args, o);
        EXPECT_TRUE(result.exited_with(8)) << args[0] << ": " << result.describe() << result.err;
        EXPECT_EQ(result.err, "Error: Cannot write output\n") << args[0];
    }
}

// The store knows the object by its UID only; the user knows the task.
TEST_F(CliBehaviourTest, AFailedWriteNamesItsTask) {
    pellory_test::FaultProxy proxy(server().port());
    write_config(proxy.base_url() + url_.substr(server().base_url().size()),
                 "[sync]\nretry_max_attempts = 1\n");
    proxy.fault_method("PUT", 2, 1, pellory_test::Fault::unavailable);
    const CliResult failed = run({"sync"});
    EXPECT_TRUE(failed.exited_with(6)) << failed.describe() << failed.err;
    EXPECT_EQ(failed.err.rfind("Error: Cannot create remote task pellory-", 0), 0U) << failed.err;
    EXPECT_TRUE(contains(failed.err, "\n  Task: power-bill (line 3, \"Pay the electricity bill\")\n"))
        << failed.err;
    // Below the task, why: the request, its status and the attempts made.
    EXPECT_TRUE(contains(failed.err, "\nCause: PUT " + proxy.base_url()));
    EXPECT_TRUE(contains(failed.err,
                         ": HTTP 503 Service Unavailable (the server is not available "
                         "for now); 1 attempt\n"))
        << failed.err;
}

// Replaced the way a file-sync tool or `git clone` into a fresh folder does it, while the watch
// runs inside the folder (as the README's service unit has it).
TEST_F(CliBehaviourTest, WatchFollowsItsDirectoryWhenItIsReplaced) {
    CliProcess watch(pellory_test::pellory_binary(), {"watch"}, options());
    ASSERT_TRUE(watch.wait_for_out("Sync complete: 3 planned actions (3 create)", 60s))
        << watch.err_so_far();
    const fs::path copy = dir_.parent_path() / "notes.new";
    fs::copy(dir_, copy, fs::copy_options::recursive);
    fs::remove_all(dir_);
    fs::rename(copy, dir_);
    ASSERT_TRUE(watch.wait_for_err("watching the new one", 10s)) << watch.err_so_far();
    append_file(dir_ / "tasks.md", "- [ ] Call Anna @id(anna)\n");
    EXPECT_TRUE(watch.wait_for_out("(1 create, 3 unchanged)", 30s))
        << watch.out_so_far() << watch.err_so_far();
    watch.signal(SIGINT);
    EXPECT_TRUE(watch.wait().exited_with(0)) << watch.err_so_far();
}

// The server is down when the watch starts and comes back with no new edit: the file reaches
// it by the retries alone. Then a transfer stalls, and Ctrl-C still ends the watch (and a sync)
// at once.
TEST_F(CliBehaviourTest, WatchRetriesUntilTheServerIsBackAndCtrlCEndsAStalledTransfer) {
    pellory_test::FaultProxy proxy(server().port());
    write_config(proxy.base_url() + url_.substr(server().base_url().size()));
    proxy.set_rule([](const pellory_test::ProxyRequest&, int) {
        return pellory_test::Fault::unavailable;
    });
    CliProcess watch(pellory_test::pellory_binary(), {"watch"}, options());
    ASSERT_TRUE(watch.wait_for_err("; retrying in 2 s", 30s)) << watch.err_so_far();
    ASSERT_TRUE(watch.wait_for_err("; retrying in 4 s", 30s)) << watch.err_so_far();
    EXPECT_TRUE(contains(watch.err_so_far(), "Sync failed: Cannot connect"))
        << watch.err_so_far();
    // Back before the next attempt: that attempt delivers, no further one fails.
    const auto failures = [&] { return count_of(watch.err_so_far(), "Sync failed: "); };
    proxy.set_rule({});
    const std::size_t failed_before = failures();
    ASSERT_TRUE(watch.wait_for_out("Sync complete: 3 planned actions (3 create)", 30s))
        << watch.err_so_far();
    EXPECT_LE(failures(), failed_before + 1) << watch.err_so_far();
    EXPECT_EQ(server().count_objects(url_), 3);

    proxy.set_rule([](const pellory_test::ProxyRequest&, int) {
        return pellory_test::Fault::stall;
    });
    const std::size_t seen = proxy.requests().size();
    append_file(dir_ / "tasks.md", "- [ ] Call Anna @id(anna)\n");
    for (auto until = Clock::now() + 30s; proxy.requests().size() == seen && Clock::now() < until;)
        std::this_thread::sleep_for(50ms);
    ASSERT_GT(proxy.requests().size(), seen);
    std::this_thread::sleep_for(300ms);
    // The stalled request never ends by itself: the signal ends the run, the stall time-out
    // never comes into it.
    watch.signal(SIGINT);
    EXPECT_TRUE(watch.wait().exited_with(0)) << watch.err_so_far();
    EXPECT_FALSE(contains(watch.err_so_far(), "stopped responding")) << watch.err_so_far();

    const std::size_t before_sync = proxy.requests().size();
    CliProcess sync(pellory_test::pellory_binary(), {"sync"}, options());
    for (auto until = Clock::now() + 30s;
         proxy.requests().size() == before_sync && Clock::now() < until;)
        std::this_thread::sleep_for(50ms);
    ASSERT_GT(proxy.requests().size(), before_sync);
    std::this_thread::sleep_for(300ms);
    sync.signal(SIGINT);
    const CliResult ended = sync.wait();
    EXPECT_TRUE(ended.exited_with(130)) << ended.describe() << ended.err;
    EXPECT_FALSE(contains(ended.err, "stopped responding")) << ended.err;
}

// Under systemd: the task file is not there yet when the unit starts (a home on a network
// share at login). watch says so once, waits, and syncs when it appears. Its standard output and
// error are the journal stream that JOURNAL_STREAM names, so every line carries its priority,
// and a failed sync is followed by its cause, as `pellory sync` gives it.
TEST_F(CliBehaviourTest, WatchWaitsForTheTaskFileAndLogsWithJournalPriorities) {
    pellory_test::FaultProxy proxy(server().port());
    write_config(proxy.base_url() + url_.substr(server().base_url().size()));
    const fs::path tasks = dir_ / "tasks.md";
    fs::remove(tasks);
    const fs::path journal = dir_.parent_path() / "journal.log";
    write_file(journal, "");
    struct stat info {};
    ASSERT_EQ(::stat(journal.c_str(), &info), 0);
    CliOptions o = options();
    o.stdout_path = journal;
    o.stderr_with_stdout = true;
    o.env["JOURNAL_STREAM"] = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
    CliProcess watch(pellory_test::pellory_binary(), {"watch"}, o);
    const auto logged = [&](const std::string& needle, std::chrono::seconds limit) {
        for (const auto until = Clock::now() + limit; Clock::now() < until;
             std::this_thread::sleep_for(50ms)) {
            if (contains(pellory_test::read_text_file(journal), needle))
                return true;
        }
        return false;
    };
    ASSERT_TRUE(logged("<6>Waiting for the task file " + tasks.string() + " to appear.", 30s))
        << pellory_test::read_text_file(journal);
    std::this_thread::sleep_for(1s);
    write_file(tasks, TASKS);
    ASSERT_TRUE(logged("<6>Sync complete: 3 planned actions (3 create)", 30s))
        << pellory_test::read_text_file(journal);

    proxy.set_rule(
        [](const pellory_test::ProxyRequest&, int) { return pellory_test::Fault::unavailable; });
    append_file(tasks, "- [ ] Call Anna @id(anna)\n");
    ASSERT_TRUE(logged("; retrying in 2 s\n<3>Cause: PROPFIND ", 30s))
        << pellory_test::read_text_file(journal);
    watch.signal(SIGINT);
    EXPECT_TRUE(watch.wait().exited_with(0));
    const std::string text = pellory_test::read_text_file(journal);
    EXPECT_TRUE(
        contains(text, "<3>Sync failed: Cannot connect to the configured CalDAV collection"))
        << text;
    EXPECT_TRUE(
        contains(text, "HTTP 503 Service Unavailable (the server is not available for now)"))
        << text;
    EXPECT_TRUE(contains(text, "<6>Stopped watching.")) << text;
    EXPECT_EQ(text.find("Waiting for the task file"), text.rfind("Waiting for the task file"));
    // Every line has its priority.
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        EXPECT_TRUE(line.starts_with("<")) << line;
}

}  // namespace

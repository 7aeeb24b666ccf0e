// The desktop's Qt Core classes without a display: the status book, the outcome wording, the
// background sync's retries and pause over real inotify, and the job queue against a real
// Radicale behind a fault proxy.

#include <gtest/gtest.h>

#include <algorithm>

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <vector>

#include "desktop/background.hpp"
#include "desktop/jobs.hpp"
#include "desktop/outcome.hpp"
#include "desktop/status.hpp"
#include "support/dav_server.hpp"
#include "support/fault_proxy.hpp"

using namespace pellory_bridge;
using namespace pellory_bridge::desktop;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Goes through Profile::create for a complete set of fields, changes one and builds the profile
// again from the result. Two calls give profiles with different ids even for the same file, which
// the polling test needs to tell its two profiles apart. The default URL suits tests that never
// wait for an answer from a server.
Profile profile_for(const fs::path& task_file, const std::string& url = "http://127.0.0.1:9/") {
    Profile::Fields f = Profile::create({.name = "Week",
                                         .source_path = task_file.string(),
                                         .collection_url = url,
                                         .username = "alex"})
                            .fields();
    // A tenth of a second between an edit and the run it causes keeps the waits in the tests below
    // short.
    f.debounce_seconds = 0.1;
    return Profile(f);
}

// Gives the action both an id and a task with a title, so that a test can tell which of the two
// ends up in the wording. The task is held as a shared pointer to a const copy, so the local one
// may go out of scope.
SyncAction conflict(const std::string& id, const std::string& title) {
    SyncAction a;
    a.kind = ActionKind::CONFLICT;
    a.source_id = id;
    LocalTask task;
    task.source_id = id;
    task.title = title;
    a.task = std::make_shared<const LocalTask>(task);
    return a;
}

}  // namespace

TEST(StatusBook, LinesSayWhatComesNext) {
    StatusBook book;
    const QDateTime at = QDateTime::fromString("2026-03-14T10:41:07", Qt::ISODate);
    book.record("p", TrayState::error, "failed: Cannot reach dav.example.com", at);
    // 10:41:07 plus 60 seconds is 10:42:07. The expected lines give the retry to the minute, as
    // 10:42, while the last sync keeps its seconds.
    book.set_next_retry("p", at.addSecs(60));
    // The book stays the same for these rows and the activity alone changes the ending. Being
    // paused replaces the retry time, a running sync shows its phase instead, and a reason for
    // waiting takes the place of the time even though a retry is still recorded.
    const struct {
        ProfileActivity activity;
        const char* line;
    } cases[] = {
        {{.background = true},
         "Last sync 10:41:07: failed: Cannot reach dav.example.com \u00b7 Next sync: retrying at "
         "10:42 \u00b7 Background sync on"},
        {{.background = true, .paused = true},
         "Last sync 10:41:07: failed: Cannot reach dav.example.com \u00b7 Next sync: when "
         "background sync resumes \u00b7 Background sync paused"},
        {{.syncing = true, .phase = "listing the collection\u2026"},
         "Last sync 10:41:07: failed: Cannot reach dav.example.com \u00b7 Syncing now: listing "
         "the collection\u2026 \u00b7 Background sync off"},
        {{.background = true, .waiting = "the keyring is locked"},
         "Last sync 10:41:07: failed: Cannot reach dav.example.com \u00b7 Next: the keyring is "
         "locked \u00b7 Background sync on"},
    };
    // The literals hold a middle dot and an ellipsis outside ASCII, so they are decoded explicitly
    // as UTF-8 before the comparison.
    for (const auto& c : cases)
        EXPECT_EQ(book.status_line("p", c.activity), QString::fromUtf8(c.line));
    EXPECT_EQ(book.summary("p", {.background = true}),
              "last sync 10:41:07, failed: Cannot reach dav.example.com; retrying at 10:42");
    // A profile with nothing recorded gets a sentence of its own instead of an empty time.
    EXPECT_EQ(book.summary("q", {}), "not synced yet");
    EXPECT_EQ(book.overall(false), TrayState::error);
    // With the flag set, syncing outranks the error still recorded for "p".
    EXPECT_EQ(book.overall(true), TrayState::syncing);
    // Erasing the one profile in the book takes its error along, so the overall state falls back
    // to idle.
    book.erase("p");
    EXPECT_EQ(book.overall(false), TrayState::idle);
}

TEST(StatusBook, TheOverviewSaysStateLastDeliveryAndNextCheckInPlainWords) {
    const QDateTime at = QDateTime::currentDateTime();
    // The same moment serves as delivery, check and retry, so one string fits every expected time.
    // It comes from retry_time, which keeps the expectation in step with the format in use.
    const QString hm = retry_time(at);
    StatusBook book;
    const ProfileActivity none{};
    ProfileActivity watched{};
    watched.background = true;
    ProfileActivity paused = watched;
    paused.paused = true;
    // The step changes the shared book and runs before the glance is taken. The activity is handed
    // to glance with the call and is not part of the book.
    struct Case {
        const char* what;
        std::function<void()> step;
        ProfileActivity activity;
        QString state, delivered, next;
    };
    // The rows build on one another and must stay in this order: the "Kettle" delivery recorded in
    // the third row is still expected in the three rows after it.
    const std::vector<Case> cases{
        {"new", [] {}, none, "Not synced yet", "Nothing delivered yet",
         "Checks when you choose Sync now"},
        {"known from an earlier session",
         [&] { book.set_earlier_sync("p", at); }, none, "Up to date",
         "Last synced " + hm + ", before Pellory started", "Checks when you choose Sync now"},
        {"delivered",
         [&] {
             book.record("p", TrayState::idle, "1 written", at);
             // The title given here is what follows "Last delivered"; the "1 written" of the
             // recorded outcome does not appear in the glance.
             book.set_trouble("p", Trouble::none, 0, "\u201cKettle\u201d");
         },
         watched, "Up to date", "Last delivered " + hm + ": \u201cKettle\u201d",
         "Checks again after the next edit of the task file"},
        {"unreachable, the delivery before still said",
         [&] {
             book.record("p", TrayState::error, "failed: Cannot reach h", at);
             // An empty title together with a trouble leaves the earlier delivery standing. In the
             // last row the same empty title with Trouble::none turns the line into "Last
             // checked".
             book.set_trouble("p", Trouble::unreachable, 0, {});
             book.set_next_retry("p", at);
         },
         watched, "Cannot reach the server, retrying at " + hm,
         "Last delivered " + hm + ": \u201cKettle\u201d", "Checks again at " + hm},
        {"password refused",
         [&] {
             // A default QDateTime is invalid and takes back the retry time that the row before
             // left in the book.
             book.set_next_retry("p", {});
             book.set_trouble("p", Trouble::password_refused, 0, {});
         },
         none, "The server refused the password", "Last delivered " + hm + ": \u201cKettle\u201d",
         "Checks when you choose Sync now"},
        {"conflicts", [&] { book.set_trouble("p", Trouble::conflicts, 2, {}); }, none,
         "Needs you: 2 conflicts", "Last delivered " + hm + ": \u201cKettle\u201d",
         "Checks when you choose Sync now"},
        {"paused after a clean run",
         [&] {
             book.record("p", TrayState::idle, "0 written", at);
             book.set_trouble("p", Trouble::none, 0, {});
         },
         paused, "Paused", "Last checked " + hm + ": nothing new to deliver",
         "Checks again when you resume it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.step();
        const Glance g = book.glance("p", c.activity);
        EXPECT_EQ(g.state, c.state);
        EXPECT_EQ(g.delivered, c.delivered);
        EXPECT_EQ(g.next, c.next);
    }
}

TEST(Outcome, FailuresAreWordedByKindAndNotifiedOncePerChange) {
    const Job background{JobKind::sync, "p", nullptr, true, true, 1};
    // The three rows take their headline from different places: a fixed sentence for a refused
    // password, the host in the third field for an unreachable server, and otherwise the first
    // line of the message, so "State file is damaged\nmore" loses "more". The password sentence
    // already names the profile, so its note gets no "Week: " in front.
    const struct {
        JobFailure failure;
        const char* headline;
        const char* note;
    } cases[] = {
        {{"Cannot connect to the configured CalDAV collection\nCause: ... HTTP 401",
          FailureKind::password_refused},
         "The server refused the password for Week: enter it again",
         "The server refused the password for Week: enter it again"},
        {{"Cannot connect to the configured CalDAV collection\nCause: refused",
          FailureKind::unreachable, "dav.example.com:8443"},
         "Cannot reach dav.example.com:8443",
         "Week: Cannot reach dav.example.com:8443"},
        {{"State file is damaged\nmore"}, "State file is damaged", "Week: State file is damaged"},
    };
    for (const auto& c : cases) {
        // The empty previous status stands for a profile with no earlier failure, so the
        // notification is due.
        const JobReport r = report_failure(background, c.failure, "Week", {});
        EXPECT_EQ(r.state, TrayState::error);
        EXPECT_EQ(r.outcome, QStringLiteral("failed: ") + c.headline);
        ASSERT_TRUE(r.notification);
        EXPECT_EQ(r.notification->text, c.note);
        // The headline is shortened, but the log keeps the whole message with its cause lines.
        EXPECT_TRUE(r.log.contains(c.failure.message));
        // The same failure again (a retry) says nothing new.
        const ProfileStatus before{{}, r.outcome, TrayState::error, {}};
        // The previous status holds just the outcome text and the error state, and that is enough
        // to recognise a repeat.
        EXPECT_FALSE(report_failure(background, c.failure, "Week", before).notification);
    }
}

TEST(Outcome, ConflictsAreCountedAndNamedByTitle) {
    SyncResult result;
    // The first id has the "auto-" form, which means nothing to a user. The checks below make sure
    // that the title stands in for it in the log and the activity text.
    result.actions = {conflict("auto-7d87ff7c23c51ccad3df-1", "Renew passport"),
                      conflict("sam", "Call Sam")};
    EXPECT_EQ(plan_summary(result.actions), "2 planned: 2 conflicts");
    const Job background{JobKind::sync, "p", nullptr, true, true, 1};
    const JobReport r = report_sync(background, result, "Week", {});
    EXPECT_EQ(r.state, TrayState::attention);
    EXPECT_EQ(r.outcome, "0 written, conflicts left: \u201cRenew passport\u201d, \u201cCall Sam\u201d");
    EXPECT_EQ(r.trouble, Trouble::conflicts);
    EXPECT_EQ(r.conflict_count, 2u);
    EXPECT_FALSE(r.log.contains("auto-")) << r.log.toStdString();
    EXPECT_FALSE(r.activity.contains("auto-")) << r.activity.toStdString();
    ASSERT_TRUE(r.notification);
    EXPECT_EQ(r.notification->text,
              "Week: \u201cRenew passport\u201d, \u201cCall Sam\u201d changed on the server since "
              "the last sync; the other tasks were synced. Open Pellory to choose.");
}

TEST(BackgroundSync, RetriesAfterAFailureWithGrowingWaitsAndHoldsRunsWhilePaused) {
    pellory_test::TempDir dir;
    const fs::path file = fs::path(dir.path()) / "week.todo";
    std::ofstream(file) << "- [ ] One\n";
    BackgroundSync background;
    // The first wait is 100 ms and the longest 300 ms, so four failures in a row wait 100, 200,
    // 300 (400 cut to the limit) and 300 ms.
    background.set_retry_delays(100ms, 300ms);
    // No sync runs in this test. The spy counts the runs that come due, and the test itself
    // reports how they ended through failed and succeeded.
    QSignalSpy due(&background, &BackgroundSync::due);
    const Profile p = profile_for(file);
    background.start(p, "secret");
    ASSERT_TRUE(background.running(p.id()));
    EXPECT_TRUE(background.request(p.id())->options.skip_conflicts);  // never stops on one

    // Rewriting the file truncates it and then writes, which can raise several change events; the
    // debounce has to fold them into one run for the count to stop at 1.
    std::ofstream(file) << "- [ ] One\n- [ ] Two\n";
    ASSERT_TRUE(QTest::qWaitFor([&] { return due.count() == 1; }, 5000));
    // Each failure doubles the wait, up to the most; each retry is a run of its own.
    for (const qint64 wait : {100, 200, 300, 300}) {
        const QDateTime next = background.failed(p.id());
        // The tolerance of 50 ms covers the time that passes between the call to failed and this
        // reading of the clock.
        EXPECT_NEAR(QDateTime::currentDateTime().msecsTo(next), wait, 50);
        const int before = static_cast<int>(due.count());
        ASSERT_TRUE(QTest::qWaitFor([&] { return due.count() == before + 1; }, 2000)) << wait;
    }
    // A success ends the series of retries, so the next retry becomes an invalid time.
    background.succeeded(p.id());
    EXPECT_FALSE(background.next_retry(p.id()).isValid());

    // Paused, an edit waits; resuming lets it through, once.
    background.pause();
    const int before = static_cast<int>(due.count());
    std::ofstream(file) << "- [ ] One\n- [ ] Three\n";
    // Five times the debounce of 100 ms, long enough for the edit to have shown up if the pause
    // did not hold it.
    QTest::qWait(500);
    EXPECT_EQ(due.count(), before);
    background.resume();
    ASSERT_TRUE(QTest::qWaitFor([&] { return due.count() == before + 1; }, 2000));

    // A saved password is what the next run takes.
    EXPECT_TRUE(background.update(p, "new secret"));
    EXPECT_EQ(background.request(p.id())->password, "new secret");
    background.stop(p.id());
    // After stop the profile is unknown here: there is no request to hand out, and update reports
    // false instead of starting it again.
    EXPECT_FALSE(background.request(p.id()));
    EXPECT_FALSE(background.update(p, "other"));
}

// A profile that takes completions from other devices is due every poll_seconds without an
// edit, and when asked to poll (the network back, the machine awake); one without is not.
TEST(BackgroundSync, PollsOnlyProfilesThatBringChangesHome) {
    pellory_test::TempDir dir;
    const fs::path file = fs::path(dir.path()) / "week.todo";
    std::ofstream(file) << "- [ ] One\n";
    BackgroundSync background;
    // A plain count would not do here, since the checks need to know whose run came due.
    std::vector<std::string> due;  // the profiles whose runs came due
    QObject::connect(&background, &BackgroundSync::due,
                     [&due](const SyncRequest& request) { due.push_back(request.profile.id()); });
    const Profile plain = profile_for(file);
    // Both profiles watch the same file, so an edit would concern both. The file is written before
    // either starts and then left alone, which leaves polling as the cause of the runs.
    Profile::Fields f = profile_for(file).fields();
    f.take_remote_completion = true;
    // With a poll every second, two of them fit well within the ten seconds allowed below.
    f.poll_seconds = 1;
    const Profile taking(f);
    background.start(plain, "secret");
    background.start(taking, "secret");
    EXPECT_FALSE(background.polling(plain.id()));
    EXPECT_TRUE(background.polling(taking.id()));

    // Two polls with no edit at all, both of the profile that takes changes.
    ASSERT_TRUE(QTest::qWaitFor([&] { return due.size() >= 2; }, 10000));
    // The count of matching ids equals the size of the list, so no run belonged to the plain
    // profile. std::ssize is signed like the result of std::count.
    EXPECT_EQ(std::count(due.begin(), due.end(), taking.id()), std::ssize(due));

    // The setting turned off: no more polls; poll_all asks only the polling profiles.
    f.take_remote_completion = false;
    // A profile rebuilt from the same fields keeps its id, so update reaches the one already
    // running.
    EXPECT_TRUE(background.update(Profile(f), "secret"));
    EXPECT_FALSE(background.polling(taking.id()));
    f.take_remote_completion = true;
    EXPECT_TRUE(background.update(Profile(f), "secret"));
    // Polls noted earlier are dropped so that they cannot satisfy the wait below.
    due.clear();
    background.poll_all();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !due.empty(); }, 5000));
    EXPECT_EQ(due.front(), taking.id());
}

// Moved with the job queue from the window's tests.
TEST(JobQueue, TestConnectionGivesUpOnASilentServerAndDropsItsLateOutcome) {
    auto server = pellory_test::DavServer::start({.username = "alex", .password = "pw"});
    const std::string collection = server->make_collection("tasks");
    pellory_test::FaultProxy proxy(server->port());
    // The rule stalls every request: the connection is accepted but no answer follows, so the
    // timeout of the queue has to end the test connection.
    proxy.set_rule(
        [](const pellory_test::ProxyRequest&, int) { return pellory_test::Fault::stall; });
    pellory_test::TempDir dir;
    ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    const fs::path file = fs::path(dir.path()) / "week.todo";
    std::ofstream(file) << "- [ ] One\n";
    JobQueue jobs;
    // The message counts whole seconds, so 1500 ms is reported as "1 seconds".
    jobs.set_test_timeout(1500ms);
    QSignalSpy failed(&jobs, &JobQueue::failed);
    QSignalSpy succeeded(&jobs, &JobQueue::succeeded);
    // Swaps scheme, host and port for those of the proxy and keeps the path, so the request is for
    // the real collection but passes through the stall.
    const std::string url =
        std::regex_replace(collection, std::regex("^http://[^/]+"), proxy.base_url());
    ASSERT_TRUE(jobs.start_test(profile_for(file, url), "pw"));
    EXPECT_FALSE(jobs.start_test(profile_for(file, url), "pw"));  // one at a time
    ASSERT_TRUE(QTest::qWaitFor([&] { return failed.count() == 1; }, 10000));
    EXPECT_EQ(failed[0][1].value<JobFailure>().message,
              "Test connection gave up after 1 seconds: the server did not answer in time");
    // The queue is free again as soon as it gives up.
    EXPECT_FALSE(jobs.busy());
    QTest::qWait(500);
    // After half a second more for a late outcome, the sum over both signals must still be 1,
    // whichever way that outcome would have gone.
    EXPECT_EQ(succeeded.count() + failed.count(), 1);
    ::unsetenv("XDG_DATA_HOME");
}

int main(int argc, char** argv) {
    // The waits above run the Qt event loop, which needs an application object. It is created
    // before the tests and lives until they have finished.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

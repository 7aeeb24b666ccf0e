// The sync service against a real Radicale on loopback, with HTTP authentication.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "desktop/service.hpp"
#include "pellory_bridge/engine/state/state.hpp"
#include "pellory_bridge/engine/store/caldav_store.hpp"
#include "pellory_bridge/errors.hpp"
#include "support/dav_server.hpp"
#include "support/fault_proxy.hpp"

using namespace pellory_bridge;
using namespace pellory_bridge::desktop;
namespace fs = std::filesystem;

namespace {

// The name also appears in the collection path that MissingTaskFileFailsBeforeAnyNetworkTraffic
// spells out by hand, so the two have to change together.
const char* const USER = "alex";
// The spaces at both ends belong to the password. A sync or remote check succeeds only if it
// reaches the server untrimmed.
const char* const PASSWORD = " s3cret ";

// Gives each test its own temporary directory, server and empty collection. The XDG variables
// point into that directory, so profiles, state and cache land there and one test can't see the
// state of another.
class ServiceTest : public ::testing::Test {
  protected:
    // service_ is a member and so already exists when this runs. The paths the tests expect hold
    // only because the service looks up the environment when it is called, not when it is
    // constructed.
    void SetUp() override {
        ::setenv("XDG_DATA_HOME", (fs::path(dir_.path()) / "data").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (fs::path(dir_.path()) / "state").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (fs::path(dir_.path()) / "cache").c_str(), 1);
        server_ = pellory_test::DavServer::start({.username = USER, .password = PASSWORD});
        collection_ = server_->make_collection("tasks");
        task_file_ = fs::path(dir_.path()) / "notes" / "week.todo";
        // Only the folder is made. The task file stays absent until write_tasks, which the
        // missing-file test depends on.
        fs::create_directories(task_file_.parent_path());
    }
    // The variables belong to the whole process and would otherwise go on naming a directory that
    // is removed with the fixture.
    void TearDown() override {
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("XDG_STATE_HOME");
        ::unsetenv("XDG_CACHE_HOME");
    }

    // Replaces the whole file. The temporary stream is flushed and closed at the end of the
    // statement, so a sync on the next line reads the complete text.
    void write_tasks(const std::string& text) { std::ofstream(task_file_) << text; }

    Profile profile(const std::string& url) const {
        return Profile::create({.name = "Week",
                                .source_path = task_file_.string(),
                                .collection_url = url,
                                .username = USER});
    }

    // Declared before server_ and therefore destroyed after it.
    pellory_test::TempDir dir_;
    std::unique_ptr<pellory_test::DavServer> server_;
    std::string collection_;
    fs::path task_file_;
    const SyncService service_{};
};

}  // namespace

TEST_F(ServiceTest, ConfigForPlacesStatePerProfile) {
    Profile::Fields f = profile(collection_).fields();
    f.source_path = "~/tasks.md";  // as a hand-edited profiles file may hold it
    f.verify_tls = false;
    f.debounce_seconds = 0.75;
    // The trailing space checks that the password passes through unchanged.
    const AppConfig config = service_.config_for(Profile(f), "pw ");
    const fs::path data = fs::path(dir_.path()) / "data" / "Pellory";
    EXPECT_EQ(config.config_path, data / "profiles.json");
    // A state of its own for the task file and collection (a profile made before keeps its
    // data / "state" / "{id}.json").
    const StatePaths own = default_state_paths(config.source_path, collection_);
    // The expected paths are derived from config.source_path, the expanded form, so state is keyed
    // by the real path and not by the text with "~".
    EXPECT_EQ(config.state_path, own.state);
    EXPECT_EQ(config.cache_path, own.cache);
    EXPECT_EQ(own.state.parent_path(), fs::path(dir_.path()) / "state" / "pellory");
    EXPECT_TRUE(config.source_path.is_absolute());
    EXPECT_EQ(config.source_path.filename(), "tasks.md");
    EXPECT_EQ(config.collection_url, collection_);
    EXPECT_EQ(config.username, USER);
    EXPECT_EQ(config.password, "pw ");
    EXPECT_FALSE(config.verify_tls);
    EXPECT_EQ(config.debounce_seconds, 0.75);
    // The test sets none of these four values in the profile. They pin what a configuration gets
    // when the profile says nothing about them.
    EXPECT_EQ(config.missing_policy, MissingPolicy::KEEP);
    EXPECT_EQ(config.missing_grace_observations, 3);
    EXPECT_EQ(config.retry_max_attempts, 4);
    EXPECT_EQ(config.retry_initial_seconds, 1.0);
}

TEST_F(ServiceTest, MissingTaskFileFailsBeforeAnyNetworkTraffic) {
    // The proxy stands in front of the server and records requests, so an empty list proves that
    // the task file is checked before anything is sent.
    pellory_test::FaultProxy proxy(server_->port());
    const std::string url = proxy.base_url() + "/alex/tasks/";
    const Profile p = profile(url);
    EXPECT_THROW(service_.validate(p, PASSWORD), ConfigError);
    EXPECT_THROW(service_.validate(p, PASSWORD, {.remote = true}), ConfigError);
    EXPECT_THROW(service_.sync(p, PASSWORD), ConfigError);
    EXPECT_TRUE(proxy.requests().empty());
    // Even the directory for state must not appear: a run that fails this early leaves no trace on
    // disk.
    EXPECT_FALSE(fs::exists(service_.config_for(p, PASSWORD).state_path.parent_path()));

    write_tasks("- [ ] One\n");
    // Without remote = true, validation stops at the local file, and the proxy still sees nothing.
    EXPECT_EQ(service_.validate(p, PASSWORD), "Source is readable: " + task_file_.string());
    EXPECT_TRUE(proxy.requests().empty());
}

TEST_F(ServiceTest, ValidateCountsServerObjectsAndPreviewCountsEveryAction) {
    write_tasks("- [ ] Renew passport #admin\n- [ ] Call the plumber\n- [x] Report @id(q1)\n");
    const Profile p = profile(collection_);

    EXPECT_EQ(service_.validate(p, PASSWORD, {.remote = true}),
              "Connected to " + collection_ + " (0 VTODO objects)");

    const SyncResult first = service_.sync(p, PASSWORD);
    // The task that is already done counts too: two open and one completed make three objects.
    EXPECT_EQ(first.action_count, 3u);
    EXPECT_FALSE(first.dry_run);
    EXPECT_EQ(server_->count_objects(collection_), 3);
    EXPECT_TRUE(fs::exists(service_.config_for(p, PASSWORD).state_path));
    EXPECT_EQ(service_.validate(p, PASSWORD, {.remote = true}),
              "Connected to " + collection_ + " (3 VTODO objects)");

    write_tasks(
        "- [ ] Renew passport #admin\n- [ ] Call the plumber\n- [x] Report @id(q1)\n"
        "- [ ] Water the plants\n");
    const SyncResult preview = service_.sync(p, PASSWORD, {.dry_run = true});
    // Unchanged tasks count as actions: three already synced plus one to create make four.
    EXPECT_EQ(preview.action_count, 4u);
    EXPECT_TRUE(preview.dry_run);
    // Four actions give three newlines, so the plan has one line per action and no newline at its
    // end.
    EXPECT_EQ(std::count(preview.plan_text.begin(), preview.plan_text.end(), '\n'), 3)
        << preview.plan_text;
    EXPECT_NE(preview.plan_text.find("      create  "), std::string::npos) << preview.plan_text;
    EXPECT_EQ(server_->count_objects(collection_), 3);  // a preview writes nothing

    // The password matters only once the server is asked, which is why this call needs remote =
    // true.
    EXPECT_THROW(service_.validate(p, "wrong", {.remote = true}), RemoteError);
}

TEST_F(ServiceTest, ConflictStopsTheRunAndReturnsThePlanOrIsResolvedForTheChosenTasks) {
    write_tasks("- [ ] Renew passport @id(passport)\n");
    const Profile p = profile(collection_);
    // Creates the object and records its ETag, the baseline that the edit below departs from.
    service_.sync(p, PASSWORD);

    // Another client edits the object: its ETag moves away from the recorded one.
    const AppConfig config = service_.config_for(p, PASSWORD);
    connected_store(config, [](CalDAVStore& store) {
        // The collection holds exactly one object, so the first entry is the passport task.
        const RemoteTask remote = store.list_tasks().begin()->second;
        // The pattern stops before the line ending, so only the summary's text changes and the
        // iCalendar line structure stays intact.
        const std::string edited =
            std::regex_replace(remote.raw_data, std::regex("SUMMARY:[^\r\n]*"), "SUMMARY:Edited");
        store.update(remote, edited);
        return 0;
    });

    const SyncResult preview = service_.sync(p, PASSWORD, {.dry_run = true});
    EXPECT_EQ(preview.action_count, 1u);
    // A preview lists the conflict but isn't marked as stopped; that flag is for a real run that
    // held back.
    EXPECT_FALSE(preview.stopped_on_conflicts);
    EXPECT_NE(preview.plan_text.find("conflict  passport"), std::string::npos) << preview.plan_text;

    // The run writes nothing and says why, with the plan to show each conflict from.
    const SyncResult stopped = service_.sync(p, PASSWORD);
    EXPECT_TRUE(stopped.stopped_on_conflicts);
    EXPECT_FALSE(stopped.dry_run);
    ASSERT_EQ(stopped.actions.size(), 1u);
    EXPECT_EQ(stopped.actions[0].kind, ActionKind::CONFLICT);
    // Both sides have to be present for a caller to show the conflict. The fatal check also guards
    // the dereference below.
    ASSERT_NE(stopped.actions[0].task, nullptr);
    ASSERT_NE(stopped.actions[0].remote, nullptr);
    EXPECT_NE(stopped.actions[0].remote->raw_data.find("SUMMARY:Edited"), std::string::npos);

    // Keeping the file's version for the chosen task writes it over the server's edit.
    const SyncResult kept =
        service_.sync(p, PASSWORD, {.resolve_local = ResolveLocal::only({"passport"})});
    EXPECT_FALSE(kept.stopped_on_conflicts);
    ASSERT_EQ(kept.actions.size(), 1u);
    EXPECT_EQ(kept.actions[0].kind, ActionKind::UPDATE);
    // A plain sync afterwards finds no conflict, so the resolving run also recorded the object's
    // new ETag.
    EXPECT_FALSE(service_.sync(p, PASSWORD).stopped_on_conflicts);
}

TEST_F(ServiceTest, EmptyTaskFileFieldAsksForAFile) {
    Profile::Fields f = profile(collection_).fields();
    f.source_path = "";
    const Profile p(f);
    // Both entry points must give the same message, the preview included. The lambdas capture p by
    // reference, which outlives the loop.
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { service_.validate(p, PASSWORD); },
             [&] { service_.sync(p, PASSWORD, {.dry_run = true}); },
         }) {
        try {
            call();
            // Reached only if the call returned normally, since a test without this line would
            // pass when nothing is thrown.
            ADD_FAILURE() << "no error";
        } catch (const ConfigError& e) {
            EXPECT_STREQ(e.what(), "Choose a task file");
        }
    }
}

// A background run writes the other tasks past a conflict, a run by hand stops, and the
// profile's on_conflict and take_remote_completion reach the run.
TEST_F(ServiceTest, BackgroundRunsSkipConflictsAndProfilesCarryTheConflictSettings) {
    write_tasks("- [ ] Renew passport @id(passport)\n- [ ] Call Anna @id(anna)\n");
    const Profile p = profile(collection_);
    service_.sync(p, PASSWORD);
    const AppConfig config = service_.config_for(p, PASSWORD);
    connected_store(config, [](CalDAVStore& store) {
        for (const auto& [uid, remote] : store.list_tasks()) {
            // Only the passport object is completed on the server. The other task is changed in
            // the file below, so the next run faces one conflict and one ordinary update.
            if (remote.source_id == "passport") {
                store.update(remote, std::regex_replace(remote.raw_data,
                                                        std::regex("STATUS:NEEDS-ACTION"),
                                                        "STATUS:COMPLETED"));
            }
        }
        return 0;
    });
    write_tasks("- [ ] Renew passport @id(passport)\n- [ ] Call Anna today @id(anna)\n");

    // The run by hand must come first: it writes nothing, which leaves Anna's update pending for
    // the background run to carry out.
    EXPECT_TRUE(service_.sync(p, PASSWORD).stopped_on_conflicts);
    const SyncResult background = service_.sync(p, PASSWORD, {.background = true});
    EXPECT_FALSE(background.stopped_on_conflicts);
    ASSERT_EQ(background.actions.size(), 2u);
    EXPECT_EQ(background.actions[0].kind, ActionKind::CONFLICT);
    EXPECT_EQ(background.actions[1].kind, ActionKind::UPDATE);

    Profile::Fields f = p.fields();
    f.on_conflict = ConflictPolicy::STOP;
    // An explicit STOP in the profile outweighs the background run's habit of skipping conflicts.
    EXPECT_TRUE(service_.sync(Profile(f), PASSWORD, {.background = true}).stopped_on_conflicts);
    // Clears the policy again, so that take_remote_completion alone decides the next run.
    f.on_conflict.reset();
    f.take_remote_completion = true;
    const Profile taking(f);
    EXPECT_TRUE(service_.config_for(taking, PASSWORD).take_remote_completion);
    const SyncResult taken = service_.sync(taking, PASSWORD);
    ASSERT_EQ(taken.actions.size(), 2u);
    // The same server change that was a conflict before now becomes a change to the file, as the
    // box read back below shows.
    EXPECT_EQ(taken.actions[0].kind, ActionKind::COMPLETE_LOCAL);
    std::ifstream in(task_file_);
    std::string first_line;
    std::getline(in, first_line);
    EXPECT_EQ(first_line, "- [x] Renew passport @id(passport)");
}

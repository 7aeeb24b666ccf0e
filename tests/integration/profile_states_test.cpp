// Desktop profiles and their state files, through the sync service against a real Radicale:
// two profiles on one collection (task files with tasks of the same title) and one profile
// switched to another collection and back behave as the command line does, and a profile
// made before states were kept per task file and collection keeps working when moved.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "desktop/service.hpp"
#include "pellory_bridge/engine/state/state.hpp"
#include "pellory_bridge/engine/store/caldav_store.hpp"
#include "support/dav_server.hpp"

using namespace pellory_bridge;
using namespace pellory_bridge::desktop;
namespace fs = std::filesystem;

namespace {

const char* const USER = "sam";
const char* const PASSWORD = "pw";

class ProfileStates : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::canonical(dir_.path());
        for (const char* name : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"})
            ::setenv(name, (root_ / name).c_str(), 1);
        server_ = pellory_test::DavServer::start({.username = USER, .password = PASSWORD});
    }
    void TearDown() override {
        for (const char* name : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"})
            ::unsetenv(name);
    }

    fs::path tasks(const std::string& name, const std::string& text) const {
        const fs::path path = root_ / "notes" / name;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::trunc) << text;
        return path;
    }

    static Profile profile(const fs::path& task_file, const std::string& url) {
        return Profile::create({.name = task_file.stem().string(),
                                .source_path = task_file.string(),
                                .collection_url = url,
                                .username = USER});
    }

    static Profile moved(const Profile& p, const std::string& url) {
        Profile::Fields f = p.fields();
        f.collection_url = url;
        return Profile(f);
    }

    std::map<std::string, std::optional<std::string>> etags(const std::string& url) const {
        AppConfig config;
        config.collection_url = url;
        config.username = USER;
        config.password = PASSWORD;
        std::map<std::string, std::optional<std::string>> out;
        for (const auto& [uid, task] :
             connected_store(config, [](CalDAVStore& store) { return store.list_tasks(); }))
            out[uid] = task.etag;
        return out;
    }

    // A run that writes nothing: every action a noop.
    void expect_settled(const Profile& p) const {
        const SyncResult result = service_.sync(p, PASSWORD);
        EXPECT_FALSE(result.other_state);
        EXPECT_FALSE(result.stopped_on_conflicts);
        for (const SyncAction& action : result.actions)
            EXPECT_EQ(action.kind, ActionKind::NOOP) << p.name() << ": " << action.source_id;
    }

    pellory_test::TempDir dir_;
    fs::path root_;
    std::unique_ptr<pellory_test::DavServer> server_;
    const SyncService service_{};
};

TEST_F(ProfileStates, TwoProfilesShareOneCollection) {
    const std::string url = server_->make_collection("shared");
    const Profile work =
        profile(tasks("work.md", "- [ ] Buy milk\n- [ ] Report @id(report)\n"), url);
    const Profile home = profile(tasks("home.md", "- [ ] Buy milk\n- [ ] Plants\n"), url);
    const fs::path work_state = service_.config_for(work, PASSWORD).state_path;
    const fs::path home_state = service_.config_for(home, PASSWORD).state_path;
    EXPECT_NE(work_state, home_state);
    EXPECT_EQ(work_state.parent_path(), root_ / "XDG_STATE_HOME" / "pellory");
    EXPECT_TRUE(work_state.filename().string().starts_with("work.md-"));

    EXPECT_EQ(service_.sync(work, PASSWORD).action_count, 2u);
    const auto work_objects = etags(url);

    // "Buy milk" is in both: the first run of home stops, naming work's state and the sign
    // that its objects belong to another task file.
    const SyncResult stopped = service_.sync(home, PASSWORD);
    ASSERT_TRUE(stopped.other_state);
    EXPECT_EQ(stopped.other_state->task_count, 1u);
    EXPECT_EQ(stopped.other_state->not_in_file, 1u);
    EXPECT_EQ(stopped.other_state->other_count, 0u);
    EXPECT_FALSE(fs::exists(home_state));
    EXPECT_EQ(server_->count_objects(url), 2);

    // A new state beside them: home's tasks are written, work's left as they were.
    const SyncResult started = service_.sync(home, PASSWORD, {.new_state = true});
    EXPECT_FALSE(started.other_state);
    EXPECT_EQ(server_->count_objects(url), 4);
    for (const auto& [uid, etag] : work_objects)
        EXPECT_EQ(etags(url).at(uid), etag) << uid;
    expect_settled(work);
    expect_settled(home);
}

TEST_F(ProfileStates, ProfileSwitchedToAnotherCollectionAndBack) {
    const std::string first = server_->make_collection("first");
    const std::string second = server_->make_collection("second");
    const Profile p = profile(tasks("week.md", "- [ ] One\n- [ ] Two\n"), first);
    service_.sync(p, PASSWORD);
    const auto first_objects = etags(first);

    const Profile switched = moved(p, second);
    EXPECT_NE(service_.config_for(switched, PASSWORD).state_path,
              service_.config_for(p, PASSWORD).state_path);
    EXPECT_EQ(service_.sync(switched, PASSWORD).action_count, 2u);
    EXPECT_EQ(server_->count_objects(second), 2);
    EXPECT_EQ(etags(first), first_objects);
    expect_settled(switched);
    expect_settled(p);  // back: its own state again
    EXPECT_EQ(etags(first), first_objects);
}

// A profile made before keeps its state file under the data directory; that state records the
// collection it was made for, and a move to another collection goes on with a state of its own
// there instead of finding every task missing.
TEST_F(ProfileStates, OlderProfileStateStaysWithItsCollection) {
    const std::string first = server_->make_collection("older");
    const std::string second = server_->make_collection("newer");
    const Profile p = profile(tasks("old.md", "- [ ] One\n- [ ] Two\n"), first);
    service_.sync(p, PASSWORD);
    const fs::path legacy = root_ / "XDG_DATA_HOME" / "Pellory" / "state" / (p.id() + ".json");
    fs::create_directories(legacy.parent_path());
    fs::rename(service_.config_for(p, PASSWORD).state_path, legacy);
    EXPECT_EQ(service_.config_for(p, PASSWORD).state_path, legacy);
    expect_settled(p);
    EXPECT_EQ(load_state(legacy, p.source_path()).collection_url, first);

    const Profile switched = moved(p, second);
    const SyncResult result = service_.sync(switched, PASSWORD);
    EXPECT_EQ(result.action_count, 2u);
    EXPECT_EQ(server_->count_objects(second), 2);
    EXPECT_EQ(load_state(legacy, p.source_path()).collection_url, first);
    expect_settled(switched);
    expect_settled(p);
}

}  // namespace

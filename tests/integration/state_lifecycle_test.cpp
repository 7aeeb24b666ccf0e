// The lives of state files as users lead them, with the `pellory` program against a real
// Radicale on loopback: several task files and collections side by side, a moved server, a
// renamed folder, a lost state restored or rebuilt, a phone's edit and a phone's copy. Every
// story ends with each task on the server exactly once, no other file's task changed, and a
// next sync of every configuration that does nothing.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pellory_bridge/engine/plan/planner.hpp"
#include "pellory_bridge/engine/state/state.hpp"
#include "pellory_bridge/engine/store/caldav_store.hpp"
#include "pellory_bridge/taskfile/parser.hpp"
#include "support/cli_process.hpp"
#include "support/dav_server.hpp"
#include "support/files.hpp"

namespace fs = std::filesystem;
using pellory_bridge::RemoteTask;
using pellory_test::CliResult;

namespace {

using pellory_test::read_file;

// Exit code of a sync that refuses to run because its state is missing where the server already
// holds matching tasks, or belongs to another collection or source file.
constexpr int EXIT_STATE = 5;
// Exit code of a sync that stopped on a conflict.
constexpr int EXIT_CONFLICT = 7;

// Creates missing parent folders and replaces any earlier content. Binary mode keeps the newlines
// as given, and the stream is closed before the function returns, so a program started next sees
// the whole file.
void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Started at the first call and shared by every story in the process. Stories therefore keep apart
// by collection name, not by server.
pellory_test::DavServer& server() {
    static std::unique_ptr<pellory_test::DavServer> instance = pellory_test::DavServer::start();
    return *instance;
}

// One configuration: its file, its task file and the collection it names.
struct Setup {
    // This file is what the program reads. The other two fields repeat what it says for the
    // helpers' use, so a change to the file has to be matched here, as set_url does.
    fs::path config;
    fs::path tasks;
    std::string url;
};

// The world of one story: a temporary root with its own home directory, the configurations made in
// it and the helpers that act as the user, as another client and as the final check. A story calls
// init, then sync and the edits it needs; expect_all_settled afterwards goes over every
// configuration that init recorded. The program runs as a separate process, while objects, etags
// and expect_settled look at the server and state directly through the engine.
class Lifecycle {
  public:
    explicit Lifecycle(const std::string& story) : story_(story) {
        // A temporary directory can lie behind a symbolic link. Resolving it once means that every
        // path built from root_ is already in its resolved form.
        root_ = fs::canonical(tmp_.path());
        home_ = root_ / "home";
        fs::create_directories(home_);
    }

    const fs::path& root() const { return root_; }
    // The default place for state when XDG_STATE_HOME is empty, as run sets it.
    fs::path state_home() const { return home_ / ".local" / "state" / "pellory"; }

    std::string collection(const std::string& name) {
        // The story's name is the prefix because all stories share one server: "old" in
        // server-moved-and-back becomes "server-moved-and-back-old".
        return server().make_collection(story_ + "-" + name);
    }

    // HOME leads to the story's own directory and the XDG variables are empty, so default paths
    // resolve below home_ and the real user's state is never used.
    CliResult run(const std::vector<std::string>& args) const {
        pellory_test::CliOptions o;
        o.env = {{"PELLORY_CALDAV_USERNAME", "test"},
                 {"PELLORY_CALDAV_PASSWORD", "secret"},
                 {"HOME", home_.string()},
                 {"XDG_STATE_HOME", ""},
                 {"XDG_CACHE_HOME", ""}};
        o.cwd = root_;
        return pellory_test::run_cli(pellory_test::pellory_binary(), args, o);
    }

    // `pellory init` for a task file and a collection, as a user starts.
    Setup init(const std::string& name, const fs::path& tasks, const std::string& url) {
        // The name may contain a folder: "notes/pellory" puts the configuration at
        // notes/pellory.toml, next to the task file, so that both move when the folder is renamed.
        Setup setup{root_ / (name + ".toml"), tasks, url};
        const CliResult r =
            run({"init", "-c", setup.config.string(), "--url", url, tasks.string()});
        EXPECT_TRUE(r.exited_with(0)) << r.describe() << r.err;
        // Stores a copy. A later set_url changes the caller's Setup and the file but not this one,
        // so a story that changes the URL has to end with the original for expect_all_settled to
        // look at the right collection.
        setups_.push_back(setup);
        return setup;
    }

    CliResult sync(const Setup& setup, std::vector<std::string> more = {}) const {
        std::vector<std::string> args = {"sync", "-c", setup.config.string()};
        args.insert(args.end(), more.begin(), more.end());
        return run(args);
    }

    // The check isn't fatal: a story goes on after a wrong exit code, and the test then skips the
    // final check.
    void expect_sync(const Setup& setup, int code, std::vector<std::string> more = {}) const {
        const CliResult r = sync(setup, std::move(more));
        EXPECT_TRUE(r.exited_with(code)) << setup.config << ": " << r.describe() << "\n" << r.err;
    }

    // The state path the configuration names, "~" expanded.
    fs::path state_path(const Setup& setup) const {
        const std::string text = read_file(setup.config);
        // The search begins at the [state] heading, so a path key in an earlier section isn't
        // taken by mistake. The leading newline ties the match to the start of a line.
        const std::size_t at = text.find("\npath = \"", text.find("[state]"));
        // Nine characters lead up to the value: the newline and the eight of path = " with its
        // quote.
        const std::size_t start = at + 9;
        std::string path = text.substr(start, text.find('"', start) - start);
        // Expanded against the story's home and not the test process's own, since that is the HOME
        // the program was given.
        if (path.starts_with("~/"))
            path = (home_ / path.substr(2)).string();
        return path;
    }

    void set_url(Setup& setup, const std::string& url) {
        std::string text = read_file(setup.config);
        // Nineteen characters precede the value: the newline, fourteen for the key, three for the
        // equals sign with its spaces, and the quote.
        const std::size_t at = text.find("\ncollection_url = \"") + 19;
        // Replaces only what stands between the quotes; the rest of the configuration, the state
        // path above all, stays as init wrote it. That is how a moved server meets the old state.
        text.replace(at, text.find('"', at) - at, url);
        write_file(setup.config, text);
        setup.url = url;
    }

    // The collection's objects, by UID, as the engine lists them.
    static std::map<std::string, RemoteTask> objects(const std::string& url) {
        // Goes to the server without the program or its configuration file, so the answer doesn't
        // depend on the state under test. Each call lists afresh; a result kept in a variable is a
        // snapshot.
        pellory_bridge::AppConfig config;
        config.collection_url = url;
        config.username = "test";
        config.password = "secret";
        return pellory_bridge::connected_store(
            config, [](pellory_bridge::CalDAVStore& store) { return store.list_tasks(); });
    }

    // Another client (a phone) replaces an object with `edit` applied to its text.
    static void phone_edit(const std::string& url, const std::string& uid,
                           const std::function<void(std::string&)>& edit) {
        // Throws if the collection has no such UID, which ends the story as a failure.
        const RemoteTask object = objects(url).at(uid);
        std::string text = object.raw_data;
        edit(text);
        std::string href = object.href;
        // The listing may give an href as a path on the server, while the request needs a full
        // URL.
        if (href.starts_with("/"))
            href = server().base_url() + href;
        // Sent without If-Match, so it overwrites whatever is there, and the new ETag is what the
        // next sync notices.
        const auto reply =
            server().request("PUT", href, text, {"Content-Type: text/calendar; charset=utf-8"});
        // The status is 204 for a replaced object or 201 for a created one. A failure here returns
        // only from phone_edit; the story itself continues.
        ASSERT_TRUE(reply.status == 201 || reply.status == 204) << reply.status;
    }

    // Each task of the configuration is on its collection exactly once: under the UID its state
    // records, with its markers, and no other object of its bridge carries its source ID except
    // the copies named. Then a next sync writes nothing.
    // A copy another client made of one of Pellory's objects: not one of its tasks.
    void note_copy(const std::string& uid) { copies_.insert(uid); }

    // Checks one configuration against its file, state and collection. Fatal checks leave only
    // this function, and the traces name the configuration and task in the failure message.
    void expect_settled(const Setup& setup) const {
        SCOPED_TRACE(setup.config.string());
        const pellory_bridge::BridgeState state =
            pellory_bridge::load_state(state_path(setup), setup.tasks);
        // Taken before the sync below, so it shows what the story left behind and not what this
        // check's own sync might have repaired.
        const auto listed = objects(setup.url);
        for (const pellory_bridge::LocalTask& task : pellory_bridge::parse_file(setup.tasks)) {
            SCOPED_TRACE(task.source_id);
            ASSERT_EQ(state.entries.count(task.source_id), 1u);
            const std::string& uid = state.entries.at(task.source_id).uid;
            // The UID follows from the bridge ID and the source ID alone. This is why a rebuild
            // under the old bridge ID finds the same objects again.
            EXPECT_EQ(uid, pellory_bridge::uid_for(state.bridge_id, task.source_id));
            ASSERT_EQ(listed.count(uid), 1u);
            EXPECT_EQ(listed.at(uid).bridge_id, state.bridge_id);
            EXPECT_EQ(listed.at(uid).source_id, task.source_id);
            // Counts the objects that claim to be this task. After phone-made-copy two objects
            // carry the markers of "report"; the noted copy is left out, so the count is 1. An
            // unexpected duplicate would make it 2.
            int carriers = 0;
            for (const auto& [other_uid, object] : listed) {
                if (object.bridge_id == state.bridge_id && object.source_id == task.source_id &&
                    copies_.count(other_uid) == 0)
                    ++carriers;
            }
            EXPECT_EQ(carriers, 1);
        }
        // A real sync, not a preview. Exit code 0 alone isn't enough, because a run that wrote
        // something would also succeed, so each action in the JSON output must be a noop.
        const CliResult r = sync(setup, {"--json"});
        ASSERT_TRUE(r.exited_with(0)) << r.describe() << r.err;
        for (const auto& action : nlohmann::json::parse(r.out))
            EXPECT_EQ(action["action"], "noop") << action.dump();
    }

    // Every configuration made with init that still exists (a renamed folder took one along).
    void expect_all_settled() const {
        // A configuration that moved with its folder no longer exists at the recorded path and is
        // skipped; its story has to call expect_settled for the new place itself.
        for (const Setup& setup : setups_) {
            if (fs::exists(setup.config))
                expect_settled(setup);
        }
    }

    // UID and ETag of every object, to show that a story left some untouched.
    static std::map<std::string, std::optional<std::string>> etags(const std::string& url) {
        // An ETag changes when an object is written, so equal maps before and after mean that no
        // object was touched. Objects without an ETag keep an empty optional.
        std::map<std::string, std::optional<std::string>> out;
        for (const auto& [uid, object] : objects(url))
            out[uid] = object.etag;
        return out;
    }

  private:
    std::string story_;
    pellory_test::TempDir tmp_;
    fs::path root_;
    fs::path home_;
    std::vector<Setup> setups_;
    // UIDs that expect_settled leaves out of its count of carriers.
    std::set<std::string> copies_;
};

struct Story {
    // Serves three purposes: prefix of the story's collections, part of the test's name and the
    // text printed for the parameter. It must therefore be unique.
    const char* name;
    std::function<void(Lifecycle&)> live;
};

// Shares "Buy milk" and "Call Anna" with HOME, while "report" is in this list alone. The refusal
// in two-files-one-collection counts on it: 2 tasks in common and 1 that the other file lacks.
const char* const WORK = "- [ ] Buy milk\n- [ ] Write report @id(report)\n- [ ] Call Anna\n";
const char* const HOME = "- [ ] Buy milk\n- [ ] Water plants\n- [ ] Call Anna\n";

// Built once, at the first call. A fatal check inside a story returns from its lambda only, so the
// test body still runs on and has to look for failures itself.
const std::vector<Story>& stories() {
    static const std::vector<Story> all = {
        {"two-files-one-collection",
         [](Lifecycle& l) {
             const std::string url = l.collection("shared");
             write_file(l.root() / "work.md", WORK);
             write_file(l.root() / "home.md", HOME);
             const Setup work = l.init("work", l.root() / "work.md", url);
             const Setup home = l.init("home", l.root() / "home.md", url);
             // The collection is the same, so the difference must come from the task file.
             EXPECT_NE(l.state_path(work), l.state_path(home));
             EXPECT_EQ(l.state_path(work).parent_path(), l.state_home());
             EXPECT_TRUE(l.state_path(work).filename().string().starts_with("work.md-"));
             l.expect_sync(work, 0);
             // Taken before home touches the collection, for the comparison at the end of the
             // story.
             const auto work_objects = Lifecycle::etags(url);

             // "Buy milk" and "Call Anna" are in both: the first sync of home is refused, and
             // the refusal names both ways out.
             const CliResult refused = l.sync(home);
             EXPECT_TRUE(refused.exited_with(EXIT_STATE)) << refused.describe();
             EXPECT_TRUE(contains(refused.err, "under bridge ID")) << refused.err;
             EXPECT_TRUE(contains(refused.err, "(2 tasks)")) << refused.err;
             EXPECT_TRUE(contains(refused.err, "`pellory rebuild-state --bridge-id"))
                 << refused.err;
             // The collection holds three objects of work; two match tasks in home, which leaves
             // "report".
             EXPECT_TRUE(contains(refused.err, "also holds 1 task that this file does not have"))
                 << refused.err;
             EXPECT_TRUE(contains(refused.err, "`pellory sync --new-state`")) << refused.err;
             // The refused run must not leave a state file behind, or the next sync would start
             // from it.
             EXPECT_FALSE(fs::exists(l.state_path(home)));
             l.expect_sync(home, 0, {"--new-state"});
             // Three and three, although two tasks have the same text: the new state has a bridge
             // ID of its own, so its UIDs differ from those of work.
             EXPECT_EQ(Lifecycle::objects(url).size(), 6u);
             // None of work's objects was rewritten while home added its own.
             for (const auto& [uid, etag] : work_objects)
                 EXPECT_EQ(Lifecycle::etags(url).at(uid), etag) << uid;
         }},
        {"one-file-two-collections",
         [](Lifecycle& l) {
             write_file(l.root() / "tasks.md", WORK);
             const Setup a = l.init("a", l.root() / "tasks.md", l.collection("a"));
             const Setup b = l.init("b", l.root() / "tasks.md", l.collection("b"));
             // Here the task file is the same, so the collection must make the difference.
             EXPECT_NE(l.state_path(a), l.state_path(b));
             l.expect_sync(a, 0);
             l.expect_sync(b, 0);
             // Each collection received all three tasks; the sync to the first didn't make the
             // second one think its work was done.
             EXPECT_EQ(Lifecycle::objects(a.url).size(), 3u);
             EXPECT_EQ(Lifecycle::objects(b.url).size(), 3u);
         }},
        {"server-moved-and-back",
         [](Lifecycle& l) {
             write_file(l.root() / "tasks.md", WORK);
             const std::string old_url = l.collection("old");
             const std::string new_url = l.collection("new");
             Setup setup = l.init("moved", l.root() / "tasks.md", old_url);
             l.expect_sync(setup, 0);

             // Another spelling of the same collection is the same collection.
             l.set_url(setup, old_url.substr(0, old_url.size() - 1));
             // The URL now lacks its last character, the closing slash. With exit code 0, the
             // address recorded in the state still counts as the same collection.
             l.expect_sync(setup, 0);

             l.set_url(setup, new_url);
             const CliResult refused = l.sync(setup);
             EXPECT_TRUE(refused.exited_with(EXIT_STATE)) << refused.describe();
             EXPECT_TRUE(contains(refused.err,
                                  "State belongs to collection " + old_url + ", not " + new_url))
                 << refused.err;
             EXPECT_TRUE(contains(refused.err, "set caldav.collection_url")) << refused.err;
             // The refusal also offers a fresh state path for the new collection, as an
             // alternative to going back to the old URL.
             EXPECT_TRUE(contains(refused.err, "path = \"~/.local/state/pellory/tasks.md-"))
                 << refused.err;
             // The refusal came before any write, so the new collection is still empty.
             EXPECT_TRUE(Lifecycle::objects(new_url).empty());

             // Going back works because the refused run left the state as it was. It also brings
             // the file in line again with the Setup that init recorded.
             l.set_url(setup, old_url);
             l.expect_sync(setup, 0);
         }},
        {"folder-renamed-then-rebuilt",
         [](Lifecycle& l) {
             write_file(l.root() / "notes" / "tasks.md", WORK);
             const std::string url = l.collection("renamed");
             const Setup before = l.init("notes/pellory", l.root() / "notes" / "tasks.md", url);
             l.expect_sync(before, 0);
             // Read before the rename, while the state and the task file's path still agree.
             const std::string bridge =
                 pellory_bridge::load_state(l.state_path(before), before.tasks).bridge_id;
             fs::rename(l.root() / "notes", l.root() / "archive");
             // Written out by hand because the program must not run init again: the moved
             // configuration still names the state made for the old folder. It isn't in the
             // recorded setups, so the story checks it itself.
             const Setup after{l.root() / "archive" / "pellory.toml",
                               l.root() / "archive" / "tasks.md", url};
             const CliResult refused = l.sync(after);
             EXPECT_TRUE(refused.exited_with(EXIT_STATE)) << refused.describe();
             EXPECT_TRUE(contains(refused.err, "State belongs to a different source file"));
             EXPECT_TRUE(contains(refused.err,
                                  ". If the task file was moved, move the state file "
                                  "aside and run `pellory rebuild-state --bridge-id " +
                                      bridge + "`\n"))
                 << refused.err;
             // The way out it names: move the state aside, rebuild.
             fs::rename(l.state_path(after), l.root() / "aside.json");
             // The state file has just been moved aside, so the rebuild starts from the task file
             // and the server, with the bridge ID that ties the two together.
             const CliResult rebuilt =
                 l.run({"rebuild-state", "-c", after.config.string(), "--bridge-id", bridge});
             EXPECT_TRUE(rebuilt.exited_with(0)) << rebuilt.describe() << rebuilt.err;
             EXPECT_TRUE(contains(rebuilt.out, "with 3 tasks")) << rebuilt.out;
             l.expect_settled(after);
             // Still three: the rebuild took over the existing objects and the following sync
             // created no second set.
             EXPECT_EQ(Lifecycle::objects(url).size(), 3u);
         }},
        {"state-deleted-backup-restored",
         [](Lifecycle& l) {
             write_file(l.root() / "tasks.md", WORK);
             const Setup setup = l.init("restored", l.root() / "tasks.md", l.collection("bak"));
             l.expect_sync(setup, 0);
             // The second sync leaves the previous state as the backup. That backup knows three
             // tasks, while the server holds four objects.
             write_file(l.root() / "tasks.md", std::string(WORK) + "- [ ] Added later\n");
             l.expect_sync(setup, 0);
             const fs::path state = l.state_path(setup);
             fs::remove(state);
             const CliResult refused = l.sync(setup);
             EXPECT_TRUE(refused.exited_with(EXIT_STATE)) << refused.describe();
             // The message gives the exact copy to make, and the story then follows it.
             EXPECT_TRUE(contains(refused.err, "restore the backup (copy " + state.string() +
                                                   ".bak to " + state.string() + ")"))
                 << refused.err;
             fs::copy_file(state.string() + ".bak", state);
             l.expect_sync(setup, 0);  // the task added after the backup is adopted
             // Four and not five: the object of the later task was recognised as its own although
             // the restored state doesn't mention it.
             EXPECT_EQ(Lifecycle::objects(setup.url).size(), 4u);
         }},
        {"state-deleted-rebuilt-with-phone-edit",
         [](Lifecycle& l) {
             write_file(l.root() / "tasks.md", WORK);
             const Setup setup = l.init("edited", l.root() / "tasks.md", l.collection("edit"));
             l.expect_sync(setup, 0);
             const pellory_bridge::BridgeState before =
                 pellory_bridge::load_state(l.state_path(setup), setup.tasks);
             // Kept from the old state, because the edit and the later checks need the UID after
             // that state is deleted.
             const std::string report = before.entries.at("report").uid;
             Lifecycle::phone_edit(setup.url, report, [](std::string& text) {
                 // Nineteen is the length of STATUS:NEEDS-ACTION, so exactly that text is swapped
                 // and the line ending stays.
                 text.replace(text.find("STATUS:NEEDS-ACTION"), 19, "STATUS:COMPLETED");
             });
             fs::remove(l.state_path(setup));
             // Without the backup, restoring is no longer possible and only a rebuild remains.
             fs::remove(l.state_path(setup).string() + ".bak");
             const CliResult refused = l.sync(setup);
             EXPECT_TRUE(refused.exited_with(EXIT_STATE)) << refused.describe();
             // State and backup are both gone, yet the refusal still names the right bridge ID for
             // the rebuild.
             EXPECT_TRUE(contains(refused.err, "--bridge-id " + before.bridge_id + "`"));
             const CliResult rebuilt = l.run(
                 {"rebuild-state", "-c", setup.config.string(), "--bridge-id", before.bridge_id});
             EXPECT_TRUE(rebuilt.exited_with(0)) << rebuilt.describe() << rebuilt.err;

             // Nobody knows which side changed: a conflict, not a silent reopening.
             const CliResult stopped = l.sync(setup);
             EXPECT_TRUE(stopped.exited_with(EXIT_CONFLICT)) << stopped.describe();
             EXPECT_TRUE(contains(stopped.err,
                                  "state was rebuilt; the task file and the server "
                                  "differ"))
                 << stopped.err;
             // The stopped run left the phone's change on the server.
             EXPECT_TRUE(
                 contains(Lifecycle::objects(setup.url).at(report).raw_data, "STATUS:COMPLETED"));
             // The user takes the phone's change into the file and lets it stand.
             write_file(l.root() / "tasks.md",
                        "- [ ] Buy milk\n- [x] Write report @id(report)\n- [ ] Call Anna\n");
             // File and server now agree that the task is done, but the rebuilt state still has no
             // common baseline for it. Choosing the file's side settles that, and the object stays
             // completed.
             l.expect_sync(setup, 0, {"--resolve-local-id", "report"});
             EXPECT_TRUE(
                 contains(Lifecycle::objects(setup.url).at(report).raw_data, "STATUS:COMPLETED"));
         }},
        {"phone-made-copy",
         [](Lifecycle& l) {
             write_file(l.root() / "tasks.md", WORK);
             const Setup setup = l.init("copied", l.root() / "tasks.md", l.collection("copy"));
             l.expect_sync(setup, 0);
             const pellory_bridge::BridgeState before =
                 pellory_bridge::load_state(l.state_path(setup), setup.tasks);
             const std::string original = before.entries.at("report").uid;
             // The phone's "duplicate": every property, markers included, under a new UID
             // that sorts after the original's.
             std::string copy = Lifecycle::objects(setup.url).at(original).raw_data;
             // The four skips "UID:" itself. Only the value is replaced, so the copy keeps the
             // bridge and source markers of the original and looks like a second "report".
             copy.replace(copy.find("UID:") + 4, original.size(), "zz-phone-copy");
             // If-None-Match: * lets the request create an object but never replace one, so 201 is
             // the only right answer.
             const auto reply = server().request(
                 "PUT", setup.url + "zz-phone-copy.ics", copy,
                 {"Content-Type: text/calendar; charset=utf-8", "If-None-Match: *"});
             ASSERT_EQ(reply.status, 201);
             // Recorded before the rebuild, to show at the end that neither the rebuild nor the
             // sync in expect_settled wrote to the copy.
             const auto copy_etag = Lifecycle::etags(setup.url).at("zz-phone-copy");

             fs::remove(l.state_path(setup));
             fs::remove(l.state_path(setup).string() + ".bak");
             const CliResult rebuilt = l.run(
                 {"rebuild-state", "-c", setup.config.string(), "--bridge-id", before.bridge_id});
             EXPECT_TRUE(rebuilt.exited_with(0)) << rebuilt.describe() << rebuilt.err;
             EXPECT_TRUE(contains(rebuilt.out, "Foreign copy of report left alone")) << rebuilt.out;
             // Has to come before expect_settled, which would otherwise count two carriers of
             // "report".
             l.note_copy("zz-phone-copy");
             l.expect_settled(setup);
             // The state must point to the original object; had the rebuild picked the copy, later
             // changes to the task would go to the wrong one.
             EXPECT_EQ(pellory_bridge::load_state(l.state_path(setup), setup.tasks)
                           .entries.at("report")
                           .uid,
                       original);
             EXPECT_EQ(Lifecycle::etags(setup.url).at("zz-phone-copy"), copy_etag);
         }},
    };
    return all;
}

// GoogleTest finds this by its name and argument type when it prints a parameter. A failure then
// shows the story's name instead of the raw bytes of the struct.
void PrintTo(const Story& story, std::ostream* out) {
    *out << story.name;
}

class StateLifecycle : public ::testing::TestWithParam<Story> {};

TEST_P(StateLifecycle, EndsWithEachTaskOnceAndNothingLeftToDo) {
    Lifecycle life(GetParam().name);
    GetParam().live(life);
    // A story that failed may have stopped halfway, and checking its unfinished setups would only
    // bury the first failure under others. HasFailure counts non-fatal failures as well.
    if (!HasFailure())
        life.expect_all_settled();
}

INSTANTIATE_TEST_SUITE_P(Stories, StateLifecycle, ::testing::ValuesIn(stories()),
                         [](const ::testing::TestParamInfo<Story>& story) {
                             // GoogleTest allows only letters, digits and underscores in a
                             // parameter's test name, so phone-made-copy becomes phone_made_copy.
                             std::string name = story.param.name;
                             for (char& c : name) {
                                 if (c == '-')
                                     c = '_';
                             }
                             return name;
                         });

}  // namespace

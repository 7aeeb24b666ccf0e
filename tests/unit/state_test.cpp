/*
 * Checks how the bridge state is rendered, saved, loaded and journalled, using real files in a
 * temporary directory that belongs to one test. Most tests put a state or raw text at one path,
 * call load or save, and compare the bytes on disk, the loaded value or the error text. The later
 * tests append journal records, read them back and fold them into a state, with or without a
 * listing of what the server holds. HOME and the working directory belong to the whole process, so
 * the tests that change them put them back at their end.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "pellory_bridge/engine/state/state.hpp"
#include "pellory_bridge/engine/state/state_journal.hpp"
#include "pellory_bridge/errors.hpp"
#include "pellory_bridge/platform/atomic_file.hpp"
#include "support/files.hpp"

using namespace pellory_bridge;
namespace fs = std::filesystem;

namespace {

// Copies the stream buffer in binary mode, so comparisons also cover line ends and bytes that are
// not valid UTF-8. A file that cannot be opened gives an empty string, not an error, which is why
// the golden test first checks that its text is not empty.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Truncates first, so a loop can reuse one path and start from exactly the given text. The stream
// closes on return, which makes the content visible to the next reader. The parent directory must
// already exist.
void write_bytes(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Pins the shared helper to StateError, so the tests below pass only the call and compare the
// text.
std::string message_of(const std::function<void()>& call) {
    return pellory_test::message_of<StateError>(call);
}

// The state that tests/data/state/golden.json holds.
BridgeState golden_state() {
    BridgeState s;
    s.bridge_id = "0b8a9c4e-6f1d-4c2a-9e3b-5d7f1a2c4e60";
    // This file need not exist: the golden test loads the state with this same text as the task
    // file, and the comparison still has to succeed.
    s.source_path = "/nonexistent-pellory/J\u00fcrgen/Aufgaben/t\u00e2ches.md";
    s.collection_url = "https://dav.example/calendars/j%C3%BCrgen/tasks/";
    s.successful_syncs = 12;
    // Inserted out of order: the file lists them by code point.
    StateEntry alpha{"alpha",
                     "pellory-4b6d8f0a-2c4e-5a6c-8e0a-4c6e8a0c2e4a@local",
                     "/dav/alpha.ics",
                     "\"a\tb\"",
                     std::nullopt,
                     -1,
                     false};
    // The etag holds quotes, a backslash and the control byte 0x01, which JSON must escape, so the
    // golden bytes pin the escaping as well as the layout. This is also the one entry with both
    // trailing flags set.
    StateEntry zeta{"Zeta",
                    "pellory-3a5c7e9b-1d3f-5b7d-9f1b-3d5f7b9d1f3b@local",
                    std::nullopt,
                    "W/\"x\\y\x01\"",
                    std::string(64, '0'),
                    3,
                    true,
                    true};
    StateEntry shopping{
        "Eink\u00e4ufe",
        "pellory-2f4e6a8c-0b1d-5f3a-9c5e-7a9b1c3d5e7f@local",
        "/dav/calendars/j\u00fcrgen/tasks/pellory-2f4e6a8c-0b1d-5f3a-9c5e-7a9b1c3d5e7f@local.ics",
        "\"33a64df5\"",
        "50c2ec47ef1b5ad3d58350903235d711c40c68a50cafc7913919ea0492b1cda6",
        0,
        false};
    // What was delivered, the base of a three-sided comparison: absent in the older entries.
    shopping.delivered = CanonicalTask{"Eink\u00e4ufe",
                                       "Milch \u00b7 Brot",
                                       "NEEDS-ACTION",
                                       "2024-05-01",
                                       std::int64_t{2},
                                       {"markt"},
                                       "- [ ] Milch \u00b7 Brot @id(Eink\u00e4ufe) #markt"};
    // No href, etag or hash, but a counter that is not zero: the golden file thereby fixes how
    // absent members are written.
    StateEntry digit{"2-digit",    "pellory-1d3c1a6e-7d1b-5e0a-8f5e-2b9c4d6e8f10@local",
                     std::nullopt, std::nullopt,
                     std::nullopt, 2,
                     false};
    for (const StateEntry& e : {alpha, zeta, shopping, digit})
        s.entries[e.source_id] = e;
    return s;
}

// Gives a test its own directory with an existing task file. The state file is not created, so a
// test starts in the situation of a first run.
class StateFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so the pattern must be a mutable
        // string and holds the real directory name afterwards.
        std::string pattern = (fs::temp_directory_path() / "pellory-state-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        // Expected messages and source paths are compared as text with resolved paths. If the
        // temporary directory were itself reached through a link, those comparisons would fail
        // without this step.
        dir_ = fs::canonical(pattern);
        tasks_ = dir_ / "tasks.md";
        write_bytes(tasks_, "- [ ] One\n");
        path_ = dir_ / "state.json";
    }
    // remove_all deletes symbolic links themselves and does not descend into their targets, so the
    // links some tests create do no harm here.
    void TearDown() override { fs::remove_all(dir_); }

    // Names beginning with a dot and the state file's name: temporary files of a save.
    std::vector<std::string> leftovers(const fs::path& state_path) const {
        // For state.json the prefix is ".state.json". The backup state.json.bak has no leading dot
        // and is not counted, while a temporary file named after the backup would match as well.
        std::vector<std::string> out;
        const std::string prefix = "." + state_path.filename().string();
        for (const auto& item : fs::directory_iterator(state_path.parent_path())) {
            const std::string name = item.path().filename().string();
            if (name.starts_with(prefix))
                out.push_back(name);
        }
        return out;
    }

    // The extra text goes in just before the closing brace, so it must begin with a comma. The
    // path passes through the JSON library to be quoted and escaped. Repeating a member in the
    // extra text overrides the earlier one, because nlohmann keeps the last value of a duplicate
    // name.
    std::string minimal_state(const std::string& extra = "") const {
        return R"({"schema_version": 1, "bridge_id": "b", "source_path": )" +
               nlohmann::json(tasks_.string()).dump() + extra + "}";
    }

    fs::path dir_;
    fs::path tasks_;
    fs::path path_;
};

}  // namespace

TEST_F(StateFile, WritesTheGoldenBytesAndRoundTrips) {
    const std::string golden =
        read_bytes(fs::path(PELLORY_SOURCE_DIR) / "tests/data/state/golden.json");
    ASSERT_FALSE(golden.empty());
    const BridgeState state = golden_state();
    // Rendering is compared before anything is saved, so a failure here points at the text itself
    // and not at the file writing.
    EXPECT_EQ(render_state(state), golden);

    save_state(path_, state);
    EXPECT_EQ(read_bytes(path_), golden);

    // The second argument must name the task file stored in the state, otherwise the load is
    // refused as belonging to another file.
    const BridgeState loaded = load_state(path_, state.source_path);
    EXPECT_EQ(loaded, state);
    // Saving what was just loaded must give the same bytes again, which shows that loading loses
    // nothing the file records.
    save_state(path_, loaded);
    EXPECT_EQ(read_bytes(path_), golden);

    // No entries: an empty object, and still one line feed at the end.
    BridgeState empty = new_state(tasks_);
    const std::string text = render_state(empty);
    EXPECT_NE(text.find("\n  \"entries\": {},\n"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("}\n") && !text.ends_with("\n\n"));
    EXPECT_EQ(state_as_dict(empty)["schema_version"], 1);

    // Text that is not UTF-8, in a member or in an entry's name, is written as the JSON tree
    // writes it: replaced, never refused.
    for (const bool in_name : {false, true}) {
        // The byte 0xFE cannot occur in UTF-8, and 0xC3 starts a two-byte character that never
        // gets its second byte. One pass puts such bytes in an entry's name, the other in an etag.
        BridgeState odd = golden_state();
        if (in_name) {
            odd.entries.emplace("k\xfe", StateEntry{"k", "u", {}, {}, {}, 0, false});
        } else {
            odd.entries.begin()->second.etag = "bad\xff\xc3";
        }
        // The expected text uses an indent of two, leaves non-ASCII characters unescaped and
        // substitutes U+FFFD for invalid bytes. With the library's default strict handler, dump
        // would throw instead.
        EXPECT_EQ(render_state(odd),
                  state_as_dict(odd).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) +
                      "\n");
    }
}

TEST_F(StateFile, MissingFileGivesAFreshStateEachTime) {
    const BridgeState first = load_state(path_, tasks_);
    // The directory sub does not exist, yet this spelling has to reduce to the same task file, so
    // resolving the path cannot depend on every component being on disk.
    const BridgeState second = load_state(path_, dir_ / "sub" / ".." / "tasks.md");
    // The third group must start with 4, the UUID version, and the fourth with 8, 9, a or b, the
    // variant bits.
    const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    EXPECT_TRUE(std::regex_match(first.bridge_id, uuid4)) << first.bridge_id;
    // Nothing was saved between the two loads, so each made up its own bridge ID. An ID becomes
    // lasting only once the state is saved.
    EXPECT_NE(first.bridge_id, second.bridge_id);
    EXPECT_EQ(first.source_path, tasks_.string());
    EXPECT_EQ(second.source_path, tasks_.string());
    EXPECT_EQ(first.successful_syncs, 0);
    EXPECT_TRUE(first.entries.empty());
    EXPECT_FALSE(fs::exists(path_));
}

// A state file and listing cache of their own per task file and collection, under the XDG
// directories, named so a person can tell whose they are; equivalent spellings of one
// collection share them.
TEST_F(StateFile, DefaultPathsPerTaskFileAndCollection) {
    const char* saved_home = std::getenv("HOME");
    // Copied into a string because a later setenv may invalidate the pointer that getenv returned.
    // After this, the pointer itself serves only to tell whether HOME was set at all.
    const std::string home = saved_home ? saved_home : "";
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    const auto paths = [&](const fs::path& source, const std::string& url) {
        return default_state_paths(source, url);
    };
    const std::string url = "https://dav.example.org/alice/tasks/";
    struct Case {
        const char* state_home;  // nullptr: unset
        const char* cache_home;
        fs::path state_dir;
        fs::path cache_dir;
    };
    // Empty and relative values count as unset, so the first three cases end in the same
    // directories under HOME. Only the absolute paths of the last case are used, with the
    // program's own directory appended.
    const std::vector<Case> cases = {
        {nullptr, nullptr, dir_ / "home/.local/state/pellory", dir_ / "home/.cache/pellory"},
        {"", "", dir_ / "home/.local/state/pellory", dir_ / "home/.cache/pellory"},
        {"relative/state", "relative", dir_ / "home/.local/state/pellory",
         dir_ / "home/.cache/pellory"},
        {"/x/state", "/x/cache", "/x/state/pellory", "/x/cache/pellory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state_home ? c.state_home : "(unset)");
        // Both variables are set or cleared in every pass, so a value from the previous case
        // cannot leak into this one.
        for (const auto& [variable, value] : {std::pair{"XDG_STATE_HOME", c.state_home},
                                              std::pair{"XDG_CACHE_HOME", c.cache_home}}) {
            if (value)
                ::setenv(variable, value, 1);
            else
                ::unsetenv(variable);
        }
        const StatePaths p = paths(tasks_, url);
        EXPECT_EQ(p.state.parent_path(), c.state_dir);
        EXPECT_EQ(p.cache.parent_path(), c.cache_dir);
        // State and cache share one stem and differ in directory and extension, so a person can
        // match the two files.
        EXPECT_EQ(p.state.stem(), p.cache.stem());
        EXPECT_EQ(p.state.extension(), ".json");
        EXPECT_EQ(p.cache.extension(), ".cache");
    }
    ::unsetenv("XDG_STATE_HOME");
    ::unsetenv("XDG_CACHE_HOME");

    const std::string name = paths(tasks_, url).state.filename().string();
    EXPECT_TRUE(name.starts_with("tasks.md-")) << name;
    // The name is 9 characters of "tasks.md-", 10 that tell task files and collections apart, and
    // 5 of ".json", 24 in total.
    EXPECT_EQ(name.size(), std::string("tasks.md-").size() + 10 + 5) << name;
    // A host in capitals, the default port 443 and a missing final slash do not make another
    // collection. If they did, respelling the URL would silently start a fresh state.
    EXPECT_EQ(paths(tasks_, "https://DAV.example.org:443/alice/tasks").state,
              paths(tasks_, url).state);
    EXPECT_NE(paths(tasks_, "https://dav.example.org/alice/work/").state, paths(tasks_, url).state);
    EXPECT_NE(paths(dir_ / "other.md", url).state, paths(tasks_, url).state);
    // The leading dot, the spaces and the parentheses each become an underscore, while the dot of
    // the extension stays. That makes 16 characters plus the hyphen, hence the 17 compared.
    EXPECT_EQ(paths(dir_ / ".My Tasks (2).md", url).state.filename().string().substr(0, 17),
              "_My_Tasks__2_.md-");
    if (saved_home)
        ::setenv("HOME", home.c_str(), 1);
    else
        ::unsetenv("HOME");
}

TEST_F(StateFile, MalformedFilesAreRejectedAndLeftAlone) {
    // The content cut at 10 loses its opening brace and so fails at the first character. Version
    // 1.0 is malformed although it equals 1, because the number must be written as an integer. The
    // two values beyond 64 bits exceed the signed maximum 9223372036854775807, the last one by
    // exactly one, and must be refused instead of wrapping to a negative count.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty file", ""},
        {"byte-order mark", "\xEF\xBB\xBF" + minimal_state()},
        {"invalid UTF-8", minimal_state(R"(, "x": "\xff")")},
        {"invalid JSON", minimal_state().substr(10)},
        {"top-level array", "[]"},
        {"top-level string", "\"state\""},
        {"top-level number", "1"},
        {"top-level null", "null"},
        {"version as text", R"({"schema_version": "1"})"},
        {"version with fraction", R"({"schema_version": 1.0})"},
        {"no source_path", R"({"schema_version": 1, "bridge_id": "b"})"},
        {"source_path not text", R"({"schema_version": 1, "bridge_id": "b", "source_path": 7})"},
        {"no bridge_id",
         R"({"schema_version": 1, "source_path": )" + nlohmann::json(tasks_.string()).dump() + "}"},
        {"bridge_id null", minimal_state(R"(, "bridge_id": null)")},
        {"entries not an object", minimal_state(R"(, "entries": [])")},
        {"entry not an object", minimal_state(R"(, "entries": {"a": "u"})")},
        {"entry without uid", minimal_state(R"(, "entries": {"a": {"source_id": "a"}})")},
        {"entry without source_id", minimal_state(R"(, "entries": {"a": {"uid": "u"}})")},
        {"counter as text",
         minimal_state(
             R"(, "entries": {"a": {"source_id": "a", "uid": "u", "missing_observations": "1"}})")},
        {"counter with fraction",
         minimal_state(
             R"(, "entries": {"a": {"source_id": "a", "uid": "u", "missing_observations": 1.5}})")},
        {"counter beyond 64 bits",
         minimal_state(R"(, "entries": {"a": {"source_id": "a", "uid": "u",)"
                       R"( "missing_observations": 18446744073709551615}})")},
        {"cancelled as text",
         minimal_state(
             R"(, "entries": {"a": {"source_id": "a", "uid": "u", "cancelled": "yes"}})")},
        {"etag as number",
         minimal_state(R"(, "entries": {"a": {"source_id": "a", "uid": "u", "etag": 5}})")},
        {"rebuilt as text",
         minimal_state(R"(, "entries": {"a": {"source_id": "a", "uid": "u", "rebuilt": "1"}})")},
        {"delivered not an object",
         minimal_state(R"(, "entries": {"a": {"source_id": "a", "uid": "u", "delivered": 5}})")},
        {"delivered without its title",
         minimal_state(R"(, "entries": {"a": {"source_id": "a", "uid": "u", "delivered": )"
                       R"({"source_id": "a", "status": "NEEDS-ACTION", "description": "x",)"
                       R"( "due": null, "priority": null, "tags": []}}})")},
        {"collection_url not text", minimal_state(R"(, "collection_url": null)")},
        {"successful_syncs as text", minimal_state(R"(, "successful_syncs": "many")")},
        {"successful_syncs beyond 64 bits",
         minimal_state(R"(, "successful_syncs": 9223372036854775808)")},
    };
    for (const auto& [name, content] : cases) {
        SCOPED_TRACE(name);
        write_bytes(path_, content);
        // The whole message is compared, so a syntax error and a wrong member type look the same
        // to the user. The detail is in the nested exception, checked further down.
        EXPECT_EQ(message_of([&] { load_state(path_, tasks_); }),
                  "Malformed state file: " + path_.string());
        EXPECT_EQ(read_bytes(path_), content);  // a failing load never repairs the file
    }

    // Unreadable: a directory where the file should be.
    fs::remove(path_);
    // Linux can open a directory for reading and fail only at the read itself, so this case must
    // not pass for a missing or empty file, which would yield a fresh state.
    fs::create_directory(path_);
    EXPECT_EQ(message_of([&] { load_state(path_, tasks_); }),
              "Malformed state file: " + path_.string());

    // The cause stays attached.
    fs::remove(path_);
    write_bytes(path_, "{");
    try {
        load_state(path_, tasks_);
        FAIL() << "no StateError";
    } catch (const StateError& e) {
        // rethrow_if_nested simply returns when nothing is nested, so this line fails if the load
        // throws a plain StateError without the parser's error inside.
        EXPECT_THROW(std::rethrow_if_nested(e), nlohmann::json::parse_error);
    }
}

// Fixes the order of the checks: version, then task file, then the rest. A file from another
// version may have any layout, so nothing else in it may be judged before its version is known.
TEST_F(StateFile, VersionAndSourceFileAreCheckedFirst) {
    const std::string VERSION = "Unsupported state schema version";
    const std::string FOREIGN = "State belongs to a different source file";
    const std::string other = nlohmann::json((dir_ / "other.md").string()).dump();
    const std::string ours = nlohmann::json(tasks_.string()).dump();
    // Cases with two defects show which one wins. Version 2 with another task file reports the
    // version, and entries of 5 with another task file reports the foreign file, not a malformed
    // one. A missing version counts as unsupported. In the last case, code that stopped at the NUL
    // would see our own path and accept the state, so the full text has to be compared.
    const std::vector<std::tuple<const char*, std::string, std::string>> cases = {
        {"version 2, rest missing", R"({"schema_version": 2})", VERSION},
        {"no version", R"({"bridge_id": "b", "source_path": )" + ours + "}", VERSION},
        {"version 0", R"({"schema_version": 0, "source_path": )" + ours + "}", VERSION},
        {"huge version", R"({"schema_version": 18446744073709551615})", VERSION},
        {"version 2 and other task file", R"({"schema_version": 2, "source_path": )" + other + "}",
         VERSION},
        {"other task file, rest broken",
         R"({"schema_version": 1, "entries": 5, "source_path": )" + other + "}", FOREIGN},
        {"path with NUL",
         R"({"schema_version": 1, "bridge_id": "b", "source_path": )" +
             nlohmann::json(tasks_.string() + std::string(1, '\0') + "x").dump() + "}",
         FOREIGN},
    };
    for (const auto& [name, content, expected] : cases) {
        SCOPED_TRACE(name);
        write_bytes(path_, content);
        // Only the beginning is compared, since what follows it depends on the case.
        EXPECT_EQ(message_of([&] { load_state(path_, tasks_); }).substr(0, expected.size()),
                  expected);
    }
}

TEST_F(StateFile, TaskFileIsComparedByResolvedPath) {
    fs::create_directory(dir_ / "real");
    write_bytes(dir_ / "real" / "tasks.md", "");
    // The link's target is relative and is resolved from the directory holding the link, so it
    // leads to dir_/real.
    fs::create_directory_symlink("real", dir_ / "link");
    fs::create_symlink("real/tasks.md", dir_ / "tasks-link.md");

    // Stored through a symbolic link; loaded through the real path, another link and a
    // relative path. The stored text is kept and written back unchanged.
    BridgeState state = new_state(dir_ / "real" / "tasks.md");
    const std::string stored = (dir_ / "link" / "." / "tasks.md").string();
    // Set by hand because a fresh state stores the resolved path, and this test needs a spelling
    // that still contains the link and the dot.
    state.source_path = stored;
    save_state(path_, state);
    const std::string saved = read_bytes(path_);

    const fs::path old_cwd = fs::current_path();
    // One of the spellings below is relative and only means something from this directory. There
    // link leads to real, its parent is dir_ again, and the path ends at dir_/real/tasks.md.
    fs::current_path(dir_);
    for (const fs::path& given :
         {dir_ / "real" / "tasks.md", dir_ / "tasks-link.md", fs::path("link/../real/tasks.md")}) {
        SCOPED_TRACE(given.string());
        BridgeState loaded;
        ASSERT_NO_THROW(loaded = load_state(path_, given));
        EXPECT_EQ(loaded.source_path, stored);
        save_state(path_, loaded);
        // Saving after a load through another spelling must not rewrite source_path, or the file
        // would change with each way of naming the task file.
        EXPECT_EQ(read_bytes(path_), saved);
    }
    fs::current_path(old_cwd);

    // Moved to another directory, or renamed.
    for (const fs::path& given : {dir_ / "tasks.md", dir_ / "real" / "renamed.md"}) {
        SCOPED_TRACE(given.string());
        // The message names both paths; the error carries the bridge ID, for the way out of
        // a moved folder.
        try {
            load_state(path_, given);
            ADD_FAILURE() << "loaded";
        } catch (const SourceMismatchError& e) {
            // The message quotes the path as stored, with its link and dot, and the path as given,
            // so the user recognises both.
            EXPECT_EQ(std::string(e.what()),
                      "State belongs to a different source file: " + path_.string() +
                          " was made for " + stored + ", not " + given.string());
            EXPECT_EQ(e.bridge_id(), state.bridge_id);
        }
    }
}

TEST_F(StateFile, MissingOptionalMembersTakeDefaults) {
    // Covers absent optional members, an unknown member inside an entry and one at the top level.
    // The unknown ones are ignored, and a counter of -1 is accepted as stored.
    write_bytes(path_, minimal_state(R"(, "entries": {)"
                                     R"("a": {"source_id": "a", "uid": "u1"},)"
                                     R"("b": {"source_id": "not-b", "uid": "u2",)"
                                     R"( "missing_observations": -1, "extra": [1]}}, "x": 1)"));
    const BridgeState loaded = load_state(path_, tasks_);
    EXPECT_EQ(loaded.bridge_id, "b");
    EXPECT_EQ(loaded.successful_syncs, 0);
    ASSERT_EQ(loaded.entries.size(), 2u);
    EXPECT_EQ(loaded.entries.at("a"),
              (StateEntry{"a", "u1", std::nullopt, std::nullopt, std::nullopt, 0, false}));
    // Filed under the member name; its own source_id is carried as stored.
    EXPECT_EQ(loaded.entries.at("b").source_id, "not-b");
    EXPECT_EQ(loaded.entries.at("b").missing_observations, -1);

    // Leaving out entries altogether means the same as an empty object.
    write_bytes(path_, minimal_state());
    EXPECT_TRUE(load_state(path_, tasks_).entries.empty());
}

TEST_F(StateFile, SecondSaveKeepsTheFirstContentInTheBackup) {
    const fs::path backup = dir_ / "state.json.bak";
    BridgeState state = new_state(tasks_);
    save_state(path_, state);
    // The first save has no earlier content to keep, so it must not leave an empty or duplicate
    // backup.
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_EQ(fs::status(path_).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    const std::string first = read_bytes(path_);

    // Give the first file recognisable bits and times.
    ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
    // utimensat takes the access time first and the modification time second. The nanosecond parts
    // show that the backup keeps more than whole seconds.
    const timespec times[2] = {{1000000000, 123456789}, {1200000000, 987654321}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);

    // Any change would do: it makes the second file differ from the first, so the comparisons
    // below can tell old content from new.
    state.successful_syncs = 1;
    save_state(path_, state);
    struct stat info {};
    ASSERT_EQ(::stat(backup.c_str(), &info), 0);  // before reading it moves the access time
    // The mask drops the file type and keeps the permission bits. The backup carries over the old
    // file's 0640, while the new state file goes back to owner-only access.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(info.st_atim.tv_sec, times[0].tv_sec);
    EXPECT_EQ(info.st_atim.tv_nsec, times[0].tv_nsec);
    EXPECT_EQ(info.st_mtim.tv_sec, times[1].tv_sec);
    EXPECT_EQ(info.st_mtim.tv_nsec, times[1].tv_nsec);
    EXPECT_EQ(read_bytes(backup), first);
    EXPECT_EQ(fs::status(path_).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_NE(read_bytes(path_), first);

    const std::string second = read_bytes(path_);
    state.successful_syncs = 2;
    save_state(path_, state);
    // There is one generation of backup: the third save replaces the first content with the
    // second.
    EXPECT_EQ(read_bytes(backup), second);
    EXPECT_TRUE(leftovers(path_) == std::vector<std::string>{})
        << ::testing::PrintToString(leftovers(path_));
}

TEST_F(StateFile, SymbolicLinkAtThePathIsFollowedForTheBackupAndReplaced) {
    fs::create_directory(dir_ / "elsewhere");
    const fs::path target = dir_ / "elsewhere" / "real.json";
    const BridgeState state = new_state(tasks_);
    save_state(target, state);
    const std::string old_text = read_bytes(target);
    fs::create_symlink(target, path_);

    BridgeState next = state;
    next.successful_syncs = 5;
    save_state(path_, next);
    // The old content is read through the link, but the backup is placed beside the link, not
    // beside its target.
    EXPECT_EQ(read_bytes(dir_ / "state.json.bak"), old_text);
    // The save renames a new file over the link itself, so the target keeps its old text and the
    // path becomes a regular file.
    EXPECT_FALSE(fs::is_symlink(path_));
    EXPECT_EQ(load_state(path_, tasks_), next);
    EXPECT_EQ(read_bytes(target), old_text);
}

TEST_F(StateFile, FailedSaveLeavesTheOldFileAndNoTemporaryFile) {
    const BridgeState state = new_state(tasks_);
    save_state(path_, state);
    const std::string old_text = read_bytes(path_);
    const fs::path backup = dir_ / "state.json.bak";
    write_bytes(backup, "earlier backup");

    BridgeState next = state;
    next.successful_syncs = 9;
    // A save makes two atomic writes, first the backup copy and then the state file. The target
    // says which of them fails and the step says where in it.
    struct Fault {
        AtomicWriteStep step;
        fs::path target;
        const char* backup_after;  // nullptr: the fresh copy of the old content
    };
    const std::vector<Fault> faults = {
        {AtomicWriteStep::CREATE, path_, nullptr},
        {AtomicWriteStep::WRITE, path_, nullptr},
        {AtomicWriteStep::FSYNC, path_, nullptr},
        {AtomicWriteStep::CLOSE, path_, nullptr},
        {AtomicWriteStep::RENAME, path_, nullptr},
        // The backup copy fails: the earlier backup stays whole.
        {AtomicWriteStep::WRITE, backup, "earlier backup"},
        {AtomicWriteStep::RENAME, backup, "earlier backup"},
    };
    for (const Fault& fault : faults) {
        SCOPED_TRACE(static_cast<int>(fault.step));
        SCOPED_TRACE(fault.target.string());
        // Reset in every pass, because a pass that fails at the state file has already replaced
        // the backup with the old content.
        write_bytes(backup, "earlier backup");
        // The hook is asked at each step of a write: 0 lets the step go on, and an errno value
        // makes it fail with that code. ENOSPC stands for a full disk.
        const AtomicWriteFault inject = [&](AtomicWriteStep step, const fs::path& target) {
            return step == fault.step && target == fault.target ? ENOSPC : 0;
        };
        try {
            save_state(path_, next, inject);
            ADD_FAILURE() << "save did not fail";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), ENOSPC);
        }
        EXPECT_EQ(read_bytes(path_), old_text);
        // If the state file's write failed, the backup is already the fresh copy. If the copy
        // itself failed, the earlier backup must survive. Either way the state file above keeps
        // its old text.
        EXPECT_EQ(read_bytes(backup), fault.backup_after ? fault.backup_after : old_text);
        EXPECT_EQ(leftovers(path_), (std::vector<std::string>{}));
        EXPECT_EQ(leftovers(backup), (std::vector<std::string>{}));
    }

    // A parent that is a regular file: the system's own failure, nothing created.
    const fs::path under_file = tasks_ / "state.json";
    EXPECT_THROW(save_state(under_file, next), fs::filesystem_error);
    EXPECT_EQ(read_bytes(tasks_), "- [ ] One\n");
}

TEST_F(StateFile, SaveCreatesMissingDirectories) {
    const fs::path deep = dir_ / "a" / "b" / "state.json";
    const BridgeState state = new_state(tasks_);
    save_state(deep, state);
    EXPECT_EQ(load_state(deep, tasks_), state);
    EXPECT_FALSE(fs::exists(dir_ / "a" / "b" / "state.json.bak"));
}

// The write journal: finished writes replace their entries in order; a write whose answer never
// came counts only when the listing shows the object ours with exactly the content sent; a line
// the process did not finish is ignored, any other line that does not read is an error.
TEST_F(StateFile, JournalFoldsFinishedWritesAndSettlesUnansweredOnes) {
    const fs::path journal_path = journal_path_for(path_);
    EXPECT_EQ(journal_path, dir_ / "state.json.journal");
    EXPECT_TRUE(read_journal(journal_path).empty());  // no file, no records

    // The uid is derived from the source ID in the same way as in the remote helper below. Entries
    // and listed objects are matched through it, so the two must stay in step.
    const auto entry = [](const std::string& source_id, const std::string& hash) {
        StateEntry e;
        e.source_id = source_id;
        e.uid = "uid-" + source_id;
        e.last_payload_hash = hash;
        return e;
    };
    {
        // The inner scope closes the journal before the test appends to the file by hand.
        StateJournal journal(journal_path);
        StateEntry a = entry("a", "ha");
        // Entry a is recorded as sent without an etag and as done with the etag and href from the
        // answer. Folding must take the later record.
        journal.sent("bridge", a);
        a.etag = "\"1\"";
        a.href = "/c/a.ics";
        journal.done("bridge", a);
        journal.sent("bridge", entry("b", "hb"));        // unanswered, on the server as sent
        journal.sent("bridge", entry("c", "hc"));        // unanswered, never arrived
        journal.sent("bridge", entry("d", "hd"));        // unanswered, another content there
        journal.done("other-bridge", entry("e", "he"));  // a lost state's
    }
    {
        std::ofstream torn(journal_path, std::ios::binary | std::ios::app);
        // No line feed follows, which is what marks the line as unfinished. The six whole records,
        // two for a and one each for b, c, d and e, must still be read.
        torn << R"({"kind":"done","bridge_id":"bridge","entry":{"source_id":"f")";
    }
    const std::vector<JournalRecord> records = read_journal(journal_path);
    ASSERT_EQ(records.size(), 6u);

    BridgeState state;
    state.bridge_id = "bridge";
    // An older entry for d is already in the state, to show that an unsettled write does not
    // overwrite it.
    state.entries["d"] = entry("d", "old");
    const auto remote = [](const std::string& source_id, const std::string& hash) {
        RemoteTask r;
        r.uid = "uid-" + source_id;
        r.source_id = source_id;
        r.bridge_id = "bridge";
        r.href = "/c/" + source_id + ".ics";
        r.etag = "\"9\"";
        r.canonical_hash = hash;
        return r;
    };
    const std::map<std::string, RemoteTask> listing = {{"uid-b", remote("b", "hb")},
                                                       {"uid-d", remote("d", "changed")}};

    // Without a listing only finished writes can be applied. The sent records of b, c and d come
    // back as unsettled, and the record of the other bridge is neither applied nor returned.
    BridgeState without_listing = state;
    const std::vector<JournalRecord> unsettled = apply_journal(without_listing, records, nullptr);
    EXPECT_EQ(unsettled.size(), 3u);
    EXPECT_EQ(without_listing.entries.size(), 2u);  // a, and d as it was

    // With the listing nothing stays open. The hash of b matches, so b is adopted; c is absent and
    // dropped; d has another hash and keeps its old entry. Together with a that leaves three
    // entries.
    EXPECT_TRUE(apply_journal(state, records, &listing).empty());
    ASSERT_EQ(state.entries.size(), 3u);
    EXPECT_EQ(state.entries.at("a").etag, "\"1\"");
    // The etag and href of b come from the listing, because the answer that would have carried
    // them never arrived.
    EXPECT_EQ(state.entries.at("b").etag, "\"9\"");
    EXPECT_EQ(state.entries.at("b").href, "/c/b.ics");
    EXPECT_EQ(state.entries.at("d").last_payload_hash, "old");
    // Recovering writes from the journal does not count as a completed sync.
    EXPECT_EQ(state.successful_syncs, 0);

    // A whole line that does not read is not a torn write: the message names the file, the
    // line and the way out.
    write_bytes(journal_path,
                journal_line(records[0]) + "{\"kind\":\"sent\"}\n" + journal_line(records[0]));
    // The bad line ends with a line feed and has a good record after it, so it cannot be taken for
    // a torn tail.
    const std::string malformed = message_of([&] { read_journal(journal_path); });
    EXPECT_EQ(
        malformed.rfind("Malformed state journal: " + journal_path.string() + " (line 2).", 0), 0u)
        << malformed;
    EXPECT_NE(malformed.find("Move it aside and sync again"), std::string::npos) << malformed;
}

// A record cut short (killed mid-line, a full disk) followed by a run that appends: the torn
// bytes are dropped first, so the new records stand on lines of their own and the journal
// still reads, however the torn line ended.
TEST_F(StateFile, TornJournalLineIsDroppedBeforeAppending) {
    const fs::path journal_path = journal_path_for(path_);
    StateEntry entry;
    entry.source_id = "a";
    entry.uid = "uid-a";
    const std::string whole = journal_line(JournalRecord{JournalRecord::Kind::SENT, "b", entry});
    // The empty tail is the control case with nothing torn. The last one is the first two bytes of
    // a three-byte UTF-8 character, so finding the tear cannot rely on the text decoding.
    const std::vector<std::string> torn_tails = {
        "", "{", R"({"kind":"done","bridge_id":"b","entry":{"source_id":"x")", "\xE2\x82"};
    for (const std::string& tail : torn_tails) {
        SCOPED_TRACE("torn tail of " + std::to_string(tail.size()) + " bytes");
        // The tail follows either nothing or two whole records, so after one more record the
        // journal must hold one or three.
        for (const std::string& before : {std::string(), whole + whole}) {
            write_bytes(journal_path, before + tail);
            {
                StateJournal journal(journal_path);
                journal.done("b", entry);
            }
            const std::vector<JournalRecord> records = read_journal(journal_path);
            ASSERT_EQ(records.size(), before.empty() ? 1u : 3u);
            EXPECT_EQ(records.back().kind, JournalRecord::Kind::DONE);
            // Comparing bytes shows that the tail is gone entirely and that the whole lines before
            // it were not rewritten.
            EXPECT_EQ(read_file(journal_path), before + journal_line(records.back()));
        }
    }
}

// Files beside the state are never followed through a symbolic link: a link planted in a
// shared directory is named, with the way out, and its target is neither read nor written.
TEST_F(StateFile, PlantedJournalLinkIsNamedNotFollowed) {
    const fs::path journal_path = journal_path_for(path_);
    const fs::path target = dir_ / "elsewhere";
    write_bytes(target, "not a journal\n");
    fs::create_symlink(target, journal_path);
    const std::string message = message_of([&] { read_journal(journal_path); });
    // rfind with position 0 can match only at the start, so this checks that the message begins
    // with the journal's path and the link's target.
    EXPECT_EQ(message.rfind("The state journal " + journal_path.string() +
                                " is a symbolic link (to " + target.string() + ")",
                            0),
              0u)
        << message;
    EXPECT_NE(message.find("Remove the link"), std::string::npos);
    // Creating the journal and sending a record form one expression, so the refusal may come from
    // either. Writing reports a filesystem_error, whereas reading reports a StateError.
    EXPECT_THROW(StateJournal(journal_path).sent("b", StateEntry{}), fs::filesystem_error);
    EXPECT_EQ(read_file(target), "not a journal\n");
}

/*
 * Exercises saving, loading and editing a list of profiles kept as a JSON file, together with the
 * normalising of user input and the choice of data directory. The store tests point a ProfileStore
 * at a path in a temporary directory, then compare raw file bytes or reloaded profiles, so both
 * the on-disk format and the round trip are pinned. Damaged input is written straight to disk,
 * bypassing the store, to see how load, inspect, upsert and delete_profile react. Environment
 * variables and the current directory are process-wide, so the tests that change them put them
 * back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/profiles.hpp"
#include "support/dav_server.hpp"

using namespace pellory_bridge::desktop;
namespace fs = std::filesystem;

namespace {

// Binary mode keeps the bytes untranslated. A file that can't be opened yields an empty string,
// the same as an empty file.
std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Creates missing parent directories and replaces any existing content. The temporary stream
// closes at the end of its statement, so the bytes are written out before the store under test
// opens the file.
void write_bytes(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// Fields is filled by position: the last two values here are verify_tls and debounce_seconds, and
// members after them keep their defaults. A new member placed earlier in Fields would shift these
// values.
Profile sample(std::string id, std::string name = "Work") {
    return Profile(Profile::Fields{std::move(id), std::move(name), "/home/u/tasks.md",
                                   "https://dav.example.org/dav/tasks/", "u", true, 2.0});
}

// Keeps order and duplicates, so comparing the result checks both the position and the number of
// rows.
std::vector<std::string> ids(const std::vector<Profile>& profiles) {
    std::vector<std::string> out;
    for (const auto& p : profiles)
        out.push_back(p.id());
    return out;
}

// Holds just the five required members, so optional ones take their defaults. Tests add a member
// by cutting the text at its last closing brace and appending the rest.
const std::string COMPLETE_ROW =
    R"({"id": "a", "name": "A", "source_path": "/t.md", "collection_url": "https://x/", "username": "u"})";

// Sets or unsets one environment variable for the lifetime of the object and puts the earlier
// state back on destruction. A null value unsets the variable, while "" sets it to an empty
// string; the directory test relies on that difference.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied before the change, because setenv or unsetenv may invalidate the
        // pointer getenv returned.
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

  private:
    // Only the pointer is kept, so the name must outlive the guard; string literals do.
    const char* name_;
    // Empty means the variable did not exist, which is restored by unsetting it, unlike a variable
    // that existed with an empty value.
    std::optional<std::string> old_;
};

}  // namespace

TEST(Profiles, FileLayoutIsByteExact) {
    pellory_test::TempDir tmp;
    const ProfileStore store(fs::path(tmp.path()) / "sub" / "profiles.json");
    const Profile first(Profile::Fields{
        "11111111-2222-4333-8444-555555555555", "Caf\u00e9 \U0001F600", "/home/u/a \"b\"\\c.md",
        "https://dav.example.org/dav/tasks/", "me\tyou\x01", false, 2.0});
    const Profile second(Profile::Fields{"66666666-7777-4888-9999-000000000000", "Home/~", "/t.md",
                                         "u", "", true, 0.25});
    store.save({first, second});
    // The expected text ends at the closing bracket with no final newline, and the slashes in
    // paths and URLs stay unescaped.
    EXPECT_EQ(read_bytes(store.path()),
              "[\n"
              "  {\n"
              "    \"id\": \"11111111-2222-4333-8444-555555555555\",\n"
              "    \"name\": \"Caf\\u00e9 \\ud83d\\ude00\",\n"
              "    \"source_path\": \"/home/u/a \\\"b\\\"\\\\c.md\",\n"
              "    \"collection_url\": \"https://dav.example.org/dav/tasks/\",\n"
              "    \"username\": \"me\\tyou\\u0001\",\n"
              "    \"verify_tls\": false,\n"
              "    \"enabled\": true,\n"
              "    \"debounce_seconds\": 2.0\n"
              "  },\n"
              "  {\n"
              "    \"id\": \"66666666-7777-4888-9999-000000000000\",\n"
              "    \"name\": \"Home/~\",\n"
              "    \"source_path\": \"/t.md\",\n"
              "    \"collection_url\": \"u\",\n"
              "    \"username\": \"\",\n"
              "    \"verify_tls\": true,\n"
              "    \"enabled\": true,\n"
              "    \"debounce_seconds\": 0.25\n"
              "  }\n"
              "]");
    EXPECT_EQ(store.load(), (std::vector<Profile>{first, second}));
    // A successful save must not leave its temporary file behind.
    EXPECT_FALSE(fs::exists(store.path().string() + ".tmp"));

    store.save({});
    EXPECT_EQ(read_bytes(store.path()), "[]");
}

TEST(Profiles, DebounceSecondsIsShortestRoundTripText) {
    // The values straddle the switch between plain and exponent notation: 0.0001 stays plain while
    // 3.0e-5 becomes 3e-05, and 100000.0 stays plain while 1e16 becomes 1e+16. Plain whole numbers
    // keep ".0", and negative zero keeps its sign.
    const std::vector<std::pair<double, std::string>> cases = {
        {2.0, "2.0"},    {0.5, "0.5"},           {0.1, "0.1"},       {3.0e-5, "3e-05"},
        {1e16, "1e+16"}, {100000.0, "100000.0"}, {0.0001, "0.0001"}, {1.25e17, "1.25e+17"},
        {-0.0, "-0.0"},  {12.375, "12.375"},
    };
    for (const auto& [value, text] : cases) {
        Profile::Fields f = sample("x").fields();
        f.debounce_seconds = value;
        const std::string out = render_profiles({Profile(f)});
        // The newline after the number marks where it ends, so an expected 0.1 can't match a
        // longer 0.10000000000000001. It works because debounce_seconds is the last member written
        // for this profile.
        EXPECT_NE(out.find("\"debounce_seconds\": " + text + "\n"), std::string::npos)
            << value << " gave " << out;
    }
}

TEST(Profiles, LoadIsAllOrNothing) {
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<std::string> ids;
        bool unreadable;
    };
    // One malformed object discards the whole list, even after three good rows, whereas array
    // elements that aren't objects are skipped. In the UTF-8 case, C3 announces a two-byte
    // character but 28 is not a continuation byte. An empty array and an unreadable file both give
    // no profiles, so only the flag tells them apart.
    const std::vector<Case> cases = {
        {"object", R"({"id": "a"})", {}, true},
        {"string", R"("profiles")", {}, true},
        {"number", "42", {}, true},
        {"empty file", "", {}, true},
        {"byte-order mark", "\xEF\xBB\xBF[" + COMPLETE_ROW + "]", {}, true},
        {"not UTF-8", "[" + COMPLETE_ROW + ", \"\xC3\x28\"]", {}, true},
        {"not JSON", "[" + COMPLETE_ROW + ",", {}, true},
        {"one row lacks username",
         "[" + COMPLETE_ROW + "," + COMPLETE_ROW + "," + COMPLETE_ROW +
             R"(, {"id": "b", "name": "B", "source_path": "/t.md", "collection_url": "https://x/"}])",
         {},
         true},
        {"required member of the wrong type",
         R"([{"id": 7, "name": "A", "source_path": "/t", "collection_url": "u", "username": "u"}])",
         {},
         true},
        {"flag of the wrong type",
         R"([{"id": "a", "name": "A", "source_path": "/t", "collection_url": "u", "username": "u", "verify_tls": "yes"}])",
         {},
         true},
        {"stray values around one profile",
         "[1, \"two\", null, " + COMPLETE_ROW + ", [] ]",
         {"a"},
         false},
        {"empty array", "[]", {}, false},
    };
    for (const auto& c : cases) {
        pellory_test::TempDir tmp;
        const ProfileStore store(fs::path(tmp.path()) / "profiles.json");
        write_bytes(store.path(), c.bytes);
        const auto loaded = store.inspect();
        EXPECT_EQ(ids(loaded.profiles), c.ids) << c.what;
        EXPECT_EQ(loaded.unreadable, c.unreadable) << c.what;
    }

    pellory_test::TempDir tmp;
    // A missing file, even in a missing directory, counts as an empty list and not as unreadable,
    // unlike the zero-byte file above.
    const ProfileStore missing(fs::path(tmp.path()) / "nowhere" / "profiles.json");
    EXPECT_TRUE(missing.load().empty());
    EXPECT_FALSE(missing.inspect().unreadable);
}

TEST(Profiles, LoadFillsDefaultsAndDropsUnknownMembers) {
    pellory_test::TempDir tmp;
    const ProfileStore store(fs::path(tmp.path()) / "profiles.json");
    write_bytes(store.path(),
                R"([{"colour": "red", "username": " u ", "collection_url": "c", "source_path": "s",
                     "name": "  n ", "id": "a"},
                    {"id": "b", "name": "B", "source_path": "/t", "collection_url": "u",
                     "username": "u", "verify_tls": false, "enabled": false, "debounce_seconds": 5,
                     "background_sync": true}])");
    const auto loaded = store.load();
    ASSERT_EQ(loaded.size(), 2u);
    // Values are taken as they stand: not trimmed, not resolved.
    EXPECT_EQ(loaded[0].fields(), (Profile::Fields{"a", "  n ", "s", "c", " u ", true, 2.0}));
    // The whole number 5 is accepted for debounce_seconds and becomes 5.0.
    EXPECT_EQ(loaded[1].fields(), (Profile::Fields{"b", "B", "/t", "u", "u", false, 5.0, true}));
    // Background sync is written only where it is on, so other rows keep their old layout.
    store.save(loaded);
    // The first true entry must also be the last mention of the key, so two rows with it on would
    // fail. Both searches would also agree if the key were absent, which is why the next check
    // demands the text itself, right after debounce_seconds.
    EXPECT_EQ(read_bytes(store.path()).find("\"background_sync\": true"),
              read_bytes(store.path()).rfind("\"background_sync\""));
    EXPECT_NE(read_bytes(store.path())
                  .find("\"debounce_seconds\": 5.0,\n    \"background_sync\": true\n"),
              std::string::npos);
    EXPECT_EQ(store.load(), loaded);

    // The conflict settings, written only when set, read back; an unknown policy is a bad row.
    Profile::Fields with = loaded[1].fields();
    with.take_remote_completion = true;
    with.on_conflict = pellory_bridge::ConflictPolicy::SKIP;
    store.save({loaded[0], Profile(with)});
    EXPECT_NE(read_bytes(store.path())
                  .find("\"take_remote_completion\": true,\n    \"on_conflict\": \"skip\"\n"),
              std::string::npos);
    EXPECT_EQ(store.load()[1].fields(), with);
    // Cuts the closing brace off the complete row, adds the unknown policy and closes the object
    // again, so that policy is the only reason for the row to be rejected.
    write_bytes(store.path(), "[" + COMPLETE_ROW.substr(0, COMPLETE_ROW.rfind('}')) +
                                  ", \"on_conflict\": \"later\"}]");
    EXPECT_TRUE(store.inspect().unreadable);
    // So is the connection count: written only when set, 1 to 16, a whole number.
    with.max_connections = 16;
    store.save({loaded[0], Profile(with)});
    EXPECT_NE(read_bytes(store.path())
                  .find("\"on_conflict\": \"skip\",\n    \"max_connections\": 16\n"),
              std::string::npos);
    EXPECT_EQ(store.load()[1].fields(), with);
    // In turn: below the range, above it, not whole, and a number given as a string. Each makes
    // the entire file unreadable rather than falling back to a default.
    for (const char* bad : {"0", "17", "2.5", "\"4\""}) {
        write_bytes(store.path(), "[" + COMPLETE_ROW.substr(0, COMPLETE_ROW.rfind('}')) +
                                      ", \"max_connections\": " + bad + "}]");
        EXPECT_TRUE(store.inspect().unreadable) << bad;
    }
    // The loop left an unreadable file behind. Good content must be back before the delete, which
    // would otherwise set the file aside and start from an empty list.
    store.save(loaded);

    store.delete_profile("b");
    const std::string text = read_bytes(store.path());
    EXPECT_EQ(text.find("colour"), std::string::npos);
    EXPECT_EQ(store.load(), std::vector<Profile>{loaded[0]});
}

TEST(Profiles, UpsertReplacesInPlaceAndAppendsNewOnes) {
    pellory_test::TempDir tmp;
    const ProfileStore store(fs::path(tmp.path()) / "profiles.json");
    // nullopt reports that no unreadable file had to be moved away; a file that doesn't exist yet
    // is no reason to do so.
    EXPECT_EQ(store.upsert(sample("a")), std::nullopt);
    store.upsert(sample("b"));
    store.upsert(sample("a", "Renamed"));
    EXPECT_EQ(ids(store.load()), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(store.load()[0].name(), "Renamed");

    // With ids a, b, a, c on disk, the upsert of a replaces the first match and drops the later
    // one, leaving a, b, c.
    store.save({sample("a"), sample("b"), sample("a"), sample("c")});
    store.upsert(sample("a", "Once"));
    EXPECT_EQ(ids(store.load()), (std::vector<std::string>{"a", "b", "c"}));

    store.delete_profile("c");
    // Deleting an unknown id is not an error and leaves the other rows alone.
    store.delete_profile("no-such-id");
    EXPECT_EQ(ids(store.load()), (std::vector<std::string>{"a", "b"}));
}

TEST(Profiles, DeleteWithoutFileWritesEmptyList) {
    pellory_test::TempDir tmp;
    const ProfileStore store(fs::path(tmp.path()) / "new" / "deeper" / "profiles.json");
    // Even with nothing to remove, the delete creates the missing directories and writes the list
    // out.
    EXPECT_EQ(store.delete_profile("anything"), std::nullopt);
    EXPECT_EQ(read_bytes(store.path()), "[]");
}

TEST(Profiles, UnreadableFileIsSetAsideNotOverwritten) {
    // The first row is good, but the second makes the load return nothing. Saving over this file
    // would therefore lose the good row, so both editing calls must move it away first.
    const std::string damaged = "[" + COMPLETE_ROW + ", {\"id\": \"half a profile\"}]";
    for (const bool use_upsert : {true, false}) {
        pellory_test::TempDir tmp;
        const ProfileStore store(fs::path(tmp.path()) / "profiles.json");
        write_bytes(store.path(), damaged);
        ASSERT_TRUE(store.load().empty());

        // Both calls return the path the damaged file was moved to, and then apply the edit to an
        // empty list: upsert leaves only "new", and delete leaves no rows.
        const auto aside = use_upsert ? store.upsert(sample("new")) : store.delete_profile("a");
        ASSERT_TRUE(aside.has_value());
        EXPECT_TRUE(std::regex_match(aside->filename().string(),
                                     std::regex(R"(profiles\.json\.unreadable-\d{8}T\d{6}Z)")))
            << *aside;
        EXPECT_EQ(aside->parent_path(), store.path().parent_path());
        EXPECT_EQ(read_bytes(*aside), damaged);
        EXPECT_EQ(ids(store.load()),
                  use_upsert ? std::vector<std::string>{"new"} : std::vector<std::string>{});

        // A second damaged file in the same second gets its own name.
        write_bytes(store.path(), "not json");
        // The timestamp in the name only resolves to seconds, so two moves in quick succession
        // could collide. The checks below require a distinct name and that both damaged files keep
        // their contents.
        const auto again = store.upsert(sample("new"));
        ASSERT_TRUE(again.has_value());
        EXPECT_NE(*again, *aside);
        EXPECT_EQ(read_bytes(*again), "not json");
        EXPECT_EQ(read_bytes(*aside), damaged);
    }
}

TEST(Profiles, FailedSaveLeavesTheFileAsItWas) {
    pellory_test::TempDir tmp;
    const ProfileStore store(fs::path(tmp.path()) / "profiles.json");
    store.save({sample("a")});
    const std::string before = read_bytes(store.path());

    // A leftover temporary file is simply replaced...
    write_bytes(store.path().string() + ".tmp", "stale");
    store.save({sample("a"), sample("b")});
    EXPECT_EQ(ids(store.load()), (std::vector<std::string>{"a", "b"}));
    store.save({sample("a")});

    // ...but one that cannot be replaced fails the save, and the old file stays.
    fs::create_directories(store.path().string() + ".tmp/blocker");
    EXPECT_THROW(store.save({sample("c")}), std::system_error);
    EXPECT_EQ(read_bytes(store.path()), before);

    // Here the parent of the target is a regular file, so its directory can't be created.
    // Filesystem exceptions derive from std::system_error and satisfy the check too.
    const ProfileStore under_a_file(store.path() / "profiles.json");
    EXPECT_THROW(under_a_file.save({}), std::system_error);
}

TEST(Profiles, CreateNormalisesItsArguments) {
    pellory_test::TempDir tmp;
    const fs::path home = fs::path(tmp.path()) / "home";
    fs::create_directories(home / "real");
    fs::create_symlink(home / "real", home / "link");
    const ScopedEnv env_home("HOME", home.c_str());
    const fs::path cwd = fs::current_path();
    // A relative path would now resolve against home, so an empty source_path wrongly treated as
    // relative would show up below as the home directory.
    fs::current_path(home);

    // The designated path combines a tilde, a ".." and a symlink, and ends in a file that doesn't
    // exist, so resolving it must tolerate a missing last component. Trimming covers the
    // ideographic space U+3000 but leaves the double space inside the name.
    const Profile p = Profile::create({.name = " \t Deep  work\u3000",
                                       .source_path = "~/link/../link/tasks.md",
                                       .collection_url = "\nhttps://dav.example.org/dav/tasks/ ",
                                       .username = "me ",
                                       .verify_tls = false});
    // The fixed 4 and the [89ab] digit are the version and variant marks of a random UUID.
    EXPECT_TRUE(std::regex_match(
        p.id(), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_EQ(p.name(), "Deep  work");
    EXPECT_EQ(p.source_path(), (home / "real" / "tasks.md").string());
    EXPECT_EQ(p.collection_url(), "https://dav.example.org/dav/tasks/");
    EXPECT_EQ(p.username(), "me");
    EXPECT_FALSE(p.verify_tls());
    EXPECT_EQ(p.debounce_seconds(), 2.0);

    const Profile blank = Profile::create({.name = " \t ", .source_path = ""});
    EXPECT_EQ(blank.name(), "My tasks");
    EXPECT_EQ(blank.source_path(), "");  // no file chosen, not the current directory
    EXPECT_TRUE(blank.verify_tls());
    EXPECT_NE(blank.id(), p.id());
    EXPECT_EQ(Profile::create({.source_path = "~"}).source_path(), home.string());
    // Leaves the temporary directory before it is cleaned up, so that later tests don't run from a
    // directory that is gone.
    fs::current_path(cwd);
}

TEST(Profiles, DataDirectoryFollowsTheEnvironment) {
    const ScopedEnv home("HOME", "/home/someone");
    {
        const ScopedEnv xdg("XDG_DATA_HOME", "/data/xdg");
        EXPECT_EQ(app_data_dir(), fs::path("/data/xdg/Pellory"));
        EXPECT_EQ(ProfileStore().path(), fs::path("/data/xdg/Pellory/profiles.json"));
    }
    // Unset and empty must both fall back to the path under HOME. The cast gives both list
    // elements the same type, which the range-for needs to deduce one.
    for (const char* unset_or_empty : {static_cast<const char*>(nullptr), ""}) {
        const ScopedEnv xdg("XDG_DATA_HOME", unset_or_empty);
        EXPECT_EQ(app_data_dir(), fs::path("/home/someone/.local/share/Pellory"));
    }
}

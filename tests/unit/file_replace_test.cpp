// Replacing the user's task file: what it keeps, what it refuses to replace behind the user's
// back, and that a save another program makes around the replacement is never lost, whatever
// the file's size.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pellory_bridge/platform/file_replace.hpp"
#include "support/dav_server.hpp"
#include "support/files.hpp"

namespace fs = std::filesystem;
using namespace pellory_bridge;
using pellory_test::read_file;
using pellory_test::write_file;

namespace {

// The nobody account of Debian systems: another user and another group than the test's.
constexpr uid_t OTHER_USER = 65534;
constexpr gid_t OTHER_GROUP = 65534;

// A task file of about `bytes` bytes, told apart from others by `tag` in its first line.
std::string task_text(std::size_t bytes, const std::string& tag) {
    static const std::string block = [] {
        std::string lines;
        for (int i = 0; i < 1000; ++i)
            lines += "- [ ] Task " + std::to_string(i) + " @id(t" + std::to_string(i) + ")\n";
        return lines;
    }();
    std::string text = "# " + tag + "\n";
    text.reserve(bytes + block.size());
    while (text.size() < bytes)
        text += block;
    return text;
}

// An editor's save: a new file beside the old one, renamed over it.
void rename_save(const fs::path& file, const std::string& text) {
    const fs::path temp = file.parent_path() / (file.filename().string() + "~editor");
    write_file(temp, text);
    fs::rename(temp, file);
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class FileReplace : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::canonical(tmp_.path());
        file_ = dir_ / "tasks.md";
        write_file(file_, OLD);
    }
    void TearDown() override {
        // Folders made read-only by a test are made writable again for the clean-up.
        for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
            if (entry.is_directory())
                fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add);
        }
    }

    static constexpr const char* OLD = "- [ ] Renew passport @id(passport)\n";
    static constexpr const char* NEW = "- [x] Renew passport @id(passport)\n";

    pellory_test::TempDir tmp_;
    fs::path dir_;
    fs::path file_;
};

// Replaced: the new content under the old name, with the old file's permission bits and group;
// a symbolic link to the file stays a link and its target gets the content.
TEST_F(FileReplace, KeepsModeGroupAndLink) {
    ASSERT_EQ(::chmod(file_.c_str(), 0640), 0);
    ASSERT_EQ(::chown(file_.c_str(), ::geteuid(), OTHER_GROUP), 0);
    const fs::path link = dir_ / "link.md";
    fs::create_symlink(file_, link);

    const ReplaceResult result = replace_file_if_unchanged(link, OLD, NEW);
    EXPECT_EQ(result, (ReplaceResult{ReplaceOutcome::REPLACED, 0, file_}));
    EXPECT_EQ(read_file(file_), NEW);
    EXPECT_TRUE(fs::is_symlink(link));
    struct stat info {};
    ASSERT_EQ(::stat(file_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640U);
    EXPECT_EQ(info.st_gid, OTHER_GROUP);
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"link.md", "tasks.md"}));

    // What it was read as no longer holds: nothing is written.
    EXPECT_EQ(replace_file_if_unchanged(file_, OLD, "other").outcome, ReplaceOutcome::CHANGED);
    EXPECT_EQ(read_file(file_), NEW);
}

// A file whose replacement would change what it is, is left exactly as it was.
TEST_F(FileReplace, RefusesWhatANewFileWouldNotBe) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& file)> make;
        ReplaceOutcome want;
        // What must still hold afterwards, besides the file's content.
        std::function<void(const fs::path& file)> check;
    };
    const std::vector<Case> cases = {
        {"other hard links",
         [](const fs::path& file) { fs::create_hard_link(file, file.parent_path() / "other.md"); },
         ReplaceOutcome::HARD_LINKS,
         [](const fs::path& file) {
             EXPECT_TRUE(fs::equivalent(file, file.parent_path() / "other.md"));
         }},
        {"an extended attribute",
         [](const fs::path& file) {
             ASSERT_EQ(::setxattr(file.c_str(), "user.origin", "phone", 5, 0), 0) << errno;
         },
         ReplaceOutcome::EXTENDED_ATTRIBUTES,
         [](const fs::path& file) {
             char value[8] = {};
             EXPECT_EQ(::getxattr(file.c_str(), "user.origin", value, sizeof value), 5);
         }},
        {"mode 0444", [](const fs::path& file) { fs::permissions(file, fs::perms(0444)); },
         ReplaceOutcome::READ_ONLY, {}},
        {"a read-only folder",
         [](const fs::path& file) { fs::permissions(file.parent_path(), fs::perms(0555)); },
         ReplaceOutcome::FOLDER_NOT_WRITABLE, {}},
        {"another user's file, mode 0666",
         [](const fs::path& file) {
             ASSERT_EQ(::chown(file.c_str(), OTHER_USER, OTHER_GROUP), 0) << errno;
             fs::permissions(file, fs::perms(0666));
         },
         ReplaceOutcome::OTHER_OWNER,
         [](const fs::path& file) {
             struct stat info {};
             ASSERT_EQ(::stat(file.c_str(), &info), 0);
             EXPECT_EQ(info.st_uid, OTHER_USER);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = dir_ / c.name;
        fs::create_directory(folder);
        const fs::path file = folder / "tasks.md";
        write_file(file, OLD);
        c.make(file);
        const std::vector<std::string> before = names_in(folder);

        const ReplaceResult result = replace_file_if_unchanged(file, OLD, NEW);
        EXPECT_EQ(result.outcome, c.want);
        EXPECT_EQ(result.path, file);
        EXPECT_EQ(read_file(file), OLD);
        EXPECT_EQ(names_in(folder), before);  // no temporary file left
        if (c.check)
            c.check(file);
    }
    // Not a regular file at all.
    fs::create_directory(dir_ / "folder.md");
    EXPECT_EQ(replace_file_if_unchanged(dir_ / "folder.md", "", NEW).outcome,
              ReplaceOutcome::NOT_REGULAR);
}

// An editor that saves in the last moment before the exchange, at a large file size: what it
// saved stays, by a rename into place (most editors) or written in place.
TEST_F(FileReplace, AnEditorSaveRightBeforeTheExchangeIsKept) {
    const std::string read = task_text(40 << 20, "read");
    const std::string saved = task_text(40 << 20, "saved");
    const std::string ours = task_text(40 << 20, "ours");
    const std::vector<std::pair<const char*, std::function<void()>>> saves = {
        {"renamed into place", [&] { rename_save(file_, saved); }},
        {"written in place", [&] { write_file(file_, saved); }},
    };
    for (const auto& [name, save] : saves) {
        SCOPED_TRACE(name);
        write_file(file_, read);
        const ReplaceResult result = replace_file_if_unchanged(file_, read, ours, save);
        EXPECT_EQ(result.outcome, ReplaceOutcome::CHANGED);
        EXPECT_TRUE(read_file(file_) == saved);
        EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"tasks.md"}));
    }
}

// An editor saving over and over while the file is replaced again and again, each replacement
// adding a line to what it read. Once every replacement under way at a save has ended, the file
// holds that save with added lines or without; anything else is a save lost.
TEST_F(FileReplace, NoSaveIsLostToConcurrentReplacements) {
    constexpr int SAVES = 24;
    constexpr std::size_t SIZE = 2 << 20;
    const std::string mark = "- [ ] Added @id(added)\n";
    write_file(file_, task_text(SIZE, "save 0"));
    std::atomic<bool> done{false};
    std::atomic<long> started{0};
    std::atomic<long> finished{0};
    std::atomic<int> replaced{0};
    std::thread pellory([&] {
        while (!done.load()) {
            started.fetch_add(1);
            const std::string read = read_file(file_);
            const ReplaceResult result = replace_file_if_unchanged(file_, read, read + mark);
            if (result.replaced())
                replaced.fetch_add(1);
            EXPECT_TRUE(result.replaced() || result.outcome == ReplaceOutcome::CHANGED)
                << static_cast<int>(result.outcome);
            finished.fetch_add(1);
        }
    });
    // Until a replacement that started after now has ended (and with it every earlier one).
    const auto settle = [&] {
        const long after = started.load();
        while (finished.load() <= after)
            std::this_thread::yield();
    };
    const auto is_save_with_lines = [&](const std::string& text, const std::string& save) {
        if (!text.starts_with(save) || (text.size() - save.size()) % mark.size() != 0)
            return false;
        for (std::size_t at = save.size(); at < text.size(); at += mark.size()) {
            if (text.compare(at, mark.size(), mark) != 0)
                return false;
        }
        return true;
    };
    std::vector<std::string> lost;
    for (int k = 1; k <= SAVES; ++k) {
        const std::string save = task_text(SIZE, "save " + std::to_string(k));
        rename_save(file_, save);
        settle();
        if (!is_save_with_lines(read_file(file_), save))
            lost.push_back("save " + std::to_string(k) + " lost");
    }
    settle();
    done = true;
    pellory.join();
    EXPECT_EQ(lost, std::vector<std::string>{});
    EXPECT_GT(replaced.load(), 0);
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"tasks.md"}));
}

}  // namespace

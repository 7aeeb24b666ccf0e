/*
 * Tests that a lock file admits one holder at a time, within a process and between processes, and
 * that releasing, moving and destroying the holder pass the lock on correctly. The fixture gives
 * each test its own directory, and the tests probe the lock by trying to acquire it again, either
 * directly or from a forked child.
 */
#include "pellory_bridge/platform/file_lock.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

extern char** environ;

namespace pellory_bridge {
namespace {

namespace fs = std::filesystem;

class FileLockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the X's in place, so it needs a writable string, and the directory's
        // name is known only after the call.
        std::string pattern = (fs::temp_directory_path() / "pellory-lock-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        path_ = dir_ / "state.json.lock";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Whether a forked child could take the lock right now (exit code 0 = acquired).
    bool child_acquires() const {
        const pid_t pid = ::fork();
        if (pid == 0) {
            // The child leaves through _exit, so it never runs TearDown and the directory stays
            // for the parent.
            auto lock = FileLock::try_acquire(path_);
            ::_exit(lock ? 0 : 1);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A child that ended by a signal counts as not having acquired the lock.
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    fs::path dir_;
    fs::path path_;
};

TEST_F(FileLockTest, ExcludesASecondHolderInThisProcessUntilReleased) {
    auto first = FileLock::try_acquire(path_);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->held());
    EXPECT_FALSE(FileLock::try_acquire(path_));

    FileLock moved = std::move(*first);  // ownership moves; only one release
    EXPECT_FALSE(first->held());
    EXPECT_FALSE(FileLock::try_acquire(path_));

    moved.release();
    EXPECT_FALSE(moved.held());
    {
        auto again = FileLock::try_acquire(path_);
        EXPECT_TRUE(again);
    }  // the destructor releases too
    EXPECT_TRUE(FileLock::try_acquire(path_));
    // Releasing leaves the lock file in place.
    EXPECT_TRUE(fs::exists(path_));
}

TEST_F(FileLockTest, ExcludesOtherProcesses) {
    {
        auto lock = FileLock::try_acquire(path_);
        ASSERT_TRUE(lock);
        EXPECT_FALSE(child_acquires());
    }
    EXPECT_TRUE(child_acquires());
}

// A program started while the lock is held must not inherit it and keep it after release.
TEST_F(FileLockTest, ProgramsStartedMeanwhileDoNotKeepTheLock) {
    auto lock = FileLock::try_acquire(path_);
    ASSERT_TRUE(lock);
    pid_t child = 0;
    // The argument array takes non-const pointers, hence arrays instead of literals.
    char sleep_arg[] = "sleep";
    char seconds[] = "30";
    char* args[] = {sleep_arg, seconds, nullptr};
    ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, args, environ), 0);
    lock->release();
    // Tried while the child still runs, but checked only after it has been killed and reaped.
    const bool free_again = FileLock::try_acquire(path_).has_value();
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(free_again);
}

TEST_F(FileLockTest, UnopenableLockFileIsAnIoError) {
    try {
        FileLock::try_acquire(dir_ / "missing" / "state.json.lock");
        FAIL() << "expected std::system_error";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
    }
}

}  // namespace
}  // namespace pellory_bridge

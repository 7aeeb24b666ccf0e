// WatchController over the real inotify notifier and real files.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <system_error>
#include <thread>

#include "desktop/watch.hpp"
#include "support/dav_server.hpp"

using namespace pellory_bridge::desktop;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Polls every 20 ms. The predicate is tested before the deadline, so it runs at least once. A
// timeout is only returned as false, so the caller must assert the result.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The temporary stream closes at the end of the statement, so the text has left its buffer before
// the function returns.
void write(const fs::path& p, const char* text) {
    std::ofstream(p) << text;
}

}  // namespace

TEST(WatchController, WatchesTheResolvedTaskFileAndRestartsCleanly) {
    pellory_test::TempDir tmp;
    const fs::path real_dir = fs::path(tmp.path()) / "real";
    const fs::path link_dir = fs::path(tmp.path()) / "links";
    fs::create_directories(real_dir);
    fs::create_directories(link_dir);
    write(real_dir / "week.todo", "- [ ] One\n");
    fs::create_symlink(real_dir / "week.todo", link_dir / "week.todo");

    // Declared before the controller and so destroyed after it: the callbacks hold a reference to
    // this counter.
    std::atomic<int> calls{0};
    WatchController controller;
    controller.stop();  // never started: nothing happens
    EXPECT_FALSE(controller.running());
    controller.start(link_dir / "week.todo", 0.5, [&] { ++calls; });
    // Started twice: the first watcher is gone, so a burst still gives one call.
    controller.start(link_dir / "week.todo", 0.5, [&] { ++calls; });
    EXPECT_TRUE(controller.running());

    // The link's target lives elsewhere: that directory is the one watched.
    for (int i = 0; i < 3; ++i) {
        // The writes come 50 ms apart, well within the 0.5 s quiet period, so they count as one
        // burst.
        write(real_dir / "week.todo", "- [ ] One\n- [ ] Two\n");
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(wait_for([&] { return calls.load() >= 1; }));
    // Twice the quiet period, so a second call would have shown up by now.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(calls.load(), 1);

    controller.stop();
    controller.stop();
    EXPECT_FALSE(controller.running());
}

TEST(WatchController, StopDropsThePendingCallbackAndFailedStartHoldsNothing) {
    pellory_test::TempDir tmp;
    const fs::path task = fs::path(tmp.path()) / "week.todo";
    std::atomic<int> calls{0};
    WatchController controller;
    controller.start(task, 1.5, [&] { ++calls; });
    write(task, "- [ ] One\n");
    std::this_thread::sleep_for(100ms);  // the quiet period has begun
    controller.stop();
    EXPECT_FALSE(controller.running());
    // About 1.4 s of the quiet period were left at the stop; 2 s outlasts them.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(calls.load(), 0);

    controller.start(task, 0.2, [&] { ++calls; });
    // This callback is empty, so any later count could come only from the earlier watcher.
    EXPECT_THROW(controller.start(fs::path(tmp.path()) / "missing" / "week.todo", 0.2, [] {}),
                 std::system_error);
    EXPECT_FALSE(controller.running());
    write(task, "- [ ] Two\n");  // the earlier watcher was stopped by the failed start
    // Three times the 0.2 s quiet period.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(calls.load(), 0);
}

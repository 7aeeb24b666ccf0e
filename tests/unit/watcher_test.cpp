#include "pellory_bridge/engine/watch/watcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "pellory_bridge/platform/change_notifier.hpp"
#include "support/dav_server.hpp"
#include "support/files.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pellory_bridge::ChangeNotifier;
using pellory_bridge::DebouncedSourceHandler;
using pellory_bridge::FileEvent;
using Clock = std::chrono::steady_clock;

namespace {

using pellory_test::write_file;

// Counts callbacks and remembers when they came.
struct Calls {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Clock::time_point> times;

    std::function<void()> callback() {
        return [this] {
            std::lock_guard lock(mutex);
            times.push_back(Clock::now());
            changed.notify_all();
        };
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return times.size();
    }
    bool wait_for(std::size_t n, std::chrono::duration<double> timeout) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return times.size() >= n; });
    }
};

// A handler on a real inotify watch of one directory, wired as the desktop controller does it.
class WatcherTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::canonical(tmp_.path());
        task_ = dir_ / "tasks.md";
        write_file(task_, "- [ ] One\n");
    }
    void TearDown() override {
        if (notifier_) {
            notifier_->stop();
            EXPECT_TRUE(notifier_->join(5s));
        }
        if (handler_)
            handler_->cancel();
    }

    void watch(const fs::path& directory, const fs::path& source, double delay) {
        handler_ = std::make_shared<DebouncedSourceHandler>(source, delay, calls_.callback());
        notifier_ = std::make_unique<ChangeNotifier>(
            directory, [h = handler_](const FileEvent& e) { h->on_any_event(e); });
        notifier_->start();
    }

    pellory_test::TempDir tmp_;
    fs::path dir_;
    fs::path task_;
    Calls calls_;
    std::shared_ptr<DebouncedSourceHandler> handler_;
    std::unique_ptr<ChangeNotifier> notifier_;
};

// `pellory watch` and the desktop's background sync wait alike after a failed run: 2 s, then
// twice as long each time, never more than 5 minutes; the desktop's tests shorten both ends.
TEST(RetryWait, DoublesFromTheFirstUpToTheMost) {
    std::vector<long> waits;
    std::chrono::milliseconds wait{0};
    for (int i = 0; i < 10; ++i) {
        wait = pellory_bridge::next_retry_wait(wait);
        waits.push_back(
            static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(wait).count()));
    }
    EXPECT_EQ(waits, (std::vector<long>{2, 4, 8, 16, 32, 64, 128, 256, 300, 300}));
    EXPECT_EQ(pellory_bridge::next_retry_wait(0ms, 100ms, 300ms), 100ms);
    EXPECT_EQ(pellory_bridge::next_retry_wait(200ms, 100ms, 300ms), 300ms);
}

TEST_F(WatcherTest, BurstOfWritesGivesOneCallbackAfterTheQuietPeriod) {
    const double delay = 2.0;
    watch(dir_, task_, delay);
    Clock::time_point last_write;
    for (int i = 0; i < 3; ++i) {
        if (i > 0)
            std::this_thread::sleep_for(500ms);
        write_file(task_, "- [ ] One\n- [ ] Two " + std::to_string(i) + "\n");
        last_write = Clock::now();
    }
    ASSERT_TRUE(calls_.wait_for(1, 15s));
    std::this_thread::sleep_for(2.5s);  // room for a wrong second callback
    EXPECT_EQ(calls_.count(), 1U);
    EXPECT_GE(calls_.times[0] - last_write, 1.9s);
}

// Changes that concern other entries of the directory, or its subdirectories, are ignored.
TEST_F(WatcherTest, OtherFilesAndSubdirectoriesGiveNoCallback) {
    watch(dir_, task_, 0.2);
    write_file(dir_ / "other.md", "x");
    write_file(dir_ / "tasks.md.bak", "x");
    fs::create_directory(dir_ / "sub");
    write_file(dir_ / "sub" / "tasks.md", "x");
    fs::remove(dir_ / "other.md");
    // Reading the task file is no change.
    std::ifstream(task_).get();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(calls_.count(), 0U);
}

TEST_F(WatcherTest, EditorSaveAndDeletionEachGiveOneCallback) {
    watch(dir_, task_, 0.3);
    // Write a temporary file, then rename it over the task file: the rename's destination
    // is the task file.
    write_file(dir_ / ".tasks.md.swp", "- [ ] Saved\n");
    fs::rename(dir_ / ".tasks.md.swp", task_);
    ASSERT_TRUE(calls_.wait_for(1, 5s));
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(calls_.count(), 1U);

    fs::remove(task_);
    ASSERT_TRUE(calls_.wait_for(2, 5s));
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(calls_.count(), 2U);
}

// Watching the directory of a link's target, as the controller does: edits of the target match
// the handler, which resolved the link once.
TEST_F(WatcherTest, TaskFileBehindALinkInAnotherDirectory) {
    fs::create_directory(dir_ / "links");
    const fs::path link = dir_ / "links" / "tasks.md";
    fs::create_symlink(task_, link);
    watch(dir_, link, 0.2);
    EXPECT_EQ(handler_->source_path(), task_);
    write_file(task_, "- [ ] Edited through the target\n");
    EXPECT_TRUE(calls_.wait_for(1, 5s));
}

// Events are handed to the handler directly here, so the timing is the handler's alone.
TEST_F(WatcherTest, CancelledOrDestroyedHandlerNeverCalls) {
    DebouncedSourceHandler handler(task_, 0.3, calls_.callback());
    handler.on_any_event(FileEvent{task_, {}});
    handler.cancel();
    handler.cancel();  // nothing pending: no effect
    // A later event arms afresh, and replaces (cancels) the timer before it.
    handler.on_any_event(FileEvent{dir_ / "other.md", {}});
    handler.on_any_event(FileEvent{task_, {}});
    handler.on_any_event(FileEvent{task_, {}});
    ASSERT_TRUE(calls_.wait_for(1, 5s));
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(calls_.count(), 1U);

    // A handler that goes away with a timer counting down: the timer thread only finds its
    // own shared state cancelled.
    auto counted = std::make_shared<Calls>();
    {
        DebouncedSourceHandler transient(task_, 0.2, [counted] { counted->callback()(); });
        transient.on_any_event(FileEvent{task_, {}});
    }
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(counted->count(), 0U);

    // A callback that throws fails on its timer thread only; later events still call back.
    DebouncedSourceHandler failing(task_, 0.05, [this] {
        calls_.callback()();
        throw std::runtime_error("callback failure");
    });
    failing.on_any_event(FileEvent{dir_ / "x", task_});  // matched by its destination
    ASSERT_TRUE(calls_.wait_for(2, 5s));
    failing.on_any_event(FileEvent{task_, {}});
    EXPECT_TRUE(calls_.wait_for(3, 5s));
}

// What the notifier reports: a rename as one event from source to destination, a move into the
// directory as an event for the entry, and nothing once stopped.
TEST(ChangeNotifierTest, ReportsRenamesAndStopsCleanly) {
    pellory_test::TempDir tmp;
    pellory_test::TempDir outside;
    const fs::path dir = fs::canonical(tmp.path());
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<FileEvent> events;
    ChangeNotifier notifier(dir, [&](const FileEvent& e) {
        std::lock_guard lock(mutex);
        events.push_back(e);
        changed.notify_all();
    });
    EXPECT_FALSE(notifier.is_alive());
    notifier.start();
    EXPECT_TRUE(notifier.is_alive());

    const auto wait_for_event = [&](const FileEvent& wanted) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 5s, [&] {
            for (const FileEvent& e : events) {
                if (e.src_path == wanted.src_path && e.dest_path == wanted.dest_path)
                    return true;
            }
            return false;
        });
    };
    write_file(dir / "a.tmp", "x");
    fs::rename(dir / "a.tmp", dir / "a.md");
    EXPECT_TRUE(wait_for_event({dir / "a.tmp", dir / "a.md"}));
    write_file(fs::path(outside.path()) / "b.md", "x");
    fs::rename(fs::path(outside.path()) / "b.md", dir / "b.md");
    EXPECT_TRUE(wait_for_event({dir / "b.md", {}}));
    fs::rename(dir / "b.md", fs::path(outside.path()) / "b.md");  // moved out: source only
    EXPECT_TRUE(wait_for_event({dir / "b.md", {}}));

    notifier.stop();
    EXPECT_FALSE(notifier.is_alive());
    EXPECT_TRUE(notifier.join(0s));
    std::size_t seen = 0;
    {
        std::lock_guard lock(mutex);
        seen = events.size();
    }
    write_file(dir / "c.md", "x");
    std::this_thread::sleep_for(200ms);
    std::lock_guard lock(mutex);
    EXPECT_EQ(events.size(), seen);
}

TEST(ChangeNotifierTest, DirectoryThatCannotBeWatchedFailsWithTheSystemError) {
    pellory_test::TempDir tmp;
    for (const fs::path& dir : {fs::path(tmp.path()) / "missing", fs::path("/proc/self/status")}) {
        ChangeNotifier notifier(dir, [](const FileEvent&) {});
        try {
            notifier.start();
            ADD_FAILURE() << "watching " << dir << " should fail";
        } catch (const std::system_error& error) {
            EXPECT_NE(error.code().value(), 0);
        }
        EXPECT_FALSE(notifier.is_alive());
        notifier.stop();  // harmless on a notifier that never started
    }
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

TEST(SourceWatch, WatchesTheResolvedTaskFileAndRestartsCleanly) {
    pellory_test::TempDir tmp;
    const fs::path real_dir = fs::path(tmp.path()) / "real";
    const fs::path link_dir = fs::path(tmp.path()) / "links";
    fs::create_directories(real_dir);
    fs::create_directories(link_dir);
    write_file(real_dir / "week.todo", "- [ ] One\n");
    fs::create_symlink(real_dir / "week.todo", link_dir / "week.todo");

    std::atomic<int> calls{0};
    pellory_bridge::SourceWatch watch;
    watch.stop();  // never started: nothing happens
    EXPECT_FALSE(watch.running());
    watch.start(link_dir / "week.todo", 0.5, [&] { ++calls; });
    // Started twice: the first watch is gone, so a burst still gives one call.
    watch.start(link_dir / "week.todo", 0.5, [&] { ++calls; });
    EXPECT_TRUE(watch.running());

    // The link's target lives elsewhere: that directory is the one watched.
    for (int i = 0; i < 3; ++i) {
        write_file(real_dir / "week.todo", "- [ ] One\n- [ ] Two\n");
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(wait_until([&] { return calls.load() >= 1; }));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(calls.load(), 1);

    watch.stop();
    watch.stop();
    EXPECT_FALSE(watch.running());
}

TEST(SourceWatch, StopDropsThePendingCallbackAndFailedStartHoldsNothing) {
    pellory_test::TempDir tmp;
    const fs::path task = fs::path(tmp.path()) / "week.todo";
    std::atomic<int> calls{0};
    pellory_bridge::SourceWatch watch;
    watch.start(task, 1.5, [&] { ++calls; });
    write_file(task, "- [ ] One\n");
    std::this_thread::sleep_for(100ms);  // the quiet period has begun
    watch.stop();
    EXPECT_FALSE(watch.running());
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(calls.load(), 0);

    watch.start(task, 0.2, [&] { ++calls; });
    EXPECT_THROW(watch.start(fs::path(tmp.path()) / "missing" / "week.todo", 0.2, [] {}),
                 std::system_error);
    EXPECT_FALSE(watch.running());
    write_file(task, "- [ ] Two\n");  // the earlier watch was stopped by the failed start
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(calls.load(), 0);
}

}  // namespace

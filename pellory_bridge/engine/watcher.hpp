#pragma once
// Turns file-system events of the task file's directory into one delayed callback per burst.
// The callback runs on the handler's own thread, one call at a time; destroying the handler
// waits for a call in progress, so it must not be destroyed from inside the callback.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "pellory_bridge/platform/change_notifier.hpp"

namespace pellory_bridge {

class DebouncedSourceHandler {
  public:
    DebouncedSourceHandler(const std::filesystem::path& source_path, double delay,
                           std::function<void()> callback);
    ~DebouncedSourceHandler();
    DebouncedSourceHandler(const DebouncedSourceHandler&) = delete;
    DebouncedSourceHandler& operator=(const DebouncedSourceHandler&) = delete;

    void on_any_event(const FileEvent& event);
    // Drops a pending callback; one already running finishes.
    void cancel();

    const std::filesystem::path& source_path() const { return source_path_; }

  private:
    void _run();
    bool _fire_due() const;

    std::filesystem::path source_path_;
    double delay_;
    std::function<void()> callback_;
    std::mutex guard_;
    std::condition_variable changed_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    bool stopping_ = false;
    std::thread worker_;  // last: started once everything it reads is in place
};

// Watches until SIGINT (a normal end), the end of the notifier's thread (the directory went
// away), or a failure (passed on). The directory watched is the parent of `source_path` as
// given; events are compared with the resolved path. `on_watching`, when given, runs once the
// watch is in place and SIGINT is routed to it, before the wait. SIGINT belongs to the running
// watch_source while it waits (its earlier disposition is put back afterwards), so one process
// runs one watch_source at a time.
void watch_source(const std::filesystem::path& source_path, double delay,
                  std::function<void()> callback);
void watch_source(const std::filesystem::path& source_path, double delay,
                  std::function<void()> callback, const std::function<void()>& on_watching);

}  // namespace pellory_bridge

#pragma once
// Turns file-system events of the task file's directory into one delayed callback per burst.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "pellory_bridge/platform/change_notifier.hpp"

namespace pellory_bridge {

class OneShotTimer;  // defined in watcher.cpp

class DebouncedSourceHandler {
  public:
    DebouncedSourceHandler(const std::filesystem::path& source_path, double delay,
                           std::function<void()> callback);
    ~DebouncedSourceHandler();
    DebouncedSourceHandler(const DebouncedSourceHandler&) = delete;
    DebouncedSourceHandler& operator=(const DebouncedSourceHandler&) = delete;

    void on_any_event(const FileEvent& event);
    void cancel();

    const std::filesystem::path& source_path() const { return source_path_; }

  private:
    std::filesystem::path source_path_;
    double delay_;
    std::function<void()> callback_;
    std::mutex guard_;
    std::shared_ptr<OneShotTimer> pending_;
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

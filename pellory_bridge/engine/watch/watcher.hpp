#pragma once
// Turns file-system events of the task file's directory into one delayed callback per burst.
// The callback runs on the handler's own thread, one call at a time; destroying the handler
// waits for a call in progress, so it must not be destroyed from inside the callback.

#include <algorithm>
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

// After a failed sync of a watched file (`pellory watch`, the desktop's background sync) the
// next attempt comes after FIRST_RETRY, then after twice as long each time, never more than
// MAX_RETRY apart: a server back after a short outage gets the edit within seconds, and one that
// is down for the night is not asked every few seconds.
inline constexpr std::chrono::seconds FIRST_RETRY{2};
inline constexpr std::chrono::seconds MAX_RETRY{300};

// The wait before the next attempt, given the one before the attempt that just failed (zero
// when it was the first since a success).
inline std::chrono::milliseconds next_retry_wait(std::chrono::milliseconds previous,
                                                 std::chrono::milliseconds first = FIRST_RETRY,
                                                 std::chrono::milliseconds most = MAX_RETRY) {
    return previous.count() == 0 ? first : std::min(previous * 2, most);
}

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
    void run_loop();
    bool fire_due() const;

    std::filesystem::path source_path_;
    double delay_;
    std::function<void()> callback_;
    std::mutex guard_;
    std::condition_variable changed_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    bool stopping_ = false;
    std::thread worker_;  // last: started once everything it reads is in place
};

// Watching one task file: a notifier on the directory of the resolved file (symbolic links
// followed) feeding a DebouncedSourceHandler. What both the `watch` command and the desktop
// use. Once stop() returns, the callback is not running and never will run again, not even for
// a quiet period that ran out just before.
class SourceWatch {
  public:
    SourceWatch();
    ~SourceWatch();  // stops
    SourceWatch(const SourceWatch&) = delete;
    SourceWatch& operator=(const SourceWatch&) = delete;

    // Replaces any earlier watch. Calls `callback` on the handler's thread once the file has
    // been quiet for `delay` seconds after a change. Throws std::system_error when the
    // directory cannot be watched; nothing is held then.
    void start(const std::filesystem::path& source_path, double delay,
               std::function<void()> callback);
    // Safe at any time, repeatedly. Waits at most 5 seconds for the notifier's thread.
    void stop();
    // True while a notifier is held and its thread is alive.
    bool running() const;

  private:
    struct Gate;
    std::shared_ptr<Gate> gate_;
    std::unique_ptr<DebouncedSourceHandler> handler_;
    std::unique_ptr<ChangeNotifier> notifier_;
};

}  // namespace pellory_bridge

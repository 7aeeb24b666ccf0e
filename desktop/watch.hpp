#pragma once
// Starts and stops background watching of one task file for the window. One watcher at a time.
// Once stop() returns, the callback is not running and never will run again, not even for a
// quiet period that ran out just before.

#include <filesystem>
#include <functional>
#include <memory>

namespace pellory_bridge {
class ChangeNotifier;
class DebouncedSourceHandler;
}  // namespace pellory_bridge

namespace pellory_bridge::desktop {

class WatchController {
  public:
    WatchController();
    ~WatchController();  // stops
    WatchController(const WatchController&) = delete;
    WatchController& operator=(const WatchController&) = delete;

    // Replaces any earlier watcher. Watches the directory of the resolved task file (symbolic
    // links followed) and calls `callback` on a timer thread once the file has been quiet for
    // `delay` seconds. Throws std::system_error when the directory cannot be watched; the
    // controller then holds nothing.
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

}  // namespace pellory_bridge::desktop

#pragma once
// A file-system change notifier for one directory, not recursive, delivering events on its own
// thread, one at a time. Only changes are reported (writes, creations, deletions, moves), never
// reads or openings, so a sync that reads the watched file does not produce events.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace pellory_bridge {

struct FileEvent {
    std::filesystem::path src_path;
    std::filesystem::path dest_path;  // empty unless the event is a move or rename
};

class ChangeNotifier {
public:
    using Handler = std::function<void(const FileEvent&)>;

    ChangeNotifier(std::filesystem::path directory, Handler handler);
    ~ChangeNotifier();  // stops and joins
    ChangeNotifier(const ChangeNotifier&) = delete;
    ChangeNotifier& operator=(const ChangeNotifier&) = delete;

    // Starts watching; throws std::system_error with the operating system's error when the
    // directory cannot be watched (missing, refused, limits reached).
    void start();
    // Ends the delivery thread; once it returns no handler call is running or will start.
    // Safe to call at any time, repeatedly, and from any thread but the delivery thread.
    void stop();
    // Waits for the delivery thread to end; true when it has (or never started).
    bool join(std::optional<std::chrono::duration<double>> timeout = std::nullopt);
    bool is_alive() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace pellory_bridge

#include "desktop/watch.hpp"

#include <chrono>
#include <mutex>
#include <thread>

#include "pellory_bridge/engine/watcher.hpp"
#include "pellory_bridge/platform/change_notifier.hpp"

namespace pellory_bridge::desktop {

// Shared between the controller and the callbacks it hands out. A callback runs under the
// mutex and only while the gate is open; stop() closes it under the same mutex, so it waits for
// a callback already under way and no later one gets through.
struct WatchController::Gate {
    std::mutex mutex;
    bool open = true;
};

WatchController::WatchController() = default;

WatchController::~WatchController() {
    stop();
}

void WatchController::start(const std::filesystem::path& source_path, double delay,
                            std::function<void()> callback) {
    stop();
    auto gate = std::make_shared<Gate>();
    auto gated = [gate, cb = std::move(callback)] {
        std::lock_guard lock(gate->mutex);
        if (gate->open)
            cb();
    };
    auto handler = std::make_unique<DebouncedSourceHandler>(source_path, delay, std::move(gated));
    DebouncedSourceHandler* raw = handler.get();
    auto notifier = std::make_unique<ChangeNotifier>(
        handler->source_path().parent_path(),
        [raw](const FileEvent& event) { raw->on_any_event(event); });
    notifier->start();
    gate_ = std::move(gate);
    handler_ = std::move(handler);
    notifier_ = std::move(notifier);
}

void WatchController::stop() {
    // The notifier goes first: once it has stopped no event can arm a fresh timer, so the
    // cancel below is the last word.
    bool ended = true;
    if (notifier_) {
        notifier_->stop();
        ended = notifier_->join(std::chrono::seconds(5));
    }
    if (handler_)
        handler_->cancel();
    if (gate_) {
        std::lock_guard lock(gate_->mutex);
        gate_->open = false;
    }
    if (!ended) {
        // A notifier thread that did not end in time is forgotten all the same; it is released
        // (notifier before the handler it calls) on a thread of its own so the caller never hangs.
        std::thread([n = std::move(notifier_), h = std::move(handler_)]() mutable {
            n.reset();
            h.reset();
        }).detach();
    }
    notifier_.reset();
    handler_.reset();
    gate_.reset();
}

bool WatchController::running() const {
    return notifier_ && notifier_->is_alive();
}

}  // namespace pellory_bridge::desktop

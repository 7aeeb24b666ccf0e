#include "pellory_bridge/engine/watch/watcher.hpp"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "pellory_bridge/platform/paths.hpp"

namespace pellory_bridge {

namespace {

// NaN and negative delays fire at once; delays beyond a few decades never fire (and keep the
// clock arithmetic defined).
constexpr double MAX_FINITE_DELAY = 1e9;

}  // namespace

DebouncedSourceHandler::DebouncedSourceHandler(const std::filesystem::path& source_path,
                                               double delay, std::function<void()> callback)
    : source_path_(resolve_path(source_path)),
      delay_(delay),
      callback_(std::move(callback)),
      worker_([this] { run_loop(); }) {}

DebouncedSourceHandler::~DebouncedSourceHandler() {
    {
        std::lock_guard lock(guard_);
        stopping_ = true;
        deadline_.reset();
    }
    changed_.notify_all();
    worker_.join();  // a callback already running is waited for
}

// The handler's one thread: waits for a deadline, lets each new event push it further, and
// calls back once a quiet period has passed.
void DebouncedSourceHandler::run_loop() {
    std::unique_lock lock(guard_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || deadline_.has_value(); });
        if (stopping_)
            return;
        if (!fire_due()) {
            if (deadline_ == std::chrono::steady_clock::time_point::max())
                changed_.wait(lock);
            else
                changed_.wait_until(lock, *deadline_);
            continue;
        }
        deadline_.reset();
        lock.unlock();
        try {
            callback_();
        } catch (...) {
            // A failing callback fails alone and leaves the watcher running.
        }
        lock.lock();
    }
}

bool DebouncedSourceHandler::fire_due() const {
    return deadline_ && *deadline_ <= std::chrono::steady_clock::now();
}

void DebouncedSourceHandler::on_any_event(const FileEvent& event) {
    // Linux compares path names byte for byte; the build refuses other systems for now.
    bool matches = resolve_path(event.src_path) == source_path_;
    if (!matches && !event.dest_path.empty()) {
        matches = resolve_path(event.dest_path) == source_path_;
    }
    if (!matches)
        return;
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(guard_);
        if (std::isnan(delay_) || delay_ <= 0.0) {
            deadline_ = now;
        } else if (delay_ > MAX_FINITE_DELAY) {
            deadline_ = std::chrono::steady_clock::time_point::max();
        } else {
            deadline_ = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(delay_));
        }
    }
    changed_.notify_all();
}

void DebouncedSourceHandler::cancel() {
    {
        std::lock_guard lock(guard_);
        deadline_.reset();
    }
    changed_.notify_all();
}

// Shared between the watch and the callbacks it hands out. A callback runs under the mutex and
// only while the gate is open; stop() closes it under the same mutex, so it waits for a callback
// already under way and no later one gets through.
struct SourceWatch::Gate {
    std::mutex mutex;
    bool open = true;
};

SourceWatch::SourceWatch() = default;

SourceWatch::~SourceWatch() {
    stop();
}

void SourceWatch::start(const std::filesystem::path& source_path, double delay,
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

void SourceWatch::stop() {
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

bool SourceWatch::running() const {
    return notifier_ && notifier_->is_alive();
}

}  // namespace pellory_bridge

#pragma once
// A flag that one thread (or a signal handler) raises to ask work running elsewhere to stop
// soon: a transfer in progress is aborted and retry waits end early. The work then raises
// CancelledError. Lock-free, so raising it from a signal handler is safe.

#include <atomic>

namespace pellory_bridge {

class CancelToken {
  public:
    void cancel() noexcept { raised_.store(true, std::memory_order_relaxed); }
    bool cancelled() const noexcept { return raised_.load(std::memory_order_relaxed); }
    void reset() noexcept { raised_.store(false, std::memory_order_relaxed); }

  private:
    std::atomic<bool> raised_{false};
    static_assert(std::atomic<bool>::is_always_lock_free);
};

}  // namespace pellory_bridge

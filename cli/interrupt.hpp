#pragma once
// Ctrl-C for the commands that talk to a server. While an InterruptScope lives, SIGINT and
// SIGTERM raise its cancel token, which the sync run and the store watch: the transfer in
// progress is aborted, and the run ends with what it completed recorded. Should the work still
// be running a second after the signal (or at a second Ctrl-C), the process ends at once with
// the scope's exit code: every write the server confirmed is then either recorded or found
// again by the next run, which adopts Pellory's own objects by their deterministic UIDs.

#include <chrono>
#include <memory>
#include <thread>

#include "pellory_bridge/platform/cancel.hpp"

namespace pellory_cli {

class InterruptScope {
  public:
    // `forced_exit_code`: the exit code when the work does not stop in time. `farewell` is
    // written to standard error before such an exit (a static string: it is written from a
    // thread that may interrupt anything).
    InterruptScope(int forced_exit_code, const char* farewell);
    ~InterruptScope();
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

    std::shared_ptr<pellory_bridge::CancelToken> token() const { return token_; }
    bool interrupted() const { return token_->cancelled(); }

  private:
    std::shared_ptr<pellory_bridge::CancelToken> token_;
    int fds_[2] = {-1, -1};
    std::thread watchdog_;
};

// How long the work may take to stop after Ctrl-C before the process ends without it.
inline constexpr std::chrono::milliseconds INTERRUPT_GRACE{1000};

}  // namespace pellory_cli

#include "pellory_bridge/engine/watcher.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <system_error>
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
      worker_([this] { _run(); }) {}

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
void DebouncedSourceHandler::_run() {
    std::unique_lock lock(guard_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || deadline_.has_value(); });
        if (stopping_)
            return;
        if (!_fire_due()) {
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

bool DebouncedSourceHandler::_fire_due() const {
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

namespace {

// The write end of the self-pipe of the running watch_source, for the SIGINT handler.
std::atomic<int> g_interrupt_fd{-1};

extern "C" void on_interrupt(int) {
    const int saved = errno;
    const int fd = g_interrupt_fd.load();
    if (fd >= 0) {
        const char byte = 'i';
        [[maybe_unused]] const ssize_t ignored = ::write(fd, &byte, 1);
    }
    errno = saved;
}

// Routes SIGINT into a pipe for as long as it lives, and puts the earlier disposition back.
class InterruptPipe {
  public:
    InterruptPipe() {
        if (::pipe2(fds_, O_CLOEXEC) != 0) {
            throw std::system_error(errno, std::generic_category(), "pipe");
        }
        ::fcntl(fds_[1], F_SETFL, O_NONBLOCK);
        g_interrupt_fd.store(fds_[1]);
        struct sigaction action {};
        action.sa_handler = on_interrupt;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        if (::sigaction(SIGINT, &action, &previous_) != 0) {
            const int error = errno;
            close_all();
            throw std::system_error(error, std::generic_category(), "sigaction");
        }
    }
    ~InterruptPipe() {
        ::sigaction(SIGINT, &previous_, nullptr);
        close_all();
    }
    InterruptPipe(const InterruptPipe&) = delete;
    InterruptPipe& operator=(const InterruptPipe&) = delete;

    int read_fd() const { return fds_[0]; }
    // Wakes the reader without an interrupt (the watch ended by itself).
    void wake() {
        const char byte = 'w';
        [[maybe_unused]] const ssize_t ignored = ::write(fds_[1], &byte, 1);
    }

  private:
    void close_all() {
        g_interrupt_fd.store(-1);
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    int fds_[2] = {-1, -1};
    struct sigaction previous_ {};
};

}  // namespace

void watch_source(const std::filesystem::path& source_path, double delay,
                  std::function<void()> callback) {
    watch_source(source_path, delay, std::move(callback), {});
}

void watch_source(const std::filesystem::path& source_path, double delay,
                  std::function<void()> callback, const std::function<void()>& on_watching) {
    auto handler =
        std::make_shared<DebouncedSourceHandler>(source_path, delay, std::move(callback));
    // The directory of the path as given: for a link, the directory that holds the link.
    std::filesystem::path directory = source_path.parent_path();
    if (directory.empty())
        directory = ".";
    ChangeNotifier notifier(directory,
                            [handler](const FileEvent& event) { handler->on_any_event(event); });

    std::exception_ptr failure;
    try {
        notifier.start();
        InterruptPipe interrupt;
        // Waits for SIGINT (or for the wake-up below) and then ends the notifier, which ends
        // the main wait; the signal handler itself only writes a byte.
        std::thread listener([&interrupt, &notifier] {
            char byte = 0;
            for (;;) {
                const ssize_t count = ::read(interrupt.read_fd(), &byte, 1);
                if (count < 0 && errno == EINTR)
                    continue;
                break;
            }
            if (byte == 'i')
                notifier.stop();
        });
        if (on_watching) {
            try {
                on_watching();
            } catch (...) {
                interrupt.wake();
                listener.join();
                throw;
            }
        }
        notifier.join();
        interrupt.wake();
        listener.join();
    } catch (...) {
        failure = std::current_exception();
    }
    handler->cancel();
    notifier.stop();
    notifier.join();
    if (failure)
        std::rethrow_exception(failure);
}

}  // namespace pellory_bridge

// The change notifier over inotify(7): one watch on one directory, read on its own thread.
//
// Only changes are subscribed to. IN_ACCESS, IN_OPEN and IN_CLOSE_NOWRITE are left out on
// purpose: every sync reads the task file, and a notifier that reported those would re-arm the
// watcher after each sync and sync forever.

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "pellory_bridge/platform/change_notifier.hpp"

namespace pellory_bridge {

namespace {

constexpr std::uint32_t WATCH_MASK = IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;

// The kernel queues the two halves of a rename together, but one read() may still end between
// them; a MOVED_FROM whose partner has not come within this time was a move out of the directory.
constexpr int MOVE_PAIR_WAIT_MS = 20;

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_;
};

[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

struct ChangeNotifier::Impl {
    std::filesystem::path directory;
    Handler handler;

    Fd inotify;
    Fd wake;  // eventfd: stop() writes to it, the thread's poll() returns
    std::thread thread;
    std::thread::id thread_id;

    std::mutex mutex;
    std::condition_variable finished_cv;
    bool started = false;
    bool finished = false;
    std::atomic<bool> stopping{false};

    // A MOVED_FROM still waiting for its MOVED_TO.
    bool move_pending = false;
    std::uint32_t move_cookie = 0;
    std::filesystem::path move_source;

    void deliver(FileEvent event) {
        if (stopping.load())
            return;
        try {
            handler(event);
        } catch (...) {
            // A failing handler must not end the delivery of later events.
        }
    }

    void flush_pending_move() {
        if (!move_pending)
            return;
        move_pending = false;
        deliver(FileEvent{std::move(move_source), {}});
    }

    // Reads what is queued; returns false when the thread should end.
    bool drain() {
        alignas(inotify_event) char buffer[16 * 1024];
        for (;;) {
            const ssize_t count = ::read(inotify.get(), buffer, sizeof buffer);
            if (count < 0) {
                if (errno == EINTR)
                    continue;
                return errno == EAGAIN || errno == EWOULDBLOCK;
            }
            if (count == 0)
                return false;
            for (ssize_t offset = 0; offset < count;) {
                // Copy the header out rather than aliasing the buffer as a struct.
                inotify_event header{};
                std::memcpy(&header, buffer + offset, sizeof header);
                const char* name = buffer + offset + sizeof(inotify_event);
                const std::string entry(name, ::strnlen(name, header.len));
                offset += static_cast<ssize_t>(sizeof(inotify_event) + header.len);
                if (!handle(header, entry))
                    return false;
            }
        }
    }

    // Turns one inotify record into at most one event; returns false when the watch is gone
    // and the thread should end.
    bool handle(const inotify_event& header, const std::string& name) {
        if (header.mask & IN_Q_OVERFLOW) {
            // Events were lost and nothing names the entries they concerned: there is nothing
            // to report. The next change of a file is seen again.
            return true;
        }
        const std::filesystem::path entry = name.empty() ? directory : directory / name;
        if (header.mask & IN_MOVED_TO) {
            if (move_pending && move_cookie == header.cookie) {
                move_pending = false;
                deliver(FileEvent{std::move(move_source), entry});
            } else {
                flush_pending_move();
                // Moved in from outside the directory: the entry itself is what changed.
                deliver(FileEvent{entry, {}});
            }
            return true;
        }
        flush_pending_move();
        if (header.mask & IN_MOVED_FROM) {
            move_pending = true;
            move_cookie = header.cookie;
            move_source = entry;
            return true;
        }
        if (header.mask & (IN_IGNORED | IN_UNMOUNT))
            return false;
        deliver(FileEvent{entry, {}});
        // The directory itself went away or moved: its entries can no longer be named by it.
        return (header.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) == 0;
    }

    void run() {
        pollfd fds[2] = {{inotify.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
        for (;;) {
            const int timeout = move_pending ? MOVE_PAIR_WAIT_MS : -1;
            const int ready = ::poll(fds, 2, timeout);
            if (ready < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            if (fds[1].revents != 0 || stopping.load())
                break;
            if (ready == 0) {
                flush_pending_move();
                continue;
            }
            if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))
                break;
            if ((fds[0].revents & POLLIN) && !drain())
                break;
        }
        if (!stopping.load())
            flush_pending_move();
        std::lock_guard lock(mutex);
        finished = true;
        finished_cv.notify_all();
    }
};

ChangeNotifier::ChangeNotifier(std::filesystem::path directory, Handler handler)
    : impl_(std::make_unique<Impl>()) {
    impl_->directory = std::move(directory);
    if (impl_->directory.empty())
        impl_->directory = ".";
    impl_->handler = std::move(handler);
}

ChangeNotifier::~ChangeNotifier() {
    stop();
    join();
}

void ChangeNotifier::start() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->started)
        return;
    Fd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (inotify.get() < 0)
        throw_errno("Cannot watch " + impl_->directory.string());
    if (::inotify_add_watch(inotify.get(), impl_->directory.c_str(), WATCH_MASK | IN_ONLYDIR) < 0) {
        throw_errno("Cannot watch " + impl_->directory.string());
    }
    Fd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (wake.get() < 0)
        throw_errno("Cannot watch " + impl_->directory.string());

    impl_->inotify.reset(inotify.release());
    impl_->wake.reset(wake.release());
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
    impl_->thread_id = impl_->thread.get_id();
    impl_->started = true;
}

void ChangeNotifier::stop() {
    std::unique_lock lock(impl_->mutex);
    if (!impl_->started)
        return;
    impl_->stopping.store(true);
    const std::uint64_t one = 1;
    if (impl_->wake.get() >= 0) {
        [[maybe_unused]] const ssize_t ignored = ::write(impl_->wake.get(), &one, sizeof one);
    }
    if (std::this_thread::get_id() == impl_->thread_id)
        return;  // cannot wait for itself
    impl_->finished_cv.wait(lock, [this] { return impl_->finished; });
}

bool ChangeNotifier::join(std::optional<std::chrono::duration<double>> timeout) {
    std::unique_lock lock(impl_->mutex);
    if (!impl_->started)
        return true;
    if (std::this_thread::get_id() == impl_->thread_id)
        return false;
    // Waits beyond a few decades are waits without a limit (and keep the clock arithmetic defined).
    if (timeout && !(timeout->count() > 1e9)) {
        const auto limit = std::isnan(timeout->count())
                               ? std::chrono::duration<double>::zero()
                               : std::max(*timeout, std::chrono::duration<double>::zero());
        if (!impl_->finished_cv.wait_for(lock, limit, [this] { return impl_->finished; })) {
            return false;
        }
    } else {
        impl_->finished_cv.wait(lock, [this] { return impl_->finished; });
    }
    if (impl_->thread.joinable())
        impl_->thread.join();
    return true;
}

bool ChangeNotifier::is_alive() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->started && !impl_->finished;
}

}  // namespace pellory_bridge

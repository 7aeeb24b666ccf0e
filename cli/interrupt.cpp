/*
 * Turns SIGINT and SIGTERM into a cancelled token with a deadline. The handler cancels the token
 * and writes 'i' to a pipe; a watchdog thread reads the pipe and, unless the destructor's 'd'
 * arrives within INTERRUPT_GRACE, writes the farewell and ends the process. The handler finds the
 * scope through process-wide globals, so only one scope may live at a time.
 */
#include "cli/interrupt.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace pellory_cli {

namespace {

// The scope alive now; the handler reaches it only through these lock-free globals.
std::atomic<pellory_bridge::CancelToken*> g_token{nullptr};
std::atomic<int> g_wake_fd{-1};

struct sigaction g_previous_int {};
struct sigaction g_previous_term {};

extern "C" void on_interrupt(int) {
    // The write below may change errno, which the interrupted code may be about to read.
    const int saved = errno;
    if (pellory_bridge::CancelToken* token = g_token.load())
        token->cancel();
    const int fd = g_wake_fd.load();
    if (fd >= 0) {
        const char byte = 'i';
        [[maybe_unused]] const ssize_t ignored = ::write(fd, &byte, 1);
    }
    errno = saved;
}

// Reads one byte, waiting at most `timeout_ms` (-1: forever); 0 when the time ran out.
char next_byte(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&p, 1, timeout_ms);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return 0;
        char byte = 0;
        const ssize_t n = ::read(fd, &byte, 1);
        if (n < 0 && errno == EINTR)
            continue;
        // End of file or a read error counts as 'd', so the watchdog returns instead of ending the
        // process.
        return n == 1 ? byte : 'd';
    }
}

}  // namespace

InterruptScope::InterruptScope(int forced_exit_code, const char* farewell)
    : token_(std::make_shared<pellory_bridge::CancelToken>()) {
    // The write end is also made non-blocking, so that the handler cannot hang on a full pipe.
    if (::pipe2(fds_, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe");
    ::fcntl(fds_[1], F_SETFL, O_NONBLOCK);
    const int read_fd = fds_[0];
    watchdog_ = std::thread([read_fd, forced_exit_code, farewell] {
        if (next_byte(read_fd, -1) != 'i')
            return;  // the work ended without an interrupt
        for (;;) {
            const char byte = next_byte(read_fd, static_cast<int>(INTERRUPT_GRACE.count()));
            if (byte == 'd')
                return;  // the work stopped in time
            if (byte == 0 || byte == 'i')
                break;  // out of time, or Ctrl-C again
        }
        [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, farewell, std::strlen(farewell));
        ::_exit(forced_exit_code);
    });
    // Set before the handlers are installed, so that the first signal already finds the token and
    // the pipe.
    g_token.store(token_.get());
    g_wake_fd.store(fds_[1]);
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, &g_previous_int);
    ::sigaction(SIGTERM, &action, &g_previous_term);
}

InterruptScope::~InterruptScope() {
    ::sigaction(SIGINT, &g_previous_int, nullptr);
    ::sigaction(SIGTERM, &g_previous_term, nullptr);
    g_wake_fd.store(-1);
    g_token.store(nullptr);
    // Has to precede the join: without a signal the watchdog waits on this pipe with no time limit
    // and would not return.
    const char byte = 'd';
    [[maybe_unused]] const ssize_t ignored = ::write(fds_[1], &byte, 1);
    watchdog_.join();
    ::close(fds_[0]);
    ::close(fds_[1]);
}

}  // namespace pellory_cli

// A delay line: a TCP proxy on loopback that holds every byte it forwards for a fixed time in
// each direction, as a link with that one-way latency does (and no bandwidth limit). It knows
// nothing of HTTP: connections, kept-alive ones included, are forwarded as they are, each on
// threads of its own, so that concurrent connections overlap as they would on a real link.
//
//   delay_line --to PORT [--host 127.0.0.1] [--listen PORT] [--delay MS]
//
// Prints the port it listens on (a free one unless --listen names it) as one line on standard
// output once it accepts connections, and runs until killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string host = "127.0.0.1";
    int to = 0;
    int listen = 0;
    int delay_ms = 0;
};

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "delay_line: %s\nusage: delay_line --to PORT [--host 127.0.0.1] [--listen PORT] "
                 "[--delay MS]\n",
                 why);
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usage(("missing value for " + arg).c_str());
            return argv[++i];
        };
        if (arg == "--to")
            o.to = std::atoi(value().c_str());
        else if (arg == "--host")
            o.host = value();
        else if (arg == "--listen")
            o.listen = std::atoi(value().c_str());
        else if (arg == "--delay")
            o.delay_ms = std::atoi(value().c_str());
        else
            usage(("unknown option " + arg).c_str());
    }
    if (o.to <= 0 || o.to > 65535 || o.listen < 0 || o.listen > 65535 || o.delay_ms < 0)
        usage("--to needs a port; --listen and --delay must not be negative");
    return o;
}

void no_delay(int fd) {
    // Every chunk goes out as soon as it is due: Nagle's algorithm would add a round trip of
    // its own to small writes.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// One direction of one connection: a reader takes bytes as they arrive and stamps them with
// the time they may leave; a writer sends each chunk at that time, in order.
class Pipe {
  public:
    Pipe(int from, int to, Clock::duration delay) : from_(from), to_(to), delay_(delay) {}

    void read_loop() {
        std::vector<char> buffer(64 * 1024);
        for (;;) {
            const ssize_t n = ::recv(from_, buffer.data(), buffer.size(), 0);
            if (n < 0 && errno == EINTR)
                continue;
            std::lock_guard<std::mutex> lock(mutex_);
            if (n <= 0) {
                chunks_.push_back({Clock::now() + delay_, {}, true});
                changed_.notify_one();
                return;
            }
            chunks_.push_back({Clock::now() + delay_,
                               std::string(buffer.data(), static_cast<std::size_t>(n)), false});
            changed_.notify_one();
        }
    }

    // Returns when the source ended (its end passed on) or the destination failed.
    void write_loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return !chunks_.empty(); });
            const Clock::time_point due = chunks_.front().due;
            if (Clock::now() < due) {
                changed_.wait_until(lock, due);
                continue;
            }
            Chunk chunk = std::move(chunks_.front());
            chunks_.pop_front();
            lock.unlock();
            if (chunk.end) {
                ::shutdown(to_, SHUT_WR);
                return;
            }
            if (!write_all(to_, chunk.bytes.data(), chunk.bytes.size())) {
                // The destination is gone: so is the source's reason to send.
                ::shutdown(from_, SHUT_RDWR);
                return;
            }
            lock.lock();
        }
    }

  private:
    struct Chunk {
        Clock::time_point due;
        std::string bytes;
        bool end = false;
    };
    int from_;
    int to_;
    Clock::duration delay_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Chunk> chunks_;
};

int connect_upstream(const Options& o) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(o.to));
    if (::inet_pton(AF_INET, o.host.c_str(), &addr.sin_addr) != 1 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    no_delay(fd);
    return fd;
}

// Both directions of one client connection, on four threads; the sockets are closed when both
// have ended.
void serve(int client, const Options& o) {
    const int server = connect_upstream(o);
    if (server < 0) {
        ::close(client);
        return;
    }
    no_delay(client);
    const auto delay = std::chrono::milliseconds(o.delay_ms);
    auto up = std::make_shared<Pipe>(client, server, delay);
    auto down = std::make_shared<Pipe>(server, client, delay);
    std::thread up_reader([up] { up->read_loop(); });
    std::thread down_reader([down] { down->read_loop(); });
    std::thread up_writer([up] { up->write_loop(); });
    down->write_loop();
    up_writer.join();
    // Both writers are done: wake any reader still blocked.
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(server, SHUT_RDWR);
    up_reader.join();
    down_reader.join();
    ::close(client);
    ::close(server);
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(options.listen));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener < 0 ||
        ::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 128) != 0) {
        std::fprintf(stderr, "delay_line: cannot listen on 127.0.0.1:%d: %s\n", options.listen,
                     std::strerror(errno));
        return 1;
    }
    socklen_t length = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length);
    std::printf("%d\n", ntohs(addr.sin_port));
    std::fflush(stdout);
    std::fprintf(stderr, "delay_line: 127.0.0.1:%d -> %s:%d, %d ms each way\n",
                 ntohs(addr.sin_port), options.host.c_str(), options.to, options.delay_ms);
    for (;;) {
        const int client = ::accept(listener, nullptr, nullptr);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE)
                continue;
            std::fprintf(stderr, "delay_line: accept: %s\n", std::strerror(errno));
            return 1;
        }
        std::thread([client, options] { serve(client, options); }).detach();
    }
}

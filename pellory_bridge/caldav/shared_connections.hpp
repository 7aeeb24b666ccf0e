#pragma once
// The transfers of one or more clients in one libcurl multi handle, driven by one thread.
//
// The clients' transfers run side by side in the multi handle, whose connection cache they
// share: over HTTP/2 (which libcurl asks for over TLS) their requests go as streams side by side
// on one connection, and each waits for that connection to say whether it multiplexes rather
// than opening another; over HTTP/1.1 every transfer in flight has a connection to itself, and a
// kept-alive one serves whichever client asks next.
//
// It belongs to one thread, like the clients that use it: that thread starts transfers and
// drives them, and every completion callback runs on it, from drive(). Nothing here locks.

#include <chrono>
#include <functional>
#include <memory>

namespace pellory_bridge::caldav {

// Initialises the HTTP library once for the process; any number of calls, from any thread.
void init_http_library();

class SharedConnections {
  public:
    SharedConnections();
    ~SharedConnections();
    SharedConnections(const SharedConnections&) = delete;
    SharedConnections& operator=(const SharedConnections&) = delete;

    // Adds the prepared transfer of `easy` (a libcurl easy handle, in no multi handle). Once it
    // has ended and left the multi handle, a later drive() calls `done` with its CURLcode. When
    // `cancelled` turns true the transfer is taken out unfinished (its connection closed, not
    // reused) at the next drive(), and ends with CURLE_ABORTED_BY_CALLBACK. Callbacks may start
    // further transfers.
    void start(void* easy, std::function<bool()> cancelled, std::function<void(int)> done);

    // Moves the transfers until at least one has ended or `at_most` has passed, then runs the
    // callbacks of those that ended. Returns at once when none is under way.
    void drive(std::chrono::milliseconds at_most);

    // Takes the transfer of `easy` out without calling its callback (its owner is going away).
    void abandon(void* easy) noexcept;

    // Transfers started and not yet ended.
    std::size_t running() const noexcept;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace pellory_bridge::caldav

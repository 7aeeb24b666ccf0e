#pragma once
// Connections that several clients share, each client on a thread of its own.
//
// The clients' transfers run side by side in one libcurl multi handle, whose connection cache
// they share: over HTTP/2 (which libcurl asks for over TLS) their requests go as streams side
// by side on one connection, and each waits for that connection to say whether it multiplexes
// rather than opening another; over HTTP/1.1 every transfer in flight has a connection to
// itself, and a kept-alive one serves whichever client asks next.
//
// There is no thread of its own: whichever waiting client finds nobody driving the transfers
// drives them for a short poll, runs the callbacks of every transfer that moved, and hands the
// finished ones to their owners. A client's callbacks may therefore run on another client's
// thread, always while the owner waits for its transfer.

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

    // Runs the prepared transfer of `easy` (a libcurl easy handle, in no multi handle) among
    // the others and returns its CURLcode once it has ended and left the multi handle. When
    // `cancelled` turns true the transfer is taken out unfinished (its connection closed, not
    // reused) within about 0.1 s, and the result is CURLE_ABORTED_BY_CALLBACK.
    int run(void* easy, const std::function<bool()>& cancelled);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace pellory_bridge::caldav

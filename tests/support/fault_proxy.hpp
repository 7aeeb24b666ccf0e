#pragma once
// A fault-injecting HTTP proxy on loopback, in front of a real server. It forwards requests
// one by one (keep-alive connections included) and, on demand, misbehaves in the ways a real
// network does: it answers with a burst of 503s, drops the connection after the server applied
// a request but before the client saw the answer, or stalls without answering.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pellory_test {

enum class Fault {
    none,
    // Answer "503 Service Unavailable" without forwarding.
    unavailable,
    // Forward, read the server's answer, then close the client connection without sending it.
    drop_after_forward,
    // Read the request and never answer (the connection stays open until the proxy stops).
    stall,
    // Read the request, do not forward it, and reset the connection (RST), as a server or a
    // load balancer that drops a kept-alive connection does.
    reset,
};

struct ProxyRequest {
    std::string method;
    std::string target;
    std::string depth;  // the Depth header, empty when absent
    std::string body;   // the request's body (chunked bodies as sent)
    std::size_t response_bytes = 0;  // the whole answer as forwarded, head included
    // Requests the proxy was handling when this one came, this one included: above 1 when the
    // client sent requests side by side.
    int in_flight = 0;
};

class FaultProxy {
public:
  // Forwards to 127.0.0.1:upstream_port. Without `reuse_upstream`, each request goes to the
  // server on a connection of its own while the client keeps its own alive, as a web server
  // in front of an application server that must not keep connections (SOGo) does.
  explicit FaultProxy(int upstream_port, bool reuse_upstream = true);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Decides the fault for each request, in arrival order; `index` counts requests of the
  // same method from 1, from the moment the rule is set. The default forwards everything.
  using Rule = std::function<Fault(const ProxyRequest& request, int index)>;
  void set_rule(Rule rule);
  // Faults the requests of `method` numbered first..first+count-1 (counted from 1).
  void fault_method(const std::string& method, int first, int count, Fault fault);

  // Requests seen so far, and how many of them were faulted.
  std::vector<ProxyRequest> requests() const;
  int faults() const { return faults_.load(); }
  // Stalled requests whose client closed the connection (gave up or cancelled).
  int abandoned() const { return abandoned_.load(); }

private:
    void accept_loop();
    void serve(int client);

    int upstream_port_;
    bool reuse_upstream_;
    int port_ = 0;
    int listen_fd_ = -1;
    int wake_fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<int> faults_{0};
    std::atomic<int> abandoned_{0};
    mutable std::mutex mutex_;
    Rule rule_;
    std::vector<ProxyRequest> requests_;
    std::map<std::string, int> per_method_;
    std::vector<int> open_fds_;
    std::vector<std::thread> workers_;
    int in_flight_ = 0;  // requests being handled; guarded by mutex_
    std::thread acceptor_;
};

}  // namespace pellory_test

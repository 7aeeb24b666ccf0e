#pragma once
// An HTTP/2-over-TLS front for a plain-HTTP test server: a private Apache httpd (mpm_event,
// mod_http2, mod_ssl, mod_proxy_http) on a free loopback port, with a self-signed certificate
// for 127.0.0.1, offering h2 and http/1.1 by ALPN and passing every request to the backend as it
// came (method, path, body, Authorization). Each request it answers is logged with its protocol
// and the client's port, so a test sees which requests went over HTTP/2 and on how many
// connections. Apache runs in its own process group in a temporary directory (as www-data when
// the tests run as root) and stops when the object goes away. A front that cannot start throws
// std::runtime_error carrying Apache's error log, so the test fails rather than skips.

#include <filesystem>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace pellory_test {

// One request the front answered, from its access log.
struct FrontRequest {
    std::string protocol;  // "HTTP/2.0", "HTTP/1.1"
    int client_port = 0;   // the client's end of the connection the request came on
    std::string method;
    int status = 0;
    std::string path;  // as decoded by Apache, without the query
};

class H2Front {
  public:
    // `backend_url`: the server's base URL, "http://127.0.0.1:PORT" (a trailing "/" is allowed).
    explicit H2Front(const std::string& backend_url);
    ~H2Front();
    H2Front(const H2Front&) = delete;
    H2Front& operator=(const H2Front&) = delete;

    // "https://127.0.0.1:PORT"
    const std::string& url() const { return url_; }
    int port() const { return port_; }
    // The front's self-signed certificate (PEM), for a client to trust.
    const std::string& ca_file() const { return ca_file_; }

    // Every request answered so far, in the order Apache logged them. Apache logs a request
    // just after sending its answer, so a client may see its last answer before the line is
    // written: this first sends a request of its own (not passed on, not returned) and waits
    // until that is logged, so everything answered before the call is there.
    std::vector<FrontRequest> requests();

  private:
    std::filesystem::path dir_;
    std::filesystem::path access_log_;
    std::filesystem::path error_log_;
    std::string url_;
    std::string ca_file_;
    int port_ = 0;
    int marks_ = 0;
    ServerProcesses processes_;
};

}  // namespace pellory_test

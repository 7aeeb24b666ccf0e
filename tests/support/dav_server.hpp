#pragma once
// Real CalDAV servers for tests: Radicale, Xandikos, DAViCal, Cyrus, sabre/dav or SOGo started on
// a free loopback port with a temporary storage folder, stopped when the object goes away. A
// server that cannot start throws std::runtime_error, so the test fails rather than skips.

#include <exception>
#include <map>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "support/davical_server.hpp"
#include "support/fault_proxy.hpp"
#include "support/process.hpp"

namespace pellory_test {

struct DavServerOptions {
    // "radicale", "xandikos", "davical", "cyrus", "sabre" or "sogo"
    std::string kind = "radicale";
    // Radicale: require HTTP authentication with this user (htpasswd file, plain).
    // The others but Xandikos always require it; without a user they get "test" /
    // "test-password". sabre/dav takes Digest only, Cyrus offers Digest and Basic among others,
    // DAViCal and SOGo take Basic.
    std::string username;
    std::string password;
    // Radicale only: serve HTTPS with a self-signed certificate for 127.0.0.1 made at start.
    bool tls = false;
    // DAViCal only: PHP's built-in server answers with this many worker processes side by side
    // (PHP_CLI_SERVER_WORKERS), as a real deployment under a web server would; 0 or 1: one
    // request at a time.
    int php_workers = 0;
};

// Small helpers shared by the server starters.
int free_loopback_port();
bool loopback_port_open(int port);
std::string read_text_file(const std::string& path);
// Every message of a failure and its nested causes, outermost first, joined by " <- ".
std::string failure_chain(const std::exception& e);

// A self-signed certificate for 127.0.0.1 (PEM, valid two days) and its unencrypted key, made
// with openssl as cert.pem and key.pem in `dir`. The certificate is also the CA file a client
// trusts to reach the server.
struct LoopbackCertificate {
    std::string cert;
    std::string key;
};
LoopbackCertificate make_loopback_certificate(const std::string& dir);

class DavServer {
public:
    static std::unique_ptr<DavServer> start(const DavServerOptions& options = {});
    ~DavServer();
    DavServer(const DavServer&) = delete;
    DavServer& operator=(const DavServer&) = delete;

    // "http://127.0.0.1:PORT" ("https://..." with tls)
    const std::string& base_url() const { return base_url_; }
    int port() const { return port_; }
    // With tls: the server's self-signed certificate (PEM), for a client to trust.
    const std::string& ca_file() const { return ca_file_; }
    const std::string& kind() const { return kind_; }
    // The credentials a client needs (empty when the server asks for none).
    const std::string& username() const { return username_; }
    const std::string& password() const { return password_; }
    // Creates a calendar collection that accepts VTODO (MKCALENDAR) and returns its URL, ending
    // in "/". Radicale: {base}/{user or "test"}/{name}/; Xandikos: {base}/user/calendars/{name}/;
    // DAViCal: {base}/caldav.php/{user}/{name}/; Cyrus: {base}/dav/calendars/user/{user}/{name}/;
    // sabre/dav: {base}/calendars/{user}/{name}/; SOGo: {base}/SOGo/dav/{user}/Calendar/{name}/.
    std::string make_collection(const std::string& name);
    // One request as another client would send it, with the server's own credentials and
    // authentication scheme; any status is returned. Throws on transport failure.
    struct Reply {
        long status = 0;
        std::string body;
    };
    Reply request(const std::string& method, const std::string& url, const std::string& body = {},
                  const std::vector<std::string>& headers = {});
    // Number of VTODO objects stored in the collection (a REPORT sent with plain libcurl).
    int count_objects(const std::string& collection_url);

private:
    DavServer() = default;
    std::string kind_;
    std::string base_url_;
    std::string username_;
    std::string password_;
    std::string ca_file_;
    std::string storage_dir_;
    std::string work_dir_;
    int port_ = 0;
    pid_t pid_ = -1;
    long auth_ = 0;  // libcurl's CURLAUTH_ bits for request()
    davical::Instance davical_;
    ServerProcesses processes_;
    std::unique_ptr<FaultProxy> front_;  // SOGo's web server: no kept-alive connection to sogod
};

// A fresh temporary directory, removed with its content when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// One server of each kind for the whole test program (Cyrus and SOGo take seconds to start),
// started at first use; tests sharing it make their own collections, named after the test.
DavServer& shared_server(const std::string& kind);

}  // namespace pellory_test

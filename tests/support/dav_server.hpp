#pragma once
// Real CalDAV servers for tests: Radicale, Xandikos or DAViCal started on a free loopback port
// with a temporary storage folder, stopped when the object goes away. A server that cannot start
// throws std::runtime_error, so the test fails rather than skips.

#include <exception>
#include <memory>
#include <string>
#include <sys/types.h>

#include "support/davical_server.hpp"

namespace pellory_test {

struct DavServerOptions {
    std::string kind = "radicale";  // "radicale", "xandikos" or "davical"
    // Radicale: require HTTP authentication with this user (htpasswd file, plain).
    // DAViCal always requires HTTP Basic; without a user it gets "test" / "test-password".
    std::string username;
    std::string password;
    // Radicale only: serve HTTPS with a self-signed certificate for 127.0.0.1 made at start.
    bool tls = false;
};

// Small helpers shared by the server starters.
int free_loopback_port();
bool loopback_port_open(int port);
std::string read_text_file(const std::string& path);
// Every message of a failure and its nested causes, outermost first, joined by " <- ".
std::string failure_chain(const std::exception& e);

class DavServer {
public:
    static std::unique_ptr<DavServer> start(const DavServerOptions& options = {});
    ~DavServer();
    DavServer(const DavServer&) = delete;
    DavServer& operator=(const DavServer&) = delete;

    // "http://127.0.0.1:PORT" ("https://..." with tls)
    const std::string& base_url() const { return base_url_; }
    int port() const { return port_; }
    const std::string& kind() const { return kind_; }
    // The credentials a client needs (empty when the server asks for none).
    const std::string& username() const { return username_; }
    const std::string& password() const { return password_; }
    // Creates a calendar collection that accepts VTODO (MKCALENDAR) and returns its URL, ending
    // in "/". Radicale: {base}/{user or "test"}/{name}/; Xandikos: {base}/user/calendars/{name}/;
    // DAViCal: {base}/caldav.php/{user}/{name}/.
    std::string make_collection(const std::string& name);
    // Number of VTODO objects stored in the collection (a REPORT sent with plain libcurl).
    int count_objects(const std::string& collection_url);

private:
    DavServer() = default;
    std::string kind_;
    std::string base_url_;
    std::string username_;
    std::string password_;
    std::string storage_dir_;
    std::string work_dir_;
    int port_ = 0;
    pid_t pid_ = -1;
    davical::Instance davical_;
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

}  // namespace pellory_test

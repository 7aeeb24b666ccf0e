/*
 * Starts a CalDAV server of the requested kind and lets tests talk to it over HTTP with libcurl.
 * DavServer::start makes a work directory, picks a loopback port, and either forks Radicale or
 * Xandikos itself or hands over to the starter for DAViCal, Cyrus, sabre/dav or SOGo.
 * make_collection, request and count_objects all go through send_request with the credentials and
 * authentication scheme that start stored. The destructor stops the processes before it deletes
 * the directory, and it also runs when start throws halfway.
 */
#include "support/dav_server.hpp"
#include "support/cyrus_server.hpp"
#include "support/sabre_server.hpp"
#include "support/sogo_server.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <exception>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace pellory_test {

namespace {




// libcurl may call this several times for one response, with data that is not null-terminated, so
// each piece is appended by length. Returning a number other than size * count would make libcurl
// abort the transfer.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

struct HttpResult {
    long status = 0;
    std::string body;
};

// Performs one request on a fresh handle, so no connection or authentication state carries over
// between calls. Any HTTP status is returned for the caller to judge; a transport failure throws.
HttpResult send_request(const std::string& method, const std::string& url, const std::string& body,
                        const std::vector<std::string>& headers, const std::string& user,
                        const std::string& password, long auth) {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) throw std::runtime_error("curl_easy_init failed");
    HttpResult result;
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    // libcurl keeps this pointer without copying the data, so `body` must live until the transfer
    // ends. The option selects POST handling, and CUSTOMREQUEST replaces just the verb on the
    // wire. The explicit size makes an empty body go out with length 0.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
    // The HTTPS server uses a self-signed certificate made at start, which libcurl's default CA
    // store does not know.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    // An empty user means no authentication at all, and `auth` is then ignored. With Digest,
    // libcurl first needs the server's challenge and then repeats the request; with Basic it sends
    // the credentials at once.
    if (!user.empty()) {
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, auth);
        curl_easy_setopt(curl, CURLOPT_USERNAME, user.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, password.c_str());
    }
    const CURLcode rc = curl_easy_perform(curl);
    // The status has to be read before the cleanup frees the handle.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    // Thrown after the list and the handle are freed, so the error path leaks neither.
    if (rc != CURLE_OK) {
        throw std::runtime_error(std::string("test server request failed: ") + curl_easy_strerror(rc));
    }
    return result;
}

// Runs a program to its end without a shell. argv[0] must be a path, because execv does not search
// PATH. An exit code other than 0 throws with the content of the log, and so does death by a
// signal.
void run_checked(const std::vector<std::string>& argv, const fs::path& log) {
    std::vector<char*> args;
    // The array is built before the fork, so the child need not allocate memory. The pointers
    // refer to strings in `argv`, which outlives the call; execv needs the final null entry.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Appending keeps the output of earlier commands that used the same log. If the file
        // cannot be opened, the command still runs with the inherited output.
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // WEXITSTATUS has a meaning just for a normal exit, so WIFEXITED is tested first. A failed
    // execv shows up here as code 127.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("command failed: " + argv[0] + "\n" + read_text_file(log));
    }
}

}  // namespace

int free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket() failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 makes the kernel pick an unused port at bind; getsockname then reads the choice back.
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("bind() failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    // The port is stored in network byte order. Port 40000 is 0x9c40; read directly on a
    // little-endian machine it would come out as 0x409c, which is 16540.
    return ntohs(addr.sin_port);
}

// Tests for a listener by connecting and closing again at once, so the server sees a connection
// that carries no request. A failure to create the socket counts as "not open", which makes a
// polling caller try again.
bool loopback_port_open(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// A missing file gives an empty string rather than an error, so this can be used while building a
// failure message.
std::string read_text_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string failure_chain(const std::exception& e) {
    std::string text = e.what();
    try {
        // Rethrowing is how a nested exception is reached; the call does nothing when `e` carries
        // none, which ends the recursion. "sync failed" wrapping "timeout" gives "sync failed <-
        // timeout". A cause that is not a std::exception has no message to follow, so the chain
        // ends there.
        std::rethrow_if_nested(e);
    } catch (const std::exception& cause) {
        text += " <- " + failure_chain(cause);
    } catch (...) {
        text += " <- (unknown)";
    }
    return text;
}

LoopbackCertificate make_loopback_certificate(const std::string& dir) {
    const fs::path cert = fs::path(dir) / "cert.pem";
    const fs::path key = fs::path(dir) / "key.pem";
    // The subjectAltName entry is needed because clients match an IP address against it and not
    // against the common name. -nodes leaves the key without a passphrase, so a server can load it
    // unattended.
    run_checked({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                 key.string(), "-out", cert.string(), "-days", "2", "-subj", "/CN=127.0.0.1",
                 "-addext", "subjectAltName=IP:127.0.0.1"},
                fs::path(dir) / "openssl.log");
    return {cert.string(), key.string()};
}

TempDir::TempDir() {
    std::string templ = (fs::temp_directory_path() / "pellory-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, hence the writable buffer; path_ takes the
    // resulting name.
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir() {
    // With the error_code overload a file that cannot be removed does not raise an exception from
    // the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

// The object is owned by a unique_ptr from the first line on, so a throw anywhere below runs the
// destructor, which stops what was already started and removes the work directory. For this to
// work, each resource is recorded in the object as soon as it exists.
std::unique_ptr<DavServer> DavServer::start(const DavServerOptions& options) {
    std::unique_ptr<DavServer> server(new DavServer());
    server->kind_ = options.kind;
    server->username_ = options.username;
    server->password_ = options.password;
    // Used for every later request to this server; it has no effect while the user name is empty.
    server->auth_ = options.kind == "sabre" ? CURLAUTH_DIGEST : CURLAUTH_BASIC;

    std::string templ = (fs::temp_directory_path() / "pellory-dav-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    server->work_dir_ = templ;
    server->storage_dir_ = (fs::path(templ) / "storage").string();
    fs::create_directories(server->storage_dir_);
    const fs::path log = fs::path(templ) / "server.log";

    const int port = free_loopback_port();
    server->port_ = port;
    std::vector<std::string> argv;
    std::string scheme = "http";
    if (options.kind == "radicale") {
        argv = {"/usr/bin/radicale", "--config", "", "--storage-filesystem-folder",
                server->storage_dir_, "--server-hosts", "127.0.0.1:" + std::to_string(port)};
        if (options.username.empty()) {
            argv.insert(argv.end(), {"--auth-type", "none"});
        } else {
            const fs::path htpasswd = fs::path(templ) / "htpasswd";
            // The temporary stream is closed at the end of this statement, so the file is complete
            // before the server starts. User "ann" with password "pw" gives the line "ann:pw",
            // matching the "plain" encryption setting.
            std::ofstream(htpasswd) << options.username << ":" << options.password << "\n";
            argv.insert(argv.end(), {"--auth-type", "htpasswd", "--auth-htpasswd-filename",
                                     htpasswd.string(), "--auth-htpasswd-encryption", "plain"});
        }
        if (options.tls) {
            // The files go into the work directory and disappear with it. Being self-signed, the
            // certificate is also its own CA file.
            const LoopbackCertificate certificate = make_loopback_certificate(templ);
            server->ca_file_ = certificate.cert;
            argv.insert(argv.end(), {"--server-ssl", "True", "--server-certificate",
                                     certificate.cert, "--server-key", certificate.key});
            scheme = "https";
        }
    } else if (options.kind == "xandikos") {
        // Refused rather than ignored, so a test that asks for a login or TLS cannot run without
        // it unnoticed.
        if (!options.username.empty() || options.tls) {
            throw std::runtime_error("xandikos test server supports neither authentication nor TLS");
        }
        argv = {"/usr/bin/xandikos", "-d", server->storage_dir_, "--defaults",
                "-l", "127.0.0.1", "-p", std::to_string(port)};
    } else if (options.kind == "davical" || options.kind == "cyrus" || options.kind == "sabre" ||
               options.kind == "sogo") {
        if (options.tls) throw std::runtime_error(options.kind + " test server does not support TLS");
        // The defaults are stored in the object, not in `options`, so username(), password() and
        // later requests see them. A password given without a user name is replaced as well.
        if (server->username_.empty()) {
            server->username_ = "test";
            server->password_ = "test-password";
        }
        // Set here because this branch returns before the general assignment further down.
        server->base_url_ = "http://127.0.0.1:" + std::to_string(port);
        const std::string& user = server->username_;
        const std::string& password = server->password_;
        if (options.kind == "davical") {
            // Kept so that the destructor can pass it to davical::stop.
            server->davical_ =
                davical::start(server->work_dir_, port, user, password, options.php_workers);
        } else if (options.kind == "cyrus") {
            cyrus::start(server->processes_, server->work_dir_, port, user, password);
        } else if (options.kind == "sabre") {
            sabre::start(server->processes_, server->work_dir_, port, user, password);
        } else {
            sogo::start(server->processes_, server->work_dir_, port, user, password);
            // sogod drops a kept-alive connection now and then just after answering, so a
            // request sent on it meets a closed connection; its deployments put a web server in
            // front that opens one connection to it per request, as this does.
            server->front_ = std::make_unique<FaultProxy>(port, false);
            // From here on port() and base_url() lead to the proxy, and every request made through
            // this object passes it on the way to sogod.
            server->port_ = server->front_->port();
            server->base_url_ = server->front_->base_url();
        }
        return server;
    } else {
        throw std::runtime_error("unknown test server kind: " + options.kind);
    }
    server->base_url_ = scheme + "://127.0.0.1:" + std::to_string(port);

    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // Read before the fork, for the comparison in the child.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The server must not outlive a test process that dies.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no death signal would come. The child would
        // then have a different parent, so a changed pid makes it exit.
        if (::getppid() != parent) ::_exit(1);
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        // Keeps the server from reading the test program's standard input.
        const int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0) ::dup2(devnull, 0);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    // Stored before the wait below, so that the destructor stops the child if the wait times out.
    server->pid_ = pid;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls every 50 ms until the port accepts a connection, the child ends, or 30 seconds have
    // passed.
    while (!loopback_port_open(port)) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            // waitpid has reaped the child, so its pid may be given to another process. Resetting
            // it keeps the destructor from signalling that one.
            server->pid_ = -1;
            throw std::runtime_error("test server " + options.kind + " exited at start:\n" +
                                     read_text_file(log));
        }
        // The log is read while the exception is being built, before unwinding runs the destructor
        // that deletes it.
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("test server " + options.kind + " did not open its port:\n" +
                                     read_text_file(log));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return server;
}

DavServer::~DavServer() {
    // Processes have to be gone before their directory is removed, or they could still write into
    // it. The proxy in front_ is a member, so it is destroyed after this body and outlives the
    // server behind it.
    processes_.stop_all();
    davical::stop(davical_);
    // The check matters because kill with pid -1 would signal every process the user may signal.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int status = 0;
        // waitpid returns 0 while the child runs; its pid or an error ends the loop. A child that
        // ignores SIGTERM for five seconds gets SIGKILL, and the blocking waitpid then reaps it so
        // that no zombie remains.
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    std::error_code ec;
    // The path is empty when start failed before making the directory. The storage folder lies
    // inside it and goes too.
    if (!work_dir_.empty()) fs::remove_all(work_dir_, ec);
}

// Picks the URL layout of the server kind, then sends the same MKCALENDAR to all of them. `name`
// goes as given into both the URL and the XML, so it must need no escaping in either.
std::string DavServer::make_collection(const std::string& name) {
    std::string url;
    if (kind_ == "radicale") {
        const std::string owner = username_.empty() ? "test" : username_;
        url = base_url_ + "/" + owner + "/" + name + "/";
        // Radicale answers 409 to MKCALENDAR until the owner's principal collection exists.
        const HttpResult principal = send_request("MKCOL", base_url_ + "/" + owner + "/", "", {},
                                                  username_, password_, auth_);
        // 201 means the principal was created now. 405 is the answer when it already exists, as
        // for the second collection of the same user, and is fine too.
        if (principal.status != 201 && principal.status != 405) {
            throw std::runtime_error("MKCOL of the principal gave HTTP " +
                                     std::to_string(principal.status));
        }
    } else if (kind_ == "davical") {
        // The user's principal exists from the start; calendars go right under it.
        url = base_url_ + "/caldav.php/" + username_ + "/" + name + "/";
    } else if (kind_ == "cyrus") {
        url = base_url_ + "/dav/calendars/user/" + username_ + "/" + name + "/";
    } else if (kind_ == "sabre") {
        url = base_url_ + "/calendars/" + username_ + "/" + name + "/";
    } else if (kind_ == "sogo") {
        url = base_url_ + "/SOGo/dav/" + username_ + "/Calendar/" + name + "/";
    } else {
        // Xandikos is the one kind left here, since start() refuses unknown names.
        url = base_url_ + "/user/calendars/" + name + "/";
    }
    const std::string body =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<C:mkcalendar xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
        "<D:set><D:prop><D:displayname>" + name + "</D:displayname>"
        "<C:supported-calendar-component-set><C:comp name=\"VTODO\"/>"
        "</C:supported-calendar-component-set></D:prop></D:set></C:mkcalendar>";
    const HttpResult r = send_request("MKCALENDAR", url, body,
                                      {"Content-Type: application/xml; charset=utf-8"}, username_,
                                      password_, auth_);
    // Any answer but 201 throws, including the one for a name already in use, so tests sharing a
    // server need distinct names.
    if (r.status != 201) {
        throw std::runtime_error("MKCALENDAR " + url + " gave HTTP " + std::to_string(r.status) +
                                 ": " + r.body);
    }
    return url;
}

DavServer::Reply DavServer::request(const std::string& method, const std::string& url,
                                    const std::string& body,
                                    const std::vector<std::string>& headers) {
    // `url` must be complete, since it is not joined to base_url_. A Content-Type or Depth header
    // has to come from the caller.
    const HttpResult r = send_request(method, url, body, headers, username_, password_, auth_);
    return {r.status, r.body};
}

// Asks for the calendar data of the matching objects and counts in the reply text, so no XML
// parser is needed.
int DavServer::count_objects(const std::string& collection_url) {
    const std::string body =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<C:calendar-query xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
        "<D:prop><D:getetag/><C:calendar-data/></D:prop>"
        "<C:filter><C:comp-filter name=\"VCALENDAR\"><C:comp-filter name=\"VTODO\"/>"
        "</C:comp-filter></C:filter></C:calendar-query>";
    // Depth 1 extends the query to the members of the collection; a REPORT without the header
    // applies to the collection resource alone.
    const HttpResult r = send_request("REPORT", collection_url, body,
                                      {"Content-Type: application/xml; charset=utf-8", "Depth: 1"},
                                      username_, password_, auth_);
    if (r.status != 207) {
        throw std::runtime_error("REPORT gave HTTP " + std::to_string(r.status));
    }
    int count = 0;
    // The search resumes one character after each hit. Matches at positions 10 and 200 give 2; a
    // reply without any gives 0. "END:VTODO" lines do not match.
    for (std::size_t pos = r.body.find("BEGIN:VTODO"); pos != std::string::npos;
         pos = r.body.find("BEGIN:VTODO", pos + 1)) {
        ++count;
    }
    return count;
}

DavServer& shared_server(const std::string& kind) {
    static std::map<std::string, std::unique_ptr<DavServer>> servers;
    // The reference points into the map, so assigning to it stores the server. Looking up a new
    // kind creates an empty slot.
    std::unique_ptr<DavServer>& server = servers[kind];
    // If start throws, the slot stays empty and the next call tries again. Just the kind is set,
    // so the other options keep their defaults. The static map is destroyed at normal program
    // exit, which stops the servers.
    if (!server)
        server = DavServer::start({kind});
    return *server;
}

}  // namespace pellory_test

#include "support/h2_front.hpp"

#include <curl/curl.h>

#include <chrono>
#include <csignal>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/dav_server.hpp"

namespace fs = std::filesystem;

namespace pellory_test {

namespace {

const char* const MODULES = "/usr/lib/apache2/modules";
const char* const MARK_PATH = "/.h2-front-mark/";

std::string in_quotes(const fs::path& path) {
    std::string text = "\"";
    text.append(path.string()).push_back('"');
    return text;
}

std::string config_text(const fs::path& dir, int port, const std::string& backend,
                        const LoopbackCertificate& certificate, const fs::path& error_log,
                        const fs::path& access_log) {
    std::string text = "ServerRoot " + in_quotes(dir) + "\n";
    text += "ServerName 127.0.0.1\n";
    text += "PidFile " + in_quotes(dir / "run" / "httpd.pid") + "\n";
    text += "DefaultRuntimeDir " + in_quotes(dir / "run") + "\n";
    text += "Mutex file:" + (dir / "run").string() + " default\n";
    text += "ErrorLog " + in_quotes(error_log) + "\n";
    text += "LogLevel warn\n";
    for (const char* module : {"mpm_event", "authz_core", "ssl", "http2", "proxy", "proxy_http"}) {
        text +=
            std::string("LoadModule ") + module + "_module " + MODULES + "/mod_" + module + ".so\n";
    }
    // One child: every connection is served by the same process, and few threads are started.
    text +=
        "StartServers 1\nServerLimit 1\nThreadsPerChild 25\nMaxRequestWorkers 25\n"
        "MinSpareThreads 1\nMaxSpareThreads 25\n";
    // An idle connection is kept long enough that only the client decides when to open another.
    text += "Timeout 60\nKeepAliveTimeout 60\n";
    text += "Listen 127.0.0.1:" + std::to_string(port) + "\n";
    text += "Protocols h2 http/1.1\n";
    text += "SSLEngine on\n";
    text += "SSLCertificateFile " + in_quotes(certificate.cert) + "\n";
    text += "SSLCertificateKeyFile " + in_quotes(certificate.key) + "\n";
    // The path last: it may hold spaces.
    text += "LogFormat \"%H %{remote}p %m %>s %U\" front\n";
    text += "CustomLog " + in_quotes(access_log) + " front\n";
    // An empty document root answers the front's own marks with 404.
    text += "DocumentRoot " + in_quotes(dir / "htdocs") + "\n";
    // Paths go to the backend byte for byte: no canonicalising, encoded slashes kept.
    text += "AllowEncodedSlashes NoDecode\n";
    text += "ProxyPreserveHost On\n";
    text += std::string("ProxyPass \"") + MARK_PATH + "\" \"!\"\n";
    text += "ProxyPass \"/\" \"" + backend + "/\" nocanon\n";
    text += "ProxyPassReverse \"/\" \"" + backend + "/\"\n";
    return text;
}

std::size_t discard_body(char*, std::size_t size, std::size_t count, void*) {
    return size * count;
}

// A GET of `url` trusting `ca_file`; the answer is not looked at (the front answers 404).
void send_mark(const std::string& url, const std::string& ca_file) {
    CURL* curl = curl_easy_init();
    if (curl == nullptr)
        throw std::runtime_error("curl_easy_init failed");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    const CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK)
        throw std::runtime_error(std::string("HTTP/2 front: mark request failed: ") +
                                 curl_easy_strerror(rc));
}

}  // namespace

H2Front::H2Front(const std::string& backend_url) {
    std::string backend = backend_url;
    while (!backend.empty() && backend.back() == '/')
        backend.pop_back();
    if (backend.rfind("http://", 0) != 0)
        throw std::runtime_error("HTTP/2 front: the backend must be an http:// URL: " +
                                 backend_url);

    dir_ = make_temp_dir("pellory-h2front");
    try {
        // Started as root, Apache would hand its workers to a User of its configuration; run
        // the whole server unprivileged instead, as the other test servers do.
        const auto account = account_when_root("www-data", "base-passwd");
        fs::create_directories(dir_ / "run");
        fs::create_directories(dir_ / "htdocs");
        const LoopbackCertificate certificate = make_loopback_certificate(dir_.string());
        ca_file_ = certificate.cert;
        // Apache's start-up messages (before it opens ErrorLog) and its error log in one file.
        error_log_ = dir_ / "error.log";
        access_log_ = dir_ / "access.log";
        write_text_file(error_log_, "");
        write_text_file(access_log_, "");
        port_ = free_loopback_port();
        url_ = "https://127.0.0.1:" + std::to_string(port_);
        const fs::path config = dir_ / "httpd.conf";
        write_text_file(config,
                        config_text(dir_, port_, backend, certificate, error_log_, access_log_));
        give_to(dir_, account);
        for (const auto& entry : fs::recursive_directory_iterator(dir_))
            give_to(entry.path(), account);

        const pid_t pid = processes_.start({.argv = {"/usr/sbin/apache2", "-d", dir_.string(), "-f",
                                                     config.string(), "-D", "FOREGROUND"},
                                            .log = error_log_,
                                            .as = account,
                                            .own_group = true},
                                           SIGTERM);
        wait_for_port(pid, port_, error_log_, "HTTP/2 front (Apache)", 30);
    } catch (...) {
        processes_.stop_all();
        std::error_code ec;
        fs::remove_all(dir_, ec);
        throw;
    }
}

H2Front::~H2Front() {
    processes_.stop_all();
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

std::vector<FrontRequest> H2Front::requests() {
    const std::string mark = MARK_PATH + std::to_string(++marks_);
    send_mark(url_ + mark, ca_file_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        std::vector<FrontRequest> found;
        bool marked = false;
        // Complete lines only: a line may be read while Apache writes it.
        std::string text = read_text_file(access_log_.string());
        text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
        std::istringstream log(text);
        std::string line;
        while (std::getline(log, line)) {
            std::istringstream fields(line);
            FrontRequest r;
            if (!(fields >> r.protocol >> r.client_port >> r.method >> r.status))
                throw std::runtime_error("HTTP/2 front: unreadable access log line: " + line);
            fields.get();  // the space before the path
            std::getline(fields, r.path);
            if (r.path.rfind(MARK_PATH, 0) == 0) {
                marked = marked || r.path == mark;
                continue;
            }
            found.push_back(std::move(r));
        }
        if (marked)
            return found;
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("HTTP/2 front: its own request never reached the log:\n" +
                                     read_text_file(error_log_.string()));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace pellory_test

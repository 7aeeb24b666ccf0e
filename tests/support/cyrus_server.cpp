/*
 * Sets up a private Cyrus server and creates one user's mailbox in it. start() checks the
 * installed programs, writes both configuration files, puts two accounts into the SASL database
 * and launches master; once the port answers, an Imap session logs in as administrator and creates
 * the mailbox. The order matters: the files are handed to the service account before anything runs
 * under it, and both accounts exist before master does. The master process is registered with the
 * caller's ServerProcesses, whose stop_all ends it later.
 */
#include "support/cyrus_server.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/dav_server.hpp"

namespace fs = std::filesystem;

namespace pellory_test::cyrus {

namespace {

const char* const MASTER = "/usr/lib/cyrus/bin/master";
const char* const SASLPASSWD = "/usr/sbin/saslpasswd2";
const char* const ADMIN = "cyrusadmin";

// Returns two hex digits per random byte, so 16 bytes give 32 characters. A byte 0xa7 is split
// into 0xa7 >> 4 = 10 and 0xa7 & 15 = 7 and becomes "a7". The characters need no escaping in a
// shell, a configuration file or an IMAP string.
std::string random_hex(std::size_t bytes) {
    std::ifstream in("/dev/urandom", std::ios::binary);
    std::string out;
    const char* digits = "0123456789abcdef";
    for (std::size_t i = 0; i < bytes; ++i) {
        const auto c = static_cast<unsigned char>(in.get());
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// One IMAP session over the Unix socket: sends each command and requires its tagged OK.
class Imap {
  public:
    // Connects with retries, because the socket may not accept connections yet when the caller
    // gets here. After 30 seconds of failed attempts, 50 ms apart, it throws.
    explicit Imap(const fs::path& socket_path) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            // Each attempt uses a new socket, since the state of a socket after a failed connect
            // is not specified.
            fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            // The copy stops one byte short of the zeroed array, so sun_path stays
            // null-terminated.
            std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
            if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
                break;
            ::close(fd_);
            fd_ = -1;
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("Cyrus test server: no IMAP socket");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // The server speaks first. The greeting has to be consumed here, or the first command
        // would read it as part of its own reply. A greeting other than "* OK", such as "* BYE",
        // is refused.
        const std::string greeting = line();
        if (greeting.rfind("* OK", 0) != 0)
            throw std::runtime_error("Cyrus test server: IMAP greeting " + greeting);
    }
    ~Imap() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Imap(const Imap&) = delete;
    Imap& operator=(const Imap&) = delete;

    // Sends one command and blocks until its completion line arrives. `shown` stands for the
    // command in error messages instead of `text`, which for LOGIN contains the password.
    void command(const std::string& tag, const std::string& text, const std::string& shown) {
        const std::string out = tag + " " + text + "\r\n";
        if (::write(fd_, out.data(), out.size()) != static_cast<ssize_t>(out.size()))
            throw std::runtime_error("Cyrus test server: IMAP write failed");
        for (;;) {
            const std::string reply = line();
            // Lines for the command itself start with its tag; untagged "* ..." data before that
            // is skipped. The space after the tag keeps tag "a" from matching a line that begins
            // with "ab". "a OK ..." then ends the wait, while "a NO ..." or "a BAD ..." throws.
            if (reply.rfind(tag + " ", 0) != 0)
                continue;
            if (reply.rfind(tag + " OK", 0) != 0)
                throw std::runtime_error("Cyrus test server: IMAP " + shown + ": " + reply);
            return;
        }
    }

  private:
    // Reads up to the newline and drops carriage returns. Reading one byte at a time means nothing
    // past the newline is taken from the socket, so no buffer has to be carried over to the next
    // call. End of stream or a read error throws with the text received so far.
    std::string line() {
        std::string text;
        char c = 0;
        // The cap bounds memory if no newline comes; the rest of a longer line is then returned by
        // the next call.
        while (text.size() < 65536) {
            const ssize_t n = ::read(fd_, &c, 1);
            if (n <= 0)
                throw std::runtime_error("Cyrus test server: IMAP connection closed: " + text);
            if (c == '\n')
                return text;
            if (c != '\r')
                text += c;
        }
        return text;
    }

    int fd_ = -1;
};

// An IMAP quoted string (RFC 3501 section 4.3).
std::string imap_quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        // Both characters are special inside a quoted string, so each gets a backslash in front:
        // a"b becomes "a\"b", outer quotes included.
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

void start(ServerProcesses& processes, const fs::path& work_dir, int port,
           const std::string& username, const std::string& password) {
    // Checked before anything is created, so a missing package gives a clear message instead of a
    // later exec failure.
    if (!fs::exists(MASTER) || !fs::exists(SASLPASSWD)) {
        throw std::runtime_error(
            "Cyrus test server: cyrus-imapd, cyrus-caldav and sasl2-bin are not installed");
    }
    const auto ids = account_when_root("cyrus", "cyrus-imapd");
    // master drops to "cyrus" when started as root; it is started as that account right away,
    // so the death signal set for it survives.
    ::chmod(work_dir.c_str(), 0711);
    const fs::path dir = work_dir / "cyrus";
    for (const char* sub : {"conf", "partition", "proc", "lock", "sock", "log"})
        fs::create_directories(dir / sub);
    // Made anew at each start and kept in this function; it is needed for the SASL entry and the
    // LOGIN below.
    const std::string admin_password = random_hex(16);
    const fs::path imapd_conf = dir / "imapd.conf";
    const fs::path sasldb = dir / "sasldb2";
    // The SASL realm is the server name; fixing it keeps the user database independent of the
    // machine's host name.
    write_text_file(imapd_conf, "configdirectory: " + (dir / "conf").string() +
                                    "\npartition-default: " + (dir / "partition").string() +
                                    "\nproc_path: " + (dir / "proc").string() +
                                    "\nmboxname_lockpath: " + (dir / "lock").string() +
                                    "\nlmtpsocket: " + (dir / "sock" / "lmtp").string() +
                                    "\nidlesocket: " + (dir / "sock" / "idle").string() +
                                    "\nnotifysocket: " + (dir / "sock" / "notify").string() +
                                    "\nservername: localhost"
                                    "\nhttpmodules: caldav"
                                    "\nallowplaintext: yes"
                                    "\nsasl_pwcheck_method: auxprop"
                                    "\nsasl_auxprop_plugin: sasldb"
                                    "\nsasl_sasldb_path: " +
                                    sasldb.string() + "\nadmins: " + ADMIN + "\n");
    const fs::path imap_socket = dir / "sock" / "imap";
    // The http service listens on the caller's port and imap on the Unix socket. With prefork=0
    // master holds the listening sockets and starts a service process when a connection comes in.
    write_text_file(dir / "cyrus.conf",
                    "START {\n}\nSERVICES {\n"
                    "  imap cmd=\"imapd -C " +
                        imapd_conf.string() + "\" listen=\"" + imap_socket.string() +
                        "\" prefork=0\n"
                        "  http cmd=\"httpd -C " +
                        imapd_conf.string() + "\" listen=\"127.0.0.1:" + std::to_string(port) +
                        "\" prefork=0\n"
                        "}\nEVENTS {\n}\n");
    // This must follow the writing of both files and precede the commands run as `ids`, which have
    // to read and write here. The iterator visits what lies below `dir` but not `dir` itself,
    // hence the separate call after the loop.
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        give_to(entry.path(), ids);
    give_to(dir, ids);

    // saslpasswd2 reads the password from standard input (-p); the shell hands it over from the
    // environment, never the command line.
    for (const auto& [name, secret] :
         {std::pair<std::string, std::string>{ADMIN, admin_password}, {username, password}}) {
        // After the script, "sh" fills $0, the database path is $1 and the account name is $2, so
        // neither is parsed as shell code. printf %s passes the secret on unchanged and without a
        // newline. The realm given with -u has to equal the servername in imapd.conf, or the login
        // would look up a different account.
        run({.argv = {"/bin/sh", "-c",
                      "printf %s \"$PELLORY_TEST_SECRET\" | " + std::string(SASLPASSWD) +
                          " -p -c -f \"$1\" -u localhost \"$2\"",
                      "sh", sasldb.string(), name},
             .log = dir / "log" / "saslpasswd.log",
             .env = {"PELLORY_TEST_SECRET=" + secret},
             .as = ids},
            "Cyrus");
    }

    const fs::path log = dir / "log" / "master.log";
    // Without -d master stays in the foreground, so the pid returned here is the one to watch
    // while waiting for the port.
    const pid_t master = processes.start(
        {.argv = {MASTER, "-C", imapd_conf.string(), "-M", (dir / "cyrus.conf").string(), "-p",
                  (dir / "master.pid").string(), "-D"},
         .log = log,
         .env = {},
         .as = ids,
         .death_signal = SIGTERM,
         .own_group = true},
        SIGTERM);
    wait_for_port(master, port, log, "Cyrus", 30);

    // httpd does not create a user's mailbox on first use; without it every request fails
    // with 500.
    Imap imap(imap_socket);
    // The account is listed under `admins`, which lets it create a mailbox below "user/" for
    // somebody else. Each call returns after its tagged OK, so CREATE runs in the logged-in state
    // and the mailbox exists by the time start() returns.
    imap.command("a", "LOGIN " + imap_quoted(ADMIN) + " " + imap_quoted(admin_password), "LOGIN");
    imap.command("b", "CREATE " + imap_quoted("user/" + username), "CREATE");
    imap.command("c", "LOGOUT", "LOGOUT");
}

}  // namespace pellory_test::cyrus

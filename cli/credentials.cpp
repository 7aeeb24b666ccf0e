/*
 * Finds the CalDAV password by trying each source in turn, and runs the user's password command as
 * a child process with a time limit. resolve_credentials checks the user name and words the
 * errors, while find_password does the search and puts its result in config.password. A failing
 * command ends the search with an exception; a keyring failure is noted in a string and the search
 * goes on to the service credential. The "unavailable: " prefix of that string decides which
 * exception resolve_credentials throws, so the two functions must agree on it.
 */
#include "cli/credentials.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/keyring.hpp"
#include "pellory_bridge/caldav/url.hpp"
#include "pellory_bridge/engine/settings/config.hpp"
#include "pellory_bridge/errors.hpp"
#include "pellory_bridge/platform/environment.hpp"

extern char** environ;

namespace pellory_cli {

namespace {

using pellory_bridge::ConfigError;
using Clock = std::chrono::steady_clock;

// An unset variable and an empty one both come back as an empty string, so callers cannot tell
// them apart.
std::string env_text(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// The command as the user wrote it, for messages: its words, each quoted when it holds a space.
std::string shown(const std::vector<std::string>& argv) {
    // The words pass, show and my mail come out as: pass show "my mail". A tab or a quote in a
    // word also brings the quotes on, but inner quotes are not escaped, so the result is for
    // reading and not for running.
    std::string out;
    for (const std::string& word : argv) {
        if (!out.empty())
            out += ' ';
        out += word.find_first_of(" \t\"'") == std::string::npos ? word : "\"" + word + "\"";
    }
    return out;
}

// Without a newline, find gives npos and substr takes the whole text. The text "secret\r\nnote"
// gives "secret"; spaces stay, since they may belong to the password.
std::string first_line(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

// Closes a descriptor once.
struct Fd {
    // Negative means nothing to close, which makes a second reset harmless. An Fd must not be
    // copied: both copies would close the same number, which might by then belong to another open
    // file.
    int fd = -1;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

// The limit for caldav.password_command; PELLORY_PASSWORD_COMMAND_SECONDS shortens or lengthens
// it (a whole number of seconds).
std::chrono::milliseconds command_limit() {
    return pellory_bridge::seconds_from_environment("PELLORY_PASSWORD_COMMAND_SECONDS",
                                                    std::chrono::hours(24))
        .value_or(PASSWORD_COMMAND_LIMIT);
}

std::optional<std::string> service_credential() {
    const std::string directory = env_text("CREDENTIALS_DIRECTORY");
    if (directory.empty())
        return std::nullopt;
    const std::filesystem::path path = std::filesystem::path(directory) / SERVICE_CREDENTIAL;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    std::string password = first_line(text.str());
    if (password.empty())
        return std::nullopt;  // the unit's empty default: no credential file was loaded
    return password;
}

}  // namespace

// argv must hold at least one word, because args[0] would otherwise be the null terminator;
// find_password checks this before it calls.
std::string run_password_command(const std::vector<std::string>& argv,
                                 std::chrono::milliseconds limit) {
    const std::string name = "caldav.password_command (" + shown(argv) + ")";
    int pipe_fds[2];
    // With O_CLOEXEC neither end leaks into the started program. The copy that dup2 makes on
    // standard output does not inherit the flag, so that one stays open there.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        throw ConfigError("Cannot run " + name + ": " + std::strerror(errno));
    Fd reader{pipe_fds[0]};
    Fd writer{pipe_fds[1]};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, writer.fd, STDOUT_FILENO);
    // These pointers lead into the strings of argv, which must stay unchanged until the spawn has
    // returned. The null added at the end marks where the list stops.
    std::vector<char*> args;
    for (const std::string& word : argv)
        args.push_back(const_cast<char*>(word.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // Run as written, without a shell: no word of it is ever interpreted.
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself and does not report through errno, hence
    // strerror(spawned).
    if (spawned != 0)
        throw ConfigError("Cannot run " + name + ": " + std::strerror(spawned));
    // The parent has to give up its own write end. While it stayed open, read could not report the
    // end of the output, even after the child had gone.
    writer.reset();

    const Clock::time_point deadline = Clock::now() + limit;
    std::string output;
    bool open = true;
    std::optional<int> status;
    // Each round reads what is there and then asks whether the child has ended. Both are needed: a
    // child may close its output and run on, or end while a process it started still holds the
    // pipe.
    while (!status) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // status is still empty, so the child has not been collected and pid still names it. The
        // blocking waitpid after the kill collects it, so no zombie is left.
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            // Whole seconds, rounded down: a limit of 1500 ms is reported as 1 s.
            throw ConfigError(name + " did not finish within " +
                              std::to_string(limit.count() / 1000) + " s");
        }
        if (open) {
            pollfd poll_fd{reader.fd, POLLIN, 0};
            // At most 50 ms, so that the child's end is noticed soon even when the pipe stays
            // silent and open. With 20 ms left it waits 20.
            const int timeout = static_cast<int>(std::min<long long>(left.count(), 50));
            if (::poll(&poll_fd, 1, timeout) > 0) {
                char buffer[4096];
                const ssize_t got = ::read(reader.fd, buffer, sizeof buffer);
                // Beyond 65536 bytes the reading goes on but the text is dropped, so a talkative
                // child does not block on a full pipe. The size is tested before appending, so
                // output may reach 65535 + 4096 = 69631 bytes.
                if (got > 0 && output.size() < 65536)
                    output.append(buffer, static_cast<std::size_t>(got));
                else if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN))
                    open = false;
            }
        } else {
            // The pipe has nothing more to give and polling it would return at once, so short
            // sleeps keep the loop from spinning.
            std::this_thread::sleep_for(
                std::chrono::milliseconds(std::min<long long>(left.count(), 10)));
        }
        int raw = 0;
        // With WNOHANG, waitpid returns 0 while the child runs, which leaves status empty and the
        // loop going.
        if (::waitpid(pid, &raw, WNOHANG) == pid)
            status = raw;
    }
    // What it wrote just before it ended, unless a child of its own keeps the pipe open.
    if (open) {
        ::fcntl(reader.fd, F_SETFL, O_NONBLOCK);
        char buffer[4096];
        ssize_t got = 0;
        while (output.size() < 65536 && (got = ::read(reader.fd, buffer, sizeof buffer)) > 0)
            output.append(buffer, static_cast<std::size_t>(got));
    }
    // Tested before the exit status, which has a meaning only for a child that ended by itself.
    if (WIFSIGNALED(*status))
        throw ConfigError(name + " was killed by signal " + std::to_string(WTERMSIG(*status)));
    if (WEXITSTATUS(*status) != 0) {
        throw ConfigError(name + " failed with exit status " +
                          std::to_string(WEXITSTATUS(*status)));
    }
    std::string password = first_line(output);
    if (password.empty())
        throw ConfigError(name + " printed no password");
    return password;
}

// The profile wins over the URL. Whatever stores a password must build its key the same way, or
// the lookup in find_password misses it.
std::string keyring_key_for(const pellory_bridge::AppConfig& config) {
    if (!config.profile_id.empty())
        return pellory_bridge::keyring_password_key(config.profile_id);
    return pellory_bridge::keyring_password_key(
        pellory_bridge::caldav::redact_url(config.collection_url));
}

// The path is dropped, so any two URLs with the same origin share one entry. The discover command
// offers to keep a password under this key, and find_password tries it second.
std::string server_keyring_key(const std::string& url) {
    return pellory_bridge::keyring_password_key(
        pellory_bridge::caldav::url_origin(pellory_bridge::caldav::redact_url(url)) +
                       "/");
}

std::string keyring_trouble_words(const KeyringError& error) {
    std::string words;
    switch (error.trouble()) {
        case KeyringTrouble::UNREACHABLE:
            words = std::string("no system keyring answers (") + error.what() +
                    "). Install and start a Secret Service keyring (gnome-keyring, or KeePassXC "
                    "or KWallet with their Secret Service integration turned on) in your "
                    "desktop session";
            break;
        case KeyringTrouble::LOCKED:
            words = std::string("the system keyring is locked (") + error.what() +
                    "). Unlock it (logging in to the desktop usually does)";
            break;
        case KeyringTrouble::REFUSED:
            words = std::string("the system keyring refused (") + error.what() + ")";
            break;
    }
    return words + "; or give the password another way: PELLORY_CALDAV_PASSWORD, "
                   "caldav.password_command, or the service credential " +
           SERVICE_CREDENTIAL;
}

bool find_password(pellory_bridge::AppConfig& config, std::string& keyring_trouble) {
    if (!config.password.empty())
        return true;
    // A configured command is final: if it fails, its exception leaves this function and neither
    // the keyring nor the service credential is tried.
    if (!config.password_command.empty()) {
        config.password = run_password_command(config.password_command, command_limit());
        return true;
    }
    try {
        // The collection's own entry (or the desktop profile's), else one kept for its server
        // when the password was typed for discovery.
        std::vector<std::string> keys{keyring_key_for(config)};
        // Not for a desktop profile, whose password is looked for under its own key alone.
        if (config.profile_id.empty() && !config.collection_url.empty())
            keys.push_back(server_keyring_key(config.collection_url));
        for (const std::string& key : keys) {
            // An empty stored password counts as none, and the next key is tried.
            if (std::optional<std::string> stored = keyring_lookup(key); stored && !stored->empty()) {
                config.password = std::move(*stored);
                return true;
            }
        }
    } catch (const KeyringError& error) {
        // Not fatal: a service credential may still follow, and a machine without a keyring
        // is an ordinary one.
        keyring_trouble = error.what();
        // resolve_credentials looks for this exact prefix. REFUSED goes without it, as the keyring
        // did answer then. The text stays set even when the service credential below succeeds.
        if (error.trouble() != KeyringTrouble::REFUSED)
            keyring_trouble = "unavailable: " + keyring_trouble;
    }
    if (std::optional<std::string> credential = service_credential()) {
        config.password = std::move(*credential);
        return true;
    }
    return false;
}

void resolve_credentials(pellory_bridge::AppConfig& config) {
    if (config.username.empty()) {
        // A server without authentication needs neither; a password alone is a mistake.
        if (!config.password.empty()) {
            throw ConfigError(
                "PELLORY_CALDAV_PASSWORD is set but no user name: set caldav.username or "
                "PELLORY_CALDAV_USERNAME");
        }
        if (!config.password_command.empty()) {
            throw ConfigError(
                "caldav.password_command is set but no user name: set caldav.username or "
                "PELLORY_CALDAV_USERNAME");
        }
        return;
    }
    std::string keyring_failure;
    if (find_password(config, keyring_failure))
        return;
    std::string message = "No password for the user name " + config.username +
                          ": set PELLORY_CALDAV_PASSWORD or caldav.password_command, store one "
                          "in the keyring with `pellory password set`, or give the service the "
                          "credential " +
                          SERVICE_CREDENTIAL;
    // The prefix is kept in the message, which then ends like "(the keyring is unavailable: ...)".
    // The separate type lets a caller wait for the keyring, where a plain ConfigError means that
    // waiting will not help.
    if (keyring_failure.starts_with("unavailable: ")) {
        throw KeyringUnavailableError(message + "\n(the keyring is " + keyring_failure + ")");
    }
    if (!keyring_failure.empty())
        message += "\n(" + keyring_failure + ")";
    throw ConfigError(message);
}

}  // namespace pellory_cli

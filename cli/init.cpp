// pellory init [-c FILE] [--url URL] [TASK_FILE]: a commented starter configuration file.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "cli/commands.hpp"
#include "cli/keyring.hpp"
#include "cli/login.hpp"
#include "pellory_bridge/caldav/url.hpp"
#include "pellory_bridge/engine/settings/config.hpp"
#include "pellory_bridge/engine/state/state.hpp"
#include "pellory_bridge/errors.hpp"
#include "pellory_bridge/platform/paths.hpp"

namespace pellory_cli {

namespace {

namespace fs = std::filesystem;

// Filled while the command line is parsed and read when run_init_command runs. An empty config or
// url means that the option was not given: the first then falls back to the global option, the
// second skips discovery.
struct InitOptions {
    std::string config;
    std::string url;
    std::string username;
    std::string task_file = "tasks.md";
    bool no_verify_tls = false;
};

// A TOML basic string (TOML 1.0: '"', '\' and the control characters other than tab must be
// escaped, DEL included).
std::string toml_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative, pass the < 0x20 test
        // and be escaped as a control character; the unsigned copy prevents that.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if ((byte < 0x20 && c != '\t') || byte == 0x7F) {
            static const char* HEX = "0123456789ABCDEF";
            out += "\\u00";
            out += HEX[byte >> 4];
            out += HEX[byte & 0xF];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// The task file as the configuration should name it: relative to the configuration file's
// directory when it lies below it, absolute otherwise.
std::string task_path_for_config(const fs::path& task, const fs::path& config_dir) {
    // Compares the paths as text, without following symbolic links. With /home/a/p as config_dir,
    // /home/a/p/notes/t.md becomes notes/t.md, while /home/a/t.md becomes ../t.md and is therefore
    // written in full. An empty result means that no relative form exists.
    const fs::path relative = task.lexically_relative(config_dir);
    if (!relative.empty() && *relative.begin() != "..")
        return relative.generic_string();
    return task.string();
}

// A path as a person would type it: "~/..." below the home directory.
std::string shown_path(const fs::path& path) {
    const fs::path relative = path.lexically_relative(pellory_bridge::home_dir());
    if (!relative.empty() && *relative.begin() != ".." && relative.is_relative())
        return "~/" + relative.generic_string();
    return path.string();
}

// What the starter says about reaching the server, besides the collection.
struct StarterLogin {
    std::string username;                       // written when known
    std::vector<std::string> password_command;  // taken over from the file discovery read
};

// The words pass and show give ["pass", "show"]. An empty list would give [], but starter_config
// writes a commented example in that case.
std::string toml_array(const std::vector<std::string>& words) {
    std::string out = "[";
    for (std::size_t i = 0; i < words.size(); ++i)
        out += (i > 0 ? ", " : "") + toml_string(words[i]);
    return out + "]";
}

// Builds the whole file as one string without touching the disk. A null `found` means that no
// discovery took place; otherwise its collections must not be empty, and the first one becomes the
// active collection_url, so the choice has to be made before the call.
std::string starter_config(const std::string& task_path, const pellory_bridge::StatePaths& state,
                           const pellory_bridge::caldav::Discovery* found, bool verify_tls,
                           const StarterLogin& login) {
    std::string text =
        "# Pellory configuration, written by `pellory init`. Relative paths are taken from this\n"
        "# file's directory. Every setting is described in pellory(1).\n"
        "# The CalDAV password is never read from this file: see PASSWORD SOURCES in\n"
        "# pellory(1) (the environment, a command, the keyring, a service credential).\n"
        "\n"
        "[source]\n"
        "# The task file.\n"
        "path = " +
        toml_string(task_path) +
        "\n"
        "\n"
        "[state]\n"
        "# Where Pellory remembers what it delivered: a file of its own for this task file and\n"
        "# collection, named after the task file. Never share one between configurations; it\n"
        "# must not be the task file itself.\n"
        "path = " +
        toml_string(shown_path(state.state)) +
        "\n"
        "# A copy of what the last listing found, to list faster; safe to delete.\n"
        "cache_path = " +
        toml_string(shown_path(state.cache)) +
        "\n"
        "\n"
        "[caldav]\n";
    if (found != nullptr) {
        const auto& first = found->collections.front();
        text += "# The task collection \"" + first.display_name + "\".\n";
        text += "collection_url = " + toml_string(pellory_bridge::caldav::redact_url(first.url)) +
                "\n";
        if (found->collections.size() > 1) {
            text += "# Other task collections on the server:\n";
            // Starts at 1 because entry 0 is already the active setting. The others are commented
            // assignments, so switching collections only means moving the # to another line.
            for (std::size_t i = 1; i < found->collections.size(); ++i) {
                const auto& other = found->collections[i];
                text += "# collection_url = " +
                        toml_string(pellory_bridge::caldav::redact_url(other.url)) + "  # " +
                        other.display_name + "\n";
            }
        }
    } else {
        text +=
            "# The task collection (PELLORY_CALDAV_COLLECTION_URL, when set, takes its place).\n"
            "# `pellory discover https://your.server/` lists the ones on your server.\n"
            "# collection_url = \"https://dav.example.org/calendars/alice/tasks/\"\n";
    }
    text += "# The user name (PELLORY_CALDAV_USERNAME wins); none: no authentication.\n";
    text += login.username.empty() ? std::string("# username = \"alice\"\n")
                                   : "username = " + toml_string(login.username) + "\n";
    text += "# A program printing the password on its first line, run without a shell.\n";
    text += login.password_command.empty()
                ? std::string("# password_command = [\"pass\", \"show\", \"dav.example.org\"]\n")
                : "password_command = " + toml_array(login.password_command) + "\n";
    text += std::string(
                "# Verify the server's TLS certificate; false only for a self-signed server.\n"
                "verify_tls = ") +
            (verify_tls ? "true" : "false") +
            "\n"
            "\n"
            "[sync]\n"
            "# What happens to tasks that disappear from the file: \"keep\" leaves them alone;\n"
            "# \"cancel\" marks them cancelled on the server once they have been missing for\n"
            "# missing_grace_observations successful runs.\n"
            "missing_policy = \"keep\"\n"
            "# missing_grace_observations = 3\n"
            "# Attempts per server write (1 to 10) and the first wait in seconds, doubled before\n"
            "# each further attempt.\n"
            "# retry_max_attempts = 4\n"
            "# retry_initial_seconds = 1.0\n"
            "\n"
            "[watch]\n"
            "# `pellory watch` syncs once the task file has been quiet this long (at least 0.1).\n"
            "# debounce_seconds = 2.0\n";
    return text;
}

// Creates the file; never replaces one, even one that appears after the check above.
void write_new(const fs::path& path, const std::string& content) {
    // The x in the mode makes fopen fail with EEXIST when the name is taken, so the test and the
    // creation are one step.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "wx"),
                                                         &std::fclose);
    if (!file) {
        const int error = errno;
        if (error == EEXIST)
            throw pellory_bridge::ConfigError("Config file already exists: " + path.string());
        throw fs::filesystem_error("Cannot write config", path,
                                   std::error_code(error, std::generic_category()));
    }
    // Small content may still sit in the stream's buffer after fwrite. Without the fflush, a full
    // disk could show up first in the deleter's fclose, whose result is dropped.
    if (std::fwrite(content.data(), 1, content.size(), file.get()) != content.size() ||
        std::fflush(file.get()) != 0) {
        // Saved first, because closing and removing the file can both change errno.
        const int error = errno;
        file.reset();
        std::error_code ignored;
        // A partial file left behind would make the next `pellory init` refuse the name as taken.
        // The error_code overload keeps a failed removal from replacing the error being reported.
        fs::remove(path, ignored);
        throw fs::filesystem_error("Cannot write config", path,
                                   std::error_code(error, std::generic_category()));
    }
}

// Moves the collection the starter names to the front: the first that takes only tasks, never
// a calendar of events that also takes them. Without one, a terminal is asked; elsewhere the
// first stays, with a warning, as a server that reports every component for a task list
// (Xandikos) cannot be told apart.
void put_chosen_first(std::vector<pellory_bridge::caldav::TaskCollection>& collections) {
    using pellory_bridge::caldav::takes_only_tasks;
    const auto task_list = std::find_if(collections.begin(), collections.end(), takes_only_tasks);
    if (task_list != collections.end()) {
        // Brings the chosen entry to the front and keeps the order of the rest: A, B, C with C
        // chosen becomes C, A, B, where a swap would give C, B, A.
        std::rotate(collections.begin(), task_list, task_list + 1);
        return;
    }
    if (collections.size() == 1)
        return;
    // The question goes to standard error and the answer comes from standard input, so both must
    // be terminals; standard output may be redirected.
    if (::isatty(STDIN_FILENO) == 1 && ::isatty(STDERR_FILENO) == 1) {
        std::cerr << "None of these collections reports taking tasks only:\n";
        for (std::size_t i = 0; i < collections.size(); ++i)
            std::cerr << "  " << i + 1 << ". "
                      << pellory_bridge::caldav::format_collections({collections[i]}).substr(2);
        std::cerr << "Which one holds your tasks? [1-" << collections.size() << "] " << std::flush;
        std::string answer;
        std::getline(std::cin, answer);
        std::size_t choice = 0;
        try {
            // stoul throws on an empty line, at end of input and on text that does not start with
            // a number; the resulting 0 fails the range test. "2x" is read as 2, and "-1" wraps to
            // a huge value above the upper limit.
            choice = std::stoul(answer);
        } catch (const std::exception&) {
            choice = 0;
        }
        if (choice < 1 || choice > collections.size())
            throw pellory_bridge::ConfigError("No collection chosen; nothing written.");
        // The answer counts from 1 and the vector from 0: answer 3 takes the element at offset 2,
        // and the rotated range ends just after it.
        std::rotate(collections.begin(), collections.begin() + static_cast<std::ptrdiff_t>(choice - 1),
                    collections.begin() + static_cast<std::ptrdiff_t>(choice));
        return;
    }
    std::cerr << "Warning: none of the task collections reports taking tasks only; the first is "
                 "named in the file, the others as comments: check that it is not a calendar of "
                 "events.\n";
}

// Does its own writing as late as it can: it refuses a taken target, discovers, settles the
// collection, and only then creates the directory and the file. An exception before that point
// leaves no configuration file behind. The report and the keyring offer follow once the file
// exists.
int run_init_command(const InitOptions& options) {
    const std::string target = !options.config.empty()          ? options.config
                               : !global_options().config.empty() ? global_options().config
                                                                   : std::string(DEFAULT_CONFIG);
    const fs::path config = pellory_bridge::resolve_path(pellory_bridge::expand_user(target));
    std::error_code ec;
    // symlink_status does not follow links, so a dangling symbolic link counts as existing too.
    // Testing here avoids a login and a discovery for nothing; write_new still catches a file that
    // appears in between.
    if (fs::exists(fs::symlink_status(config, ec))) {
        throw pellory_bridge::ConfigError("Config file already exists: " + config.string() +
                                          "\n`pellory init` never overwrites a file.");
    }
    const fs::path task =
        pellory_bridge::resolve_path(pellory_bridge::expand_user(options.task_file));

    pellory_bridge::caldav::Discovery found;
    const bool discovered = !options.url.empty();
    StarterLogin starter;
    std::optional<Login> login;
    if (discovered) {
        // Credentials as a sync finds them: the configuration file a command would read here
        // (another task file's, or the user's), when there is one.
        LoginRequest request;
        request.username = options.username;
        request.verify_tls = !options.no_verify_tls;
        if (const fs::path beside = existing_default_config();
            !beside.empty() && pellory_bridge::resolve_path(beside) != config)
            request.settings = beside;
        login = prepare_login(options.url, request);
        found = discover_collections(options.url, *login);
        // Besides ending the command before a file is written, this guarantees an element for the
        // front() calls further down.
        if (found.collections.empty()) {
            throw pellory_bridge::RemoteError(
                "No task collection found at " + found.requested + " (it is " +
                pellory_bridge::caldav::describe(found.start) + "); nothing written.\n" +
                create_hint(found, options.url) + ", then run `pellory init` again.");
        }
        // The user name goes into the file unless the environment gave it (it wins anyway).
        const char* env_user = std::getenv("PELLORY_CALDAV_USERNAME");
        // With PELLORY_CALDAV_USERNAME set to alice and a login as alice, the file gets only the
        // commented example; a login under another name is written. The null test has to come
        // first, as a string must not be compared with a null pointer.
        if (env_user == nullptr || login->settings.username != env_user)
            starter.username = login->settings.username;
        starter.password_command = login->settings.password_command;
    }

    // Has to come before default_state_paths and starter_config, which both take the front entry:
    // a later reorder would pair the state path with another collection's URL.
    if (discovered)
        put_chosen_first(found.collections);

    // fopen creates no directories, so the parent must exist before write_new; one that is already
    // there is no error.
    fs::create_directories(config.parent_path());
    // Without a collection yet, the configuration file keeps the state apart from another
    // starter's for the same task file.
    const pellory_bridge::StatePaths state = pellory_bridge::default_state_paths(
        task, discovered ? found.collections.front().url : std::string(), config);
    write_new(config, starter_config(task_path_for_config(task, config.parent_path()), state,
                                     discovered ? &found : nullptr, !options.no_verify_tls,
                                     starter));

    std::cout << "Wrote " << config.string() << "\n";
    if (discovered) {
        std::cout
            << "Task collection: "
            << pellory_bridge::caldav::format_collections({found.collections.front()}).substr(2);
        if (found.collections.size() > 1)
            std::cout << "(" << found.collections.size() - 1
                      << " more listed as comments in the file)\n";
    } else {
        std::cout << "Set caldav.collection_url in it (`pellory discover URL` lists the task "
                     "collections on a server).\n";
    }
    // A missing task file is only mentioned, not an error. With the error_code overload a failed
    // lookup counts as missing instead of throwing.
    if (!fs::exists(task, ec))
        std::cout << "The task file " << task.string() << " does not exist yet.\n";
    finish_output();
    // The file is on disk by now, so it stays whatever comes of the offer. A login exists only
    // with a URL, and then the list is not empty, so front() is valid.
    if (login) {
        const std::string url = pellory_bridge::caldav::redact_url(found.collections.front().url);
        offer_to_keep(*login, pellory_bridge::keyring_password_key(pellory_bridge::caldav::redact_url(url)), "Pellory: " + login->settings.username + " at " + url);
    }
    // starter.username is also empty when the environment supplied the name; the login still holds
    // it then, and the shorter advice is enough. Without a URL both are missing, and the longer
    // one is printed.
    if (starter.username.empty() && (!login || login->settings.username.empty())) {
        std::cout << "Then set caldav.username, give the password (`pellory password set`, or "
                     "see PASSWORD SOURCES in pellory(1)) and run `pellory validate --remote`.\n";
    } else {
        std::cout << "Then run `pellory validate --remote`.\n";
    }
    finish_output();
    return EXIT_OK;
}

}  // namespace

// Only declares the subcommand. CLI11 fills the options during parsing, after this function has
// returned, so they live in a shared_ptr that the callback holds. The callback merely stores the
// work in `action`, which is captured by reference and must outlive the parse.
void add_init_command(CLI::App& app, Action& action) {
    auto options = std::make_shared<InitOptions>();
    CLI::App* command = app.add_subcommand("init", "Write a starter configuration file");
    command->footer(
        "Writes a commented pellory.toml (or FILE given with -c) for TASK_FILE (default\n"
        "tasks.md). With --url, the task collections reachable from URL are discovered as with\n"
        "`pellory discover` (credentials found as a sync finds them, the configuration file a\n"
        "command here would read included; on a terminal asked for): the first becomes\n"
        "caldav.collection_url and the others are listed as comments; the user name (and\n"
        "caldav.password_command) used is written too. Never overwrites an existing file.");
    command
        ->add_option("-c,--config", options->config,
                     "The file to write (default: pellory.toml in the current directory)")
        ->type_name("FILE");
    command->add_option("--url", options->url, "A URL on the CalDAV server to discover from")
        ->type_name("URL");
    command->add_option("--username", options->username,
                        "The CalDAV user name, for discovery and written into the file")
        ->type_name("NAME");
    // capture_default_str takes the value held at this moment, tasks.md, into the help text, so
    // InitOptions has to set it beforehand.
    command->add_option("TASK_FILE", options->task_file, "The task file to sync")
        ->capture_default_str();
    command->add_flag("--no-verify-tls", options->no_verify_tls,
                      "Do not verify the server's TLS certificate; written as verify_tls = false");
    command->callback([options, &action] { action = [options] { return run_init_command(*options); }; });
}

}  // namespace pellory_cli

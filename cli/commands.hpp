#pragma once
// The `pellory` command-line program: one file per subcommand, each registering itself on the
// application and leaving the work to run once the command line has been parsed.

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/login.hpp"
#include "pellory_bridge/caldav/discovery.hpp"
#include "pellory_bridge/engine/plan/models.hpp"
#include "pellory_bridge/engine/store/caldav_store.hpp"
#include "pellory_bridge/errors.hpp"

namespace pellory_cli {

// Exit codes, one per kind of failure.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_INTERNAL = 1;
inline constexpr int EXIT_USAGE = 2;
inline constexpr int EXIT_CONFIG = 3;
inline constexpr int EXIT_PARSE = 4;
inline constexpr int EXIT_STATE = 5;  // also: the state lock is held by another run
inline constexpr int EXIT_REMOTE = 6;
inline constexpr int EXIT_CONFLICT = 7;
inline constexpr int EXIT_FILESYSTEM = 8;  // also: the program's output cannot be written
inline constexpr int EXIT_INTERRUPTED = 130;  // Ctrl-C stopped a sync (128 + SIGINT, as shells do)

inline constexpr const char* DEFAULT_CONFIG = "pellory.toml";

// What a parsed subcommand does; its result is the exit code.
using Action = std::function<int()>;

void add_tasks_command(CLI::App& app, Action& action);
void add_sync_command(CLI::App& app, Action& action);
void add_preview_command(CLI::App& app, Action& action);
void add_validate_command(CLI::App& app, Action& action);
void add_watch_command(CLI::App& app, Action& action);
void add_rebuild_state_command(CLI::App& app, Action& action);
void add_discover_command(CLI::App& app, Action& action);
void add_init_command(CLI::App& app, Action& action);
void add_password_command(CLI::App& app, Action& action);

// How the program speaks, from the global options -q/--quiet and --color.
enum class ColorMode { AUTO, ALWAYS, NEVER };
struct OutputStyle {
    // No plan and no summary when nothing was written; errors and warnings still.
    bool quiet = false;
    ColorMode color = ColorMode::AUTO;
};
OutputStyle& output_style();

// Whether to colour what goes to this descriptor: --color=always, or with auto a terminal,
// NO_COLOR unset or empty (https://no-color.org) and a TERM other than "dumb".
bool colour_wanted(int fd);

// The one-line summary of a plan carried out ("Synced: 3 created, 1 updated, 1,996 unchanged")
// or only planned ("Preview: 3 to create, ...; nothing written").
std::string plan_summary(const std::vector<pellory_bridge::SyncAction>& plan, bool written);

// Adds "-c,--config FILE" to a subcommand (with its own description, when given).
void add_config_option(CLI::App& command, std::string& config_path,
                       const std::string& description = {});

// The options every command takes, before or after it: --verbose, -q/--quiet, --color, and
// -c/--config FILE (before the command; a command's own -c wins).
struct GlobalOptions {
    bool verbose = false;
    std::string color = "auto";
    std::string config;
};
GlobalOptions& global_options();
// Adds --verbose, -q/--quiet and --color to `command`, so its own --help lists them too.
void add_global_flags(CLI::App& command);

// $XDG_CONFIG_HOME/pellory/pellory.toml, or ~/.config/pellory/pellory.toml.
std::filesystem::path user_config_path();

// The file a command reads: the one given with -c (after the command, else before it); with
// none, pellory.toml in the current directory, else the user's (user_config_path()) when it
// exists, else pellory.toml.
std::filesystem::path find_config(const std::string& config_path);

// The file that find_config() finds without any -c, when it exists; empty otherwise.
std::filesystem::path existing_default_config();

// The configuration file whose caldav settings discovery takes the user name and password
// from: the one named by -c (which must exist), else existing_default_config().
std::filesystem::path settings_file_for_login(const std::string& config_path);

// load_login_settings() with the unknown settings named in warnings, and a file that is not
// there reported as load_config_reporting() does.
pellory_bridge::AppConfig load_login_settings_reporting(const std::filesystem::path& path);

// The configuration file's settings as load_config() reads them, the file looked up with
// find_config(); each unknown setting is named in a warning on standard error.
pellory_bridge::AppConfig load_config_reporting(const std::string& config_path);

// The same, with the task file and state path checked and the password found
// (resolve_credentials()). With `source_may_be_missing`, a task file that does not exist (yet)
// passes; one that exists is checked as always.
pellory_bridge::AppConfig load_checked_config(const std::string& config_path,
                                              bool source_may_be_missing = false);

// The exit code and the user-facing message of a failure.
int exit_code_for(std::exception_ptr failure);
std::string message_for(std::exception_ptr failure);

// The message of a run stopped because its state does not fit the collection (a lost state, a
// state of another collection), with the ways out in the command line's words; nullopt for any
// other failure.
std::optional<std::string> state_stop_message(const std::exception& failure);
// "Error: {message}" and below it the failure's cause and hint lines, if any.
std::string report_for(std::exception_ptr failure);

// The program's own output could not be written (a full disk, a closed pipe); the system
// error is nested. Exit code 8: a run that could not say what it did has not succeeded.
class OutputError : public pellory_bridge::PelloryError {
  public:
    OutputError() : PelloryError("Cannot write output") {}
};

// Writes the program's output to standard output and flushes it; raises OutputError.
void write_output(std::string_view text);
// Flushes what was written to std::cout directly, with the same check.
void finish_output();

// Discovery from `url` as `login` (cli/login.hpp), asking for credentials on a terminal when
// the server wants some. RemoteError (the client's failure nested) when the server cannot be
// asked; ConfigError for a URL that is not http(s), or credentials wanted and not set.
pellory_bridge::caldav::Discovery discover_collections(const std::string& url, Login& login);

// What to do when discovery from `url` found no task collection: the `discover --create`
// command to make one, ready to copy.
std::string create_hint(const pellory_bridge::caldav::Discovery& found, const std::string& url);

// Rethrows `failure`; a 401 to a configuration without a user name (nothing was sent, so
// nothing was refused) as a ConfigError saying that no user name is set and where to set it.
[[noreturn]] void rethrow_for_login(std::exception_ptr failure,
                                    const pellory_bridge::AppConfig& config);

// pellory_bridge::connected_store() with rethrow_for_login() for its failures.
template <typename F>
auto with_store(const pellory_bridge::AppConfig& config,
                std::shared_ptr<const pellory_bridge::CancelToken> cancel, F&& body)
    -> decltype(body(std::declval<pellory_bridge::CalDAVStore&>())) {
    try {
        return pellory_bridge::connected_store(config, std::move(cancel), std::forward<F>(body));
    } catch (...) {
        rethrow_for_login(std::current_exception(), config);
    }
}

// One sync pass against the configured collection (connect, run, close).
struct SyncRequest {
    bool dry_run = false;
    pellory_bridge::ResolveLocal resolve_local;  // --resolve-local, --resolve-local-id
    bool skip_conflicts = false;
    bool stop_on_conflicts = false;  // --stop-on-conflicts: over sync.on_conflict = "skip"
    bool new_state = false;  // --new-state
    bool as_json = false;
    bool show_progress = false;  // on standard error, when it is a terminal
};
int run_sync_command(const std::string& config_path, const SyncRequest& request);

// Prints the store's warnings (objects skipped as unreadable, objects the server rewrote) on
// standard error when it goes out of scope: whether the run succeeded or not.
struct WarningPrinter {
    pellory_bridge::CalDAVStore& store;
    ~WarningPrinter();
};

}  // namespace pellory_cli

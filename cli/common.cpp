// What every subcommand shares: the configuration option and the mapping of failures to
// messages and exit codes.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "cli/commands.hpp"
#include "cli/credentials.hpp"
#include "cli/failure_words.hpp"
#include "cli/log_priority.hpp"
#include "pellory_bridge/caldav/client.hpp"
#include "pellory_bridge/caldav/url.hpp"
#include "pellory_bridge/engine/settings/config.hpp"
#include "pellory_bridge/errors.hpp"
#include "pellory_bridge/ical/vtodo.hpp"
#include "pellory_bridge/platform/paths.hpp"

namespace pellory_cli {

// Settings come in through lookup, loading, checking and credentials, in that order, and failures
// leave as an exception_ptr that is turned into a message and an exit code. Two function-local
// statics hold the global options and the output style. The command-line parser writes straight
// into them, so code that looks for a configuration file must run after parsing to see a -c given
// before the subcommand. Warnings and notes go to standard error, apart from the program's output
// on standard output, whose final flush is checked so that a failed write becomes an error.
OutputStyle& output_style() {
    static OutputStyle style;
    return style;
}

// An explicit ALWAYS or NEVER settles it before the environment or the descriptor is looked at.
// The answer is per descriptor: with standard output piped and standard error on a terminal, AUTO
// can say no for one and yes for the other.
bool colour_wanted(int fd) {
    switch (output_style().color) {
        case ColorMode::ALWAYS:
            return true;
        case ColorMode::NEVER:
            return false;
        case ColorMode::AUTO:
            break;
    }
    const char* no_color = std::getenv("NO_COLOR");
    const char* term = std::getenv("TERM");
    // An unset TERM does not rule colour out, and NO_COLOR="" counts as unset, while NO_COLOR=0
    // turns colour off because its value is not empty.
    return (no_color == nullptr || *no_color == '\0') &&
           (term == nullptr || std::string_view(term) != "dumb") && ::isatty(fd) == 1;
}

std::string plan_summary(const std::vector<pellory_bridge::SyncAction>& plan, bool written) {
    std::string parts = pellory_bridge::plan_counts_text(
        pellory_bridge::count_plan(plan),
        written ? pellory_bridge::SummaryTense::DONE : pellory_bridge::SummaryTense::TO_DO);
    // Counts that give no text still need a sentence: "Synced: nothing to do", or "Preview:
    // nothing to do; nothing written".
    if (parts.empty())
        parts = "nothing to do";
    return written ? "Synced: " + parts : "Preview: " + parts + "; nothing written";
}

void add_config_option(CLI::App& command, std::string& config_path,
                       const std::string& description) {
    // The option keeps a reference to this string and fills it during parsing, so the string must
    // outlive the parse. Cleared first, an empty value later means that no -c was given after the
    // command, which find_config() relies on.
    config_path.clear();
    command
        .add_option("-c,--config", config_path,
                    description.empty()
                        ? "Configuration file (TOML); default: pellory.toml in the current "
                          "directory, else $XDG_CONFIG_HOME/pellory/pellory.toml"
                        : description)
        ->type_name("FILE");
}

// A function-local static is built on first use, so callers need not care about initialization
// order between source files.
GlobalOptions& global_options() {
    static GlobalOptions options;
    return options;
}

// May be called for several commands: they share the same variables, so a flag has the same effect
// whichever command's list it was parsed from.
void add_global_flags(CLI::App& command) {
    GlobalOptions& global = global_options();
    command.add_flag("--verbose", global.verbose,
                     "Show every HTTP request and its status on standard error (no bodies, no "
                     "credentials)");
    command.add_flag("-q,--quiet", output_style().quiet,
                     "Print no plan, and no summary unless something was written; errors and "
                     "warnings still");
    // The checked word lands in global.color as text; nothing in this function converts it to the
    // ColorMode that colour_wanted() reads.
    command
        .add_option("--color", global.color,
                    "Colour the plan: auto (on a terminal, unless NO_COLOR is set or TERM=dumb), "
                    "always or never")
        ->type_name("WHEN")
        ->check(CLI::IsMember({"auto", "always", "never"}));
}

std::filesystem::path user_config_path() {
    // XDG Base Directory: a relative $XDG_CONFIG_HOME is invalid and ignored.
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // An unset variable becomes an empty path and so takes the same fallback as an empty or
    // relative value: XDG_CONFIG_HOME=conf gives ~/.config/pellory/pellory.toml.
    std::filesystem::path base = xdg != nullptr ? std::filesystem::path(xdg) : "";
    if (base.empty() || !base.is_absolute())
        base = pellory_bridge::home_dir() / ".config";
    return base / "pellory" / DEFAULT_CONFIG;
}

// An explicit path is returned without checking that it exists, so a mistyped -c is reported by
// existing_config() instead of silently falling back to another file.
std::filesystem::path find_config(const std::string& config_path) {
    if (!config_path.empty())
        return config_path;
    if (!global_options().config.empty())
        return global_options().config;
    const std::filesystem::path found = existing_default_config();
    // With nothing found, the plain default name is returned, so callers get a path that is never
    // empty and can name it in an error.
    return found.empty() ? std::filesystem::path(DEFAULT_CONFIG) : found;
}

std::filesystem::path existing_default_config() {
    // The error_code overload keeps a failed lookup, such as an unsearchable directory, from
    // throwing; the file then counts as absent and the search goes on.
    std::error_code ec;
    if (std::filesystem::exists(DEFAULT_CONFIG, ec))
        return DEFAULT_CONFIG;
    const std::filesystem::path user = user_config_path();
    if (std::filesystem::exists(user, ec))
        return user;
    return {};
}

// Unlike find_config(), this can return an empty path, which tells the caller that there is no
// settings file at all rather than naming one that is missing.
std::filesystem::path settings_file_for_login(const std::string& config_path) {
    if (!config_path.empty() || !global_options().config.empty())
        return find_config(config_path);
    return existing_default_config();
}

namespace {

// Edit distance, for "did you mean": a typo is one or two letters off.
std::size_t distance(std::string_view a, std::string_view b) {
    // One row of the Levenshtein table is enough. It starts as the cost of building each prefix of
    // b from nothing. For "cat" and "cut" it goes 0 1 2 3, then 1 0 1 2, then 2 1 1 2, then 3 2 2
    // 1, and the last cell gives 1.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // Before the write, row[j] still holds the previous row's value. It is saved because
            // the next column needs it as its diagonal; reading it after the write would mix two
            // rows.
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

std::string unknown_setting_warning(const std::string& key, const std::filesystem::path& file) {
    std::string text = "Warning: unknown setting " + key + " in " + file.string();
    // Tested before the search for a near name, so a password key never gets a suggestion that
    // would invite the user to keep it in the file under another spelling.
    if (key.ends_with(".password"))
        return text +
               " is ignored: a password never goes in this file (see PASSWORD SOURCES "
               "in man pellory)";
    std::string_view nearest;
    std::size_t best = 3;  // at most two edits away
    for (const std::string_view known : pellory_bridge::known_settings()) {
        const std::size_t d = distance(key, known);
        // The strict comparison keeps the first of equally near names and leaves nearest empty
        // when every known name is three or more edits away.
        if (d < best) {
            best = d;
            nearest = known;
        }
    }
    if (!nearest.empty())
        text += " (did you mean " + std::string(nearest) + "?)";
    return text + "; it is ignored";
}

}  // namespace

namespace {

// The file a command is to read, resolved; ConfigError with the ways to a first configuration
// file when it is not there.
std::filesystem::path existing_config(const std::string& config_path) {
    // The path is looked up first, then a leading ~ is expanded and the result resolved, so both
    // the check and the message use the resolved path.
    const std::filesystem::path path = find_config(config_path);
    const std::filesystem::path resolved =
        pellory_bridge::resolve_path(pellory_bridge::expand_user(path.string()));
    std::error_code ec;
    // A directory of that name fails this test as well, and a failed status query reads as "not a
    // regular file" instead of throwing.
    if (!std::filesystem::is_regular_file(resolved, ec)) {
        // The loader's first line, then the ways to a first configuration file.
        std::string message =
            "Config file not found: " + resolved.string() +
            "\nRun `pellory init` to write a starter file, or start from " PELLORY_EXAMPLES_DIR
            "/pellory.toml";
        // The hint about the user's file fits only when no -c was given in either position, since
        // an explicit path switches that search off.
        if (config_path.empty() && global_options().config.empty())
            message += "; without -c, " + user_config_path().string() + " is also read";
        throw pellory_bridge::ConfigError(message + ".");
    }
    return resolved;
}

void report_unknown_settings(const pellory_bridge::AppConfig& config) {
    for (const std::string& key : config.unknown_settings)
        std::cerr << unknown_setting_warning(key, config.config_path) << "\n";
    std::cerr << std::flush;
}

}  // namespace

pellory_bridge::AppConfig load_config_reporting(const std::string& config_path) {
    const std::filesystem::path resolved = existing_config(config_path);
    try {
        pellory_bridge::AppConfig config = pellory_bridge::load_config(resolved);
        // Runs only once loading has succeeded; when load_config() throws, the error stands alone
        // without warnings about unknown settings.
        report_unknown_settings(config);
        return config;
    } catch (const pellory_bridge::UnsetSettingError& unset) {
        // Other unset settings pass through with their type intact, because a bare throw rethrows
        // the original object.
        if (unset.setting() != "caldav.collection_url")
            throw;
        // A starter file from `pellory init` without --url leaves it to be filled in.
        throw pellory_bridge::ConfigError(
            std::string(unset.what()) +
            ": `pellory discover https://your.server/` lists the task collections on your "
            "server (and `--create NAME` makes one); set one as collection_url under [caldav]");
    }
}

pellory_bridge::AppConfig load_login_settings_reporting(const std::filesystem::path& path) {
    // A non-empty path is taken as explicit, so it wins over a -c given before the command; an
    // empty one would start the usual search.
    const std::filesystem::path resolved = existing_config(path.string());
    pellory_bridge::AppConfig config = pellory_bridge::load_login_settings(resolved);
    report_unknown_settings(config);
    return config;
}

pellory_bridge::AppConfig load_checked_config(const std::string& config_path,
                                              bool source_may_be_missing) {
    pellory_bridge::AppConfig config = load_config_reporting(config_path);
    std::error_code ec;
    // symlink_status() does not follow links, so a dangling symbolic link counts as existing and
    // goes through the full validation below. Only a name that is really absent takes the short
    // way.
    if (source_may_be_missing && std::filesystem::symlink_status(config.source_path, ec).type() ==
                                     std::filesystem::file_type::not_found) {
        // The full validation is skipped here, but the check that task file and state are kept
        // apart still applies, since the task file may be created later.
        pellory_bridge::check_source_apart_from_state(config.source_path, config.state_path);
        resolve_credentials(config);
        return config;
    }
    pellory_bridge::validate_local_config(config);
    // Credentials come last, so a local configuration error surfaces before a password is looked
    // for.
    resolve_credentials(config);
    return config;
}

void write_output(std::string_view text) {
    std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
    finish_output();
}

void finish_output() {
    // Cleared so that a leftover value from an earlier call is not reported as the reason. If the
    // stream had already failed, the flush does not reach the system, errno stays 0 and EIO stands
    // in.
    errno = 0;
    std::cout.flush();
    if (!std::cout) {
        const int error = errno != 0 ? errno : EIO;
        // Said once: the stream stays failed, and the error message goes to standard error.
        std::cout.clear();
        std::cout.setstate(std::ios::badbit);
        try {
            // Thrown and caught at once because throw_with_nested() takes its cause from the
            // exception being handled; this is how the system error ends up beneath OutputError.
            throw std::system_error(error, std::generic_category(), "write");
        } catch (...) {
            std::throw_with_nested(OutputError());
        }
    }
}

void rethrow_for_login(std::exception_ptr failure, const pellory_bridge::AppConfig& config) {
    bool unauthorized = false;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        // The 401 may sit below a more general error, so the whole chain of nested exceptions is
        // searched, not just the outermost one.
        pellory_bridge::for_each_in_chain(e, [&](const std::exception& link) {
            if (const auto* http = dynamic_cast<const pellory_bridge::caldav::HttpError*>(&link))
                unauthorized = unauthorized || http->status() == 401;
        });
    } catch (...) {
    }
    // With a user name set, a 401 is a real refusal and keeps its own words. Failures not derived
    // from std::exception, swallowed above, also leave here unchanged.
    if (!unauthorized || !config.username.empty())
        std::rethrow_exception(failure);
    // Without the 401 as its cause: its words ("did not accept the user name or password",
    // check the password) would blame what was never sent.
    throw pellory_bridge::ConfigError(
        "The server at " + pellory_bridge::caldav::redact_url(config.collection_url) +
        " asks for a user name and password, and no user name is set (nothing was sent): "
        "set username under [caldav] in " + config.config_path.string() +
        " (or PELLORY_CALDAV_USERNAME), then give the password (`pellory password set`, or "
        "see PASSWORD SOURCES in pellory(1))");
}

int exit_code_for(std::exception_ptr failure) {
    using namespace pellory_bridge;
    // Rethrowing lets the handlers sort the failure by type, and the first match wins. Only the
    // outermost exception counts: an OutputError with a system error nested in it is matched as
    // OutputError.
    try {
        std::rethrow_exception(failure);
    } catch (const ConfigError&) {
        return EXIT_CONFIG;
    } catch (const ParseError&) {
        return EXIT_PARSE;
    } catch (const StateError&) {
        return EXIT_STATE;
    } catch (const RemoteError&) {
        return EXIT_REMOTE;
    } catch (const CalendarDataError&) {
        return EXIT_REMOTE;  // the server handed over data that cannot be used
    } catch (const CancelledError&) {
        return EXIT_INTERRUPTED;
    } catch (const ConflictError&) {
        return EXIT_CONFLICT;
    } catch (const OutputError&) {
        return EXIT_FILESYSTEM;
    } catch (const std::system_error&) {
        // std::filesystem::filesystem_error and std::ios_base::failure are system errors too.
        return EXIT_FILESYSTEM;
    } catch (...) {
        return EXIT_INTERNAL;
    }
}

std::string message_for(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const pellory_bridge::PelloryError& error) {
        // Asked first, because a state that does not fit the collection needs advice in terms of
        // command-line options, which the error's own text is replaced with.
        if (std::optional<std::string> stop = state_stop_message(error))
            return *stop;
        // The system's own messages are shown as they are; their causes may name the URL with
        // credentials and stay out.
        return error.what();
    } catch (const std::system_error& error) {
        return error.what();
    } catch (const std::bad_alloc&) {
        return "internal error: out of memory";
    } catch (const std::exception& error) {
        return std::string("internal error: ") + error.what();
    } catch (...) {
        return "internal error";
    }
}

std::string report_for(std::exception_ptr failure) {
    std::string text = "Error: " + message_for(failure) + "\n";
    // An internal error's chain is not the user's to read.
    if (exit_code_for(failure) != EXIT_INTERNAL) {
        for (const std::string& line : failure_details(failure))
            text += line + "\n";
    }
    return text;
}

// Runs during stack unwinding too, so the store must outlive this object: declare the printer
// after the store it refers to.
WarningPrinter::~WarningPrinter() {
    // The journal prefix is put on each warning separately, and std::endl flushes each line as it
    // is written.
    for (const std::string& line : store.take_warnings())
        std::cerr << journal_prefix(STDERR_FILENO, LogPriority::WARNING) << line << std::endl;
    // Each unreadable object is named once; later runs count the ones still skipped.
    if (const std::size_t n = store.unreadable_named_before(); n > 0) {
        std::cerr << "Note: skipped " << n
                  << (n == 1 ? " unreadable object" : " unreadable objects")
                  << " named by an earlier run" << std::endl;
    }
}

}  // namespace pellory_cli

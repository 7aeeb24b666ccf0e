// What every subcommand shares: the configuration option and the mapping of failures to
// messages and exit codes.

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <new>
#include <string>
#include <system_error>
#include <exception>

#include "cli/commands.hpp"
#include "cli/log_priority.hpp"
#include "pellory_bridge/engine/config.hpp"
#include "pellory_bridge/ical/vtodo.hpp"
#include "pellory_bridge/engine/failure.hpp"
#include "pellory_bridge/errors.hpp"
#include "pellory_bridge/platform/paths.hpp"

namespace pellory_cli {

void add_config_option(CLI::App& command, std::string& config_path) {
    config_path.clear();
    command
        .add_option("-c,--config", config_path,
                    "Configuration file (TOML); default: pellory.toml in the current directory, "
                    "else $XDG_CONFIG_HOME/pellory/pellory.toml")
        ->type_name("FILE");
}

std::filesystem::path user_config_path() {
    // XDG Base Directory: a relative $XDG_CONFIG_HOME is invalid and ignored.
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    std::filesystem::path base = xdg != nullptr ? std::filesystem::path(xdg) : "";
    if (base.empty() || !base.is_absolute())
        base = pellory_bridge::home_dir() / ".config";
    return base / "pellory" / DEFAULT_CONFIG;
}

std::filesystem::path find_config(const std::string& config_path) {
    if (!config_path.empty())
        return config_path;
    std::error_code ec;
    if (std::filesystem::exists(DEFAULT_CONFIG, ec))
        return DEFAULT_CONFIG;
    const std::filesystem::path user = user_config_path();
    if (std::filesystem::exists(user, ec))
        return user;
    return DEFAULT_CONFIG;
}

pellory_bridge::AppConfig load_checked_config(const std::string& config_path,
                                              bool source_may_be_missing) {
    const std::filesystem::path path = find_config(config_path);
    const std::filesystem::path resolved =
        pellory_bridge::resolve_path(pellory_bridge::expand_user(path.string()));
    std::error_code ec;
    if (!std::filesystem::is_regular_file(resolved, ec)) {
        // The loader's first line, then the ways to a first configuration file.
        std::string message = "Config file not found: " + resolved.string() +
                              "\nRun `pellory init` to write a starter file, or start from "
                              "examples/pellory.toml";
        if (config_path.empty())
            message += "; without -c, " + user_config_path().string() + " is also read";
        throw pellory_bridge::ConfigError(message + ".");
    }
    pellory_bridge::AppConfig config = pellory_bridge::load_config(resolved);
    if (source_may_be_missing && std::filesystem::symlink_status(config.source_path, ec).type() ==
                                     std::filesystem::file_type::not_found) {
        pellory_bridge::check_source_apart_from_state(config.source_path, config.state_path);
        return config;
    }
    pellory_bridge::validate_local_config(config);
    return config;
}

void write_output(std::string_view text) {
    std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
    finish_output();
}

void finish_output() {
    errno = 0;
    std::cout.flush();
    if (!std::cout) {
        const int error = errno != 0 ? errno : EIO;
        // Said once: the stream stays failed, and the error message goes to standard error.
        std::cout.clear();
        std::cout.setstate(std::ios::badbit);
        try {
            throw std::system_error(error, std::generic_category(), "write");
        } catch (...) {
            std::throw_with_nested(OutputError());
        }
    }
}

int exit_code_for(std::exception_ptr failure) {
    using namespace pellory_bridge;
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
        for (const std::string& line : pellory_bridge::failure_details(failure))
            text += line + "\n";
    }
    return text;
}

WarningPrinter::~WarningPrinter() {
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

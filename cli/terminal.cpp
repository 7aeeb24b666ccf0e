#include "cli/terminal.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "pellory_bridge/errors.hpp"

namespace pellory_cli {

namespace {

// The terminal as it was before echo was turned off, for the Ctrl-C handler to put back.
termios saved_terminal;

void restore_and_die(int signal_number) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

std::string without_cr(std::string line) {
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

}  // namespace

bool can_ask() {
    return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDERR_FILENO) == 1;
}

std::string read_secret(const std::string& prompt) {
    std::string line;
    if (::isatty(STDIN_FILENO) != 1) {
        std::getline(std::cin, line);
        return without_cr(line);
    }
    if (::tcgetattr(STDIN_FILENO, &saved_terminal) != 0)
        throw pellory_bridge::ConfigError("Cannot read the password from the terminal");
    termios quiet = saved_terminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    struct sigaction action {};
    struct sigaction old_int {};
    struct sigaction old_term {};
    action.sa_handler = restore_and_die;
    ::sigaction(SIGINT, &action, &old_int);
    ::sigaction(SIGTERM, &action, &old_term);
    // TCSANOW, not TCSAFLUSH: what was typed ahead of the prompt is the answer, not noise.
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    // The prompt only once echo is off: a password typed as soon as it shows is never echoed.
    std::cerr << prompt << std::flush;
    std::getline(std::cin, line);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
    ::sigaction(SIGINT, &old_int, nullptr);
    ::sigaction(SIGTERM, &old_term, nullptr);
    std::cerr << "\n";
    return without_cr(line);
}

std::string ask_line(const std::string& prompt) {
    std::cerr << prompt << std::flush;
    std::string line;
    std::getline(std::cin, line);
    return without_cr(line);
}

bool ask_yes(const std::string& question, bool yes_by_default) {
    const std::string answer =
        ask_line(question + (yes_by_default ? " [Y/n] " : " [y/N] "));
    if (answer.empty())
        return yes_by_default;
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes";
}

}  // namespace pellory_cli

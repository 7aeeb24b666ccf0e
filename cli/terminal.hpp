#pragma once
// Questions asked on the terminal: only when standard input and standard error both are one,
// so that scripts, pipes and services are never left waiting for an answer.

#include <string>

namespace pellory_cli {

// Standard input and standard error are a terminal.
bool can_ask();

// One line from standard input; on a terminal after `prompt` (on standard error) and without
// echo. Ctrl-C while echo is off puts the terminal back before the program ends.
std::string read_secret(const std::string& prompt);

// One line typed after `prompt`, with echo; "" at the end of input.
std::string ask_line(const std::string& prompt);

// A yes-or-no question; `yes_by_default` answers an empty line.
bool ask_yes(const std::string& question, bool yes_by_default);

}  // namespace pellory_cli

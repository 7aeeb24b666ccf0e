#pragma once
// The `pellory` program as a child process: started with a chosen environment, its standard
// output and error captured in files (readable while it runs), waited for or killed.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pellory_test {

struct CliResult {
    int status = 0;  // as waitpid reports it
    std::string out;
    std::string err;

    bool exited_with(int code) const;
    bool killed_by(int signal) const;
    // "exit 3" / "signal 9", for failure messages.
    std::string describe() const;
};

struct CliOptions {
    // Added to (or replacing) the test's own environment; every inherited PELLORY_* variable
    // is dropped first, so only what is given here reaches the program.
    std::map<std::string, std::string> env;
    // Where the captured output goes; a fresh temporary directory when empty.
    std::filesystem::path output_dir;
    // The program's working directory; the test's own when empty.
    std::filesystem::path cwd;
    // Standard output goes here instead of being captured (e.g. "/dev/full"); out_so_far()
    // is then empty.
    std::filesystem::path stdout_path;
    // With stdout_path: standard error goes to the same open file, as a service's two
    // streams go to one journal stream.
    bool stderr_with_stdout = false;
    // Standard input comes from here; /dev/null when empty.
    std::filesystem::path stdin_path;
};

class CliProcess {
  public:
    // Starts `program` with `args` (without argv[0]). Throws std::runtime_error when it
    // cannot be started.
    CliProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
               const CliOptions& options = {});
    ~CliProcess();  // kills a child still running
    CliProcess(const CliProcess&) = delete;
    CliProcess& operator=(const CliProcess&) = delete;

    pid_t pid() const { return pid_; }
    std::string out_so_far() const;
    std::string err_so_far() const;

    // Polls until `needle` shows up in the standard output (or error), the process ends, or the
    // time runs out; true when it showed up.
    bool wait_for_out(const std::string& needle, std::chrono::milliseconds limit);
    bool wait_for_err(const std::string& needle, std::chrono::milliseconds limit);

    // Waits for the end (once); later calls return the same result.
    CliResult wait();
    void signal(int sig) const;

  private:
    bool running();

    pid_t pid_ = -1;
    std::filesystem::path out_path_;
    bool out_captured_ = true;
    std::filesystem::path err_path_;
    std::filesystem::path own_dir_;
    std::optional<int> status_;
};

// Starts and waits.
CliResult run_cli(const std::filesystem::path& program, const std::vector<std::string>& args,
                  const CliOptions& options = {});

// The `pellory` program of this build.
std::filesystem::path pellory_binary();

}  // namespace pellory_test

#pragma once
// DAViCal for tests: a private PostgreSQL cluster (own data directory, own socket directory, no
// TCP) and PHP's built-in web server on a loopback port, both under one work directory. Nothing
// is written outside that directory: the per-instance configuration is reached through the
// server name DAViCal uses to pick "/etc/davical/<name>-conf.php".

#include <sys/types.h>
#include <string>

namespace pellory_test::davical {

struct Instance {
    pid_t database_pid = -1;
    pid_t web_pid = -1;
};

// Starts both processes in `work_dir` (which must exist and is removed by the caller) with
// one calendar user. The first start in a process builds a template cluster (initdb and the
// DAViCal schema, about 20 s on a loaded machine); later starts copy it. Throws
// std::runtime_error with the relevant log when something does not come up. On a throw no
// process is left running. `php_workers` above 1: the web server answers with that many
// processes side by side.
Instance start(const std::string& work_dir, int port, const std::string& username,
               const std::string& password, int php_workers = 0);

// Stops the web server and the database (fast shutdown), killing what does not stop in time.
void stop(Instance& instance);

}  // namespace pellory_test::davical

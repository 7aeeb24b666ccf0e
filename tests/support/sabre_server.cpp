/*
 * Sets up a CalDAV server by generating two PHP scripts: the first runs once to build the SQLite
 * database, the second is then served by PHP's built-in web server. Both contain the same snippet
 * for opening the database. The password goes only into the first script; the server checks logins
 * against the stored hash. That hash includes the realm, so both scripts must use the same one.
 */
#include "support/sabre_server.hpp"

#include <stdexcept>

namespace fs = std::filesystem;

namespace pellory_test::sabre {

namespace {

// Serves only as an installation check; the server script finds the autoloader through PHP's
// include path.
const char* const AUTOLOAD = "/usr/share/php/Sabre/autoload.php";
const char* const SCHEMAS = "/usr/share/doc/php-sabre-dav/examples/sql";

}  // namespace

void start(ServerProcesses& processes, const fs::path& work_dir, int port,
           const std::string& username, const std::string& password) {
    // Checked up front, so a missing package is named instead of surfacing as a PHP error. One
    // schema file stands for the whole set.
    if (!fs::exists(AUTOLOAD) || !fs::exists(fs::path(SCHEMAS) / "sqlite.calendars.sql")) {
        throw std::runtime_error(
            "sabre/dav test server: php-sabre-dav and php-sabre-vobject are not installed");
    }
    const fs::path database = work_dir / "dav.sqlite";
    // Quoting keeps a backslash or quote in the path literal. ERRMODE_EXCEPTION makes a failed
    // statement end the script with a nonzero status, which run turns into an exception.
    const std::string open_database =
        "$pdo = new PDO(" + php_single_quoted("sqlite:" + database.string()) +
        ");\n"
        "$pdo->setAttribute(PDO::ATTR_ERRMODE, PDO::ERRMODE_EXCEPTION);\n";

    // The example schemas, without their sample rows; then the one principal (with the proxy
    // groups the ACL plugin looks up) and its user. The user table holds md5(user:realm:password),
    // the Digest A1 hash.
    const fs::path init = work_dir / "init.php";
    // The pattern drops each INSERT from the start of a line to a semicolon at a line's end,
    // across line breaks. A user "ann" gets the principals principals/ann,
    // principals/ann/calendar-proxy-read and principals/ann/calendar-proxy-write.
    write_text_file(
        init, "<?php\n" + open_database +
                  "foreach (['users', 'principals', 'calendars', 'locks'] as $name) {\n"
                  "    $sql = file_get_contents(" +
                  php_single_quoted(std::string(SCHEMAS) + "/sqlite.") +
                  " . $name . '.sql');\n"
                  "    $pdo->exec(preg_replace('/^\\s*INSERT\\b.*?;\\s*$/ims', '', $sql));\n"
                  "}\n"
                  "$user = " +
                  php_single_quoted(username) +
                  ";\n"
                  "$password = " +
                  php_single_quoted(password) +
                  ";\n"
                  "$add = $pdo->prepare('INSERT INTO principals (uri) VALUES (?)');\n"
                  "foreach (['', '/calendar-proxy-read', '/calendar-proxy-write'] as $suffix)\n"
                  "    $add->execute(['principals/' . $user . $suffix]);\n"
                  "$pdo->prepare('INSERT INTO users (username, digesta1) VALUES (?, ?)')\n"
                  "    ->execute([$user, md5($user . ':' . " +
                  php_single_quoted(REALM) + " . ':' . $password)]);\n");
    // Has to finish before the server starts, which expects the tables and the user to be there.
    run({.argv = {"/usr/bin/php", init.string()}, .log = work_dir / "init.log"}, "sabre/dav");

    const fs::path server = work_dir / "server.php";
    write_text_file(server,
                    "<?php\n"
                    "require_once 'Sabre/autoload.php';\n" +
                        open_database +
                        "$principals = new Sabre\\DAVACL\\PrincipalBackend\\PDO($pdo);\n"
                        "$server = new Sabre\\DAV\\Server([\n"
                        "    new Sabre\\DAVACL\\PrincipalCollection($principals),\n"
                        "    new Sabre\\CalDAV\\CalendarRootNode($principals,\n"
                        "        new Sabre\\CalDAV\\Backend\\PDO($pdo)),\n"
                        "]);\n"
                        "$server->setBaseUri('/');\n"
                        "$server->addPlugin(new Sabre\\DAV\\Auth\\Plugin(\n"
                        "    new Sabre\\DAV\\Auth\\Backend\\PDO($pdo), " +
                        php_single_quoted(REALM) +
                        "));\n"
                        "$server->addPlugin(new Sabre\\DAVACL\\Plugin());\n"
                        "$server->addPlugin(new Sabre\\CalDAV\\Plugin());\n"
                        "$server->exec();\n");
    const fs::path log = work_dir / "php.log";
    // Every request goes to the script (a router script answers all paths).
    const pid_t pid =
        processes.start({.argv = {"/usr/bin/php", "-S", "127.0.0.1:" + std::to_string(port), "-t",
                                  work_dir.string(), server.string()},
                         .log = log},
                        SIGTERM);
    // The process already belongs to `processes`, so it is still stopped when this throws.
    wait_for_port(pid, port, log, "sabre/dav", 30);
}

}  // namespace pellory_test::sabre

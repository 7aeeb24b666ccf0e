// pellory discover URL [--json]: what a URL on a CalDAV server is, and its task collections.

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/commands.hpp"
#include "pellory_bridge/caldav/discovery.hpp"
#include "pellory_bridge/caldav/url.hpp"
#include "pellory_bridge/errors.hpp"

namespace pellory_cli {

namespace {

struct DiscoverOptions {
    std::string url;
    bool json = false;
    bool no_verify_tls = false;
};

std::string _env(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

const char* _kind_name(pellory_bridge::caldav::ResourceKind kind) {
    using pellory_bridge::caldav::ResourceKind;
    switch (kind) {
        case ResourceKind::TASK_COLLECTION:
            return "task_collection";
        case ResourceKind::CALENDAR_WITHOUT_TASKS:
            return "calendar_without_tasks";
        case ResourceKind::CALENDAR_HOME:
            return "calendar_home";
        case ResourceKind::PRINCIPAL:
            return "principal";
        case ResourceKind::SERVER_ROOT:
            return "server_root";
        case ResourceKind::ADDRESS_BOOK:
            return "address_book";
        case ResourceKind::COLLECTION:
            return "collection";
        case ResourceKind::NOT_COLLECTION:
            return "not_collection";
        case ResourceKind::UNKNOWN:
            break;
    }
    return "unknown";
}

int _run(const DiscoverOptions& options) {
    const pellory_bridge::caldav::Discovery found =
        discover_collections(options.url, !options.no_verify_tls);
    if (options.json) {
        nlohmann::ordered_json record;
        record["url"] = found.requested;
        record["kind"] = _kind_name(found.start.kind);
        record["collections"] = nlohmann::ordered_json::array();
        for (const auto& c : found.collections) {
            nlohmann::ordered_json entry;
            entry["display_name"] = c.display_name;
            entry["url"] = pellory_bridge::caldav::redact_url(c.url);
            record["collections"].push_back(std::move(entry));
        }
        std::cout << record.dump(2) << "\n";
        return EXIT_OK;
    }
    std::cout << found.requested << " is " << pellory_bridge::caldav::describe(found.start)
              << ".\n";
    if (found.collections.empty()) {
        std::cout << "No task collection found.\n";
    } else {
        std::cout << "Task collections (set one as caldav.collection_url):\n"
                  << pellory_bridge::caldav::format_collections(found.collections);
    }
    return EXIT_OK;
}

}  // namespace

pellory_bridge::caldav::Discovery discover_collections(const std::string& url, bool verify_tls) {
    if (!pellory_bridge::caldav::is_http_url(url))
        throw pellory_bridge::ConfigError("The URL must be an http:// or https:// URL");
    const std::string username = _env("PELLORY_CALDAV_USERNAME");
    const std::string password = _env("PELLORY_CALDAV_PASSWORD");
    try {
        pellory_bridge::caldav::Client client(url, username, password, verify_tls, std::nullopt);
        return pellory_bridge::caldav::discover(client, url);
    } catch (const pellory_bridge::caldav::HttpError& error) {
        // Nothing was refused: nothing was offered.
        if (error.status() == 401 && username.empty() && password.empty()) {
            throw pellory_bridge::RemoteError(
                "The server at " + pellory_bridge::caldav::redact_url(url) +
                " asks for a user name and password, and none are set: set "
                "PELLORY_CALDAV_USERNAME and PELLORY_CALDAV_PASSWORD");
        }
        std::throw_with_nested(pellory_bridge::RemoteError(
            "Cannot discover task collections at " + pellory_bridge::caldav::redact_url(url)));
    } catch (const pellory_bridge::caldav::Error&) {
        std::throw_with_nested(pellory_bridge::RemoteError(
            "Cannot discover task collections at " + pellory_bridge::caldav::redact_url(url)));
    }
}

void add_discover_command(CLI::App& app, Action& action) {
    auto options = std::make_shared<DiscoverOptions>();
    CLI::App* command =
        app.add_subcommand("discover", "List the task collections on a CalDAV server");
    command->footer(
        "URL may be the server (https://dav.example.org/), a principal, a calendar home or a\n"
        "collection. Pellory asks the server for the current user's principal and calendar\n"
        "homes (via /.well-known/caldav for a bare server) and prints each collection that\n"
        "takes tasks: its display name and its URL, ready for caldav.collection_url. The user\n"
        "name and password come from PELLORY_CALDAV_USERNAME and PELLORY_CALDAV_PASSWORD when\n"
        "set. Needs no configuration file; writes nothing.");
    command->add_option("URL", options->url, "A URL on the CalDAV server")->required();
    command->add_flag("--json", options->json,
                      "Print a JSON object: url, kind, and collections (display_name, url)");
    command->add_flag("--no-verify-tls", options->no_verify_tls,
                      "Do not verify the server's TLS certificate (a self-signed server)");
    command->callback([options, &action] { action = [options] { return _run(*options); }; });
}

}  // namespace pellory_cli

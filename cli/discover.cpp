// pellory discover URL [--json]: what a URL on a CalDAV server is, and its task collections.

#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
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
    std::optional<std::string> create;  // the display name of a task collection to make
    bool json = false;
    bool no_verify_tls = false;
};

std::string env_text(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// Runs `work` with a client for `url`, credentials from the environment; the server's failures
// are a RemoteError saying `what`, and a 401 asked without credentials says that none are set.
template <typename Work>
auto with_discovery_client(const std::string& url, bool verify_tls, const std::string& what,
                           Work&& work) {
    const std::string username = env_text("PELLORY_CALDAV_USERNAME");
    const std::string password = env_text("PELLORY_CALDAV_PASSWORD");
    try {
        pellory_bridge::caldav::Client client(url, username, password, verify_tls);
        return work(client);
    } catch (const pellory_bridge::caldav::HttpError& error) {
        // Nothing was refused: nothing was offered.
        if (error.status() == 401 && username.empty() && password.empty()) {
            throw pellory_bridge::RemoteError(
                "The server at " + pellory_bridge::caldav::redact_url(url) +
                " asks for a user name and password, and none are set: set "
                "PELLORY_CALDAV_USERNAME and PELLORY_CALDAV_PASSWORD");
        }
        std::throw_with_nested(pellory_bridge::RemoteError(what));
    } catch (const pellory_bridge::caldav::Error&) {
        std::throw_with_nested(pellory_bridge::RemoteError(what));
    }
}

const char* kind_name(pellory_bridge::caldav::ResourceKind kind) {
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

nlohmann::ordered_json json_entry(const pellory_bridge::caldav::TaskCollection& collection) {
    nlohmann::ordered_json entry;
    entry["display_name"] = collection.display_name;
    entry["url"] = pellory_bridge::caldav::redact_url(collection.url);
    return entry;
}

// The task collection named `name` among those found: by display name, or by the URL segment
// a new one of that name would take.
const pellory_bridge::caldav::TaskCollection* collection_named(
    const pellory_bridge::caldav::Discovery& found, const std::string& name) {
    const std::string segment = pellory_bridge::caldav::collection_segment(name);
    for (const auto& c : found.collections) {
        std::string path = c.url;
        while (!path.empty() && path.back() == '/')
            path.pop_back();
        if (c.display_name == name || path.substr(path.rfind('/') + 1) == segment)
            return &c;
    }
    return nullptr;
}

// --create NAME: the collection of that name when there is one, else a new one in the first
// calendar home.
int create_or_find(const DiscoverOptions& options, const std::string& name) {
    using namespace pellory_bridge::caldav;
    const Discovery found = discover_collections(options.url, !options.no_verify_tls);
    TaskCollection collection;
    bool created = false;
    if (const TaskCollection* existing = collection_named(found, name)) {
        collection = *existing;
    } else {
        if (found.homes.empty()) {
            throw pellory_bridge::ConfigError(
                "The server names no calendar home at " + found.requested +
                " to make a task collection in: give the URL of your calendar home or principal");
        }
        collection.display_name = name;
        collection.url = with_discovery_client(found.homes.front(), !options.no_verify_tls,
                                               "Cannot create the task collection \"" + name +
                                                   "\" in " + redact_url(found.homes.front()),
                                               [&](Client& client) {
                                                   return create_task_collection(
                                                       client, found.homes.front(), name);
                                               });
        created = true;
    }
    if (options.json) {
        nlohmann::ordered_json record;
        record["created"] = created;
        record["collection"] = json_entry(collection);
        std::cout << record.dump(2) << "\n";
        return EXIT_OK;
    }
    std::cout << (created ? "Created the task collection \"" : "The task collection \"") << name
              << (created ? "\": " : "\" is there already (nothing created): ")
              << redact_url(collection.url) << "\nSet it as caldav.collection_url.\n";
    return EXIT_OK;
}

int run_discover_command(const DiscoverOptions& options) {
    if (options.create)
        return create_or_find(options, *options.create);
    const pellory_bridge::caldav::Discovery found =
        discover_collections(options.url, !options.no_verify_tls);
    if (options.json) {
        nlohmann::ordered_json record;
        record["url"] = found.requested;
        record["kind"] = kind_name(found.start.kind);
        record["collections"] = nlohmann::ordered_json::array();
        for (const auto& c : found.collections)
            record["collections"].push_back(json_entry(c));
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
    return with_discovery_client(
        url, verify_tls,
        "Cannot discover task collections at " + pellory_bridge::caldav::redact_url(url),
        [&](pellory_bridge::caldav::Client& client) {
            return pellory_bridge::caldav::discover(client, url);
        });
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
        "set. Needs no configuration file; writes nothing, except with --create NAME, which\n"
        "makes a collection for tasks alone (MKCALENDAR) named NAME in the first calendar home\n"
        "when no task collection of that name is there yet.");
    command->add_option("URL", options->url, "A URL on the CalDAV server")->required();
    command
        ->add_option("--create", options->create,
                     "Make a task collection named NAME in the calendar home when none of "
                     "that name exists, and print its URL")
        ->option_text("NAME");
    command->add_flag("--json", options->json,
                      "Print a JSON object: url, kind, and collections (display_name, url); "
                      "with --create: created, and collection (display_name, url)");
    command->add_flag("--no-verify-tls", options->no_verify_tls,
                      "Do not verify the server's TLS certificate (a self-signed server)");
    command->callback([options, &action] { action = [options] { return run_discover_command(*options); }; });
}

}  // namespace pellory_cli

// pellory discover URL [--create NAME] [--json]: what a URL on a CalDAV server is, and its task collections.

#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "cli/commands.hpp"
#include "cli/credentials.hpp"
#include "cli/login.hpp"
#include "pellory_bridge/caldav/discovery.hpp"
#include "pellory_bridge/caldav/url.hpp"
#include "pellory_bridge/errors.hpp"
#include "pellory_bridge/text/whitespace.hpp"

namespace pellory_cli {

namespace {

// Filled by CLI11 while it parses the command line and read afterwards by run_discover_command.
// The presence of `create` selects between listing and creating.
struct DiscoverOptions {
    std::string url;
    std::optional<std::string> create;  // the display name of a task collection to make
    std::string config;
    std::string username;
    bool json = false;
    bool no_verify_tls = false;
};

// These words are the "kind" value of the --json output, so changing one changes what scripts
// read. UNKNOWN, and a value outside the enumeration, end at the last return.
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

// ordered_json keeps the order of insertion, so display_name is printed before url. The URL passes
// through redact_url because the entry is written to the output.
nlohmann::ordered_json json_entry(const pellory_bridge::caldav::TaskCollection& collection) {
    nlohmann::ordered_json entry;
    entry["display_name"] = collection.display_name;
    entry["url"] = pellory_bridge::caldav::redact_url(collection.url);
    return entry;
}

// `text` with the five predefined XML entities decoded once.
std::string xml_unescaped_once(const std::string& text) {
    static const std::pair<std::string_view, char> ENTITIES[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    // The index moves past a whole entity, and the decoded character is not looked at again. That
    // is what "once" means: "&amp;lt;" becomes "&lt;" and not "<", as "&amp;" yields "&" and the
    // remaining "lt;" is copied letter by letter.
    for (std::size_t i = 0; i < text.size();) {
        bool decoded = false;
        for (const auto& [entity, c] : ENTITIES) {
            // substr cuts the length at the end of the text, so an entity broken off there, such
            // as "&am", simply does not match and is copied as it is.
            if (std::string_view(text).substr(i, entity.size()) == entity) {
                out += c;
                i += entity.size();
                decoded = true;
                break;
            }
        }
        if (!decoded)
            out += text[i++];
    }
    return out;
}

// The task collection named `name` among those found: the same display name. (A collection
// of another name whose URL segment the new one would take is another collection.)
const pellory_bridge::caldav::TaskCollection* collection_named(
    const pellory_bridge::caldav::Discovery& found, const std::string& name) {
    // Servers may trim the white space around a display name as they store it, and DAViCal
    // escapes its XML characters once more as it answers ("&" comes back as "&amp;").
    const std::string wanted = pellory_bridge::trim(name);
    // The first match wins when several collections share a name. The pointer returned leads into
    // found.collections, so it is good only as long as `found` lives and its list is unchanged.
    for (const auto& c : found.collections) {
        const std::string held = pellory_bridge::trim(c.display_name);
        // Both forms are tried. For the name "R&D", a held "R&D" matches directly and a held
        // "R&amp;D" matches after decoding. A name that really contains "&amp;" still matches
        // through the first comparison.
        if (held == wanted || xml_unescaped_once(held) == wanted)
            return &c;
    }
    return nullptr;
}

LoginRequest login_request(const DiscoverOptions& options) {
    LoginRequest request;
    request.username = options.username;
    // The option is worded negatively and the request positively: without --no-verify-tls,
    // verification stays on.
    request.verify_tls = !options.no_verify_tls;
    request.settings = settings_file_for_login(options.config);
    return request;
}

// --create NAME: the collection of that name when there is one, else a new one in the first
// calendar home.
int create_or_find(const DiscoverOptions& options, const std::string& name) {
    using namespace pellory_bridge::caldav;
    Login login = prepare_login(options.url, login_request(options));
    // Looking comes before making, so running the command again with the same name finds the first
    // run's collection and creates nothing.
    const Discovery found = discover_collections(options.url, login);
    TaskCollection collection;
    bool created = false;
    if (const TaskCollection* existing = collection_named(found, name)) {
        // Copied, so that the found and the new collection are reported by the same code below.
        collection = *existing;
    } else {
        // Checked before any use of homes.front(), which has no meaning on an empty list. An
        // existing collection of that name needs no home and does not get here.
        if (found.homes.empty()) {
            throw pellory_bridge::ConfigError(
                "The server names no calendar home at " + found.requested +
                " to make a task collection in: give the URL of your calendar home or principal");
        }
        // The URLs of all collections found, whatever their names, go along with the request, so
        // that the new collection's address can be kept apart from them.
        std::vector<std::string> taken;
        for (const TaskCollection& c : found.collections)
            taken.push_back(c.url);
        collection.display_name = name;
        // The URL comes from create_task_collection. If the request throws, nothing is printed and
        // no password is offered for keeping.
        collection.url = with_login(login, found.homes.front(),
                                    "Cannot create the task collection \"" + name + "\" in " +
                                        redact_url(found.homes.front()),
                                    [&](Client& client) {
                                        return create_task_collection(
                                            client, found.homes.front(), name, taken);
                                    });
        created = true;
    }
    // Comes after the requests, so a password is offered for keeping only once they have
    // succeeded. The user name is read from `login` here because it may have been asked for during
    // a request. The key is the server's, the one find_password falls back to.
    offer_to_keep(login, server_keyring_key(options.url),
                  "Pellory: " + login.settings.username + " at " + url_origin(options.url));
    // With --json the record is the whole output of the command; `created` tells a script which of
    // the two cases it met.
    if (options.json) {
        nlohmann::ordered_json record;
        record["created"] = created;
        record["collection"] = json_entry(collection);
        write_output(record.dump(2) + "\n");
        return EXIT_OK;
    }
    write_output(std::string(created ? "Created the task collection \"" : "The task collection \"") +
                 name + (created ? "\": " : "\" is there already (nothing created): ") +
                 redact_url(collection.url) + "\nSet it as caldav.collection_url.\n");
    return EXIT_OK;
}

// The action behind the subcommand. Failures leave it as exceptions; returning at all means that
// the server was asked and answered.
int run_discover_command(const DiscoverOptions& options) {
    if (options.create)
        return create_or_find(options, *options.create);
    Login login = prepare_login(options.url, login_request(options));
    const pellory_bridge::caldav::Discovery found = discover_collections(options.url, login);
    // The same order and the same key as in create_or_find, so a password kept by either form of
    // the command serves the other.
    offer_to_keep(login, server_keyring_key(options.url),
                  "Pellory: " + login.settings.username + " at " +
                      pellory_bridge::caldav::url_origin(options.url));
    if (options.json) {
        nlohmann::ordered_json record;
        record["url"] = found.requested;
        record["kind"] = kind_name(found.start.kind);
        // Set to an array explicitly: without it, a server with no task collections would give
        // null and not [].
        record["collections"] = nlohmann::ordered_json::array();
        for (const auto& c : found.collections)
            record["collections"].push_back(json_entry(c));
        write_output(record.dump(2) + "\n");
        return EXIT_OK;
    }
    std::string text =
        found.requested + " is " + pellory_bridge::caldav::describe(found.start) + ".\n";
    // Finding no collection is an ordinary result and still returns EXIT_OK; the text then says
    // how to go on.
    if (found.collections.empty()) {
        text += "No task collection found.\n" + create_hint(found, options.url) + "\n";
    } else {
        text += "Task collections (set one as caldav.collection_url):\n" +
                pellory_bridge::caldav::format_collections(found.collections);
    }
    write_output(text);
    return EXIT_OK;
}

}  // namespace

// Shapes the advice by what discovery learned: with no home found below the server root, a better
// URL is asked for, since --create needs a home to work in. Otherwise a command to copy is given,
// with the URL passed through redact_url because it is printed.
std::string create_hint(const pellory_bridge::caldav::Discovery& found, const std::string& url) {
    if (found.homes.empty() && found.start.kind != pellory_bridge::caldav::ResourceKind::SERVER_ROOT)
        return "Give the URL of your calendar home or principal to find or make one.";
    return "Make one with: pellory discover " + pellory_bridge::caldav::redact_url(url) +
           " --create Tasks";
}

// `login` is taken by reference and shared with the caller's later requests, so credentials
// obtained during discovery serve the creation that may follow.
pellory_bridge::caldav::Discovery discover_collections(const std::string& url, Login& login) {
    // Refused before a client is used. The message does not repeat the URL, which might carry a
    // password.
    if (!pellory_bridge::caldav::is_http_url(url))
        throw pellory_bridge::ConfigError("The URL must be an http:// or https:// URL");
    return with_login(
        login, url,
        "Cannot discover task collections at " + pellory_bridge::caldav::redact_url(url),
        [&](pellory_bridge::caldav::Client& client) {
            return pellory_bridge::caldav::discover(client, url);
        });
}

void add_discover_command(CLI::App& app, Action& action) {
    // Shared, because CLI11 writes into these fields while parsing and the action reads them
    // later, when this function has long returned.
    auto options = std::make_shared<DiscoverOptions>();
    CLI::App* command =
        app.add_subcommand("discover", "List the task collections on a CalDAV server");
    command->footer(
        "URL may be the server (https://dav.example.org/), a principal, a calendar home or a\n"
        "collection. Pellory asks the server for the current user's principal and calendar\n"
        "homes (via /.well-known/caldav for a bare server) and prints each collection that\n"
        "takes tasks: its display name and its URL, ready for caldav.collection_url. The user\n"
        "name and password are found as a sync finds them (--username, the environment, the\n"
        "configuration file's caldav settings, the keyring, the service credential); on a\n"
        "terminal, a server that asks for them gets them asked for, and the password may be\n"
        "kept in the keyring. Writes nothing, except with --create NAME, which makes a\n"
        "collection for tasks alone (MKCALENDAR) named NAME in the first calendar home when no\n"
        "task collection of that display name is there yet.");
    command->add_option("URL", options->url, "A URL on the CalDAV server")->required();
    command
        ->add_option("--create", options->create,
                     "Make a task collection named NAME in the calendar home when none of "
                     "that name exists, and print its URL")
        ->option_text("NAME");
    add_config_option(*command, options->config,
                      "Configuration file to take the user name and password settings from "
                      "(caldav.username, caldav.password_command, ...); default: the one a sync "
                      "would read, when it exists");
    command->add_option("--username", options->username, "The CalDAV user name")
        ->type_name("NAME");
    command->add_flag("--json", options->json,
                      "Print a JSON object: url, kind, and collections (display_name, url); "
                      "with --create: created, and collection (display_name, url)");
    command->add_flag("--no-verify-tls", options->no_verify_tls,
                      "Do not verify the server's TLS certificate (a self-signed server)");
    // Parsing only stores the work in `action`; the caller runs it afterwards. The inner lambda
    // holds its own share of the options, but `action` is held by reference and must outlive the
    // parsing of `app`.
    command->callback([options, &action] { action = [options] { return run_discover_command(*options); }; });
}

}  // namespace pellory_cli

#include "pellory_bridge/engine/settings/config.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "pellory_bridge/caldav/url.hpp"
#include "pellory_bridge/errors.hpp"
#include "pellory_bridge/platform/atomic_file.hpp"
#include "pellory_bridge/platform/paths.hpp"
#include "pellory_bridge/text/ascii.hpp"
#include "pellory_bridge/text/integer.hpp"
#include "pellory_bridge/text/utf8.hpp"
#include "pellory_bridge/text/whitespace.hpp"

namespace pellory_bridge {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

// The environment as text; an unset variable reads as the empty text.
std::string env_text(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// Reads the whole file. Any failure is reported with the operating system's reason.
std::string read_bytes(const fs::path& path) {
    try {
        return read_file(path);
    } catch (const fs::filesystem_error& error) {
        std::throw_with_nested(ConfigError("Cannot read config: " + error.code().message() +
                                           ": " + path.string()));
    }
}

std::string describe_parse_error(const toml::parse_error& error) {
    std::ostringstream out;
    out << error.description() << " (line " << error.source().begin.line << ", column "
        << error.source().begin.column << ")";
    return out.str();
}

toml::table parse_toml(const fs::path& path) {
    const std::string bytes = read_bytes(path);
    if (!is_valid_utf8(bytes)) {
        throw ConfigError("Cannot read config: the file is not valid UTF-8");
    }
    // TOML 1.0 has no place for a byte-order mark; toml++ would skip it silently.
    if (std::string_view(bytes).substr(0, UTF8_BOM.size()) == UTF8_BOM) {
        throw ConfigError("Cannot read config: the file begins with a byte-order mark");
    }
#if TOML_EXCEPTIONS
    try {
        return toml::parse(bytes, path.string());
    } catch (const toml::parse_error& error) {
        std::throw_with_nested(ConfigError("Cannot read config: " + describe_parse_error(error)));
    }
#else
    toml::parse_result result = toml::parse(bytes, path.string());
    if (!result) {
        throw ConfigError("Cannot read config: " + describe_parse_error(result.error()));
    }
    return std::move(result).table();
#endif
}

// The named top-level table, or an empty one when the document has none.
const toml::table& section_of(const toml::table& document, std::string_view name) {
    static const toml::table EMPTY;
    const toml::node* node = document.get(name);
    if (node == nullptr)
        return EMPTY;
    if (const toml::table* table = node->as_table())
        return *table;
    throw ConfigError("[" + std::string(name) + "] must be a TOML table");
}

// --- conversions of the user's written values ------------------------------------------------

// Reads "digit (_? digit)*" from text[pos...]; appends the ASCII digits to `out`. Returns false
// when no digit stands at pos or an underscore is not followed by a digit.
bool digit_run(const std::u32string& text, std::size_t& pos, std::string& out) {
    if (pos >= text.size() || decimal_digit_value(text[pos]) < 0)
        return false;
    while (pos < text.size()) {
        const int value = decimal_digit_value(text[pos]);
        if (value >= 0) {
            out.push_back(static_cast<char>('0' + value));
            ++pos;
        } else if (text[pos] == U'_' && pos + 1 < text.size() && decimal_digit_value(text[pos + 1]) >= 0) {
            ++pos;
        } else {
            break;
        }
    }
    return true;
}

constexpr std::int64_t INT_MAX64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t INT_MIN64 = std::numeric_limits<std::int64_t>::min();

// A decimal number written in a string: optional white space around it, an optional sign,
// digits with an optional fraction and exponent (single underscores between digits), or the
// words inf, infinity and nan in any letter case.
std::optional<double> number_from_text(std::string_view written) {
    const std::u32string text = utf8_to_u32(trim(written));
    std::size_t pos = 0;
    bool negative = false;
    if (pos < text.size() && (text[pos] == U'+' || text[pos] == U'-')) {
        negative = text[pos] == U'-';
        ++pos;
    }
    const std::u32string_view rest = std::u32string_view(text).substr(pos);
    const std::string word = u32_to_utf8(rest);
    if (ascii_iequals(word, "inf") || ascii_iequals(word, "infinity")) {
        return negative ? -std::numeric_limits<double>::infinity()
                        : std::numeric_limits<double>::infinity();
    }
    if (ascii_iequals(word, "nan"))
        return std::numeric_limits<double>::quiet_NaN();

    std::string integer_part;
    std::string fraction_part;
    std::string exponent_digits;
    const bool has_integer = digit_run(text, pos, integer_part);
    bool has_fraction = false;
    if (pos < text.size() && text[pos] == U'.') {
        ++pos;
        has_fraction = digit_run(text, pos, fraction_part);
    }
    if (!has_integer && !has_fraction)
        return std::nullopt;
    bool negative_exponent = false;
    if (pos < text.size() && (text[pos] == U'e' || text[pos] == U'E')) {
        ++pos;
        if (pos < text.size() && (text[pos] == U'+' || text[pos] == U'-')) {
            negative_exponent = text[pos] == U'-';
            ++pos;
        }
        if (!digit_run(text, pos, exponent_digits))
            return std::nullopt;
    }
    if (pos != text.size())
        return std::nullopt;

    std::string ascii = integer_part;
    if (!fraction_part.empty())
        ascii += "." + fraction_part;
    if (!exponent_digits.empty())
        ascii += (negative_exponent ? "e-" : "e") + exponent_digits;
    double value = 0.0;
    const auto [end, ec] = std::from_chars(ascii.data(), ascii.data() + ascii.size(), value);
    if (ec == std::errc::result_out_of_range) {
        // from_chars leaves the value alone on overflow and underflow; tell them apart by the
        // magnitude's decimal exponent, which is far from zero in either case.
        const std::size_t lead = integer_part.find_first_not_of('0');
        long long magnitude = 0;
        if (lead != std::string::npos) {
            magnitude = static_cast<long long>(integer_part.size() - lead);
        } else {
            const std::size_t first = fraction_part.find_first_not_of('0');
            magnitude = first == std::string::npos ? 0 : -static_cast<long long>(first);
        }
        // An exponent too long to matter for the decision is simply large.
        const long long exponent = exponent_digits.size() > 15 ? 1'000'000'000'000'000LL
                                                               : std::stoll("0" + exponent_digits);
        const long long effective = magnitude + (negative_exponent ? -exponent : exponent);
        value = effective > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (ec != std::errc() || end != ascii.data() + ascii.size()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

// Integer keys: integers as they are, floats cut toward zero (not infinity or NaN), booleans
// as 1 and 0, strings holding a base-10 integer. Nothing else converts.
std::optional<std::int64_t> integer_of(const toml::node& node) {
    if (const auto* v = node.as_integer())
        return v->get();
    if (const auto* v = node.as_boolean())
        return v->get() ? 1 : 0;
    if (const auto* v = node.as_string())
        return integer_from_text(std::string_view(v->get()));
    if (const auto* v = node.as_floating_point()) {
        const double value = v->get();
        if (!std::isfinite(value))
            return std::nullopt;
        const double cut = std::trunc(value);
        // 2^63 is exactly representable; anything at or beyond it saturates.
        if (cut >= 9223372036854775808.0)
            return INT_MAX64;
        if (cut < -9223372036854775808.0)
            return INT_MIN64;
        return static_cast<std::int64_t>(cut);
    }
    return std::nullopt;
}

// Number keys: integers and floats by value, booleans as 1.0 and 0.0, strings holding a
// decimal number or inf/infinity/nan.
std::optional<double> to_number(const toml::node& node) {
    if (const auto* v = node.as_floating_point())
        return v->get();
    if (const auto* v = node.as_integer())
        return static_cast<double>(v->get());
    if (const auto* v = node.as_boolean())
        return v->get() ? 1.0 : 0.0;
    if (const auto* v = node.as_string())
        return number_from_text(v->get());
    return std::nullopt;
}

// The truth of a value: zero, empty text and empty containers are false, everything else true
// (the string "false" included).
bool truth_of(const toml::node& node) {
    if (const auto* v = node.as_boolean())
        return v->get();
    if (const auto* v = node.as_integer())
        return v->get() != 0;
    if (const auto* v = node.as_floating_point())
        return v->get() != 0.0;
    if (const auto* v = node.as_string())
        return !v->get().empty();
    if (const auto* v = node.as_array())
        return !v->empty();
    if (const auto* v = node.as_table())
        return !v->empty();
    return true;  // dates and times
}

// A path value of the file: a string with something besides white space, home shorthand
// expanded; absolute paths as written, relative ones joined to `base` and resolved.
fs::path path_value(const toml::node* value, std::string_view field, const fs::path& base) {
    const auto* text = value == nullptr ? nullptr : value->as_string();
    if (text == nullptr || trim(text->get()).empty()) {
        throw ConfigError(std::string(field) + " is required");
    }
    // A file name cannot hold one; the system calls would see only the text before it.
    if (text->get().find('\0') != std::string::npos) {
        throw ConfigError(std::string(field) + " must not contain a NUL character");
    }
    const fs::path expanded = expand_user(text->get());
    if (expanded.is_absolute())
        return expanded;
    return resolve_path(base / expanded);
}

// The collection URL, "" when neither the environment nor the file sets one. A value of
// another type, or one that is not an http(s) URL, is an error.
std::string collection_url_of(const toml::table& caldav) {
    std::string url = env_text("PELLORY_CALDAV_COLLECTION_URL");
    if (url.empty()) {
        const toml::node* written = caldav.get("collection_url");
        if (written != nullptr && !written->is_string())
            throw ConfigError("caldav.collection_url must be an HTTP or HTTPS URL");
        url = written == nullptr ? std::string() : written->as_string()->get();
    }
    if (url.empty())
        return url;
    // The URL layer says what an HTTP(S) URL is (a host included); the scheme must also be
    // written in lower case, as the setting is documented, though RFC 3986 section 3.1 would
    // take "HTTPS:" as well.
    if (!caldav::is_http_url(url) || !url.starts_with("http")) {
        throw ConfigError("caldav.collection_url must be an HTTP or HTTPS URL");
    }
    return url;
}

void read_server_settings(const toml::table& caldav, AppConfig& config, bool url_required) {
    config.collection_url = collection_url_of(caldav);
    if (config.collection_url.empty() && url_required) {
        throw UnsetSettingError("caldav.collection_url",
                                "caldav.collection_url is not set in " +
                                    config.config_path.string() +
                                    " (nor PELLORY_CALDAV_COLLECTION_URL)");
    }

    // The user name is no secret and may stand in the file; the environment wins. The
    // password never does: it comes from the environment here, or later from the sources the
    // caller consults (a command, the keyring, service credentials).
    config.username = env_text("PELLORY_CALDAV_USERNAME");
    if (const toml::node* written = caldav.get("username")) {
        const auto* text = written->as_string();
        if (text == nullptr)
            throw ConfigError("caldav.username must be a string");
        if (config.username.empty())
            config.username = text->get();
    }
    config.password = env_text("PELLORY_CALDAV_PASSWORD");

    if (const toml::node* written = caldav.get("password_command")) {
        const auto* list = written->as_array();
        const auto fail = [] {
            throw ConfigError(
                "caldav.password_command must be a list of strings: the program and its "
                "arguments, such as [\"pass\", \"show\", \"dav\"]");
        };
        if (list == nullptr || list->empty())
            fail();
        for (const toml::node& item : *list) {
            const auto* text = item.as_string();
            if (text == nullptr || text->get().find('\0') != std::string::npos)
                fail();
            config.password_command.push_back(text->get());
        }
        if (config.password_command.front().empty())
            fail();
    }

    if (const toml::node* written = caldav.get("profile_id")) {
        const auto* text = written->as_string();
        if (text == nullptr || trim(text->get()).empty())
            throw ConfigError("caldav.profile_id must be a profile ID of the desktop application");
        config.profile_id = text->get();
    }
}

void read_sync_settings(const toml::table& sync, const toml::table& watch, AppConfig& config) {
    if (const toml::node* policy = sync.get("missing_policy")) {
        const auto* text = policy->as_string();
        const std::optional<MissingPolicy> read =
            text == nullptr ? std::nullopt : missing_policy_from_text(text->get());
        if (!read)
            throw ConfigError("sync.missing_policy must be 'keep' or 'cancel'");
        config.missing_policy = *read;
    }

    if (const toml::node* grace = sync.get("missing_grace_observations")) {
        const auto value = integer_of(*grace);
        if (!value || *value < 1) {
            throw ConfigError("sync.missing_grace_observations must be at least 1");
        }
        config.missing_grace_observations = *value;
    }

    if (const toml::node* attempts = sync.get("retry_max_attempts")) {
        const auto value = integer_of(*attempts);
        if (!value || *value < 1 || *value > 10) {
            throw ConfigError("sync.retry_max_attempts must be between 1 and 10");
        }
        config.retry_max_attempts = static_cast<int>(*value);
    }

    // Very large values, infinity included, pass: the sync run bounds each retry wait, and a
    // watcher that never reaches its quiet period simply never syncs.
    std::optional<double> retry = 1.0;
    std::optional<double> debounce = 2.0;
    if (const toml::node* written = sync.get("retry_initial_seconds"))
        retry = to_number(*written);
    if (const toml::node* written = watch.get("debounce_seconds"))
        debounce = to_number(*written);
    if (!retry || !debounce || !(*retry > 0.0) || !(*debounce >= 0.1)) {
        throw ConfigError("retry and debounce values must be positive");
    }
    config.retry_initial_seconds = *retry;
    config.debounce_seconds = *debounce;
    // A poll is one request when nothing changed; less than a second apart it would only load
    // the server.
    if (const toml::node* written = watch.get("poll_seconds")) {
        const std::optional<double> poll = to_number(*written);
        if (!poll || !(*poll >= 1.0))
            throw ConfigError("watch.poll_seconds must be at least 1");
        config.poll_seconds = *poll;
    }
}

// What to do about conflicts, and whether completions on other clients come into the task file.
// The latter edits the user's file, so only a real boolean turns it on.
void read_conflict_settings(const toml::table& sync, AppConfig& config) {
    if (const toml::node* policy = sync.get("on_conflict")) {
        const auto* text = policy->as_string();
        config.on_conflict =
            text == nullptr ? std::nullopt : conflict_policy_from_text(text->get());
        if (!config.on_conflict)
            throw ConfigError("sync.on_conflict must be 'stop' or 'skip'");
    }
    if (const toml::node* take = sync.get("take_remote_completion")) {
        const auto* flag = take->as_boolean();
        if (flag == nullptr)
            throw ConfigError("sync.take_remote_completion must be true or false");
        config.take_remote_completion = flag->get();
    }
    if (const toml::node* take = sync.get("take_remote_changes")) {
        const auto* flag = take->as_boolean();
        if (flag == nullptr)
            throw ConfigError("sync.take_remote_changes must be true or false");
        config.take_remote_changes = flag->get();
    }
}

void read_tls_settings(const toml::table& caldav, const fs::path& base, AppConfig& config) {
    if (const toml::node* verify = caldav.get("verify_tls"))
        config.verify_tls = truth_of(*verify);
    // Left out or empty: the system's certificates alone.
    if (const toml::node* ca_file = caldav.get("ca_file")) {
        if (!ca_file->is_string())
            throw ConfigError("caldav.ca_file must be a string");
        if (!trim(ca_file->as_string()->get()).empty()) {
            config.ca_file = path_value(ca_file, "caldav.ca_file", base);
            std::error_code ec;
            if (!fs::is_regular_file(config.ca_file, ec))
                throw ConfigError("caldav.ca_file not found: " + config.ca_file.string());
        }
    }

    if (const toml::node* auth = caldav.get("auth")) {
        const auto* text = auth->as_string();
        const std::optional<caldav::AuthMode> read =
            text == nullptr ? std::nullopt : auth_mode_from_text(text->get());
        if (!read)
            throw ConfigError("caldav.auth must be 'auto', 'basic' or 'digest'");
        config.auth = *read;
    }

    if (const toml::node* connections = caldav.get("max_connections")) {
        const auto value = integer_of(*connections);
        if (!value || *value < 1 || *value > MOST_CONNECTIONS) {
            throw ConfigError("caldav.max_connections must be between 1 and " +
                              std::to_string(MOST_CONNECTIONS));
        }
        config.max_connections = static_cast<int>(*value);
    }

    // Retired: type-checked as before, so that a file loads as it did, and otherwise ignored.
    if (const toml::node* features = caldav.get("server_features")) {
        if (!features->is_string())
            throw ConfigError("caldav.server_features must be a string");
    }
}

// The words of the settings read into types.
constexpr std::array<std::pair<MissingPolicy, std::string_view>, 2> MISSING_POLICY_WORDS{{
    {MissingPolicy::KEEP, "keep"},
    {MissingPolicy::CANCEL, "cancel"},
}};
constexpr std::array<std::pair<ConflictPolicy, std::string_view>, 2> CONFLICT_POLICY_WORDS{{
    {ConflictPolicy::STOP, "stop"},
    {ConflictPolicy::SKIP, "skip"},
}};
constexpr std::array<std::pair<caldav::AuthMode, std::string_view>, 3> AUTH_MODE_WORDS{{
    {caldav::AuthMode::AUTO, "auto"},
    {caldav::AuthMode::BASIC, "basic"},
    {caldav::AuthMode::DIGEST, "digest"},
}};

template <typename Value, std::size_t N>
std::optional<Value> value_of(const std::array<std::pair<Value, std::string_view>, N>& words,
                              std::string_view text) {
    for (const auto& [value, word] : words) {
        if (word == text)
            return value;
    }
    return std::nullopt;
}

template <typename Value, std::size_t N>
std::string_view word_of(const std::array<std::pair<Value, std::string_view>, N>& words,
                         Value value) {
    for (const auto& [known, word] : words) {
        if (known == value)
            return word;
    }
    throw std::logic_error("a setting's value without a word");
}

// Every key a file may hold: the settings read above (each described in pellory(1)); a retired
// one stays here so that older files do not report it as unknown.
constexpr std::array<std::string_view, 5> TABLES{"source", "caldav", "state", "sync", "watch"};
constexpr std::array<std::string_view, 21> KNOWN_SETTINGS{
    "source.path",
    "state.path",
    "state.cache_path",
    "caldav.collection_url",
    "caldav.username",
    "caldav.password_command",
    "caldav.profile_id",
    "caldav.verify_tls",
    "caldav.ca_file",
    "caldav.auth",
    "caldav.max_connections",
    "caldav.server_features",
    "sync.missing_policy",
    "sync.missing_grace_observations",
    "sync.retry_max_attempts",
    "sync.retry_initial_seconds",
    "sync.on_conflict",
    "sync.take_remote_completion",
    "sync.take_remote_changes",
    "watch.debounce_seconds",
    "watch.poll_seconds",
};

std::vector<std::string> unknown_keys(const toml::table& document) {
    std::vector<std::string> unknown;
    for (const auto& [key, node] : document) {
        const std::string_view table = key.str();
        if (std::find(TABLES.begin(), TABLES.end(), table) == TABLES.end()) {
            unknown.emplace_back(table);
            continue;
        }
        const toml::table* members = node.as_table();
        if (members == nullptr)
            continue;  // refused with its own message
        for (const auto& [name, value] : *members) {
            const std::string dotted = std::string(table) + "." + std::string(name.str());
            if (std::find(KNOWN_SETTINGS.begin(), KNOWN_SETTINGS.end(), dotted) ==
                KNOWN_SETTINGS.end())
                unknown.push_back(dotted);
        }
    }
    return unknown;
}

// The files the state writer puts beside the state: what a task file must never be.
struct Companion {
    const char* what;
    fs::path path;
};

std::vector<Companion> state_companions(const fs::path& state_path) {
    const auto beside = [&](const char* suffix) {
        fs::path path = state_path;
        path += suffix;
        return path;
    };
    return {{"state file", state_path},
            {"state backup", beside(".bak")},
            {"state lock file", beside(".lock")},
            {"state journal", beside(".journal")}};
}

// ".{name}.{12 letters or digits}": a temporary file atomic_write makes beside `name`.
bool is_temporary_of(const std::string& candidate, const std::string& name) {
    const std::string prefix = "." + name + ".";
    if (!candidate.starts_with(prefix) || candidate.size() != prefix.size() + 12)
        return false;
    return std::all_of(candidate.begin() + static_cast<std::ptrdiff_t>(prefix.size()),
                       candidate.end(), [](char c) {
                           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                  (c >= '0' && c <= '9');
                       });
}

}  // namespace

AppConfig load_config(const std::filesystem::path& path) {
    if (path.empty()) {
        throw ConfigError("Config file path is empty");
    }
    const fs::path config_path = resolve_path(expand_user(path.string()));
    std::error_code ec;
    if (!fs::is_regular_file(config_path, ec)) {
        throw ConfigError("Config file not found: " + config_path.string());
    }
    const toml::table document = parse_toml(config_path);

    const toml::table& source = section_of(document, "source");
    const toml::table& caldav = section_of(document, "caldav");
    const toml::table& state = section_of(document, "state");
    const toml::table& sync = section_of(document, "sync");
    const toml::table& watch = section_of(document, "watch");

    AppConfig config;
    config.config_path = config_path;
    read_server_settings(caldav, config, true);
    read_sync_settings(sync, watch, config);
    read_conflict_settings(sync, config);
    // config_path is resolved, so its directory is the real file's, also behind a link.
    const fs::path base = config_path.parent_path();
    config.source_path = path_value(source.get("path"), "source.path", base);
    config.state_path = path_value(state.get("path"), "state.path", base);
    if (const toml::node* cache = state.get("cache_path")) {
        const auto* text = cache->as_string();
        if (text == nullptr || trim(text->get()).empty())
            throw ConfigError("state.cache_path must be a file path");
        config.cache_path = path_value(cache, "state.cache_path", base);
    }
    read_tls_settings(caldav, base, config);
    config.unknown_settings = unknown_keys(document);
    return config;
}

AppConfig load_login_settings(const std::filesystem::path& path) {
    const fs::path config_path = resolve_path(expand_user(path.string()));
    const toml::table document = parse_toml(config_path);
    AppConfig config;
    config.config_path = config_path;
    read_server_settings(section_of(document, "caldav"), config, false);
    read_tls_settings(section_of(document, "caldav"), config_path.parent_path(), config);
    config.unknown_settings = unknown_keys(document);
    return config;
}

std::span<const std::string_view> known_settings() {
    return KNOWN_SETTINGS;
}

std::optional<MissingPolicy> missing_policy_from_text(std::string_view text) {
    return value_of(MISSING_POLICY_WORDS, text);
}

std::string_view missing_policy_text(MissingPolicy policy) {
    return word_of(MISSING_POLICY_WORDS, policy);
}

std::optional<ConflictPolicy> conflict_policy_from_text(std::string_view text) {
    return value_of(CONFLICT_POLICY_WORDS, text);
}

std::string_view conflict_policy_text(ConflictPolicy policy) {
    return word_of(CONFLICT_POLICY_WORDS, policy);
}

std::string keyring_password_key(const std::string& id) {
    return "caldav-password:" + id;
}

std::optional<caldav::AuthMode> auth_mode_from_text(std::string_view text) {
    return value_of(AUTH_MODE_WORDS, text);
}

std::string_view auth_mode_text(caldav::AuthMode mode) {
    return word_of(AUTH_MODE_WORDS, mode);
}

void check_source_apart_from_state(const std::filesystem::path& source_path,
                                   const std::filesystem::path& state_path) {
    const fs::path source = resolve_path(source_path);
    for (const Companion& companion : state_companions(state_path)) {
        std::error_code ec;
        // Resolved paths catch symbolic links and "..": equivalent() catches hard links.
        if (resolve_path(companion.path) == source || fs::equivalent(companion.path, source, ec)) {
            if (companion.path == state_path)
                throw ConfigError("state.path must not be the source file");
            throw ConfigError("source.path must not be the " + std::string(companion.what) +
                              ": " + companion.path.string());
        }
    }
    // The writer's temporary files live beside their target, under the directory as written.
    const fs::path directory = resolve_path(state_path.has_parent_path() ? state_path.parent_path()
                                                                         : fs::path("."));
    if (source.parent_path() != directory)
        return;
    const std::string name = source.filename().string();
    for (const Companion& companion : state_companions(state_path)) {
        if (is_temporary_of(name, companion.path.filename().string())) {
            throw ConfigError("source.path must not be a temporary file of the " +
                              std::string(companion.what) + ": " + source.string());
        }
    }
}

void validate_local_config(const AppConfig& config) {
    std::error_code ec;
    if (!fs::is_regular_file(config.source_path, ec)) {
        throw ConfigError("Source file not found: " + config.source_path.string());
    }
    check_source_apart_from_state(config.source_path, config.state_path);
    // The listing cache is rewritten after every run.
    if (!config.cache_path.empty() &&
        (resolve_path(config.cache_path) == resolve_path(config.source_path) ||
         fs::equivalent(config.cache_path, config.source_path, ec))) {
        throw ConfigError("state.cache_path must not be the source file");
    }
}

}  // namespace pellory_bridge

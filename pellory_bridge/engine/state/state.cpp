#include "pellory_bridge/engine/state/state.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "pellory_bridge/caldav/url.hpp"
#include "pellory_bridge/crypto/digest.hpp"
#include "pellory_bridge/crypto/uuid.hpp"
#include "pellory_bridge/errors.hpp"
#include "pellory_bridge/platform/append_file.hpp"
#include "pellory_bridge/platform/atomic_file.hpp"
#include "pellory_bridge/platform/paths.hpp"
#include "pellory_bridge/text/utf8.hpp"

namespace pellory_bridge {

namespace {

// The reader is strict, as StateEntry::from_dict is: the system writes only the JSON types of
// the format, so any other type in a member (a quoted number, a fraction, null for a required
// text, a non-object "entries") can only come from a hand edit and is reported as a malformed
// file rather than guessed at.

std::string malformed_message(const std::filesystem::path& path) {
    return "Malformed state file: " + path.string();
}

[[noreturn]] void fail_malformed(const std::filesystem::path& path) {
    throw StateError(malformed_message(path));
}

// Inside a catch handler: the caught failure stays attached as the cause.
[[noreturn]] void malformed_from_current(const std::filesystem::path& path) {
    std::throw_with_nested(StateError(malformed_message(path)));
}

// A JSON integer that fits the counters' type; nullopt for every other value. nlohmann keeps
// non-negative integers unsigned, so those beyond INT64_MAX must not be converted silently.
std::optional<std::int64_t> as_int64(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    return std::nullopt;
}

const std::string& required_text(const nlohmann::json& top, const char* key,
                                 const std::filesystem::path& path) {
    const auto it = top.find(key);
    if (it == top.end() || !it->is_string())
        fail_malformed(path);
    return it->get_ref<const std::string&>();
}

StateEntry read_entry(const nlohmann::json& value, const std::filesystem::path& path) {
    // from_dict reads the counter with get<int64_t>, which would wrap an unsigned value above
    // INT64_MAX into a negative count; reject it first.
    if (value.is_object()) {
        const auto counter = value.find("missing_observations");
        if (counter != value.end() && counter->is_number() && !counter->is_number_float() &&
            !as_int64(*counter)) {
            fail_malformed(path);
        }
    }
    try {
        return StateEntry::from_dict(value);
    } catch (const std::exception&) {
        malformed_from_current(path);
    }
}

// The error carries the bridge ID, so that a front end can offer to rebuild the state.
void check_source(const std::string& stored_source, const std::filesystem::path& source_path,
                  const std::filesystem::path& state_path, const nlohmann::json& top) {
    // Text with a NUL cannot name a file; the system calls would see only its first part.
    if (stored_source.find('\0') == std::string::npos &&
        resolve_path(stored_source).native() == resolve_path(source_path).native()) {
        return;
    }
    const auto bridge = top.find("bridge_id");
    const std::string bridge_id =
        bridge != top.end() && bridge->is_string() ? bridge->get<std::string>() : std::string();
    std::string shown_source = stored_source;
    std::replace(shown_source.begin(), shown_source.end(), '\0', '?');
    throw SourceMismatchError("State belongs to a different source file: " + state_path.string() +
                                  " was made for " + shown_source + ", not " +
                                  resolve_path(source_path).string(),
                              bridge_id);
}


}  // namespace

StatePaths default_state_paths(const std::filesystem::path& source_path,
                               const std::string& collection_url,
                               const std::filesystem::path& config_path) {
    const std::filesystem::path source = resolve_path(source_path);
    std::string name;
    for (const char c : source.filename().string()) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        name += plain ? c : '_';
    }
    if (name.empty())
        name = "tasks";
    else if (name.front() == '.')
        name.front() = '_';  // a visible file
    const std::string owner = collection_url.empty() && !config_path.empty()
                                  ? "config:" + resolve_path(config_path).string()
                                  : caldav::comparable_url(collection_url);
    const std::string hash = sha256_hex(source.string() + "\n" + owner).substr(0, 10);
    const std::string stem = name + "-" + hash;
    return {user_state_dir() / "pellory" / (stem + ".json"),
            user_cache_dir() / "pellory" / (stem + ".cache")};
}

namespace {

// One version of the state file: its size and modification time, as text.
std::optional<std::string> file_stamp(const std::filesystem::path& path) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec)
        return std::nullopt;
    const auto time = std::filesystem::last_write_time(path, ec);
    if (ec)
        return std::nullopt;
    return std::to_string(size) + ":" + std::to_string(time.time_since_epoch().count());
}

// The count run_count_path_for(path) holds for this version of the state file and bridge.
std::optional<std::int64_t> recorded_runs(const std::filesystem::path& path,
                                          const std::string& bridge_id) {
    const std::filesystem::path runs = run_count_path_for(path);
    std::error_code ec;
    if (std::filesystem::symlink_status(runs, ec).type() == std::filesystem::file_type::not_found)
        return std::nullopt;
    std::string text;
    try {
        text = read_own_file(runs);  // a link planted there is not followed
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const nlohmann::json top = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!top.is_object())
        return std::nullopt;
    const auto bridge = top.find("bridge_id");
    const auto stamp = top.find("state_file");
    const auto count = top.find("successful_syncs");
    if (bridge == top.end() || !bridge->is_string() || *bridge != bridge_id || stamp == top.end() ||
        !stamp->is_string() || count == top.end() || !count->is_number_integer() ||
        count->get<std::int64_t>() < 0)
        return std::nullopt;
    const std::optional<std::string> now = file_stamp(path);
    if (!now || *stamp != *now)
        return std::nullopt;
    return count->get<std::int64_t>();
}

}  // namespace

BridgeState new_state(const std::filesystem::path& source_path) {
    BridgeState state;
    state.bridge_id = uuid4();
    state.source_path = resolve_path(source_path).string();
    return state;
}

BridgeState load_state(const std::filesystem::path& path,
                       const std::filesystem::path& source_path) {
    std::error_code ec;
    if (std::filesystem::status(path, ec).type() == std::filesystem::file_type::not_found) {
        return new_state(source_path);
    }

    std::string text;
    try {
        text = read_file(path);
    } catch (const std::filesystem::filesystem_error&) {
        malformed_from_current(path);
    }
    // A byte-order mark is not part of the format, and nlohmann would skip it silently.
    if (text.starts_with("\xEF\xBB\xBF") || !is_valid_utf8(text))
        fail_malformed(path);
    nlohmann::json top;
    try {
        top = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception&) {
        malformed_from_current(path);
    }
    if (!top.is_object())
        fail_malformed(path);

    // Version and owning task file are checked before anything else, so that a file of another
    // version or task file is reported as such even when the rest of it does not fit.
    std::int64_t version = 0;
    if (const auto it = top.find("schema_version"); it != top.end()) {
        if (it->is_number_unsigned() && !as_int64(*it)) {
            throw StateError("Unsupported state schema version");  // an integer, just not 1
        }
        const auto value = as_int64(*it);
        if (!value)
            fail_malformed(path);
        version = *value;
    }
    if (version != SCHEMA_VERSION)
        throw StateError("Unsupported state schema version");

    const std::string& stored_source = required_text(top, "source_path", path);
    check_source(stored_source, source_path, path, top);

    BridgeState state;
    if (const auto it = top.find("entries"); it != top.end()) {
        if (!it->is_object())
            fail_malformed(path);
        for (const auto& [source_id, value] : it->items()) {
            // Filed under the member name; the entry's own "source_id" is kept as stored.
            state.entries.emplace(source_id, read_entry(value, path));
        }
    }

    state.bridge_id = required_text(top, "bridge_id", path);
    if (const auto it = top.find("successful_syncs"); it != top.end()) {
        const auto value = as_int64(*it);
        if (!value)
            fail_malformed(path);
        state.successful_syncs = *value;
    }
    if (const auto it = top.find("collection_url"); it != top.end()) {
        if (!it->is_string())
            fail_malformed(path);
        state.collection_url = it->get<std::string>();
    }
    // The path text as created, not re-resolved: the file keeps the text it was written with.
    state.source_path = stored_source;
    if (const auto runs = recorded_runs(path, state.bridge_id))
        state.successful_syncs = std::max(state.successful_syncs, *runs);
    return state;
}

nlohmann::json state_as_dict(const BridgeState& state) {
    nlohmann::json entries = nlohmann::json::object();
    for (const auto& [source_id, entry] : state.entries)
        entries[source_id] = entry.as_dict();
    nlohmann::json out = nlohmann::json::object();
    out["schema_version"] = SCHEMA_VERSION;
    out["bridge_id"] = state.bridge_id;
    if (!state.collection_url.empty())
        out["collection_url"] = state.collection_url;
    out["source_path"] = state.source_path;
    out["successful_syncs"] = state.successful_syncs;
    out["entries"] = std::move(entries);
    return out;
}

std::string render_state(const BridgeState& state) {
    // Members in byte order of their names at every level, two-space indentation, non-ASCII
    // kept. Text that is not UTF-8 cannot be written as JSON; it is replaced by U+FFFD instead
    // of failing the save after a successful run.
    std::string text =
        state_as_dict(state).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    text += '\n';
    return text;
}

void save_state(const std::filesystem::path& path, const BridgeState& state,
                const AtomicWriteFault& fault) {
    if (const auto parent = path.parent_path(); !parent.empty()) {
        std::filesystem::create_directories(parent);
    }

    std::filesystem::path backup = path;
    backup += ".bak";
    // status() follows a symbolic link at `path`, so the backup holds the linked file's content.
    if (std::filesystem::exists(std::filesystem::status(path))) {
        copy_file_with_metadata(path, backup, fault);
    }

    atomic_write(path, render_state(state), fault);
}

std::filesystem::path run_count_path_for(const std::filesystem::path& state_path) {
    std::filesystem::path path = state_path;
    path += ".runs";
    return path;
}

void save_state_after_run(const std::filesystem::path& path, const BridgeState& before,
                          const BridgeState& after) {
    BridgeState counted = after;
    counted.successful_syncs = before.successful_syncs;
    const std::optional<std::string> stamp = counted == before ? file_stamp(path) : std::nullopt;
    if (stamp) {
        const nlohmann::json runs = {{"bridge_id", after.bridge_id},
                                     {"state_file", *stamp},
                                     {"successful_syncs", after.successful_syncs}};
        // A count, not a delivery: emptied and written in one call, never forced to disk; a
        // torn file reads as absent. A link planted there is not followed: the state file is
        // then written instead.
        try {
            AppendFile out(run_count_path_for(path));
            out.drop_unterminated('\0');  // JSON holds no NUL: the file is emptied
            out.append(runs.dump() + "\n");
            return;
        } catch (const std::exception&) {
        }
    }
    save_state(path, after);
}

}  // namespace pellory_bridge

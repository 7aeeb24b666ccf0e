#include "pellory_bridge/engine/state.hpp"

#include <atomic>
#include <cstdint>
#include <exception>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "pellory_bridge/errors.hpp"
#include "pellory_bridge/platform/atomic_file.hpp"
#include "pellory_bridge/crypto/uuid.hpp"
#include "pellory_bridge/platform/paths.hpp"
#include "pellory_bridge/text/json_string.hpp"
#include "pellory_bridge/text/utf8.hpp"

namespace pellory_bridge {

namespace {

// The reader is strict, as StateEntry::from_dict is: the system writes only the JSON types of
// the format, so any other type in a member (a quoted number, a fraction, null for a required
// text, a non-object "entries") can only come from a hand edit and is reported as a malformed
// file rather than guessed at.

std::string _malformed_message(const std::filesystem::path& path) {
    return "Malformed state file: " + path.string();
}

[[noreturn]] void _malformed(const std::filesystem::path& path) {
    throw StateError(_malformed_message(path));
}

// Inside a catch handler: the caught failure stays attached as the cause.
[[noreturn]] void _malformed_from_current(const std::filesystem::path& path) {
    std::throw_with_nested(StateError(_malformed_message(path)));
}

std::string _read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        _malformed(path);
    std::string text;
    char buffer[65536];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad())
        _malformed(path);
    return text;
}

// A JSON integer that fits the counters' type; nullopt for every other value. nlohmann keeps
// non-negative integers unsigned, so those beyond INT64_MAX must not be converted silently.
std::optional<std::int64_t> _as_int64(const nlohmann::json& value) {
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

const std::string& _required_text(const nlohmann::json& top, const char* key,
                                  const std::filesystem::path& path) {
    const auto it = top.find(key);
    if (it == top.end() || !it->is_string())
        _malformed(path);
    return it->get_ref<const std::string&>();
}

StateEntry _read_entry(const nlohmann::json& value, const std::filesystem::path& path) {
    // from_dict reads the counter with get<int64_t>, which would wrap an unsigned value above
    // INT64_MAX into a negative count; reject it first.
    if (value.is_object()) {
        const auto counter = value.find("missing_observations");
        if (counter != value.end() && counter->is_number() && !counter->is_number_float() &&
            !_as_int64(*counter)) {
            _malformed(path);
        }
    }
    try {
        return StateEntry::from_dict(value);
    } catch (const std::exception&) {
        _malformed_from_current(path);
    }
}

// A member name and value at the given indentation, without the separator after it.
bool _append_text_member(std::string& out, std::string_view indent, std::string_view name,
                         const std::optional<std::string>& value) {
    out += indent;
    out += '"';
    out += name;
    out += "\": ";
    if (!value) {
        out += "null";
        return true;
    }
    if (!is_valid_utf8(*value))
        return false;
    append_json_string(out, *value);
    return true;
}

// The rendering of every state whose text is all UTF-8; nullopt for the others.
std::optional<std::string> _render_direct(const BridgeState& state) {
    std::string out = "{\n";
    out.reserve(256 + state.entries.size() * 384);
    bool ok = _append_text_member(out, "  ", "bridge_id", state.bridge_id);
    out += ",\n  \"entries\": {";
    bool first = true;
    for (const auto& [source_id, entry] : state.entries) {
        out += first ? "\n    " : ",\n    ";
        first = false;
        ok = ok && is_valid_utf8(source_id);
        append_json_string(out, source_id);
        out += ": {\n      \"cancelled\": ";
        out += entry.cancelled ? "true" : "false";
        out += ",\n";
        ok = ok && _append_text_member(out, "      ", "etag", entry.etag);
        out += ",\n";
        ok = ok && _append_text_member(out, "      ", "href", entry.href);
        out += ",\n";
        ok = ok && _append_text_member(out, "      ", "last_payload_hash", entry.last_payload_hash);
        out += ",\n      \"missing_observations\": ";
        out += std::to_string(entry.missing_observations);
        out += ",\n";
        ok = ok && _append_text_member(out, "      ", "source_id", entry.source_id);
        out += ",\n";
        ok = ok && _append_text_member(out, "      ", "uid", entry.uid);
        out += "\n    }";
        if (!ok)
            return std::nullopt;
    }
    out += first ? "},\n" : "\n  },\n";
    out += "  \"schema_version\": ";
    out += std::to_string(SCHEMA_VERSION);
    out += ",\n";
    ok = ok && _append_text_member(out, "  ", "source_path", state.source_path);
    out += ",\n  \"successful_syncs\": ";
    out += std::to_string(state.successful_syncs);
    out += "\n}\n";
    if (!ok)
        return std::nullopt;
    return out;
}

void _check_source(const std::string& stored_source, const std::filesystem::path& source_path) {
    // Text with a NUL cannot name a file; the system calls would see only its first part.
    if (stored_source.find('\0') != std::string::npos ||
        resolve_path(stored_source).native() != resolve_path(source_path).native()) {
        throw StateError("State belongs to a different source file");
    }
}

// The state file as this system writes it, read without a JSON tree: a state is loaded on every
// run, and a tree of thousands of entries costs several times the reading. Only text that the
// general reader below would load is accepted here, with the same result: a JSON object whose
// members have exactly the types the writer gives them, strings whose escapes need no care, no
// member twice. Anything else (another type, a fraction, an array, a duplicate, a lone
// surrogate) gives nullopt, and the general reader decides, with its messages.
class PlainStateReader {
  public:
    explicit PlainStateReader(std::string_view text) : text_(text) {}

    std::optional<BridgeState> read() {
        BridgeState state;
        std::optional<std::int64_t> version;
        std::optional<std::string> source_path;
        std::optional<std::string> bridge_id;
        bool entries_seen = false;
        bool syncs_seen = false;
        if (!_skip_space() || !_take('{'))
            return std::nullopt;
        if (!_members([&](const std::string& key) {
                if (key == "entries") {
                    return !std::exchange(entries_seen, true) && _entries(state.entries);
                }
                Value value;
                if (!_scalar(value))
                    return false;
                if (key == "schema_version" && !version && value.kind == Value::INTEGER) {
                    version = value.number;
                    return true;
                }
                if (key == "source_path" && !source_path && value.kind == Value::STRING) {
                    source_path = std::move(value.text);
                    return true;
                }
                if (key == "bridge_id" && !bridge_id && value.kind == Value::STRING) {
                    bridge_id = std::move(value.text);
                    return true;
                }
                if (key == "successful_syncs" && !syncs_seen && value.kind == Value::INTEGER) {
                    state.successful_syncs = value.number;
                    syncs_seen = true;
                    return true;
                }
                return false;  // a member twice, of another type, or one never written
            })) {
            return std::nullopt;
        }
        _skip_space();
        if (pos_ != text_.size() || version != SCHEMA_VERSION || !source_path || !bridge_id)
            return std::nullopt;
        state.source_path = std::move(*source_path);
        state.bridge_id = std::move(*bridge_id);
        return state;
    }

  private:
    struct Value {
        enum Kind { STRING, INTEGER, TRUE, FALSE, NUL } kind = NUL;
        std::string text;
        std::int64_t number = 0;
    };

    bool _skip_space() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' ||
                                       text_[pos_] == '\r' || text_[pos_] == '\t')) {
            ++pos_;
        }
        return true;
    }

    bool _take(char c) {
        _skip_space();
        if (pos_ >= text_.size() || text_[pos_] != c)
            return false;
        ++pos_;
        return true;
    }

    // The members of an object whose '{' has been read; `member` reads each value.
    template <typename Member>
    bool _members(Member&& member) {
        _skip_space();
        if (pos_ < text_.size() && text_[pos_] == '}') {
            ++pos_;
            return true;
        }
        std::string key;
        do {
            _skip_space();
            if (!_string(key) || !_take(':') || !member(key))
                return false;
        } while (_take(','));
        return _take('}');
    }

    bool _entries(std::map<std::string, StateEntry>& entries) {
        if (!_take('{'))
            return false;
        return _members([&](const std::string& key) {
            StateEntry entry;
            if (!_take('{') || !_entry(entry))
                return false;
            return entries.emplace(key, std::move(entry)).second;
        });
    }

    bool _entry(StateEntry& entry) {
        unsigned seen = 0;
        const auto once = [&seen](unsigned bit) {
            const bool first = (seen & bit) == 0;
            seen |= bit;
            return first;
        };
        const auto optional_text = [](Value& value, std::optional<std::string>& out) {
            if (value.kind == Value::NUL)
                return true;
            if (value.kind != Value::STRING)
                return false;
            out = std::move(value.text);
            return true;
        };
        const bool ok = _members([&](const std::string& key) {
            Value value;
            if (!_scalar(value))
                return false;
            if (key == "source_id") {
                entry.source_id = std::move(value.text);
                return once(1) && value.kind == Value::STRING;
            }
            if (key == "uid") {
                entry.uid = std::move(value.text);
                return once(2) && value.kind == Value::STRING;
            }
            if (key == "href")
                return once(4) && optional_text(value, entry.href);
            if (key == "etag")
                return once(8) && optional_text(value, entry.etag);
            if (key == "last_payload_hash")
                return once(16) && optional_text(value, entry.last_payload_hash);
            if (key == "missing_observations") {
                entry.missing_observations = value.number;
                return once(32) && value.kind == Value::INTEGER;
            }
            if (key == "cancelled") {
                entry.cancelled = value.kind == Value::TRUE;
                return once(64) && (value.kind == Value::TRUE || value.kind == Value::FALSE);
            }
            return false;
        });
        return ok && (seen & 3u) == 3u;
    }

    bool _scalar(Value& value) {
        _skip_space();
        if (pos_ >= text_.size())
            return false;
        const char c = text_[pos_];
        if (c == '"') {
            value.kind = Value::STRING;
            return _string(value.text);
        }
        for (const auto& [word, kind] :
             {std::pair<std::string_view, Value::Kind>{"true", Value::TRUE},
              {"false", Value::FALSE},
              {"null", Value::NUL}}) {
            if (text_.substr(pos_, word.size()) == word) {
                pos_ += word.size();
                value.kind = kind;
                return true;
            }
        }
        // An integer as the writer prints it: no leading zero, no fraction or exponent, and few
        // enough digits that it cannot overflow.
        const std::size_t start = pos_;
        const bool negative = c == '-';
        if (negative)
            ++pos_;
        std::int64_t number = 0;
        std::size_t digits = 0;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
            if (++digits <= 18)
                number = number * 10 + (text_[pos_] - '0');
            ++pos_;
        }
        if (digits == 0 || digits > 18 || (digits > 1 && text_[start + negative] == '0'))
            return false;
        if (pos_ < text_.size() &&
            (text_[pos_] == '.' || text_[pos_] == 'e' || text_[pos_] == 'E')) {
            return false;
        }
        value.kind = Value::INTEGER;
        value.number = negative ? -number : number;
        return true;
    }

    // A string whose '"' is next; the escapes of JSON resolved, \u only outside the surrogates.
    bool _string(std::string& out) {
        out.clear();
        if (pos_ >= text_.size() || text_[pos_] != '"')
            return false;
        ++pos_;
        while (pos_ < text_.size()) {
            const std::size_t stop = text_.find_first_of("\"\\", pos_);
            if (stop == std::string_view::npos)
                return false;
            for (std::size_t i = pos_; i < stop; ++i) {
                if (static_cast<unsigned char>(text_[i]) < 0x20)
                    return false;
            }
            out.append(text_, pos_, stop - pos_);
            pos_ = stop + 1;
            if (text_[stop] == '"')
                return true;
            if (pos_ >= text_.size())
                return false;
            const char e = text_[pos_++];
            switch (e) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    unsigned code = 0;
                    for (int k = 0; k < 4; ++k, ++pos_) {
                        if (pos_ >= text_.size())
                            return false;
                        const char h = text_[pos_];
                        const int digit = h >= '0' && h <= '9'   ? h - '0'
                                          : h >= 'a' && h <= 'f' ? h - 'a' + 10
                                          : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                                                 : -1;
                        if (digit < 0)
                            return false;
                        code = code * 16 + static_cast<unsigned>(digit);
                    }
                    if (code >= 0xD800 && code <= 0xDFFF)
                        return false;
                    append_utf8(out, static_cast<char32_t>(code));
                    break;
                }
                default:
                    return false;
            }
        }
        return false;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

std::atomic<bool> plain_reader_enabled{true};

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

    const std::string text = _read_file(path);
    // A byte-order mark is not part of the format, and nlohmann would skip it silently.
    if (text.starts_with("\xEF\xBB\xBF") || !is_valid_utf8(text))
        _malformed(path);
    if (plain_reader_enabled.load(std::memory_order_relaxed)) {
        if (std::optional<BridgeState> state = PlainStateReader(text).read()) {
            _check_source(state->source_path, source_path);
            return std::move(*state);
        }
    }
    nlohmann::json top;
    try {
        top = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception&) {
        _malformed_from_current(path);
    }
    if (!top.is_object())
        _malformed(path);

    // Version and owning task file are checked before anything else, so that a file of another
    // version or task file is reported as such even when the rest of it does not fit.
    std::int64_t version = 0;
    if (const auto it = top.find("schema_version"); it != top.end()) {
        if (it->is_number_unsigned() && !_as_int64(*it)) {
            throw StateError("Unsupported state schema version");  // an integer, just not 1
        }
        const auto value = _as_int64(*it);
        if (!value)
            _malformed(path);
        version = *value;
    }
    if (version != SCHEMA_VERSION)
        throw StateError("Unsupported state schema version");

    const std::string& stored_source = _required_text(top, "source_path", path);
    _check_source(stored_source, source_path);

    BridgeState state;
    if (const auto it = top.find("entries"); it != top.end()) {
        if (!it->is_object())
            _malformed(path);
        for (const auto& [source_id, value] : it->items()) {
            // Filed under the member name; the entry's own "source_id" is kept as stored.
            state.entries.emplace(source_id, _read_entry(value, path));
        }
    }

    state.bridge_id = _required_text(top, "bridge_id", path);
    if (const auto it = top.find("successful_syncs"); it != top.end()) {
        const auto value = _as_int64(*it);
        if (!value)
            _malformed(path);
        state.successful_syncs = *value;
    }
    // The path text as created, not re-resolved: the file keeps the text it was written with.
    state.source_path = stored_source;
    return state;
}

void set_plain_state_reader_for_testing(bool enabled) {
    plain_reader_enabled.store(enabled, std::memory_order_relaxed);
}

nlohmann::json state_as_dict(const BridgeState& state) {
    nlohmann::json entries = nlohmann::json::object();
    for (const auto& [source_id, entry] : state.entries)
        entries[source_id] = entry.as_dict();
    nlohmann::json out = nlohmann::json::object();
    out["schema_version"] = SCHEMA_VERSION;
    out["bridge_id"] = state.bridge_id;
    out["source_path"] = state.source_path;
    out["successful_syncs"] = state.successful_syncs;
    out["entries"] = std::move(entries);
    return out;
}

std::string render_state(const BridgeState& state) {
    // Written member by member (a state is saved after every run, and building a JSON tree of
    // every entry first costs several times the writing) in exactly the form of
    // state_as_dict(state).dump(2): members in byte order of their names, which is code-point
    // order, at every level; two-space indentation, ": ", and "{}" for an empty object; only
    // '"', '\\' and controls below U+0020 escaped. Text that is not UTF-8 cannot be written as
    // JSON; such a state goes through the tree, where it is replaced by U+FFFD instead of
    // failing the save after a successful run.
    if (std::optional<std::string> text = _render_direct(state))
        return std::move(*text);
    std::string text =
        state_as_dict(state).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    text += '\n';
    return text;
}

void save_state(const std::filesystem::path& path, const BridgeState& state) {
    if (const auto parent = path.parent_path(); !parent.empty()) {
        std::filesystem::create_directories(parent);
    }

    std::filesystem::path backup = path;
    backup += ".bak";
    // status() follows a symbolic link at `path`, so the backup holds the linked file's content.
    if (std::filesystem::exists(std::filesystem::status(path))) {
        copy_file_with_metadata(path, backup);
    }

    atomic_write(path, render_state(state));
}

}  // namespace pellory_bridge

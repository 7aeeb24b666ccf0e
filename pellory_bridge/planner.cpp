#include "pellory_bridge/planner.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

#include "pellory_bridge/util.hpp"

namespace pellory_bridge {

namespace {

const std::string KIND_SPACES(12, ' ');

// JSON string as nlohmann writes it without ASCII escaping: '"', '\\' and controls below
// U+0020 escaped (short forms, else lower-case \u00xx), everything else as itself. Text that is
// not UTF-8 goes through nlohmann itself so that its replacement rule stays the only one.
void _append_json_string(std::string& out, std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    const bool ascii = std::all_of(text.begin(), text.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii && !is_valid_utf8(text)) {
        out += nlohmann::json(std::string(text))
                   .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return;
    }
    out += '"';
    std::size_t plain = 0;  // start of the run of bytes not yet copied
    for (std::size_t k = 0; k < text.size(); ++k) {
        const auto c = static_cast<unsigned char>(text[k]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        out.append(text, plain, k - plain);
        plain = k + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\u00";
                out += HEX[c >> 4];
                out += HEX[c & 0x0F];
        }
    }
    out.append(text, plain, text.size() - plain);
    out += '"';
}

// trim() for the common line whose ends are ASCII; anything else goes to trim() itself.
std::string_view _trim_view(std::string_view line, std::string& fallback) {
    auto ascii_space = [](unsigned char c) {
        return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
    };
    std::size_t begin = 0;
    while (begin < line.size() && ascii_space(static_cast<unsigned char>(line[begin])))
        ++begin;
    std::size_t end = line.size();
    while (end > begin && ascii_space(static_cast<unsigned char>(line[end - 1])))
        --end;
    const bool ascii_ends = begin == end || (static_cast<unsigned char>(line[begin]) < 0x80 &&
                                             static_cast<unsigned char>(line[end - 1]) < 0x80);
    if (ascii_ends)
        return line.substr(begin, end - begin);
    fallback = trim(line);
    return fallback;
}

// payload_hash(canonical_task(task)) without building a JSON tree per task: the canonical JSON
// of a CanonicalTask written member by member in its sorted key order. The planner hashes
// every task of the file on every run, so this is the hot path of a large file.
std::string _desired_hash(const LocalTask& task, std::string& buffer) {
    std::vector<const std::string*> sorted_tags;
    const std::vector<std::string>* tags = &task.tags;
    if (!std::is_sorted(task.tags.begin(), task.tags.end())) {
        sorted_tags.reserve(task.tags.size());
        for (const auto& tag : task.tags)
            sorted_tags.push_back(&tag);
        std::sort(sorted_tags.begin(), sorted_tags.end(),
                  [](const std::string* a, const std::string* b) { return *a < *b; });
        tags = nullptr;
    }

    buffer.clear();
    buffer += "{\"description\":";
    std::string trimmed;
    _append_json_string(buffer, _trim_view(task.raw_line, trimmed));
    buffer += ",\"due\":";
    if (task.due) {
        _append_json_string(buffer, *task.due);
    } else {
        buffer += "null";
    }
    buffer += ",\"priority\":";
    buffer += task.priority ? std::to_string(*task.priority) : std::string("null");
    buffer += ",\"source_id\":";
    _append_json_string(buffer, task.source_id);
    buffer += ",\"status\":";
    buffer += task.completed ? "\"COMPLETED\"" : "\"NEEDS-ACTION\"";
    buffer += ",\"tags\":[";
    const std::size_t count = task.tags.size();
    for (std::size_t k = 0; k < count; ++k) {
        if (k > 0)
            buffer += ',';
        _append_json_string(buffer, tags ? (*tags)[k] : *sorted_tags[k]);
    }
    buffer += "],\"title\":";
    _append_json_string(buffer, task.title);
    buffer += '}';
    return sha256_hex(buffer);
}

bool _etag_recorded(const StateEntry& entry) {
    return entry.etag && !entry.etag->empty();
}

// A recorded ETag that the server's object no longer carries (an absent remote ETag differs).
bool _etag_moved(const StateEntry& entry, const RemoteTask& remote) {
    return _etag_recorded(entry) && remote.etag != entry.etag;
}

bool _foreign(const RemoteTask& remote, const std::string& bridge_id,
              const std::string& source_id) {
    return remote.bridge_id != bridge_id || remote.source_id != source_id;
}

const RemoteTask* _find_remote(const std::map<std::string, RemoteTask>& remotes,
                               const std::string& uid) {
    const auto it = remotes.find(uid);
    return it == remotes.end() ? nullptr : &it->second;
}

SyncAction& _append_action(std::vector<SyncAction>& plan, ActionKind kind,
                           const std::string& source_id, const std::string& uid,
                           std::string reason) {
    SyncAction& action = plan.emplace_back();
    action.kind = kind;
    action.source_id = source_id;
    action.uid = uid;
    action.reason = std::move(reason);
    return action;
}

// A counter read from a hand-edited state can be anything an int64 holds, so the count of the
// coming observation is computed without overflowing.
std::string _next_count_text(std::int64_t missing_observations) {
    if (missing_observations == std::numeric_limits<std::int64_t>::max()) {
        return std::to_string(static_cast<std::uint64_t>(missing_observations) + 1U);
    }
    return std::to_string(missing_observations + 1);
}

bool _next_count_below(std::int64_t missing_observations, std::int64_t grace) {
    // missing_observations + 1 < grace, rearranged so neither side overflows.
    if (grace == std::numeric_limits<std::int64_t>::min())
        return false;
    return missing_observations < grace - 1;
}

void _plan_task(const LocalTask& task, const BridgeState& state,
                const std::map<std::string, RemoteTask>& remotes, const PlanOptions& options,
                std::string& buffer, std::vector<const StateEntry*>& seen,
                std::vector<SyncAction>& plan) {
    std::string hash = _desired_hash(task, buffer);

    const auto entry_it = state.entries.find(task.source_id);
    const StateEntry* entry = entry_it == state.entries.end() ? nullptr : &entry_it->second;
    // Recorded before any test: a task that ends in a conflict still keeps its entry out of
    // the second pass.
    if (entry)
        seen.push_back(entry);
    std::string derived_uid;
    if (!entry)
        derived_uid = uid_for(state.bridge_id, task.source_id);
    const std::string& uid = entry ? entry->uid : derived_uid;
    const RemoteTask* remote = _find_remote(remotes, uid);

    ActionKind kind;
    const char* reason;
    if (remote && _foreign(*remote, state.bridge_id, task.source_id)) {
        kind = ActionKind::CONFLICT;
        reason = "UID belongs to a different bridge or source task";
    } else if (!entry && !remote) {
        kind = ActionKind::CREATE;
        reason = "new local task";
    } else if (!entry && remote->canonical_hash == hash) {
        kind = ActionKind::ADOPT;
        reason = "matching bridge-owned remote task";
    } else if (!entry && options.resolve_local) {
        kind = ActionKind::UPDATE;
        reason = "explicit local conflict resolution";
    } else if (!entry) {
        kind = ActionKind::CONFLICT;
        reason = "unexpected remote task with deterministic UID";
    } else if (!remote) {
        kind = ActionKind::CONFLICT;
        reason = "known remote task is missing";
    } else if (remote->canonical_hash == hash) {
        // Plain inequality here, not the recorded-ETag test: an entry without an ETag against
        // a remote with one is adopted so that execution records the server's ETag.
        kind = remote->etag != entry->etag ? ActionKind::ADOPT : ActionKind::NOOP;
        reason = "remote content already matches local task";
    } else if (_etag_moved(*entry, *remote)) {
        kind = options.resolve_local ? ActionKind::UPDATE : ActionKind::CONFLICT;
        reason = options.resolve_local ? "explicit local conflict resolution"
                                       : "remote ETag changed since the last successful sync";
    } else {
        kind = ActionKind::UPDATE;
        reason = "local task changed";
    }

    SyncAction& action = _append_action(plan, kind, task.source_id, uid, reason);
    action.task = task;
    if (remote)
        action.remote = *remote;
    action.desired_hash = std::move(hash);
}

void _plan_missing(const std::string& source_id, const StateEntry& entry, const BridgeState& state,
                   const std::map<std::string, RemoteTask>& remotes, const PlanOptions& options,
                   std::vector<SyncAction>& plan) {
    const RemoteTask* remote = _find_remote(remotes, entry.uid);
    const std::int64_t grace = options.missing_grace_observations;

    ActionKind kind;
    std::string reason;
    // The keep policy and the grace period are decided without looking at the server copy.
    if (options.missing_policy == "keep") {
        kind = ActionKind::KEEP_MISSING;
        reason = "local task missing and safe keep policy is active";
    } else if (_next_count_below(entry.missing_observations, grace)) {
        kind = ActionKind::MARK_MISSING;
        reason = "missing observation " + _next_count_text(entry.missing_observations) + " of " +
                 std::to_string(grace);
    } else if (!remote) {
        kind = ActionKind::CONFLICT;
        reason = "known remote task is missing before cancellation";
    } else if (_foreign(*remote, state.bridge_id, source_id)) {
        kind = ActionKind::CONFLICT;
        reason = "remote ownership marker does not match before cancellation";
    } else if (_etag_moved(entry, *remote) && !options.resolve_local) {
        kind = ActionKind::CONFLICT;
        reason = "remote ETag changed before cancellation";
    } else {
        kind = ActionKind::CANCEL;
        reason = "missing for " + _next_count_text(entry.missing_observations) +
                 " successful observations";
    }

    SyncAction& action = _append_action(plan, kind, source_id, entry.uid, std::move(reason));
    if (remote)
        action.remote = *remote;
}

}  // namespace

std::string uid_for(const std::string& bridge_id, const std::string& source_id) {
    std::string name;
    name.reserve(9 + bridge_id.size() + source_id.size());
    name.append("pellory:").append(bridge_id).append(":").append(source_id);
    return "pellory-" + uuid5(NAMESPACE_URL, name) + "@local";
}

std::vector<SyncAction> build_plan(const std::vector<LocalTask>& tasks, const BridgeState& state,
                                   const std::map<std::string, RemoteTask>& remotes,
                                   const PlanOptions& options) {
    std::vector<SyncAction> plan;
    plan.reserve(tasks.size() + state.entries.size());

    // A state entry is "seen" exactly when some task's source ID finds it in the first pass, so
    // the entries found there are remembered instead of every task's source ID.
    std::vector<const StateEntry*> seen;
    seen.reserve(std::min(tasks.size(), state.entries.size()));
    std::string buffer;
    for (const LocalTask& task : tasks) {
        _plan_task(task, state, remotes, options, buffer, seen, plan);
    }
    std::sort(seen.begin(), seen.end());

    // std::map orders its keys by bytes, which for UTF-8 is code-point order.
    for (const auto& [source_id, entry] : state.entries) {
        if (std::binary_search(seen.begin(), seen.end(), &entry))
            continue;
        _plan_missing(source_id, entry, state, remotes, options, plan);
    }
    return plan;
}

nlohmann::ordered_json action_records(const std::vector<SyncAction>& actions) {
    nlohmann::ordered_json records = nlohmann::ordered_json::array();
    for (const SyncAction& action : actions) {
        nlohmann::ordered_json record = nlohmann::ordered_json::object();
        record["action"] = to_string(action.kind);
        record["source_id"] = action.source_id;
        record["uid"] = action.uid;
        record["reason"] = action.reason;
        records.push_back(std::move(record));
    }
    return records;
}

std::string format_plan(const std::vector<SyncAction>& actions, bool as_json) {
    if (as_json) {
        // The layout of action_records(actions).dump(2) with non-ASCII kept, written directly:
        // a large plan would otherwise build a JSON tree of four members per action first.
        if (actions.empty())
            return "[]";
        std::string out = "[\n";
        for (const SyncAction& action : actions) {
            if (out.size() > 2)
                out += ",\n";
            out += "  {\n    \"action\": \"";
            out += to_string(action.kind);
            out += "\",\n    \"source_id\": ";
            _append_json_string(out, action.source_id);
            out += ",\n    \"uid\": ";
            _append_json_string(out, action.uid);
            out += ",\n    \"reason\": ";
            _append_json_string(out, action.reason);
            out += "\n  }";
        }
        out += "\n]";
        return out;
    }
    if (actions.empty())
        return "No tasks found and no prior state entries.";

    std::string out;
    for (const SyncAction& action : actions) {
        if (!out.empty())
            out += '\n';
        const std::string_view kind = to_string(action.kind);
        if (kind.size() < KIND_SPACES.size()) {
            out.append(KIND_SPACES, 0, KIND_SPACES.size() - kind.size());
        }
        out.append(kind).append("  ").append(action.source_id).append("  ").append(action.reason);
    }
    return out;
}

}  // namespace pellory_bridge

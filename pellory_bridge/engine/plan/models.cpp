/*
 * Turns plan actions into counts and summary text, and carries state entries to and from JSON.
 * count_plan tallies a plan into slots ordered by ACTION_KINDS_IN_SUMMARY_ORDER; PlanCounts reads
 * those slots back and plan_counts_text words the nonzero ones. The predicates over ActionKind and
 * AppConfig sort kinds and settings by their effect, and ResolveLocal holds the choice of tasks
 * whose file version wins. StateEntry::as_dict and from_dict must stay in step: what one leaves
 * out or writes as null, the other has to read as unset. Reading is strict and reports a malformed
 * member by throwing std::invalid_argument.
 */
#include "pellory_bridge/engine/plan/models.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <stdexcept>
#include <utility>

namespace pellory_bridge {

std::string_view to_string(ActionKind kind) {
    switch (kind) {
        case ActionKind::CREATE:
            return "create";
        case ActionKind::UPDATE:
            return "update";
        case ActionKind::ADOPT:
            return "adopt";
        case ActionKind::NOOP:
            return "noop";
        case ActionKind::MARK_MISSING:
            return "mark_missing";
        case ActionKind::KEEP_MISSING:
            return "keep_missing";
        case ActionKind::CANCEL:
            return "cancel";
        case ActionKind::CONFLICT:
            return "conflict";
        case ActionKind::COMPLETE_LOCAL:
            return "complete_local";
        case ActionKind::REOPEN_LOCAL:
            return "reopen_local";
        case ActionKind::ADVANCE:
            return "advance";
        case ActionKind::TAKE_REMOTE:
            return "take_remote";
    }
    // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
    // when a new kind lacks its text.
    return "unknown";
}

ResolveLocal ResolveLocal::all() {
    ResolveLocal resolve;
    resolve.scope_ = Scope::ALL;
    return resolve;
}

// An empty set leaves the scope at NONE, so only({}) compares equal to none() under the defaulted
// operator==, which looks at both the scope and the IDs.
ResolveLocal ResolveLocal::only(std::set<std::string> source_ids) {
    ResolveLocal resolve;
    if (!source_ids.empty()) {
        resolve.scope_ = Scope::ONLY;
        resolve.source_ids_ = std::move(source_ids);
    }
    return resolve;
}

bool ResolveLocal::applies_to(const std::string& source_id) const {
    switch (scope_) {
        case Scope::NONE:
            return false;
        case Scope::ALL:
            return true;
        case Scope::ONLY:
            return source_ids_.contains(source_id);
    }
    return false;
}

// These kinds also satisfy writes_remote: the edited task is delivered after the file has changed.
// A new kind that edits the file must be added here by hand, as it would otherwise answer false.
bool edits_task_file(ActionKind kind) {
    return kind == ActionKind::COMPLETE_LOCAL || kind == ActionKind::REOPEN_LOCAL ||
           kind == ActionKind::TAKE_REMOTE || kind == ActionKind::ADVANCE;
}

bool brings_changes_home(const AppConfig& config) {
    return config.take_remote_completion || config.take_remote_changes;
}

// Defined by exclusion: a kind added to the enum counts as a write, here and in
// PlanCounts::writes, until it is listed as an exception.
bool writes_remote(ActionKind kind) {
    return kind != ActionKind::NOOP && kind != ActionKind::KEEP_MISSING &&
           kind != ActionKind::CONFLICT;
}

// A slot in by_kind belongs to a position in the summary order, not to the enum's numeric value,
// so the kind has to be looked up. CANCEL, for example, is the seventh enumerator but sits in the
// eighth slot.
std::size_t PlanCounts::of(ActionKind kind) const {
    for (std::size_t i = 0; i < ACTION_KINDS_IN_SUMMARY_ORDER.size(); ++i) {
        if (ACTION_KINDS_IN_SUMMARY_ORDER[i] == kind)
            return by_kind[i];
    }
    return 0;
}

std::size_t PlanCounts::writes() const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < ACTION_KINDS_IN_SUMMARY_ORDER.size(); ++i) {
        if (writes_remote(ACTION_KINDS_IN_SUMMARY_ORDER[i]))
            n += by_kind[i];
    }
    return n;
}

// The slots add up to total only while the summary array lists each kind exactly once. A kind left
// out of it would still be in total but in no slot, and so would be absent from the summary text.
PlanCounts count_plan(const std::vector<SyncAction>& plan) {
    PlanCounts counts;
    counts.total = plan.size();
    for (const SyncAction& action : plan) {
        for (std::size_t i = 0; i < ACTION_KINDS_IN_SUMMARY_ORDER.size(); ++i) {
            if (ACTION_KINDS_IN_SUMMARY_ORDER[i] == action.kind)
                ++counts.by_kind[i];
        }
    }
    return counts;
}

namespace {

// Built by appends: gcc 12 at -O2 flags an insert into the string under -Wrestrict.
std::string group_thousands(std::size_t n) {
    const std::string digits = std::to_string(n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in where the digits still to come form whole groups of three. For 1204, i =
        // 1 leaves three digits, giving "1,204"; for 204 that holds at i = 0, where the i > 0 test
        // prevents a leading comma.
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return out;
}

std::string count_words(ActionKind kind, std::size_t n, SummaryTense tense) {
    const bool planned = tense == SummaryTense::PLANNED;
    const bool done = tense == SummaryTense::DONE;
    // TO_DO is the case left over once DONE and PLANNED are ruled out, so "create" becomes
    // "created", "create" or "to create".
    const auto verb = [&](const char* base, const char* past) {
        return std::string(done ? past : planned ? base : std::string("to ") + base);
    };
    switch (kind) {
        case ActionKind::CREATE:
            return verb("create", "created");
        case ActionKind::UPDATE:
            return verb("update", "updated");
        case ActionKind::ADOPT:
            return verb("adopt", "adopted");
        case ActionKind::CANCEL:
            return verb("cancel", "cancelled");
        case ActionKind::COMPLETE_LOCAL:
            return verb("tick in the task file", "ticked in the task file");
        case ActionKind::REOPEN_LOCAL:
            return verb("untick in the task file", "unticked in the task file");
        case ActionKind::ADVANCE:
            return verb("move to the next repeat", "moved to the next repeat");
        case ActionKind::TAKE_REMOTE:
            return verb("take into the task file", "taken into the task file");
        case ActionKind::MARK_MISSING:
            // The plain base form would read as an instruction in a plan, so PLANNED says
            // "missing", while the other tenses give "to mark missing" and "marked missing".
            return planned ? "missing" : verb("mark missing", "marked missing");
        case ActionKind::KEEP_MISSING:
            return "kept missing";
        case ActionKind::NOOP:
            return "unchanged";
        case ActionKind::CONFLICT:
            // The only words that depend on n. Two conflicts read "conflicts" in PLANNED and
            // TO_DO, and "conflicts skipped" in DONE.
            return std::string(n == 1 ? "conflict" : "conflicts") + (done ? " skipped" : "");
    }
    return std::string(to_string(kind));
}

}  // namespace

std::string plan_counts_text(const PlanCounts& counts, SummaryTense tense) {
    std::string text;
    for (const ActionKind kind : ACTION_KINDS_IN_SUMMARY_ORDER) {
        // Testing whether text is still empty, rather than the loop position, keeps the separators
        // right when leading kinds have no actions. With 1204 creates and one conflict, DONE gives
        // "1,204 created, 1 conflict skipped".
        if (const std::size_t n = counts.of(kind); n > 0)
            text += (text.empty() ? "" : ", ") + group_thousands(n) + " " +
                    count_words(kind, n, tense);
    }
    return text;
}

std::vector<std::string> conflict_ids(const std::vector<SyncAction>& plan) {
    std::vector<std::string> ids;
    for (const SyncAction& action : plan) {
        if (action.kind == ActionKind::CONFLICT)
            ids.push_back(action.source_id);
    }
    return ids;
}

namespace {

// Unset is written as an explicit null, not left out; read_optional_text maps both forms back to
// nullopt. An empty string stays a set value in both directions.
nlohmann::json optional_text(const std::optional<std::string>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

std::optional<std::string> read_optional_text(const nlohmann::json& mapping, const char* key) {
    const auto it = mapping.find(key);
    if (it == mapping.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        throw std::invalid_argument(std::string("not a string: ") + key);
    return it->get<std::string>();
}

std::string read_required_text(const nlohmann::json& mapping, const char* key) {
    const auto it = mapping.find(key);
    if (it == mapping.end())
        throw std::invalid_argument(std::string("missing member: ") + key);
    if (!it->is_string())
        throw std::invalid_argument(std::string("not a string: ") + key);
    return it->get<std::string>();
}

// The seven-member mapping CanonicalTask::as_dict writes, read as strictly as the rest.
CanonicalTask read_canonical(const nlohmann::json& mapping) {
    if (!mapping.is_object())
        throw std::invalid_argument("delivered is not an object");
    CanonicalTask task;
    task.source_id = read_required_text(mapping, "source_id");
    task.title = read_required_text(mapping, "title");
    task.status = read_required_text(mapping, "status");
    task.description = read_required_text(mapping, "description");
    task.due = read_optional_text(mapping, "due");
    if (const auto it = mapping.find("priority"); it != mapping.end() && !it->is_null()) {
        // The JSON library counts signed and unsigned numbers as integers, but not 1.0. The
        // unsigned check has to come before the conversion: 9223372036854775808 is one above
        // INT64_MAX and would otherwise wrap to a negative priority.
        if (!it->is_number_integer() ||
            (it->is_number_unsigned() &&
             it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
            throw std::invalid_argument("delivered priority is not an integer");
        }
        task.priority = it->get<std::int64_t>();
    }
    const auto tags = mapping.find("tags");
    // Unlike due and priority, tags may be neither absent nor null; a task without tags needs an
    // empty array. Order and duplicates are kept as read.
    if (tags == mapping.end() || !tags->is_array())
        throw std::invalid_argument("delivered tags are not an array");
    for (const auto& tag : *tags) {
        if (!tag.is_string())
            throw std::invalid_argument("a delivered tag is not a string");
        task.tags.push_back(tag.get<std::string>());
    }
    return task;
}

}  // namespace

nlohmann::json StateEntry::as_dict() const {
    nlohmann::json out = nlohmann::json::object();
    out["source_id"] = source_id;
    out["uid"] = uid;
    out["href"] = optional_text(href);
    out["etag"] = optional_text(etag);
    out["last_payload_hash"] = optional_text(last_payload_hash);
    out["missing_observations"] = missing_observations;
    out["cancelled"] = cancelled;
    // Both optional members are left out when unset, and from_dict then keeps the defaults, false
    // and nullopt.
    if (rebuilt)
        out["rebuilt"] = true;
    if (delivered)
        out["delivered"] = delivered->as_dict();
    return out;
}

// Only source_id and uid are required; other absent members keep the defaults of StateEntry, and
// unknown members are ignored. A null is accepted for the optional texts and for delivered, but
// throws for the counter and the two flags. The entry is built locally, so a throw never hands the
// caller a half-read one.
StateEntry StateEntry::from_dict(const nlohmann::json& mapping) {
    if (!mapping.is_object())
        throw std::invalid_argument("entry is not an object");
    StateEntry entry;
    entry.source_id = read_required_text(mapping, "source_id");
    entry.uid = read_required_text(mapping, "uid");
    entry.href = read_optional_text(mapping, "href");
    entry.etag = read_optional_text(mapping, "etag");
    entry.last_payload_hash = read_optional_text(mapping, "last_payload_hash");
    if (const auto it = mapping.find("missing_observations"); it != mapping.end()) {
        if (!it->is_number_integer())
            throw std::invalid_argument("counter is not an integer");
        // Only the upper bound is checked, to keep the conversion from wrapping. Negative counts
        // and INT64_MAX itself pass, so arithmetic on the counter has to guard against overflow,
        // as the planner's next_count_text does.
        if (it->is_number_unsigned() &&
            it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
            throw std::invalid_argument("counter out of range");
        }
        entry.missing_observations = it->get<std::int64_t>();
    }
    if (const auto it = mapping.find("cancelled"); it != mapping.end()) {
        if (!it->is_boolean())
            throw std::invalid_argument("cancelled is not a boolean");
        entry.cancelled = it->get<bool>();
    }
    if (const auto it = mapping.find("rebuilt"); it != mapping.end()) {
        if (!it->is_boolean())
            throw std::invalid_argument("rebuilt is not a boolean");
        entry.rebuilt = it->get<bool>();
    }
    // Without a delivered copy the planner cannot compare three sides and falls back to comparing
    // the file with the server. A copy that is present but malformed fails the whole entry instead
    // of being dropped.
    if (const auto it = mapping.find("delivered"); it != mapping.end() && !it->is_null())
        entry.delivered = read_canonical(*it);
    return entry;
}

}  // namespace pellory_bridge

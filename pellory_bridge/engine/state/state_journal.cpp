/*
 * Appends one JSON line per server write to a journal, reads those lines back and folds them into
 * a BridgeState. Data goes out through sent() and done(), which share one lazily opened file, and
 * comes back through read_journal() into apply_journal(). Each sent() is expected before its
 * server write and the matching done() after it, because replay pairs the two by source ID and
 * file order. journal_line() and parse_line() are the two halves of the format and must change
 * together.
 */
#include "pellory_bridge/engine/state/state_journal.hpp"

#include <cerrno>
#include <exception>
#include <string_view>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "pellory_bridge/errors.hpp"
#include "pellory_bridge/platform/append_file.hpp"
#include "pellory_bridge/platform/atomic_file.hpp"

namespace pellory_bridge {

namespace {

// Throws on bad JSON, a missing key, a non-string kind or an unknown one; read_journal turns each
// of these into a StateError naming the line.
JournalRecord parse_line(std::string_view line) {
    const nlohmann::json value = nlohmann::json::parse(line);
    JournalRecord record;
    const std::string& kind = value.at("kind").get_ref<const std::string&>();
    if (kind == "sent") {
        record.kind = JournalRecord::Kind::SENT;
    } else if (kind == "done") {
        record.kind = JournalRecord::Kind::DONE;
    } else {
        throw std::invalid_argument("unknown journal record kind");
    }
    record.bridge_id = value.at("bridge_id").get<std::string>();
    record.entry = StateEntry::from_dict(value.at("entry"));
    return record;
}

// The listed object is the one an unanswered write sent: ours, and exactly its content.
bool matches_sent(const StateEntry& sent, const std::string& bridge_id,
                  const std::map<std::string, RemoteTask>& listing) {
    // A sent entry without a payload hash never matches, since nothing would then prove the
    // content on the server is the one sent.
    const auto it = listing.find(sent.uid);
    return it != listing.end() && it->second.bridge_id == bridge_id &&
           it->second.source_id == sent.source_id && sent.last_payload_hash &&
           it->second.canonical_hash == *sent.last_payload_hash;
}

}  // namespace

std::filesystem::path journal_path_for(const std::filesystem::path& state_path) {
    std::filesystem::path path = state_path;
    path += ".journal";
    return path;
}

std::vector<JournalRecord> read_journal(const std::filesystem::path& path) {
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling link does not pass for an absent
    // journal and still reaches the read below.
    if (std::filesystem::symlink_status(path, ec).type() ==
        std::filesystem::file_type::not_found) {
        return {};
    }
    std::string text;
    try {
        text = read_own_file(path);
    } catch (const std::system_error& e) {
        // ELOOP is taken to mean a link at the path itself, which gets its own message; other
        // failures keep their cause nested.
        if (e.code().value() == ELOOP)
            throw StateError(planted_link_message("The state journal", path));
        std::throw_with_nested(StateError("Malformed state journal: " + path.string()));
    }
    std::vector<JournalRecord> records;
    std::size_t start = 0;
    // For "a\nb" the first pass parses "a" and moves start to 2; the second finds no line feed and
    // stops, so "b" is dropped. An empty line in between is an error, as it is not JSON.
    for (std::size_t line = 1; start < text.size(); ++line) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            break;  // the write of this line never completed; the next run cuts it off
        try {
            records.push_back(parse_line(std::string_view(text).substr(start, end - start)));
        } catch (const std::exception&) {
            std::throw_with_nested(StateError(
                "Malformed state journal: " + path.string() + " (line " + std::to_string(line) +
                "). It records the server writes of a run that did not finish. Move it aside "
                "and sync again: objects it recorded are then found on the server by their "
                "UIDs and taken as delivered where they match the task file"));
        }
        start = end + 1;
    }
    return records;
}

std::string planted_link_message(const std::string& what, const std::filesystem::path& path) {
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::read_symlink(path, ec);
    std::string text = what + " " + path.string() + " is a symbolic link";
    if (!ec)
        text += " (to " + target.string() + ")";
    text +=
        "; Pellory never follows a link there, so that nobody can make it write or read "
        "another file. Remove the link, or keep state.path in a directory only you can "
        "write";
    return text;
}

std::vector<JournalRecord> apply_journal(BridgeState& state,
                                         const std::vector<JournalRecord>& records,
                                         const std::map<std::string, RemoteTask>* listing) {
    // Holds pointers into `records`, which must stay unchanged until the loop below is done.
    std::map<std::string, const JournalRecord*> unanswered;  // by source ID
    for (const JournalRecord& record : records) {
        if (record.bridge_id != state.bridge_id)
            continue;
        const std::string& source_id = record.entry.source_id;
        if (record.kind == JournalRecord::Kind::SENT) {
            // A later sent line for the same source ID replaces the earlier one, so only the last
            // open write is settled.
            unanswered.insert_or_assign(source_id, &record);
            continue;
        }
        unanswered.erase(source_id);
        // The later line wins, so replaying the same journal over a state that already took it in
        // gives the same entries.
        state.entries.insert_or_assign(source_id, record.entry);
    }
    std::vector<JournalRecord> unsettled;
    for (const auto& [source_id, record] : unanswered) {
        // With a listing, a write that does not match is dropped and the state keeps its earlier
        // entry; without one, it is returned to the caller.
        if (listing && matches_sent(record->entry, state.bridge_id, *listing)) {
            const RemoteTask& remote = listing->at(record->entry.uid);
            StateEntry entry = record->entry;
            entry.href = remote.href;
            entry.etag = remote.etag;
            state.entries.insert_or_assign(source_id, std::move(entry));
        } else if (!listing) {
            unsettled.push_back(*record);
        }
    }
    return unsettled;
}

StateJournal::StateJournal(std::filesystem::path path) : path_(std::move(path)) {}

StateJournal::~StateJournal() = default;

std::string journal_line(const JournalRecord& record) {
    nlohmann::json line = nlohmann::json::object();
    line["kind"] = record.kind == JournalRecord::Kind::SENT ? "sent" : "done";
    line["bridge_id"] = record.bridge_id;
    line["entry"] = record.entry.as_dict();
    // Indent -1 keeps the record on one line, and JSON escapes line feeds inside strings, so the
    // one added below is the only terminator. Invalid UTF-8 is replaced instead of making dump
    // throw.
    std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    text += '\n';
    return text;
}

void StateJournal::sent(const std::string& bridge_id, const StateEntry& entry) {
    append_record(JournalRecord::Kind::SENT, bridge_id, entry);
}

void StateJournal::done(const std::string& bridge_id, const StateEntry& entry) {
    append_record(JournalRecord::Kind::DONE, bridge_id, entry);
}

void StateJournal::append_record(JournalRecord::Kind kind, const std::string& bridge_id,
                           const StateEntry& entry) {
    if (!file_) {
        file_ = std::make_unique<AppendFile>(path_);
        // A line cut short by an earlier run recorded nothing that completed; the first
        // record of this run must start a line of its own.
        file_->drop_unterminated('\n');
    }
    // One write per line: a killed process leaves the line whole or not at all.
    file_->append(journal_line(JournalRecord{kind, bridge_id, entry}));
}

}  // namespace pellory_bridge

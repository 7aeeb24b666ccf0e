#pragma once
// The write journal: "{state_path}.journal", one JSON line per server write of a run, so that a
// run that dies part-way (killed, interrupted, a failed write) leaves a record of exactly the
// writes the server took. Before a write, a "sent" line names the entry it will produce; after
// it, a "done" line holds the entry with the server's ETag. Lines are appended with plain
// write(2) and no fsync: they must survive the process, not the machine, and a sync per write
// would cost about as much as the write itself.
//
// The journal is folded into the state file at the end of a run, and at the start of the next
// one when a run left it behind. A "sent" line with no "done" after it is a write whose answer
// never arrived: it counts only when the listing shows that object, ours, with exactly the
// content sent.

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pellory_bridge/engine/plan/models.hpp"
#include "pellory_bridge/platform/append_file.hpp"

namespace pellory_bridge {

struct JournalRecord {
    enum class Kind { SENT, DONE };
    Kind kind = Kind::DONE;
    std::string bridge_id;
    // For SENT: the entry as it will be once the write is taken, without href and ETag, and
    // with last_payload_hash the canonical hash of the text sent.
    StateEntry entry;
};

// "{state_path}.journal"
std::filesystem::path journal_path_for(const std::filesystem::path& state_path);

// The records of the journal at `path`; none when there is no file. A last line without its
// line feed is a write the process did not finish and is ignored (and cut off before the next
// record is appended). Raises StateError "Malformed state journal: {path} (line N). ..." with
// the way out for any other line that does not read, and planted_link_message() for a
// symbolic link at `path`, which is never followed.
std::vector<JournalRecord> read_journal(const std::filesystem::path& path);

// "{what} {path} is a symbolic link (to {target}); ..." with the way out: for a file beside
// the state that turned out to be a link.
std::string planted_link_message(const std::string& what, const std::filesystem::path& path);

// Applies the records of `state.bridge_id` to `state` in order (others are a lost state's and
// are ignored). Unanswered writes are settled against `listing` when one is given, else left
// out. Counters that only a successful run advances are never touched. Returns the records of
// unanswered writes it could not settle.
std::vector<JournalRecord> apply_journal(BridgeState& state,
                                         const std::vector<JournalRecord>& records,
                                         const std::map<std::string, RemoteTask>* listing);

// The line the journal holds for a record, line feed included.
std::string journal_line(const JournalRecord& record);

// An open journal a run appends to. Opened (created 0600) on the first record.
class StateJournal {
  public:
    explicit StateJournal(std::filesystem::path path);
    StateJournal(const StateJournal&) = delete;
    StateJournal& operator=(const StateJournal&) = delete;
    ~StateJournal();

    // Raise std::filesystem::filesystem_error when the line cannot be written.
    void sent(const std::string& bridge_id, const StateEntry& entry);
    void done(const std::string& bridge_id, const StateEntry& entry);

    const std::filesystem::path& path() const { return path_; }

  private:
    void append_record(JournalRecord::Kind kind, const std::string& bridge_id,
                       const StateEntry& entry);

    std::filesystem::path path_;
    std::unique_ptr<AppendFile> file_;
};

}  // namespace pellory_bridge

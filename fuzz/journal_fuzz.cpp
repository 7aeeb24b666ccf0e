// Feeds arbitrary bytes to the write journal reader as a file's content. A StateError is an
// accepted outcome, any other exception a finding. A journal that reads must take the next
// run's record: after one more record is appended (a torn last line is cut off first), it
// reads as the records it had and the new one, and each record's line reads back as itself.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "pellory_bridge/engine/state/state_journal.hpp"
#include "pellory_bridge/errors.hpp"
#include "pellory_bridge/platform/atomic_file.hpp"

using namespace pellory_bridge;
namespace fs = std::filesystem;

using pellory_fuzz::check;
using pellory_fuzz::scratch_dir;

namespace {

bool same(const JournalRecord& a, const JournalRecord& b) {
    return a.kind == b.kind && a.bridge_id == b.bridge_id && a.entry == b.entry;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path file = scratch_dir("journal") / "state.json.journal";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        check(static_cast<bool>(out.flush()), "scratch file written");
    }
    std::vector<JournalRecord> records;
    try {
        records = read_journal(file);
    } catch (const StateError&) {
        return 0;
    }
    for (const JournalRecord& record : records) {
        const fs::path single = scratch_dir("journal") / "single.journal";
        {
            std::ofstream out(single, std::ios::binary | std::ios::trunc);
            out << journal_line(record);
        }
        const std::vector<JournalRecord> again = read_journal(single);
        check(again.size() == 1 && same(again[0], record), "a record's line reads as itself");
    }

    StateEntry entry;
    entry.source_id = "next";
    entry.uid = "uid-next";
    entry.last_payload_hash = "hash";
    {
        StateJournal journal(file);
        journal.sent("bridge", entry);
    }
    const std::vector<JournalRecord> after = read_journal(file);
    check(after.size() == records.size() + 1, "the appended record is read after the others");
    for (std::size_t i = 0; i < records.size(); ++i)
        check(same(after[i], records[i]), "earlier records are kept as they were");
    check(after.back().kind == JournalRecord::Kind::SENT && after.back().entry == entry &&
              after.back().bridge_id == "bridge",
          "the appended record reads as written");
    const std::string text = read_file(file);
    check(!text.empty() && text.back() == '\n', "the journal ends with a whole line");
    return 0;
}

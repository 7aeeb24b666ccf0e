// Fuzzes the VTODO readers with arbitrary object text, and checks two invariants on the way:
// cancelling what decodes changes nothing of its canonical form but the status, and any
// valid UTF-8 text written as a title and source line reads back exactly.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "pellory_bridge/errors.hpp"
#include "pellory_bridge/models.hpp"
#include "pellory_bridge/util.hpp"
#include "pellory_bridge/vtodo.hpp"
#include "fuzz_support.hpp"

using namespace pellory_bridge;

using pellory_fuzz::check;

namespace {

const TimePoint NOW = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    std::optional<IcsMetadata> meta;
    try {
        meta = metadata_from_ics(text);
    } catch (const RemoteError&) {
    }
    std::optional<CanonicalTask> read;
    try {
        read = canonical_from_ics(text);
        check(canonical_hash_from_ics(text) == payload_hash(*read), "hash of the canonical form");
    } catch (const RemoteError&) {
        check(!meta, "metadata of text the canonical reader refuses");
    } catch (const InvalidPriorityError&) {
        check(meta.has_value(), "metadata of text with a bad PRIORITY");
    }

    if (read) {
        const std::string cancelled = cancel_ics(text, NOW);
        CanonicalTask want = *read;
        want.status = "CANCELLED";
        check(canonical_from_ics(cancelled) == want, "cancel changes only the status");
        const IcsMetadata after = metadata_from_ics(cancelled);
        check(after.uid == meta->uid && after.source_id == meta->source_id &&
                  after.bridge_id == meta->bridge_id && after.marker == meta->marker,
              "cancel keeps the metadata");
    }

    if (is_valid_utf8(text)) {
        LocalTask task;
        task.source_id = "fuzz";
        task.title = text;
        task.raw_line = text;
        task.completed = size % 2 == 1;
        const std::string ics = build_ics(task, "pellory-fuzz@local", "bridge", NOW);
        check(canonical_from_ics(ics) == canonical_task(task), "written text reads back");
    }
    return 0;
}

// Fuzzes the VTODO readers with arbitrary object text, and checks invariants on the way: text is
// malformed exactly when libical finds no component in it or its PRIORITY is not an integer
// (the readers ask libical only about text that is not plainly well formed); one reading gives
// what the separate readers give; cancelling what decodes changes nothing of its canonical form
// but the status (or is refused where the edit would make the text unreadable); and any valid
// UTF-8 text written as a title and source line reads back exactly.

#include <libical/ical.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "fuzz_support.hpp"
#include "pellory_bridge/engine/plan/models.hpp"
#include "pellory_bridge/errors.hpp"
#include "pellory_bridge/ical/vtodo.hpp"
#include "pellory_bridge/text/utf8.hpp"

using namespace pellory_bridge;

using pellory_fuzz::check;

namespace {

const TimePoint NOW = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1};

// The message of the exception nested in `e`, or "".
std::string cause_of(const std::exception& e) {
    try {
        std::rethrow_if_nested(e);
    } catch (const std::exception& cause) {
        return cause.what();
    }
    return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    std::optional<IcsMetadata> meta;
    bool malformed = false;
    bool bad_priority = false;  // iCalendar, with a PRIORITY that is not an integer
    try {
        meta = metadata_from_ics(text);
    } catch (const CalendarDataError& e) {
        malformed = e.problem() == CalendarDataError::Problem::MALFORMED;
        bad_priority = malformed && cause_of(e).starts_with("PRIORITY value is ");
    }
    if (text.find('\0') == std::string::npos && is_valid_utf8(text)) {
        icalerror_set_errors_are_fatal(0);
        icalcomponent* root = icalparser_parse_string(text.c_str());
        check(malformed == (root == nullptr || bad_priority),
              "malformed exactly when libical finds nothing or PRIORITY is no integer");
        if (root)
            icalcomponent_free(root);
    }
    try {
        const IcsReading reading(text);
        check(meta && reading.metadata().uid == meta->uid &&
                  reading.metadata().source_id == meta->source_id &&
                  reading.metadata().bridge_id == meta->bridge_id &&
                  reading.metadata().marker == meta->marker,
              "one reading gives the metadata");
        check(reading.canonical_hash() == canonical_hash_from_ics(text),
              "one reading gives the hash");
    } catch (const CalendarDataError&) {
        check(!meta, "one reading refuses what the metadata reader refuses");
    }
    std::optional<CanonicalTask> read;
    try {
        read = canonical_from_ics(text);
        check(canonical_hash_from_ics(text) == payload_hash(*read), "hash of the canonical form");
    } catch (const CalendarDataError&) {
        check(!meta, "metadata of text the canonical reader refuses");
    }

    std::string cancelled;
    if (read) {
        try {
            cancelled = cancel_ics(text, NOW);
        } catch (const CalendarDataError&) {
            read.reset();  // text the edit would break is refused, never written back broken
        }
    }
    if (read) {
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

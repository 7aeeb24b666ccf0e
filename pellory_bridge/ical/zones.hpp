#pragma once
// Time zones over libical: the offset in force at a local time of a VTIMEZONE that an object
// defines, and the one place where libical's process-wide state is set up. Foreign objects may
// carry any VTIMEZONE, so every zone is checked before libical sees it (libical dereferences
// what it expects of an observance without checking) and the work one object's zones may cost
// is bounded.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pellory_bridge/ical/content_lines.hpp"
#include "pellory_bridge/taskfile/due.hpp"

namespace pellory_bridge {

// Whether libical finds an iCalendar component in the text (which holds no NUL).
bool libical_reads(const std::string& data);

// The UTC offset, in seconds, in force at the local date and time `local` of the zone that the
// object defines under `tzid`; nullopt when it defines none, when libical cannot use it, or
// when the object's zones are beyond what one object may cost (the DUE then reads as floating).
std::optional<std::int64_t> zone_offset(const std::string& data, const RawObject& raw,
                                        std::string_view tzid, const Due& local);

}  // namespace pellory_bridge

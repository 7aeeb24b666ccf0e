#pragma once
// The VTODO codec: the only place iCalendar is written or read. Stateless.

#include <chrono>
#include <optional>
#include <string>

#include "pellory_bridge/models.hpp"

namespace pellory_bridge {

inline constexpr const char* PRODID = "-//Pellory Bridge//EN";

using TimePoint = std::chrono::system_clock::time_point;

// A complete new calendar object for the task, with the ownership properties.
std::string build_ics(const LocalTask& task, const std::string& uid, const std::string& bridge_id,
                      std::optional<TimePoint> now = std::nullopt);

// The object with STATUS CANCELLED, PERCENT-COMPLETE 0 and a new LAST-MODIFIED; everything
// else kept. Raises RemoteError "Calendar object does not contain a VTODO".
std::string cancel_ics(const std::string& data, std::optional<TimePoint> now = std::nullopt);

// Raise RemoteError "Server returned malformed iCalendar data" or
// "Calendar object does not contain a VTODO".
CanonicalTask canonical_from_ics(const std::string& data);

struct IcsMetadata {
    std::string uid;
    std::string source_id;
    std::string bridge_id;
    std::string marker;
};
IcsMetadata metadata_from_ics(const std::string& data);

std::string canonical_hash_from_ics(const std::string& data);

// A PRIORITY that is not an integer: not one of the system's error kinds, so a listing that
// meets one fails as a whole rather than skipping the object.
class InvalidPriorityError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

}  // namespace pellory_bridge

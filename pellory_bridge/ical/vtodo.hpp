#pragma once
// The VTODO codec: the only place iCalendar is written or read. Stateless; every function may
// run on any thread at the same time as any other.
//
// Read-back: canonical_from_ics(build_ics(task, ...)) equals canonical_task(task) for every
// task. Where RFC 5545 cannot hold a value exactly, the object carries it in a parameter that
// the reader prefers while it still matches the value beside it:
//   DUE;X-PELLORY-DUE="<due text>"     a due with a fraction of a second (DUE itself is cut to
//                                      whole seconds);
//   SUMMARY;X-PELLORY-TEXT=<percent-encoded text>   (also DESCRIPTION and the X- properties)
//                                      text with control characters, which the value shows as
//                                      Unicode control pictures.
// A due with a non-zero UTC offset is written as local time with TZID "UTC+HH:MM[:SS]" and a
// VTIMEZONE of that fixed offset in the same object.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "pellory_bridge/errors.hpp"
#include "pellory_bridge/taskfile/task.hpp"

namespace pellory_bridge {

// The codec's failure to read a calendar object: text that is not usable iCalendar
// ("Server returned malformed iCalendar data") or a calendar object without a task ("Calendar
// object does not contain a VTODO", an event or a journal). The cause is nested. Callers tell
// the two apart by problem(), never by the message.
class CalendarDataError : public PelloryError {
public:
    enum class Problem { MALFORMED, NOT_A_TASK };

    CalendarDataError(Problem problem, const std::string& message)
        : PelloryError(message), problem_(problem) {}

    Problem problem() const noexcept { return problem_; }

private:
    Problem problem_;
};

inline constexpr const char* PRODID = "-//Pellory Bridge//EN";

using TimePoint = std::chrono::system_clock::time_point;

// A complete new calendar object for the task, with the ownership properties. Throws
// std::invalid_argument when task.due is neither a date nor a date-time with a UTC offset as
// the parser writes them (the parser never produces anything else).
std::string build_ics(const LocalTask& task, const std::string& uid, const std::string& bridge_id,
                      std::optional<TimePoint> now = std::nullopt);

// The server's copy `data` edited to hold the task: the properties Pellory writes (SUMMARY,
// DESCRIPTION, STATUS, PERCENT-COMPLETE, COMPLETED, DUE, PRIORITY, CATEGORIES, the
// X-PELLORY-* markers, DTSTAMP and LAST-MODIFIED) and its own VALARMs are replaced by the
// task's, DTSTART, RRULE and the parent RELATED-TO when the task has them or Pellory wrote the
// ones there (task_parts.hpp), a SEQUENCE is counted up, and every other property and
// component (other clients' alarms, locations, URLs, recurrence, attachments, other programs'
// X- properties) stays byte for byte; line ends are written as
// CR LF. A COMPLETED time stays while both call the task completed. A due at a fixed offset
// brings its VTIMEZONE when the object lacks it. Fails as cancel_ics does.
std::string update_ics(const std::string& data, const LocalTask& task, const std::string& bridge_id,
                       std::optional<TimePoint> now = std::nullopt);

// The object with STATUS CANCELLED, PERCENT-COMPLETE 0 and a new LAST-MODIFIED; everything
// else kept byte for byte (the server's text is edited, not re-serialised) but for line
// ends, which are all written as CR LF. Raises CalendarDataError
// "Calendar object does not contain a VTODO", and "Server returned malformed iCalendar data"
// for text that is not iCalendar or that the edit would leave unreadable.
std::string cancel_ics(const std::string& data, std::optional<TimePoint> now = std::nullopt);

// Raise CalendarDataError "Server returned malformed iCalendar data" (also for a PRIORITY that is not
// an integer) or "Calendar object does not contain a VTODO", the cause nested. A DUE that does
// not decode is returned as written; a DUE in a time zone the object defines beyond what one
// object may cost (see zones.hpp) reads as floating.
CanonicalTask canonical_from_ics(const std::string& data);

struct IcsMetadata {
    std::string uid;
    std::string source_id;
    std::string bridge_id;
    std::string marker;
};
// Fails as canonical_from_ics does.
IcsMetadata metadata_from_ics(const std::string& data);

std::string canonical_hash_from_ics(const std::string& data);

// One object text read once for both of the readings a listing needs. The constructor fails
// as metadata_from_ics does; canonical_hash() returns canonical_hash_from_ics(data) and fails
// as it does. `data` must outlive the reading.
class IcsReading {
  public:
    explicit IcsReading(const std::string& data);
    ~IcsReading();
    IcsReading(IcsReading&&) noexcept;
    IcsReading& operator=(IcsReading&&) noexcept;

    const IcsMetadata& metadata() const noexcept { return metadata_; }
    std::string canonical_hash() const;

  private:
    struct Parsed;
    const std::string* data_;
    std::unique_ptr<const Parsed> parsed_;
    IcsMetadata metadata_;
};

}  // namespace pellory_bridge

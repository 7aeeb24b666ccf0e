#pragma once
// The parts of a VTODO beyond its first seven fields, for the codec (vtodo.cpp): reminders as
// VALARM components, repeat as RRULE and parent as RELATED-TO (RFC 5545 3.6.6, 3.8.5.3,
// 3.8.4.5), start as DTSTART. Pellory owns only what it wrote, so that an edit of the server's
// copy replaces those and keeps what other clients added, and only those are read back:
//   X-PELLORY-ALARM:<reminder>           inside each of its VALARMs, the reminder as written
//   X-PELLORY-OWNS:DTSTART RRULE ...     which of DTSTART (or DTSTART-FROM-DUE, the due
//                                        written as a repeat's anchor), RRULE and RELATED-TO
//                                        are its own; written only when there are any
//   X-PELLORY-PARENT:<source ID>         the parent that RELATED-TO names by UID

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellory_bridge/ical/content_lines.hpp"
#include "pellory_bridge/taskfile/task.hpp"

namespace pellory_bridge {

// One VALARM per reminder (ACTION:DISPLAY, the title as DESCRIPTION): an offset as
// TRIGGER;RELATED=END, a duration from the due (RFC 5545 3.8.6.3 relates END to DUE for a
// VTODO); a date-time as TRIGGER;VALUE=DATE-TIME in UTC, with the exact text in
// X-PELLORY-REMIND when UTC whole seconds cannot show it.
void append_alarms(std::string& out, const LocalTask& task);

// RRULE, RELATED-TO;RELTYPE=PARENT (the UID being task.parent_uid) with X-PELLORY-PARENT, and
// X-PELLORY-OWNS listing `owned_start` ("DTSTART", "DTSTART-FROM-DUE" or empty) and those.
void append_relations(std::string& out, const LocalTask& task, std::string_view owned_start);

// The names X-PELLORY-OWNS lists.
std::vector<std::string> owned_parts(const RawComponent& todo);

// Whether the component is a VALARM Pellory wrote.
bool own_alarm(const RawComponent& component);

// A RELATED-TO naming the parent (RELTYPE=PARENT, or no RELTYPE, which means PARENT).
bool parent_relation(const RawProperty& property);

// The reminders of the task's own VALARMs (those inside [todo.begin, todo.end)), sorted.
std::vector<std::string> reminders_of(const RawObject& raw, const RawComponent& todo);

// Pellory's RRULE, normalised (markers.hpp); Pellory's parent relation, as the parent's
// source ID. Nothing when X-PELLORY-OWNS does not list it or the property is gone.
std::optional<std::string> repeat_of(const RawComponent& todo,
                                     const std::vector<std::string>& owned);
std::optional<std::string> parent_of(const RawComponent& todo,
                                     const std::vector<std::string>& owned);

}  // namespace pellory_bridge

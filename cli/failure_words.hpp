#pragma once
// The command line's words for a failure's cause and ways out, printed below "Error: ...":
//   Cause: PROPFIND https://dav.example/cal/: HTTP 401 Unauthorized (the server did not accept
//          the user name or password)
//   Hint: check PELLORY_CALDAV_USERNAME and PELLORY_CALDAV_PASSWORD

#include <exception>
#include <string>
#include <vector>

#include "pellory_bridge/engine/run/failure.hpp"

namespace pellory_cli {

// "check caldav.collection_url": one way out of a failure, naming the settings and environment
// variables of the command line. `report` supplies what a way needs (the scheme to allow).
std::string hint_text(pellory_bridge::WayOut way, const pellory_bridge::FailureReport& report);

// "Cause: ..." and a "Hint: ..." line per way out; none for a failure without a report. Pass
// std::current_exception() inside a catch block.
std::vector<std::string> failure_details(std::exception_ptr failure);

}  // namespace pellory_cli

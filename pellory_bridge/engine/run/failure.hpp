#pragma once
// What a failure means for the user and for the retry loop, read from its chain of nested
// causes. The first line of every message stays the failure's own what(); this adds what
// happened and the ways out as data (the command line prints them below "Error: ...", the
// desktop in its log), and tells the sync run which server failures are worth another attempt.
//
// A cause never holds the password or the user info of a URL: it is built from the CalDAV
// client's error context (redacted URL, method, status, a scrubbed library text), with any URL
// user info removed once more.

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "pellory_bridge/engine/plan/way_out.hpp"
#include "pellory_bridge/errors.hpp"

namespace pellory_bridge {

// A server operation given up after attempts() attempts: the last attempt's message, with
// that attempt's causes nested.
class RetriedError : public RemoteError {
  public:
    RetriedError(const std::string& message, int attempts)
        : RemoteError(message), attempts_(attempts) {}
    int attempts() const noexcept { return attempts_; }

  private:
    int attempts_;
};

// What happened, and what may get the user past it.
struct FailureReport {
    // One line, e.g. "PROPFIND https://dav.example/cal/: HTTP 401 Unauthorized (the server did
    // not accept the user name or password)": the innermost CalDAV client error of the chain,
    // with the server's own text for a refusal that carried one, and the attempts made when
    // the operation was retried.
    std::string cause;
    std::vector<WayOut> ways_out;  // none where no way out is known
    // For WayOut::ALLOW_AUTH_SCHEME: the offered scheme to allow, in lower case ("digest").
    std::string auth_scheme;
};

// The report of a failure with a CalDAV client error in its chain; nullopt for any other
// failure (or a cancelled run): its message says it all. Pass std::current_exception() inside
// a catch block.
std::optional<FailureReport> failure_report(std::exception_ptr failure);

// The longest Retry-After a write waits for; a server asking for more is not retried.
inline constexpr std::chrono::seconds MAX_RETRY_AFTER{120};

struct RetryAdvice {
    bool retry = true;
    std::chrono::seconds at_least{0};  // the server's Retry-After, when it gave one
};

// Whether a failed server operation may succeed when tried again: a transport failure, a 5xx,
// 408, 425 or 429 may; any other HTTP status (400, 403, 413, 415...) will not, nor a TLS
// failure, a response past the size limit or a redirect to another server. A failure with no
// CalDAV error in its chain is retried, as the sync run always did.
RetryAdvice retry_advice(const std::exception& failure);

// Whether the failed request went out and its answer never came (the connection closed or
// stalled after sending): for a write, the server may hold it.
bool answer_lost(const std::exception& failure);

}  // namespace pellory_bridge

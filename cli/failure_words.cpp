/*
 * Turns a failure into lines for the user: failure_details asks the engine's failure_report for a
 * report, puts its cause first and then words each way out through hint_text, in the report's
 * order. No state is kept and nothing is printed here; the caller gets the lines.
 */
#include "cli/failure_words.hpp"

namespace pellory_cli {

using pellory_bridge::WayOut;

// Picks a fixed sentence by way out; only ALLOW_AUTH_SCHEME reads the report. The text has no
// prefix, since failure_details adds "Hint: ".
std::string hint_text(WayOut way, const pellory_bridge::FailureReport& report) {
    switch (way) {
        case WayOut::CHECK_CREDENTIALS:
            return "check PELLORY_CALDAV_USERNAME and PELLORY_CALDAV_PASSWORD";
        case WayOut::CHECK_CREDENTIALS_OR_ANY_AUTH:
            return "check PELLORY_CALDAV_USERNAME and PELLORY_CALDAV_PASSWORD, or set "
                   "caldav.auth = \"auto\"";
        case WayOut::ALLOW_AUTH_SCHEME:
            // An auth_scheme of "digest" ends the sentence with (or "digest").
            return "set caldav.auth = \"auto\" (or \"" + report.auth_scheme + "\")";
        case WayOut::ASK_FOR_AUTH_SCHEME:
            return "ask the server's administrator for Basic or Digest authentication";
        case WayOut::CHECK_ACCOUNT_ACCESS:
            return "check that this account may use caldav.collection_url";
        case WayOut::CHECK_COLLECTION_URL:
            return "check caldav.collection_url";
        case WayOut::CHECK_SERVER_ADDRESS:
            return "check that the server is running and the host and port in "
                   "caldav.collection_url";
        case WayOut::CHECK_HOST_NAME:
            return "check the host name in caldav.collection_url";
        case WayOut::TRUST_CERTIFICATE:
            return "for a server with a self-signed certificate or a private authority, name "
                   "that certificate (a PEM file) in caldav.ca_file; caldav.verify_tls = false "
                   "only as a last resort, as it lets anyone on the way pose as the server";
        case WayOut::CHECK_SCHEME_AND_PORT:
            return "check the scheme (http or https) and port in caldav.collection_url";
        case WayOut::WAIT_LONGER:
            return "set PELLORY_HTTP_STALL_SECONDS to wait longer for a slow server";
        case WayOut::FOLLOW_MOVED_COLLECTION:
            return "if the collection has moved, set caldav.collection_url to its new URL";
        // A new enumerator without a case of its own ends here too and yields an empty string.
        default:
            return {};  // a conflict's way out; explain.hpp
    }
}

std::vector<std::string> failure_details(std::exception_ptr failure) {
    std::vector<std::string> lines;
    // No report gives an empty vector, so a caller can loop over the result without a test of its
    // own.
    const auto report = pellory_bridge::failure_report(failure);
    if (!report)
        return lines;
    lines.push_back("Cause: " + report->cause);
    // A report with two ways out thus gives three lines: the cause and two hints.
    for (const WayOut way : report->ways_out)
        lines.push_back("Hint: " + hint_text(way, *report));
    return lines;
}

}  // namespace pellory_cli

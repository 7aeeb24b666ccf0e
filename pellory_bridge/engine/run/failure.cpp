/*
 * Turns an exception and its nested causes into a one-line cause with ways out for the user, and
 * into advice for the retry loop. The public functions first reduce the chain to one CalDAV error
 * through innermost_caldav, then branch on that error's kind, so reports and retry decisions rest
 * on the same cause. For reports, explain builds the text piece by piece, with auth_meaning
 * refining a 401 and says_more deciding whether the server's own text is worth quoting. A chain
 * without a CalDAV error yields no report, the default advice to retry, and false from
 * answer_lost.
 */
#include "pellory_bridge/engine/run/failure.hpp"

#include <algorithm>
#include <cctype>
#include <regex>

#include "pellory_bridge/caldav/client.hpp"
#include "pellory_bridge/caldav/url.hpp"
#include "pellory_bridge/engine/settings/config.hpp"
#include "pellory_bridge/errors.hpp"
#include "pellory_bridge/text/ascii.hpp"

namespace pellory_bridge {

namespace {

// Each nested cause is owned by the exception around it (std::nested_exception holds it), so
// the pointer stays valid as long as `failure` does.
const caldav::Error* innermost_caldav(const std::exception& failure) {
    // Each match overwrites the one before, so the last CalDAV error visited wins. It stays null
    // when the chain has none, and callers must test for that.
    const caldav::Error* found = nullptr;
    for_each_in_chain(failure, [&](const std::exception& e) {
        if (const auto* error = dynamic_cast<const caldav::Error*>(&e))
            found = error;
    });
    return found;
}

std::string without_userinfo(std::string text) {
    return caldav::strip_userinfo_in_text(text);
}

// An empty result means there is nothing to add to the status, and explain then leaves out the
// parentheses.
std::string status_meaning(long status) {
    switch (status) {
        case 401:
            return "the server did not accept the user name or password";
        case 403:
            return "the server does not let this account do that here";
        case 404:
            return "there is nothing at this URL";
        case 405:
            return "this URL does not take the request; it may not be a calendar collection";
        case 408:
            return "the server gave up waiting for the request";
        case 412:
            return "the object changed on the server";
        case 413:
            return "the object is too large for the server";
        case 415:
            return "the server does not take this kind of content";
        case 429:
            return "the server asks for fewer requests";
        case 500:
            return "the server failed; its log may say why";
        case 502:
        case 504:
            return "a proxy in front of the server got no good answer from it";
        case 503:
            return "the server is not available for now";
        case 507:
            return "the server is out of storage";
        default:
            return {};
    }
}

// Whether the server's text says more than its status line ("403 Forbidden" does not).
bool says_more(const std::string& text, long status) {
    if (text.empty())
        return false;
    std::string plain;
    for (const char c : text) {
        // The cast to unsigned char is needed because std::isalnum and std::tolower have undefined
        // behavior for negative values, which UTF-8 bytes become where char is signed.
        if (std::isalnum(static_cast<unsigned char>(c)))
            plain += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    std::string reason;
    for (const char c : caldav::status_reason(status)) {
        if (std::isalnum(static_cast<unsigned char>(c)))
            reason += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    const std::string code = std::to_string(status);
    // Case, spaces and punctuation are gone by now, so for status 403 the texts "Forbidden", "403
    // Forbidden" and "403" all count as saying nothing new, while "Forbidden: quota used up" is
    // quoted.
    return !(plain == reason || plain == code + reason || plain == code);
}

// "Basic", "Basic and Digest", "SCRAM-SHA-1, Digest and Basic"
std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The separator goes before each name but the first: of three names, the second gets ", "
        // and the third " and ". An empty list gives an empty string.
        if (i > 0)
            out += i + 1 == names.size() ? " and " : ", ";
        out += names[i];
    }
    return out;
}

// The comparison ignores ASCII case because HTTP scheme names are case-insensitive: a server may
// offer "basic" where the setting allows "Basic".
bool holds(const std::vector<std::string>& names, const std::string& name) {
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& n) { return ascii_iequals(n, name); });
}

// A 401 read with what the server offered: when the setting allows none of the offered
// schemes, the password was never the problem, and saying so spares the user a hunt for a
// typo. Empty when the plain reading (wrong user name or password) stands; the report's ways
// out are then left alone.
std::string auth_meaning(const caldav::AuthRefusal& refusal, FailureReport& report) {
    if (refusal.offered.empty())
        return {};
    // The setting is inferred from the schemes it allowed: more than one means AUTO, otherwise
    // Basic alone means BASIC, and whatever remains is taken as DIGEST.
    const caldav::AuthMode setting = refusal.allowed.size() > 1        ? caldav::AuthMode::AUTO
                                     : holds(refusal.allowed, "Basic") ? caldav::AuthMode::BASIC
                                                                       : caldav::AuthMode::DIGEST;
    const std::string current = "caldav.auth = \"" + std::string(auth_mode_text(setting)) + "\"";
    std::vector<std::string> answerable;  // offered schemes Pellory can answer
    std::vector<std::string> left_out;    // of those, the ones the setting leaves out
    for (const std::string& scheme : {std::string("Basic"), std::string("Digest")}) {
        if (!holds(refusal.offered, scheme))
            continue;
        answerable.push_back(scheme);
        if (!holds(refusal.allowed, scheme))
            left_out.push_back(scheme);
    }
    // If at least one allowed scheme was offered, the credentials themselves may be wrong. With
    // Basic and Digest offered and only Digest allowed, left_out is {Basic}, so the message
    // mentions both possibilities. With nothing left out, the plain reading stands and the report
    // is untouched.
    const bool allowed_offered =
        std::any_of(refusal.allowed.begin(), refusal.allowed.end(),
                    [&](const std::string& scheme) { return holds(refusal.offered, scheme); });
    if (allowed_offered) {
        if (left_out.empty())
            return {};
        report.ways_out = {WayOut::CHECK_CREDENTIALS_OR_ANY_AUTH};
        return "the server did not accept the user name or password; it also offers " +
               joined(left_out) + ", which " + current + " leaves out";
    }
    // Offered schemes, allowed ones: "the server offers Basic authentication and
    // caldav.auth = "digest" allows Digest only".
    std::string meaning = "the server offers " + joined(refusal.offered) + " authentication";
    // From here on no allowed scheme was offered, so each entry in answerable is also one the
    // setting leaves out. An empty answerable means no change of setting would help.
    if (answerable.empty())
        meaning += "; Pellory answers Basic or Digest only";
    else
        meaning += " and " + current + " allows " + joined(refusal.allowed) + " only";
    if (!refusal.credentials_sent)
        meaning += ", so the user name and password were not sent";
    if (answerable.empty()) {
        report.ways_out = {WayOut::ASK_FOR_AUTH_SCHEME};
    } else {
        // Basic is tested before Digest above, so it is the one suggested when both are
        // answerable. Lowering the first letter gives the spelling auth_scheme promises: "Digest"
        // becomes "digest".
        std::string scheme = answerable.front();
        scheme[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(scheme[0])));
        report.ways_out = {WayOut::ALLOW_AUTH_SCHEME};
        report.auth_scheme = std::move(scheme);
    }
    return meaning;
}

// An attempts value of 0 means the operation was not retried, and the count is then left out of
// the cause.
FailureReport explain(const caldav::Error& error, int attempts) {
    FailureReport report;
    using caldav::ErrorKind;
    const caldav::ErrorContext& c = error.context();
    std::string cause;
    // The URL appears only together with a method, so an error without a method starts directly
    // with what happened.
    if (!c.method.empty()) {
        cause += c.method;
        if (!c.url.empty())
            cause += " " + c.url;
        cause += ": ";
    }
    // Replaces the whole list, so the last call wins. Kinds that never call it, such as TOO_LARGE
    // and REPLY_LOST, report no way out.
    const auto way = [&report](WayOut only) { report.ways_out = {only}; };
    switch (c.kind) {
        case ErrorKind::HTTP_STATUS: {
            // The cast is unchecked and relies on the HTTP_STATUS kind being carried by HttpError
            // objects only; retry_advice relies on the same rule.
            const auto& http = static_cast<const caldav::HttpError&>(error);
            const long status = http.status();
            cause += "HTTP " + std::to_string(status);
            if (const std::string reason = caldav::status_reason(status); !reason.empty())
                cause += " " + reason;
            std::string meaning = status_meaning(status);
            if (status == 401) {
                // Set before auth_meaning runs, because that function may replace it with a more
                // precise way out. In the opposite order this default would overwrite the better
                // advice.
                way(WayOut::CHECK_CREDENTIALS);
                if (http.auth_refusal()) {
                    if (std::string scheme = auth_meaning(*http.auth_refusal(), report);
                        !scheme.empty())
                        meaning = std::move(scheme);
                }
            }
            if (!meaning.empty())
                cause += " (" + meaning + ")";
            if (says_more(c.detail, status))
                cause += "; the server said: \"" + c.detail + "\"";
            if (status == 403)
                way(WayOut::CHECK_ACCOUNT_ACCESS);
            else if (status == 404 || status == 405)
                way(WayOut::CHECK_COLLECTION_URL);
            break;
        }
        case ErrorKind::REFUSED:
            cause += "connection refused (nothing listens at " + caldav::url_host_port(c.url) + ")";
            way(WayOut::CHECK_SERVER_ADDRESS);
            break;
        case ErrorKind::CONNECT_FAILED:
            cause += "cannot connect (" + c.detail + ")";
            way(WayOut::CHECK_SERVER_ADDRESS);
            break;
        case ErrorKind::HOST_NOT_FOUND:
            cause += "host not found (" + caldav::url_host_port(c.url) + ")";
            way(WayOut::CHECK_HOST_NAME);
            break;
        case ErrorKind::TLS_VERIFY:
            cause += "TLS verification failed (" + c.detail + ")";
            way(WayOut::TRUST_CERTIFICATE);
            break;
        case ErrorKind::TLS:
            cause += "TLS handshake failed (" + c.detail + ")";
            way(WayOut::CHECK_SCHEME_AND_PORT);
            break;
        case ErrorKind::STALLED:
            cause += "timed out: the server stopped responding (nothing for " + c.detail + ")";
            way(WayOut::WAIT_LONGER);
            break;
        case ErrorKind::TOO_LARGE:
            cause += "the response passed " + c.detail + " and was abandoned";
            break;
        case ErrorKind::REDIRECTED_ELSEWHERE:
            cause += "the server points to another server (" + c.detail +
                     "); Pellory sends nothing there";
            way(WayOut::FOLLOW_MOVED_COLLECTION);
            break;
        case ErrorKind::REPLY_LOST:
            cause += "the connection closed before the server answered (" + c.detail + ")";
            break;
        case ErrorKind::BAD_RESPONSE:
            cause += "the answer could not be read (" + std::string(error.what()) + ")";
            break;
        case ErrorKind::OTHER:
            cause += error.what();
            break;
    }
    if (attempts > 0)
        cause += "; " + std::to_string(attempts) + (attempts == 1 ? " attempt" : " attempts");
    // Stripping runs on the finished line, so it also covers URLs inside the server's text or a
    // library message, not just the request URL.
    report.cause = without_userinfo(std::move(cause));
    return report;
}

}  // namespace

std::optional<FailureReport> failure_report(std::exception_ptr failure) {
    if (!failure)
        return std::nullopt;
    try {
        // Rethrowing is the way to look inside an exception_ptr. Handlers are tried in order, so
        // the one for CancelledError has to come before the general one. The report is built
        // inside the handler, while the exception and its nested causes are alive.
        std::rethrow_exception(failure);
    } catch (const CancelledError&) {
        return std::nullopt;
    } catch (const std::exception& top) {
        if (const caldav::Error* error = innermost_caldav(top)) {
            // The attempt count comes from a RetriedError in the same chain, separate from the
            // CalDAV error that supplies the cause.
            const RetriedError* retried = find_in_chain<RetriedError>(top);
            return explain(*error, retried ? retried->attempts() : 0);
        }
    } catch (...) {
    }
    return std::nullopt;
}

// The advice starts as "retry, no minimum wait", and the cases below only narrow it. Kinds that
// reach the default branch, such as REFUSED or STALLED, keep it.
RetryAdvice retry_advice(const std::exception& failure) {
    RetryAdvice advice;
    const caldav::Error* error = innermost_caldav(failure);
    if (error == nullptr)
        return advice;
    using caldav::ErrorKind;
    switch (error->context().kind) {
        case ErrorKind::HTTP_STATUS: {
            const auto& http = static_cast<const caldav::HttpError&>(*error);
            const long status = http.status();
            advice.retry = status >= 500 || status == 408 || status == 425 || status == 429;
            // Retry-After is read only for a status worth retrying; on a 403 it changes nothing.
            if (advice.retry && http.retry_after()) {
                advice.at_least = *http.retry_after();
                // A wait of exactly 120 seconds is still accepted, while 121 turns the retry off.
                // at_least keeps the server's value in both cases.
                if (advice.at_least > MAX_RETRY_AFTER)
                    advice.retry = false;
            }
            break;
        }
        case ErrorKind::TLS_VERIFY:
        case ErrorKind::TLS:
        case ErrorKind::TOO_LARGE:
        case ErrorKind::REDIRECTED_ELSEWHERE:
            advice.retry = false;
            break;
        default:
            break;
    }
    return advice;
}

// An HTTP error status counts as an answer, and so does a reply that could not be read
// (BAD_RESPONSE), so both give false.
bool answer_lost(const std::exception& failure) {
    const caldav::Error* error = innermost_caldav(failure);
    return error != nullptr && (error->context().kind == caldav::ErrorKind::REPLY_LOST ||
                                error->context().kind == caldav::ErrorKind::STALLED);
}

}  // namespace pellory_bridge

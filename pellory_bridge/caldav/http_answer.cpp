/*
 * Turns an HTTP status, header fields and body into short text and small values that an error can
 * carry. An HttpError builds its message through http_message, which takes its wording from
 * status_reason; the URL, retry delay, server text and refusal details are handed in by whoever
 * constructs it. server_text finds the content type through Response::header before it decides how
 * to read the body. The scheme names from challenge_schemes keep the server's spelling, whereas
 * auth_scheme_from_name knows lower case only, so case must be folded between the two. The
 * functions keep no state between calls.
 */
#include "pellory_bridge/caldav/client.hpp"

// What the client reads out of an HTTP answer, apart from the transfer itself: the reason
// phrases, the error a refused status becomes, the authentication schemes a challenge names and
// the first line of the server's own text.

#include <algorithm>
#include <cctype>

#include "pellory_bridge/caldav/url.hpp"
#include "pellory_bridge/text/ascii.hpp"

namespace pellory_bridge::caldav {

namespace {

std::string http_message(const std::string& method, long status) {
    std::string text = method;
    text += " request failed: HTTP ";
    text += std::to_string(status);
    const std::string reason = status_reason(status);
    // A code outside the table ends the message at the number, as in "PUT request failed: HTTP
    // 418", with no trailing space.
    if (!reason.empty()) {
        text += ' ';
        text += reason;
    }
    return text;
}

}  // namespace

std::string status_reason(long status) {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 207:
            return "Multi-Status";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Content Too Large";
        case 415:
            return "Unsupported Media Type";
        case 425:
            return "Too Early";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 507:
            return "Insufficient Storage";
        default:
            return {};
    }
}

// The explicit empty string selects the longer constructor, whose remaining arguments take their
// defaults.
HttpError::HttpError(const std::string& method, long status)
    : HttpError(method, status, std::string()) {}

// The URL goes through redact_url before it is stored in the error context; an empty one, meaning
// none was given, skips that step.
HttpError::HttpError(const std::string& method, long status, const std::string& url,
                     std::optional<std::chrono::seconds> retry_after, std::string server_text,
                     std::optional<AuthRefusal> auth_refusal)
    : Error(http_message(method, status),
            ErrorContext{ErrorKind::HTTP_STATUS, method, url.empty() ? url : redact_url(url),
                         std::move(server_text)}),
      status_(status),
      retry_after_(retry_after),
      auth_refusal_(std::move(auth_refusal)) {}

std::string auth_scheme_name(AuthScheme scheme) {
    switch (scheme) {
        case AuthScheme::BASIC:
            return "basic";
        case AuthScheme::DIGEST:
            return "digest";
        case AuthScheme::NONE:
            break;
    }
    return {};
}

// The match is exact: "Basic" gives NONE, as does any unsupported scheme. NONE maps to an empty
// name and back again.
AuthScheme auth_scheme_from_name(std::string_view name) {
    if (name == "basic")
        return AuthScheme::BASIC;
    if (name == "digest")
        return AuthScheme::DIGEST;
    return AuthScheme::NONE;
}

// Returns scheme names in field order, duplicates included. For Digest realm="a,b", qop="auth",
// Basic realm="x" the elements start with Digest, qop and Basic; qop is followed by "=", so the
// result is Digest and Basic.
std::vector<std::string> challenge_schemes(std::string_view field) {
    // The list elements are split at commas outside quoted strings; an element that starts
    // with a token not followed by "=" starts a challenge (the rest are its auth-params, or a
    // token68 after the scheme).
    const auto tchar = [](char c) {
        // The cast matters: isalnum is undefined for the negative values a plain char may hold.
        return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
               std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    };
    std::vector<std::string> schemes;
    std::size_t i = 0;
    while (i <= field.size()) {
        std::size_t end = i;
        bool quoted = false;
        for (; end < field.size(); ++end) {
            const char c = field[end];
            if (quoted && c == '\\') {
                // Steps over the escaped character, so \" does not close the string. A backslash
                // at the very end pushes end one past the field, which is why the length below is
                // clamped with std::min.
                ++end;
            } else if (c == '"') {
                quoted = !quoted;
            } else if (c == ',' && !quoted) {
                break;
            }
        }
        std::string_view element = field.substr(i, std::min(end, field.size()) - i);
        while (!element.empty() && (element.front() == ' ' || element.front() == '\t'))
            element.remove_prefix(1);
        std::size_t name_end = 0;
        while (name_end < element.size() && tchar(element[name_end]))
            ++name_end;
        // Blanks before "=" are skipped so that realm = "x" still counts as a parameter and not as
        // a scheme called realm.
        std::size_t after = name_end;
        while (after < element.size() && (element[after] == ' ' || element[after] == '\t'))
            ++after;
        const bool parameter = after < element.size() && element[after] == '=';
        const bool token_then_space_or_end =
            name_end == element.size() || element[name_end] == ' ' || element[name_end] == '\t';
        if (name_end > 0 && !parameter && token_then_space_or_end)
            schemes.emplace_back(element.substr(0, name_end));
        i = end + 1;
    }
    return schemes;
}

std::string server_text(const Response& response) {
    constexpr std::size_t MAX_BYTES = 200;
    const std::string type = ascii_lower(response.header("content-type").value_or(""));
    std::string_view text(response.body);
    if (type.rfind("text/html", 0) == 0 || type.rfind("application/xhtml", 0) == 0) {
        // Offsets found in this lowered copy are applied to the original text, so lowering must
        // keep every byte in place. The title has to close within the first 64 KiB, or nothing is
        // returned.
        const std::string lower = ascii_lower(text.substr(0, 64 * 1024));
        const std::size_t open = lower.find("<title");
        // npos is passed along from each search to the next, so one test of end covers all three.
        const std::size_t start = open == std::string::npos ? open : lower.find('>', open);
        const std::size_t end = start == std::string::npos ? start : lower.find("</title", start);
        if (end == std::string::npos)
            return {};
        // For <title>Oops</title>, start is 6 and end is 11, which takes 4 bytes from offset 7.
        text = text.substr(start + 1, end - start - 1);
    } else if (type.rfind("text/", 0) != 0) {
        return {};
    }
    // Leading blank lines are skipped first; otherwise the first line could be empty.
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    text = text.substr(first);
    text = text.substr(0, text.find_first_of("\r\n"));
    std::string line;
    for (std::size_t i = 0; i < text.size() && line.size() < MAX_BYTES;) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The lead byte gives the sequence length; 0 marks a byte that cannot start one, such as a
        // stray continuation byte.
        std::size_t length = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        bool valid = length > 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k)
            valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        if (!valid) {
            // Only one byte is dropped, so a readable character right after a broken sequence is
            // kept.
            ++i;
            continue;
        }
        if (length > 1 || (c >= 0x20 && c != 0x7F)) {
            // Stops before a character that would not fit whole: with 199 bytes held, a two-byte
            // character ends the line there.
            if (line.size() + length > MAX_BYTES)
                break;
            line.append(text.substr(i, length));
        } else if (c == '\t') {
            line += ' ';
        }
        i += length;
    }
    return ascii_trim(line);
}

// Names are compared exactly, so both the stored names and the argument must be lower case. The
// first match wins when a name repeats.
std::optional<std::string> Response::header(std::string_view lower_case_name) const {
    for (const auto& [name, value] : headers) {
        if (name == lower_case_name)
            return value;
    }
    return std::nullopt;
}

}  // namespace pellory_bridge::caldav

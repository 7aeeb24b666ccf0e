#pragma once
// URL helpers for WebDAV hrefs (RFC 3986, RFC 4918 section 8.3): servers may answer with a path,
// a relative reference or an absolute URL, and may percent-encode the same name differently.
// Absolute URLs are split by one parser, libcurl's URL API; everything below builds on it.

#include <optional>
#include <string>
#include <string_view>

namespace pellory_bridge::caldav {

// The parts of an absolute URL "scheme://authority/path?query#fragment" as written, except
// that the scheme is in lower case and a port is a plain number ("0080" is "80").
struct UrlParts {
    std::string scheme;
    std::optional<std::string> userinfo;  // "user" or "user:password", percent-escapes kept
    std::string host;                     // case as written; an IPv6 address in brackets
    std::string port;                     // empty when none is written
    std::string path;                     // dot segments kept; "/" when the URL has none
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

// The parts of `url`; nullopt unless it is an absolute URL with a non-empty authority that the
// parser accepts (a relative reference, "http:/x", "http:///x", a port above 65535 are not).
std::optional<UrlParts> parse_url(std::string_view url);

// "scheme://host[:port]" of an absolute URL, scheme and host in lower case and the scheme's
// default port left out (RFC 6454 section 4: "http://h" and "http://h:80" are one origin);
// empty when the text is not an absolute URL.
std::string url_origin(std::string_view url);

// The host of an absolute URL in lower case (an IPv6 address in brackets); empty when the text
// is not an absolute URL.
std::string url_host(std::string_view url);

// "host[:port]" of an absolute URL as its origin has them (host in lower case, the scheme's
// default port left out), for messages that name the machine; empty when the text is not an
// absolute URL.
std::string url_host_port(std::string_view url);

// Whether the URL names this machine: "localhost" or a name under it, an address in
// 127.0.0.0/8 or "[::1]". The one answer for every part that asks (compression, the warning
// about passwords over plain http://).
bool is_loopback_url(std::string_view url);

// The URL without "user:password@" in its authority. libcurl puts the credentials into the
// effective URL after a redirect; they must never reach an href, a state file or a message.
// Text that is not an absolute URL, or has no user info, is returned as it is.
std::string strip_userinfo(std::string_view url);

// `text` with the user info of every absolute URL in it left out, for messages that quote a
// library's text.
std::string strip_userinfo_in_text(std::string_view text);

// Whether the URL is an absolute http or https URL with a host.
bool is_http_url(std::string_view url);

// Resolves a reference against an absolute base URL (RFC 3986 section 5.2, without query or
// fragment of the base). Dot segments are removed; percent-escapes are kept as they are.
std::string resolve_href(std::string_view base, std::string_view href);

// The path of an absolute URL with its query, as written; the text itself when it is not one.
std::string url_path(std::string_view url);

// Decodes %XX escapes; a malformed escape stays as written.
std::string percent_decode(std::string_view text);

// Encodes everything except the RFC 3986 unreserved characters, for one path segment.
std::string percent_encode_segment(std::string_view text);

// A key under which equivalent spellings of one resource compare equal: url_origin (scheme and
// host case, default port), then the path with dot segments removed, percent-escapes decoded
// (escape case, escaped unreserved characters) and trailing slashes dropped; no user info,
// query or fragment. Relative input gives the decoded path alone.
std::string comparable_url(std::string_view url);

// Display form of a URL: scheme://host[:port]/path, never user info, query or fragment.
std::string redact_url(std::string_view url);

}  // namespace pellory_bridge::caldav

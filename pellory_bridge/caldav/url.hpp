#pragma once
// URL helpers for WebDAV hrefs (RFC 3986, RFC 4918 section 8.3): servers may answer with a path,
// a relative reference or an absolute URL, and may percent-encode the same name differently.

#include <string>
#include <string_view>

namespace pellory_bridge::caldav {

// "scheme://authority" of an absolute http(s) URL, scheme and host in lower case; empty when the
// text is not an absolute URL.
std::string url_origin(std::string_view url);

// The URL without "user:password@" in its authority. libcurl puts the credentials into the
// effective URL after a redirect; they must never reach an href, a state file or a message.
std::string strip_userinfo(std::string_view url);

// Whether the URL is an absolute http or https URL with a host.
bool is_http_url(std::string_view url);

// Resolves a reference against an absolute base URL (RFC 3986 section 5.2, without query or
// fragment of the base). Dot segments are removed; percent-escapes are kept as they are.
std::string resolve_href(std::string_view base, std::string_view href);

// Decodes %XX escapes; a malformed escape stays as written.
std::string percent_decode(std::string_view text);

// Encodes everything except the RFC 3986 unreserved characters, for one path segment.
std::string percent_encode_segment(std::string_view text);

// A key under which two spellings of the same resource compare equal: origin in lower case,
// path percent-decoded, no query or fragment. Relative input gives the decoded path alone.
std::string comparable_url(std::string_view url);

// Display form of a URL: scheme://host[:port]/path, never user info, query or fragment.
std::string redact_url(std::string_view url);

}  // namespace pellory_bridge::caldav

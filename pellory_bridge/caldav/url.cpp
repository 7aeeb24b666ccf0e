#include "pellory_bridge/caldav/url.hpp"
#include "pellory_bridge/text/ascii.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace pellory_bridge::caldav {

namespace {

std::string_view without_query(std::string_view text) {
    return text.substr(0, text.find_first_of("?#"));
}

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// One part as the parser holds it, percent-escapes as written; nullopt when the URL has none.
std::optional<std::string> part(CURLU* handle, CURLUPart which) {
    char* text = nullptr;
    if (curl_url_get(handle, which, &text, 0) != CURLUE_OK || text == nullptr)
        return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
}

// Whether the text spells out "scheme://" followed by something other than "/". libcurl is
// lenient here ("http:/h" and "http:///h" both name host "h"); a reference written that way
// is not taken as absolute.
bool has_authority(std::string_view url) {
    const std::size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0 || url.substr(colon, 3) != "://")
        return false;
    return url.size() > colon + 3 && url[colon + 3] != '/';
}

// RFC 3986 section 5.2.4.
std::string remove_dot_segments(std::string_view path) {
    // Most paths have no "." or ".." segment, and the steps below would give them back as they
    // are.
    if (path.find("/.") == std::string_view::npos && !path.starts_with('.'))
        return std::string(path);
    std::vector<std::string_view> out;
    const bool absolute = !path.empty() && path.front() == '/';
    std::size_t pos = absolute ? 1 : 0;
    bool trailing_slash = false;
    while (pos <= path.size()) {
        const std::size_t next = path.find('/', pos);
        const std::string_view seg =
            path.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
        const bool last = next == std::string_view::npos;
        if (seg == ".") {
            trailing_slash = last;
        } else if (seg == "..") {
            if (!out.empty())
                out.pop_back();
            trailing_slash = last;
        } else {
            out.push_back(seg);
            trailing_slash = false;
        }
        if (last)
            break;
        pos = next + 1;
    }
    std::string result = absolute ? "/" : "";
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i > 0)
            result += '/';
        result += out[i];
    }
    if (trailing_slash && !result.empty() && result.back() != '/')
        result += '/';
    return result;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool default_port(const UrlParts& parts) {
    return (parts.scheme == "http" && parts.port == "80") ||
           (parts.scheme == "https" && parts.port == "443");
}

// "scheme://[userinfo@]host[:port]" as the parts hold it.
std::string authority_prefix(const UrlParts& parts, bool with_userinfo) {
    std::string out = parts.scheme;
    out += "://";
    if (with_userinfo && parts.userinfo) {
        out += *parts.userinfo;
        out += '@';
    }
    out += parts.host;
    if (!parts.port.empty()) {
        out += ':';
        out += parts.port;
    }
    return out;
}

std::string rebuild(const UrlParts& parts, bool with_userinfo) {
    std::string out = authority_prefix(parts, with_userinfo);
    out += parts.path;
    if (parts.query)
        out += '?' + *parts.query;
    if (parts.fragment)
        out += '#' + *parts.fragment;
    return out;
}

bool scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

// "scheme://host[:port]" in lower case, without the scheme's default port.
std::string host_port_of(const UrlParts& parts) {
    std::string out = ascii_lower(parts.host);
    if (!parts.port.empty() && !default_port(parts)) {
        out += ':';
        out += parts.port;
    }
    return out;
}

std::string origin_of(const UrlParts& parts) {
    return parts.scheme + "://" + host_port_of(parts);
}

std::optional<UrlParts> parse_uncached(std::string_view url) {
    const UrlHandle handle(curl_url(), &curl_url_cleanup);
    if (!handle)
        return std::nullopt;
    // Any scheme, the path as written (dot segments are the caller's business), and the spaces
    // some servers leave unescaped in hrefs.
    const std::string text(url);
    const unsigned int flags = CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS | CURLU_ALLOW_SPACE;
    if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), flags) != CURLUE_OK)
        return std::nullopt;
    UrlParts parts;
    std::optional<std::string> scheme = part(handle.get(), CURLUPART_SCHEME);
    std::optional<std::string> host = part(handle.get(), CURLUPART_HOST);
    if (!scheme || !host || host->empty())
        return std::nullopt;
    parts.scheme = ascii_lower(*scheme);
    parts.host = std::move(*host);
    if (std::optional<std::string> user = part(handle.get(), CURLUPART_USER)) {
        parts.userinfo = std::move(*user);
        if (std::optional<std::string> password = part(handle.get(), CURLUPART_PASSWORD))
            *parts.userinfo += ':' + *password;
    }
    parts.port = part(handle.get(), CURLUPART_PORT).value_or(std::string());
    // The parser gives "/" for a URL without a path; the text says whether one was written.
    const std::string_view rest = url.substr(url.find("://") + 3);
    const std::size_t path_start = rest.find_first_of("/?#");
    if (path_start != std::string_view::npos && rest[path_start] == '/')
        parts.path = part(handle.get(), CURLUPART_PATH).value_or(std::string());
    parts.query = part(handle.get(), CURLUPART_QUERY);
    parts.fragment = part(handle.get(), CURLUPART_FRAGMENT);
    return parts;
}

// A listing resolves every member against one collection URL and then compares and keys each
// result, so the same few texts come back again and again, and the parser costs a microsecond
// or more each time: the last few are remembered per thread, and resolve_href hands over the
// parts of what it built.
struct Remembered {
    std::string text;
    std::optional<UrlParts> parts;
};
constexpr std::size_t REMEMBERED = 4;
thread_local Remembered recent[REMEMBERED];
thread_local std::size_t next_slot = 0;

const UrlParts* remember(std::string_view text, std::optional<UrlParts> parts) {
    Remembered& slot = recent[next_slot];
    next_slot = (next_slot + 1) % REMEMBERED;
    slot.text.assign(text);
    slot.parts = std::move(parts);
    return slot.parts ? &*slot.parts : nullptr;
}

// The parts of `url`, or null; valid until the next call of parsed() or remember().
const UrlParts* parsed(std::string_view url) {
    if (!has_authority(url) || url.find('\0') != std::string_view::npos)
        return nullptr;
    for (const Remembered& entry : recent) {
        if (entry.parts && entry.text == url)
            return &*entry.parts;
    }
    return remember(url, parse_uncached(url));
}

}  // namespace

std::optional<UrlParts> parse_url(std::string_view url) {
    const UrlParts* parts = parsed(url);
    return parts ? std::optional<UrlParts>(*parts) : std::nullopt;
}

std::string url_origin(std::string_view url) {
    const UrlParts* parts = parsed(url);
    return parts ? origin_of(*parts) : std::string();
}

std::string url_host(std::string_view url) {
    const UrlParts* parts = parsed(url);
    return parts ? ascii_lower(parts->host) : std::string();
}

std::string url_host_port(std::string_view url) {
    const UrlParts* parts = parsed(url);
    return parts ? host_port_of(*parts) : std::string();
}

bool is_loopback_url(std::string_view url) {
    const std::string host = url_host(url);
    // RFC 6761 section 6.3: names under "localhost." are the loopback interface's too (libcurl
    // resolves them so without asking DNS). "127." counts only as an address: "127.example" is a
    // name like any other.
    const bool ipv4 = !host.empty() && host.find_first_not_of("0123456789.") == std::string::npos;
    return host == "localhost" || host.ends_with(".localhost") || host == "[::1]" ||
           (ipv4 && host.starts_with("127."));
}

std::string strip_userinfo(std::string_view url) {
    const UrlParts* parts = parsed(url);
    if (!parts || !parts->userinfo)
        return std::string(url);
    return rebuild(*parts, false);
}

std::string strip_userinfo_in_text(std::string_view text) {
    std::string out;
    std::size_t copied = 0;
    std::size_t mark = text.find("://");
    while (mark != std::string_view::npos) {
        std::size_t start = mark;
        while (start > copied && scheme_char(text[start - 1]))
            --start;
        // The URL runs to the next white space or quoting character.
        std::size_t end = text.find_first_of(" \t\r\n\"'<>`", mark);
        if (end == std::string_view::npos)
            end = text.size();
        if (start < mark) {
            const std::string_view candidate = text.substr(start, end - start);
            std::string cleaned = strip_userinfo(candidate);
            if (cleaned == candidate) {
                // Not a URL the parser takes, or one without user info: either way no
                // "user:password@" passes in front of a host.
                const std::size_t authority = mark - start + 3;
                const std::size_t authority_end = candidate.find_first_of("/?#", authority);
                const std::size_t at = candidate.substr(0, authority_end).rfind('@');
                if (at != std::string_view::npos && at >= authority) {
                    cleaned = std::string(candidate.substr(0, authority)) +
                              std::string(candidate.substr(at + 1));
                }
            }
            out.append(text.substr(copied, start - copied));
            out += cleaned;
            copied = end;
        }
        mark = text.find("://", std::max(end, mark + 3));
    }
    out.append(text.substr(copied));
    return out;
}

bool is_http_url(std::string_view url) {
    const UrlParts* parts = parsed(url);
    return parts && (parts->scheme == "http" || parts->scheme == "https");
}

std::string resolve_href(std::string_view base, std::string_view href) {
    if (const UrlParts* parts = parsed(href)) {
        // Keep the server's spelling of the authority; only dot segments, query and fragment
        // go.
        return authority_prefix(*parts, true) + remove_dot_segments(parts->path);
    }
    href = without_query(href);
    const UrlParts* base_parts = parsed(base);
    if (href.starts_with("//"))
        return (base_parts ? base_parts->scheme + ":" : std::string()) + std::string(href);
    const std::string base_path = base_parts ? base_parts->path : std::string(without_query(base));
    std::string path;
    if (href.empty()) {
        path = base_path;
    } else if (href.front() == '/') {
        path = remove_dot_segments(href);
    } else {
        const std::size_t slash = base_path.rfind('/');
        std::string merged = slash == std::string::npos ? "/" : base_path.substr(0, slash + 1);
        merged += href;
        path = remove_dot_segments(merged);
    }
    if (!base_parts)
        return path;
    UrlParts resolved = *base_parts;
    resolved.path = std::move(path);
    resolved.query.reset();
    resolved.fragment.reset();
    std::string text = authority_prefix(resolved, true) + resolved.path;
    // What the caller does next with it (compare its origin, key it) needs its parts.
    remember(text, std::move(resolved));
    return text;
}

std::string url_path(std::string_view url) {
    const UrlParts* parts = parsed(url);
    if (!parts)
        return std::string(url);
    std::string path = parts->path.empty() ? "/" : parts->path;
    if (parts->query)
        path += '?' + *parts->query;
    return path;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::string percent_encode_segment(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out += ch;
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 0x0F];
        }
    }
    return out;
}

std::string comparable_url(std::string_view url) {
    std::string key;
    std::string path;
    if (const UrlParts* parts = parsed(url)) {
        path = parts->path;
        key = origin_of(*parts);
    } else {
        path = without_query(url);
    }
    path = percent_decode(remove_dot_segments(path));
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    // Appended, not assigned: gcc 12 -O2 takes a string literal assigned here for an
    // overlapping copy (-Wrestrict).
    if (path.empty() && !key.empty())
        path.push_back('/');
    key += path;
    return key;
}

std::string redact_url(std::string_view url) {
    std::optional<UrlParts> parts = parse_url(url);
    if (!parts)
        return std::string(without_query(url));
    parts->host = ascii_lower(parts->host);
    // Port 0 names no port at all.
    if (parts->port == "0")
        parts->port.clear();
    return authority_prefix(*parts, false) + parts->path;
}

}  // namespace pellory_bridge::caldav

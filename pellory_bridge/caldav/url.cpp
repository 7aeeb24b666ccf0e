#include "pellory_bridge/caldav/url.hpp"

#include <cctype>
#include <string>
#include <vector>

namespace pellory_bridge::caldav {

namespace {

void _append_lower(std::string& out, std::string_view text) {
    for (const char c : text)
        out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Length of "scheme:" when the text starts with a URI scheme, else 0.
std::size_t _scheme_length(std::string_view text) {
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0])))
        return 0;
    for (std::size_t i = 1; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == ':')
            return i + 1;
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.')
            return 0;
    }
    return 0;
}

std::string_view _strip_query(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '?' || text[i] == '#')
            return text.substr(0, i);
    }
    return text;
}

// Where the authority that starts at `from` ends: the next "/", "?" or "#", or the end.
std::size_t _authority_end(std::string_view url, std::size_t from) {
    for (std::size_t i = from; i < url.size(); ++i) {
        if (url[i] == '/' || url[i] == '?' || url[i] == '#')
            return i;
    }
    return url.size();
}

// Splits an absolute URL into origin and path (path starts with "/" or is empty).
void _split(std::string_view url, std::string& origin, std::string_view& path) {
    origin.clear();
    path = url;
    const std::size_t scheme = _scheme_length(url);
    if (scheme == 0 || url.substr(scheme, 2) != "//")
        return;
    const std::size_t end = _authority_end(url, scheme + 2);
    const std::string_view authority = url.substr(scheme + 2, end - scheme - 2);
    // Scheme and host are case-insensitive (RFC 3986 section 6.2.2.1); user info is not, but it
    // never belongs in an origin we compare or display.
    std::string_view host_port = authority;
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        host_port = authority.substr(at + 1);
    }
    _append_lower(origin, url.substr(0, scheme));
    origin += "//";
    _append_lower(origin, host_port);
    path = url.substr(end);
}

// RFC 3986 section 5.2.4.
std::string _remove_dot_segments(std::string_view path) {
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

int _hex(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string url_origin(std::string_view url) {
    std::string origin;
    std::string_view path;
    _split(url, origin, path);
    return origin;
}

std::string strip_userinfo(std::string_view url) {
    const std::size_t scheme = _scheme_length(url);
    if (scheme == 0 || url.substr(scheme, 2) != "//")
        return std::string(url);
    const std::size_t start = scheme + 2;
    const std::size_t end = _authority_end(url, start);
    const std::size_t at = url.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos)
        return std::string(url);
    return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

bool is_http_url(std::string_view url) {
    const std::string origin = url_origin(url);
    return (origin.rfind("http://", 0) == 0 && origin.size() > 7) ||
           (origin.rfind("https://", 0) == 0 && origin.size() > 8);
}

std::string resolve_href(std::string_view base, std::string_view href) {
    const std::size_t scheme = _scheme_length(href);
    if (scheme > 0) {
        std::string origin;
        std::string_view path;
        _split(href, origin, path);
        if (origin.empty())
            return std::string(href);
        // Keep the server's spelling of the authority; only dot segments go.
        const std::size_t path_start = href.size() - path.size();
        return std::string(href.substr(0, path_start)) + _remove_dot_segments(_strip_query(path));
    }
    const std::string_view stripped_base = _strip_query(base);
    std::string base_origin;
    std::string_view base_path;
    _split(stripped_base, base_origin, base_path);
    const std::string base_prefix(stripped_base.substr(0, stripped_base.size() - base_path.size()));
    href = _strip_query(href);
    if (href.substr(0, 2) == "//") {
        return std::string(base.substr(0, _scheme_length(base))) + std::string(href);
    }
    if (href.empty())
        return std::string(stripped_base);
    if (href.front() == '/')
        return base_prefix + _remove_dot_segments(href);
    const std::size_t slash = base_path.rfind('/');
    std::string merged =
        slash == std::string_view::npos ? "/" : std::string(base_path.substr(0, slash + 1));
    merged += href;
    return base_prefix + _remove_dot_segments(merged);
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = _hex(text[i + 1]);
            const int lo = _hex(text[i + 2]);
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
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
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
    std::string origin;
    std::string_view path;
    _split(_strip_query(url), origin, path);
    return origin + percent_decode(_remove_dot_segments(path));
}

std::string redact_url(std::string_view url) {
    // The parts as RFC 3986 appendix B splits any text: a scheme is whatever comes before the
    // first ":" that precedes every "/", "?" and "#"; an authority follows a "//".
    const std::size_t stop = url.find_first_of(":/?#");
    std::string_view scheme;
    std::string_view rest = url;
    if (stop != std::string_view::npos && stop > 0 && url[stop] == ':') {
        scheme = url.substr(0, stop);
        rest = url.substr(stop + 1);
    }
    const bool has_authority = rest.starts_with("//");
    std::string_view authority;
    if (has_authority) {
        const std::size_t end = _authority_end(rest, 2);
        authority = rest.substr(2, end - 2);
        rest = rest.substr(end);
    }
    const std::string_view path = _strip_query(rest);
    if (scheme.empty() || !has_authority)
        return std::string(path);

    if (const auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port;
    if (!authority.empty() && authority[0] == '[') {
        const auto close = authority.find(']');
        host = authority.substr(0, close == std::string_view::npos ? close : close + 1);
        if (close != std::string_view::npos && close + 1 < authority.size() &&
            authority[close + 1] == ':') {
            port = authority.substr(close + 2);
        }
    } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    std::string out;
    _append_lower(out, scheme);
    out += "://";
    _append_lower(out, host);
    // The port as a number ("0080" is ":80"); port 0 and ports that are not numbers are left out.
    const bool numeric = !port.empty() && port.size() <= 18 &&
                         port.find_first_not_of("0123456789") == std::string_view::npos;
    if (numeric) {
        const unsigned long long value = std::stoull(std::string(port));
        if (value != 0) {
            out += ':';
            out += std::to_string(value);
        }
    }
    out += path;
    return out;
}

}  // namespace pellory_bridge::caldav

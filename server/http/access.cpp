// The access rules of the HTTP front-end.
#include "access.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include "../token.h"

namespace jb::serve::http {
namespace {

// Changes only the bytes A to Z, whatever the locale, so bytes outside ASCII pass through as they
// are.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return out;
}

}  // namespace

// The slash in "/api/" keeps a path like "/apiary" out of the match. Matching is exact and
// case-sensitive, so a new route that must be guarded belongs under /api/ or needs its own term
// here.
bool needs_token(std::string_view path) {
    return path == "/api" || path.starts_with("/api/") || path == "/metrics";
}

std::optional<ListenAddress> parse_listen(std::string_view text) {
    // Splitting at the last colon leaves a bracketed address whole: "[::1]:8080" gives "[::1]" and
    // "8080".
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return std::nullopt;
    std::string_view host = text.substr(0, colon), port_text = text.substr(colon + 1);
    if (host.front() == '[') {
        // At least one character must stand between the brackets, so "[]" is refused; whether it
        // is a valid address is not checked here.
        if (host.size() < 3 || host.back() != ']') return std::nullopt;
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return std::nullopt;  // a v6 address needs brackets
    }
    int port = -1;
    // from_chars skips no spaces and reports overflow as an error. It stops quietly at the first
    // non-digit, so "80x" is caught by comparing end, and it accepts a minus sign, hence the lower
    // bound.
    const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (error != std::errc() || end != port_text.data() + port_text.size() || port < 0 || port > 65535)
        return std::nullopt;
    return ListenAddress{std::string(host), port};
}

bool is_loopback_host(std::string_view host) {
    const std::string h = lower(host);
    if (h == "localhost" || h.ends_with(".localhost") || h == "::1") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    // Catches the longer spellings of ::1, such as 0:0:0:0:0:0:0:1.
    return inet_pton(AF_INET6, h.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::string host_of_authority(std::string_view authority) {
    if (authority.empty()) return {};
    if (authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return {};
        const std::string_view rest = authority.substr(close + 1);
        // After the bracket only a port may follow: "[::1]:80" gives "::1", "[::1]x" gives
        // nothing.
        if (!rest.empty() && rest.front() != ':') return {};
        return lower(authority.substr(1, close - 1));
    }
    // Two colons without brackets could be an address or an address with a port, so the text
    // counts as malformed.
    const std::size_t colon = authority.find(':');
    if (colon != std::string_view::npos && authority.find(':', colon + 1) != std::string_view::npos)
        return {};
    return lower(authority.substr(0, colon));
}

AccessRules::AccessRules(std::string token, const ListenAddress &listen, std::vector<std::string> allow_hosts)
    : token_(std::move(token)) {
    // The address it listens on is its own name, so a page opened at it works.
    hosts_.push_back(lower(listen.host));
    // Entries are compared with what host_of_authority returns, so they must come without port or
    // brackets.
    for (const std::string &host : allow_hosts) hosts_.push_back(lower(host));
}

std::string AccessRules::check_host(std::string_view host_header) const {
    const std::string host = host_of_authority(host_header);
    if (host.empty()) return "a Host header naming this server is required";
    if (is_loopback_host(host) || std::find(hosts_.begin(), hosts_.end(), host) != hosts_.end()) return {};
    return "host '" + host + "' is not served here (loopback names and --allow-host only)";
}

std::string AccessRules::check_origin(std::string_view origin_header, std::string_view host_header) const {
    if (origin_header.empty()) return {};
    // "http://HOST[:PORT]"; "null" (a sandboxed or file page) is another site too.
    constexpr std::string_view kScheme = "http://";
    const std::string refusal =
        "requests from another site ('" + std::string(origin_header) + "') are refused";
    if (!origin_header.starts_with(kScheme)) return refusal;
    const std::string_view authority = origin_header.substr(kScheme.size());
    return lower(authority) == lower(host_header) ? std::string() : refusal;
}

std::string AccessRules::check_token(std::string_view authorization_header) const {
    constexpr std::string_view kBearer = "bearer ";  // a scheme's name is case-insensitive (RFC 7235)
    if (authorization_header.empty()) return "the access token is required (Authorization: Bearer ...)";
    // For a header shorter than the scheme the first comparison already differs, so the second
    // substr, which would throw past the end, is not reached.
    if (lower(authorization_header.substr(0, kBearer.size())) != kBearer ||
        !same_token(authorization_header.substr(kBearer.size()), token_))
        return "wrong access token";
    return {};
}

std::optional<Refusal> AccessRules::admit(std::string_view method, std::string_view path,
                                          std::string_view host_header, std::string_view authorization_header,
                                          std::string_view origin_header) const {
    if (std::string refusal = check_host(host_header); !refusal.empty()) return Refusal{403, refusal};
    if (needs_token(path))
        if (std::string refusal = check_token(authorization_header); !refusal.empty())
            return Refusal{401, refusal, true};
    // GET, HEAD and OPTIONS skip the Origin check, so their handlers must not change state.
    if (method != "GET" && method != "HEAD" && method != "OPTIONS")
        if (std::string refusal = check_origin(origin_header, host_header); !refusal.empty())
            return Refusal{403, refusal};
    return std::nullopt;
}

}  // namespace jb::serve::http

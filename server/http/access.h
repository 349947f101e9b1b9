// Who may reach the loads through HTTP, decided before a request is routed:
// the Host it names (a web page elsewhere must not reach a load through DNS
// rebinding), the Origin of a state-changing request (no other site may
// post to it), and the bearer token. Pure functions over the header values.
#ifndef JOULEBRAKE_SERVE_HTTP_ACCESS_H
#define JOULEBRAKE_SERVE_HTTP_ACCESS_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jb::serve::http {

struct ListenAddress {
    std::string host;  // as given, without brackets: "127.0.0.1", "::1", "localhost"
    int port = 0;      // 0: any free port
};

// "ADDR:PORT" or "[V6]:PORT"; nullopt when malformed.
std::optional<ListenAddress> parse_listen(std::string_view text);

// localhost, *.localhost, 127.0.0.0/8, ::1 (the names a browser resolves to
// this host without asking DNS).
bool is_loopback_host(std::string_view host);

// The host part of a Host header or of an origin's authority, lower-cased,
// without port and brackets; empty when malformed.
std::string host_of_authority(std::string_view authority);

// The API and the metrics: what only the token's holder may read, and no
// cache keeps.
bool needs_token(std::string_view path);

// Why a request is turned away, with the HTTP status to answer.
struct Refusal {
    int status = 403;
    std::string message;
    bool wants_token = false;  // 401: answer with WWW-Authenticate: Bearer
};

class AccessRules {
public:
    AccessRules(std::string token, const ListenAddress &listen, std::vector<std::string> allow_hosts);

    // "" when the Host header names this server, else why not.
    std::string check_host(std::string_view host_header) const;
    // "" when a state-changing request may proceed: no Origin (a program, not
    // a page), or an origin whose host is the request's own.
    std::string check_origin(std::string_view origin_header, std::string_view host_header) const;
    // "" for "Bearer <the token>", the scheme in any case.
    std::string check_token(std::string_view authorization_header) const;

    // All three in their order: the Host, then the token for a path under
    // /api or /metrics (what only the token's holder may read), then the
    // Origin of a state-changing method.
    std::optional<Refusal> admit(std::string_view method, std::string_view path, std::string_view host_header,
                                 std::string_view authorization_header, std::string_view origin_header) const;

private:
    std::string token_;
    std::vector<std::string> hosts_;  // lower-cased, besides the loopback names
};

}  // namespace jb::serve::http

#endif

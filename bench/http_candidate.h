// The HTTP server libraries the server was measured on before its move, each as the least
// server it takes (jb_bench_http_candidate NAME runs one): GET
// /api/loads/<name> answered at once with a fixed snapshot-sized JSON, POST
// /api/loads/<name>/commands queued to a ReplyWorker whose thread answers
// it later, as a load's worker answers a command. The limits are set as a
// production server would set them.
#ifndef JOULEBRAKE_BENCH_HTTP_CANDIDATE_H
#define JOULEBRAKE_BENCH_HTTP_CANDIDATE_H

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace jb::bench {

class ReplyWorker;

inline constexpr int kCandidatePerPeer = 32;        // connections per peer address, as the server's
inline constexpr int kCandidateConnections = 1000;  // in all
inline constexpr std::chrono::seconds kCandidateIdleTimeout{30};

struct CandidateRoutes {
    std::string snapshot;   // the GET's body
    ReplyWorker &commands;  // answers each POST
};

// Each serves on 127.0.0.1 on a port of the system's choosing, calls
// serving(port) once it accepts connections and stops when that returns.
using Serving = std::function<void(int port)>;
void serve_httplib(const CandidateRoutes &routes, const Serving &serving);
void serve_microhttpd(const CandidateRoutes &routes, const Serving &serving);
void serve_beast(const CandidateRoutes &routes, const Serving &serving);

// The routes of the servers without a router of their own (the path
// without its query).
enum class CandidateRoute { snapshot, command, none };
inline CandidateRoute candidate_route(std::string_view method, std::string_view path) {
    constexpr std::string_view prefix = "/api/loads/", commands = "/commands";
    if (!path.starts_with(prefix)) return CandidateRoute::none;
    path.remove_prefix(prefix.size());
    const std::size_t slash = path.find('/');
    if (slash == 0 || path.empty()) return CandidateRoute::none;
    if (slash == std::string_view::npos)
        return method == "GET" ? CandidateRoute::snapshot : CandidateRoute::none;
    return method == "POST" && path.substr(slash) == commands ? CandidateRoute::command
                                                              : CandidateRoute::none;
}

}  // namespace jb::bench

#endif  // JOULEBRAKE_BENCH_HTTP_CANDIDATE_H

// cpp-httplib as joulebrake serve configures it: a pool thread per
// connection (80 of them), TCP_NODELAY, up to 1000 requests per kept-alive
// connection, a second's keep-alive, regex routes; a command's handler
// blocks its connection's thread until the worker has answered.
#include <httplib.h>
#include <sys/socket.h>

#include <stdexcept>
#include <thread>

#include "http_candidate.h"
#include "reply_worker.h"

namespace jb::bench {
namespace {

constexpr int kThreads = 80;   // the server's pool
constexpr int kBacklog = 128;  // the server widens httplib's 5 to this

struct Server : httplib::Server {
    void widen_backlog() { ::listen(svr_sock_, kBacklog); }
};

}  // namespace

void serve_httplib(const CandidateRoutes &routes, const Serving &serving) {
    Server server;
    server.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
    // Set on the listening socket, which Linux's accepted sockets inherit.
    server.set_tcp_nodelay(true);
    server.set_keep_alive_max_count(1000);
    server.set_keep_alive_timeout(1);
    server.Get(R"(/api/loads/([^/]+))", [&](const httplib::Request &, httplib::Response &res) {
        res.set_content(routes.snapshot, "application/json");
    });
    server.Post(R"(/api/loads/([^/]+)/commands)", [&](const httplib::Request &, httplib::Response &res) {
        res.set_content(routes.commands.wait_for_reply(), "application/json");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port < 0) throw std::runtime_error("httplib cannot listen");
    server.widen_backlog();
    std::thread listener([&] { server.listen_after_bind(); });
    serving(port);
    server.stop();
    listener.join();
}

}  // namespace jb::bench

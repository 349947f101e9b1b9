// GNU libmicrohttpd on one epoll thread of its own: a command's connection
// is suspended while the worker answers it, and resumed from the worker's
// thread with the reply in hand.
#include <microhttpd.h>
#include <netinet/in.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "http_candidate.h"
#include "reply_worker.h"

namespace jb::bench {
namespace {

// A request from its head to its reply.
struct Request {
    bool queued = false;  // a command, to the worker
    std::string reply;    // written by the worker before it resumes the connection
};

MHD_Result answer(MHD_Connection *connection, unsigned status, const std::string &body) {
    MHD_Response *response =
        MHD_create_response_from_buffer(body.size(), const_cast<char *>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "application/json");
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued;
}

// Called once the head is in (before any of the body is read: where a
// server checks who asks), once per piece of the body, and once after it.
// A reply queued on the first call closes the connection after it (the body
// is never read), so every route answers on a later one.
MHD_Result on_request(void *cls, MHD_Connection *connection, const char *url, const char *method,
                      const char *, const char *, size_t *upload_size, void **context) {
    const CandidateRoutes &routes = *static_cast<const CandidateRoutes *>(cls);
    auto *request = static_cast<Request *>(*context);
    if (request == nullptr) {
        *context = new Request;
        return MHD_YES;
    }
    if (*upload_size != 0) {
        *upload_size = 0;  // the body, taken
        return MHD_YES;
    }
    switch (candidate_route(method, url)) {
    case CandidateRoute::snapshot: return answer(connection, MHD_HTTP_OK, routes.snapshot);
    case CandidateRoute::none: return answer(connection, MHD_HTTP_NOT_FOUND, "");
    case CandidateRoute::command: break;
    }
    if (request->queued) return answer(connection, MHD_HTTP_OK, request->reply);  // resumed
    request->queued = true;
    MHD_suspend_connection(connection);
    routes.commands.post([connection, request](std::string reply) {
        request->reply = std::move(reply);
        MHD_resume_connection(connection);
    });
    return MHD_YES;
}

void on_completed(void *, MHD_Connection *, void **context, MHD_RequestTerminationCode) {
    delete static_cast<Request *>(*context);
    *context = nullptr;
}

}  // namespace

void serve_microhttpd(const CandidateRoutes &routes, const Serving &serving) {
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::unique_ptr<MHD_Daemon, decltype(&MHD_stop_daemon)> daemon(
        MHD_start_daemon(MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr,
                         &on_request, const_cast<CandidateRoutes *>(&routes), MHD_OPTION_SOCK_ADDR, &loopback,
                         MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(kCandidateIdleTimeout.count()),
                         MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<unsigned>(kCandidatePerPeer),
                         MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(kCandidateConnections),
                         MHD_OPTION_NOTIFY_COMPLETED, &on_completed, nullptr, MHD_OPTION_END),
        &MHD_stop_daemon);
    if (!daemon) throw std::runtime_error("libmicrohttpd cannot listen");
    const MHD_DaemonInfo *info = MHD_get_daemon_info(daemon.get(), MHD_DAEMON_INFO_BIND_PORT);
    if (info == nullptr || info->port == 0) throw std::runtime_error("libmicrohttpd gives no port");
    serving(info->port);
}

}  // namespace jb::bench

/*
 * Answers HTTP requests on a loopback port with one blocking thread. serve accepts a connection,
 * reads one request at a time and sends either the reply built once in the constructor or, for a
 * POST when there is a worker, the worker's. The next connection is accepted when the current one
 * ends. The destructor shuts the sockets down to free the thread from a blocking call before
 * joining it.
 */
#include "floor_server.h"

#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "http_wire.h"
#include "reply_worker.h"
#include "timing.h"

namespace jb::bench {
namespace {

std::string json_reply(const std::string &body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

FloorServer::FloorServer(std::string body, ReplyWorker *worker)
    : reply_(json_reply(body)),
      worker_(worker),
      listen_fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 4) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&address), &size) != 0)
        throw std::runtime_error("the floor HTTP server cannot listen");
    // The port was left 0 in bind, so the system chose one and getsockname read it back.
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
    pthread_getcpuclockid(thread_.native_handle(), &cpu_clock_);
}

FloorServer::~FloorServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    // Set before client_fd_ is taken: a connection accepted meanwhile is either shut down below or
    // stopped by serve's stop_ test before it reads.
    stop_ = true;
    const int fd = client_fd_.exchange(-1);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
}

double FloorServer::cpu_us() const {
    return clock_us(cpu_clock_);
}

void FloorServer::serve() {
    while (!stop_) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        client_fd_ = fd;
        std::string in;
        for (std::size_t size; !stop_ && (size = read_message(fd, in)) > 0;) {
            // Tested before the erase, which removes the method along with the request.
            const bool handed_off = worker_ != nullptr && in.starts_with("POST");
            in.erase(0, size);
            std::string answered;
            if (handed_off) answered = json_reply(worker_->wait_for_reply());
            const std::string &reply = handed_off ? answered : reply_;
            if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
        }
        if (client_fd_.exchange(-1) >= 0) ::close(fd);
    }
}

}  // namespace jb::bench

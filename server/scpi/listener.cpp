// Sockets and threads. Every blocking call is a poll that also watches the
// wake pipe, so a stop reaches each thread wherever it waits.
#include "listener.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "session.h"

namespace jb::scpi {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSendBufferBytes = 64 * 1024;  // the kernel doubles it for its bookkeeping

std::string system_error(const std::string &what) {
    return what + ": " + std::strerror(errno);
}

// One socket address for either family; IPv4-mapped addresses bind as IPv4.
socklen_t to_sockaddr(const ListenAddress &address, sockaddr_storage &out) {
    std::memset(&out, 0, sizeof out);
    if (is_ipv4(address.host)) {
        auto &in = reinterpret_cast<sockaddr_in &>(out);
        in.sin_family = AF_INET;
        in.sin_port = htons(address.port);
        std::memcpy(&in.sin_addr, address.host.data() + 12, 4);
        return sizeof in;
    }
    auto &in6 = reinterpret_cast<sockaddr_in6 &>(out);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(address.port);
    std::memcpy(&in6.sin6_addr, address.host.data(), 16);
    return sizeof in6;
}

uint16_t bound_port(int fd) {
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &length) != 0) return 0;
    if (bound.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in &>(bound).sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6 &>(bound).sin6_port);
}

// Polls fd for events and the wake pipe; false once the wake pipe is
// readable or the time is up (timeout_ms < 0: no limit).
bool wait_for(int fd, short events, int wake, int timeout_ms, short &revents) {
    for (;;) {
        pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
        const int n = ::poll(fds, 2, timeout_ms);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || fds[1].revents != 0) return false;
        revents = fds[0].revents;
        return true;
    }
}

void close_quietly(int fd) {
    if (fd >= 0) ::close(fd);
}

void wake(int fd) {
    const char byte = 0;
    while (::write(fd, &byte, 1) < 0 && errno == EINTR) {
    }
}

}  // namespace

// One poll over the listening sockets of every listener and a wake pipe,
// which a listener coming or going writes so that the set is read again.
struct Listener::Acceptor {
    // The process's, started with its first listener and ended with its
    // last; null with the reason in error.
    static std::shared_ptr<Acceptor> shared(std::string &error) {
        static std::mutex mutex;
        static std::weak_ptr<Acceptor> current;
        std::lock_guard lock(mutex);
        std::shared_ptr<Acceptor> acceptor = current.lock();
        if (acceptor) return acceptor;
        int fds[2] = {-1, -1};
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            error = system_error("SCPI: pipe");
            return nullptr;
        }
        acceptor = std::make_shared<Acceptor>(fds[0], fds[1]);
        current = acceptor;
        return acceptor;
    }

    Acceptor(int read_fd, int write_fd) : wake_read(read_fd), wake_write(write_fd) {
        thread = std::thread([this] { run(); });
    }
    ~Acceptor() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        wake(wake_write);
        thread.join();
        close_quietly(wake_read);
        close_quietly(wake_write);
    }

    void add(Listener *listener) {
        {
            std::lock_guard lock(mutex);
            listeners.push_back(listener);
        }
        wake(wake_write);
    }
    // Once it returns, nothing is accepted for the listener any more.
    void remove(Listener *listener) {
        {
            std::lock_guard lock(mutex);
            std::erase(listeners, listener);
        }
        wake(wake_write);
    }

    void run() {
        std::vector<pollfd> fds;
        std::vector<Listener *> polled;
        bool pause = false;  // out of descriptors: give the clients a moment to leave rather than spin
        for (;;) {
            {
                std::lock_guard lock(mutex);
                if (stopping) return;
                fds.assign(1, {wake_read, POLLIN, 0});
                polled = listeners;
                for (const Listener *l : polled)
                    fds.push_back({l->listen_fd_, static_cast<short>(pause ? 0 : POLLIN), 0});
            }
            if (::poll(fds.data(), fds.size(), pause ? 100 : -1) < 0 && errno != EINTR) return;
            pause = false;
            char drain[64];
            if (fds[0].revents != 0)
                while (::read(wake_read, drain, sizeof drain) > 0) {
                }
            std::lock_guard lock(mutex);
            for (std::size_t i = 0; i < polled.size(); ++i)
                // A listener removed since is skipped; one new at its address
                // finds nothing to accept on its own non-blocking socket.
                if (fds[i + 1].revents != 0 && std::ranges::find(listeners, polled[i]) != listeners.end())
                    pause = !polled[i]->accept_one() || pause;
        }
    }

    std::mutex mutex;
    std::vector<Listener *> listeners;
    bool stopping = false;
    const int wake_read, wake_write;
    std::thread thread;
};

std::unique_ptr<Listener> Listener::start(jb_controller *controller, Options options, std::string &error) {
    const std::string where = options.address.text();
    if (!is_loopback(options.address.host) && options.allow.empty()) {
        error = where +
                ": a listener on a non-loopback address needs an allow-list of peers (SCPI has no "
                "authentication)";
        return nullptr;
    }
    sockaddr_storage address{};
    const socklen_t length = to_sockaddr(options.address, address);
    const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = system_error(where + ": socket");
        return nullptr;
    }
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (address.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    std::shared_ptr<Acceptor> acceptor = Acceptor::shared(error);
    if (!acceptor) {
        close_quietly(fd);
        return nullptr;
    }
    int pipe_fds[2] = {-1, -1};
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), length) != 0 || ::listen(fd, 16) != 0 ||
        ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        error = system_error(where);
        close_quietly(fd);
        return nullptr;
    }
    options.address.port = bound_port(fd);
    return std::unique_ptr<Listener>(
        new Listener(std::move(acceptor), controller, std::move(options), fd, pipe_fds[0], pipe_fds[1]));
}

Listener::Listener(std::shared_ptr<Acceptor> acceptor, jb_controller *controller, Options options,
                   int listen_fd, int wake_read, int wake_write)
    : options_(std::move(options)),
      instrument_(controller, options_.instrument),
      listen_fd_(listen_fd),
      wake_read_(wake_read),
      wake_write_(wake_write),
      acceptor_(std::move(acceptor)) {
    acceptor_->add(this);
}

Listener::~Listener() {
    acceptor_->remove(this);
    instrument_.begin_stop();
    wake(wake_write_);
    {
        std::lock_guard lock(mutex_);
        for (Connection &c : connections_) c.thread.join();
        connections_.clear();
    }
    close_quietly(listen_fd_);
    close_quietly(wake_read_);
    close_quietly(wake_write_);
}

std::size_t Listener::clients() const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const Connection &c : connections_)
        if (!c.finished) ++count;
    return count;
}

void Listener::reap_locked() {
    for (auto it = connections_.begin(); it != connections_.end();) {
        if (!it->finished) {
            ++it;
            continue;
        }
        it->thread.join();
        it = connections_.erase(it);
    }
}

bool Listener::accept_one() {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd =
        ::accept4(listen_fd_, reinterpret_cast<sockaddr *>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return errno != EMFILE && errno != ENFILE;
    const std::optional<Address> address = address_of(peer);
    std::lock_guard lock(mutex_);
    reap_locked();
    // Refused before a byte is read: nothing it sent reaches the load.
    if (!address || !options_.allow.allows(*address) || connections_.size() >= options_.max_clients) {
        ++refused_;
        ::close(fd);
        return true;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Replies are short lines: a fixed send buffer bounds what a client
    // that stops reading holds in the kernel, and makes it stall (and be
    // closed after write_timeout) that much sooner.
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBufferBytes, sizeof kSendBufferBytes);
    Connection &c = connections_.emplace_back();
    c.fd = fd;
    c.thread = std::thread([this, &c] { serve(c); });
    return true;
}

bool Listener::send_line(int fd, std::string line) {
    line += '\n';
    const Clock::time_point deadline = Clock::now() + options_.write_timeout;
    std::size_t sent = 0;
    while (sent < line.size()) {
        const ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        short revents = 0;
        if (left <= 0 || !wait_for(fd, POLLOUT, wake_read_, static_cast<int>(left), revents)) return false;
    }
    return true;
}

void Listener::serve(Connection &connection) {
    const int fd = connection.fd;
    Session session(instrument_);
    std::string line;
    line.reserve(256);
    bool dropping = false;  // inside a line that is too long, until its LF
    char buffer[4096];
    short revents = 0;
    bool open = true;
    // A client that ends no line within idle_timeout gives up its slot, else
    // silent clients could hold them all; bytes of an unended line do not
    // count, so trickling them holds nothing either.
    Clock::time_point idle_deadline = Clock::now() + options_.idle_timeout;
    while (open) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(idle_deadline - Clock::now()).count();
        if (left <= 0 || !wait_for(fd, POLLIN, wake_read_, static_cast<int>(left), revents)) break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n && open; ++i) {
            const char c = buffer[i];
            if (c != '\n') {
                if (dropping) continue;
                if (line.size() >= kMaxLineLength) {
                    dropping = true;
                    line.clear();
                    session.line_too_long();
                    continue;
                }
                line += c;
                continue;
            }
            if (dropping) {
                dropping = false;
            } else {
                const std::string response = session.execute(line);
                line.clear();
                if (!response.empty()) open = send_line(fd, response);
            }
            idle_deadline = Clock::now() + options_.idle_timeout;
        }
    }
    // Finished before the close: a peer that sees the close and connects
    // again finds the slot free.
    connection.finished = true;
    ::close(fd);
}

}  // namespace jb::scpi

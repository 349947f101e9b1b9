/*
 * Opens loopback TCP connections and speaks just enough HTTP/1.1 over them to time a server. A
 * kept-alive client sends one request, reads one whole reply and carries bytes beyond it over to
 * the next read. The held connections are opened one after another, each sending its request
 * straight away, and then a single thread polls them side by side. Pumping is what records answers
 * and closes, so the counts stand as of the last pump. Failures to connect or send throw.
 */
#include "http_wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace jb::bench {

int connect_to(int port, const char *from) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // sin_port stays zero, so the kernel picks the source port and only the address is fixed.
    if (fd >= 0 && from != nullptr) {
        sockaddr_in source{};
        source.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &source.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr *>(&source), sizeof source) != 0)
            throw std::runtime_error(std::string("cannot bind to ") + from);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0)
        throw std::runtime_error("cannot reach 127.0.0.1:" + std::to_string(port));
    return fd;
}

std::size_t read_message(int fd, std::string &in) {
    std::size_t end = std::string::npos, length = 0;
    for (;;) {
        if (end == std::string::npos && (end = in.find("\r\n\r\n")) != std::string::npos) {
            const std::size_t at = in.find("Content-Length: ");
            // A match past the blank line lies in the body, and no match gives npos; both count as
            // length 0. With the blank line found at 96 and a length of 20, end becomes 100 and
            // the message is complete at 120 bytes.
            length = at < end ? std::stoul(in.substr(at + 16)) : 0;
            end += 4;
        }
        if (end != std::string::npos && in.size() >= end + length) return end + length;
        char buffer[16384];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return 0;
        in.append(buffer, static_cast<std::size_t>(n));
    }
}

std::string http_request(const std::string &method, const std::string &path, const std::string &body) {
    std::string text =
        method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kBenchToken + "\r\n";
    // An empty body sends no Content-Length, which HTTP/1.1 reads as a request without a body.
    if (!body.empty())
        text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return text + "\r\n" + body;
}

KeptAliveClient::~KeptAliveClient() {
    ::close(fd_);
}

void KeptAliveClient::exchange(const std::string &request, const char *expect) {
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        throw std::runtime_error("HTTP send failed");
    const std::size_t size = read_message(fd_, in_);
    if (size == 0 || in_.rfind(expect, 0) != 0) throw std::runtime_error("HTTP reply: " + in_.substr(0, 200));
    const bool closing = in_.substr(0, size).find("Connection: close") != std::string::npos;
    // Only this reply goes; bytes that came after it stay for the next read_message.
    in_.erase(0, size);
    if (closing) {
        ::close(fd_);
        fd_ = connect_to(port_);
        ++reconnects_;
    }
}

HeldConnections::HeldConnections(int port, const std::vector<std::string> &requests, int addresses)
    : opened_(std::chrono::steady_clock::now()), last_answer_(opened_), held_(requests.size()) {
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const std::string from = "127.0.0." + std::to_string(2 + i % static_cast<std::size_t>(addresses));
        held_[i].fd = connect_to(port, from.c_str());
        const std::string &text = requests[i];
        if (::send(held_[i].fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("HTTP send failed");
    }
}

HeldConnections::~HeldConnections() {
    for (const Held &h : held_) ::close(h.fd);
}

void HeldConnections::pump(std::chrono::milliseconds time) {
    const auto until = std::chrono::steady_clock::now() + time;
    std::vector<pollfd> fds(held_.size());
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        // poll skips negative descriptors and leaves their revents at 0, so a closed connection
        // neither wakes the loop nor gets read.
        for (std::size_t i = 0; i < held_.size(); ++i)
            fds[i] = {held_[i].closed ? -1 : held_[i].fd, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the deadline check, which ends the loop.
        if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) <= 0) continue;
        for (std::size_t i = 0; i < held_.size(); ++i) {
            if (fds[i].revents == 0) continue;
            Held &h = held_[i];
            char buffer[16384];
            const ssize_t n = ::recv(h.fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                h.closed = true;
                continue;
            }
            // Only the status line counts (a stream's events after it do not).
            if (n <= 0 || h.answered || h.refused) continue;
            h.in.append(buffer, static_cast<std::size_t>(n));
            // 12 is the length of "HTTP/1.1 200"; a shorter piece waits in h.in for more bytes.
            if (h.in.size() < 12) continue;
            h.answered = h.in.starts_with("HTTP/1.1 200");
            h.refused = !h.answered;
            h.in.clear();
            if (h.answered) last_answer_ = std::chrono::steady_clock::now();
        }
    }
}

// Works in slices of 100 ms, but the result runs to the last 200 seen, so the slice that ends the
// wait adds nothing. With no answer at all it is 0, since last_answer_ starts equal to opened_.
double HeldConnections::await_answers(std::chrono::seconds at_most) {
    const auto until = std::chrono::steady_clock::now() + at_most;
    const auto pending = [this] {
        for (const Held &h : held_)
            if (!h.answered && !h.refused && !h.closed) return true;
        return false;
    };
    while (pending() && std::chrono::steady_clock::now() < until) pump(std::chrono::milliseconds(100));
    return std::chrono::duration<double>(last_answer_ - opened_).count();
}

std::size_t HeldConnections::answered_count() const {
    std::size_t n = 0;
    for (const Held &h : held_) n += h.answered;
    return n;
}

std::size_t HeldConnections::open_count() const {
    std::size_t n = 0;
    for (const Held &h : held_) n += !h.closed;
    return n;
}

}  // namespace jb::bench

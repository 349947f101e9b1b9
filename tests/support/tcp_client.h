// A plain TCP client for the tests of a listener (SCPI's; HTTP's, for requests
// that httplib's client never sends): connect (optionally from a chosen
// loopback source address), send bytes, read lines with a deadline, and
// notice when the server has closed the connection.
#ifndef JOULEBRAKE_TESTS_SUPPORT_TCP_CLIENT_H
#define JOULEBRAKE_TESTS_SUPPORT_TCP_CLIENT_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace jb::test {

class TcpClient {
public:
    // Connects to 127.0.0.1:port, from source (an address of 127.0.0.0/8) when given.
    explicit TcpClient(uint16_t port, const char *source = nullptr) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (source != nullptr) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            inet_pton(AF_INET, source, &local.sin_addr);
            ::bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof local);
        }
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&server), sizeof server) == 0;
    }
    ~TcpClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    TcpClient(const TcpClient &) = delete;
    TcpClient &operator=(const TcpClient &) = delete;

    bool connected() const { return connected_; }
    int fd() const { return fd_; }

    // Sends everything; false when the connection failed.
    bool send(const std::string &bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Sends what fits without blocking; the number of bytes taken.
    std::size_t send_some(const std::string &bytes) {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }

    // One line without its LF; nothing when none came within limit or the
    // server closed the connection.
    std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const std::size_t lf = pending_.find('\n');
            if (lf != std::string::npos) {
                std::string line = pending_.substr(0, lf);
                pending_.erase(0, lf + 1);
                return line;
            }
            if (!fill(deadline)) return std::nullopt;
        }
    }

    std::optional<std::string> ask(const std::string &line) {
        if (!send(line + "\n")) return std::nullopt;
        return read_line();
    }

    // True once the server closed the connection (end of file or reset),
    // waiting at most limit; whatever arrives before is dropped.
    bool closed_by_server(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (fill(deadline)) pending_.clear();
        return eof_;
    }

    // Everything the server sent until it closed the connection; nothing
    // when it has not closed it within limit.
    std::optional<std::string> read_until_closed(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (fill(deadline)) {
        }
        if (!eof_) return std::nullopt;
        return std::exchange(pending_, {});
    }

private:
    // Reads what comes before the deadline; false on timeout or end.
    bool fill(std::chrono::steady_clock::time_point deadline) {
        if (eof_) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buffer[65536];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) {
            eof_ = !(n < 0 && errno == EINTR);
            return !eof_;
        }
        pending_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
    bool eof_ = false;
    std::string pending_;
};

}  // namespace jb::test

#endif

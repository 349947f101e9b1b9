#include "http_wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace jb::bench {

int connect_to(int port, const char *from) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
    std::string text = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                       kBenchToken + "\r\n";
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
    in_.erase(0, size);
    if (closing) {
        ::close(fd_);
        fd_ = connect_to(port_);
    }
}

}  // namespace jb::bench

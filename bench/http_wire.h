// HTTP/1.1 on loopback as the benchmark's clients speak it: a connection,
// one message read by its Content-Length, a kept-alive client, and the
// requests they send. Shared by the HTTP rows and the floor server.
#ifndef JOULEBRAKE_BENCH_HTTP_WIRE_H
#define JOULEBRAKE_BENCH_HTTP_WIRE_H

#include <cstddef>
#include <string>

namespace jb::bench {

// The bearer token of the servers the benchmark starts.
inline constexpr const char *kBenchToken = "b3ac4e5e2f1d4c7a9e8f6b5a4c3d2e1f";

// A connection to the loopback port, from the given loopback address when
// one is given (servers hold so many connections per address); throws when
// it cannot.
int connect_to(int port, const char *from = nullptr);

// Reads one HTTP message (head, then Content-Length bytes of body) from fd
// into in, past whatever of it is there already; its length, or 0 when the
// peer closed first.
std::size_t read_message(int fd, std::string &in);

// A request with the benchmark's token, and a JSON body when one is given.
std::string http_request(const std::string &method, const std::string &path, const std::string &body = "");

// A kept-alive client as a browser's or requests.Session's: Linux's default
// delayed ACKs, one send per request; it opens a new connection when the
// server closes one.
class KeptAliveClient {
public:
    explicit KeptAliveClient(int port) : port_(port), fd_(connect_to(port)) {}
    ~KeptAliveClient();
    KeptAliveClient(const KeptAliveClient &) = delete;
    KeptAliveClient &operator=(const KeptAliveClient &) = delete;

    // The reply's status line must start with expect.
    void exchange(const std::string &request, const char *expect);

private:
    int port_, fd_;
    std::string in_;
};

}  // namespace jb::bench

#endif  // JOULEBRAKE_BENCH_HTTP_WIRE_H

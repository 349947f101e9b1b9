// HTTP/1.1 on loopback as the benchmark's clients speak it: a connection,
// one message read by its Content-Length, a kept-alive client, and the
// requests they send. Shared by the HTTP rows and the floor server.
#ifndef JOULEBRAKE_BENCH_HTTP_WIRE_H
#define JOULEBRAKE_BENCH_HTTP_WIRE_H

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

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
    // How many times the server has closed the connection after a reply.
    int reconnects() const { return reconnects_; }

private:
    int port_, fd_;
    int reconnects_ = 0;
    std::string in_;
};

// Hundreds of connections opened at once, each from one of so many loopback
// addresses (127.0.0.2 on) and each having sent its request at once, then
// read side by side: how many were answered, how soon, how many stay open.
class HeldConnections {
public:
    // One connection per request, requests[i] sent on connection i.
    HeldConnections(int port, const std::vector<std::string> &requests, int addresses);
    ~HeldConnections();
    HeldConnections(const HeldConnections &) = delete;
    HeldConnections &operator=(const HeldConnections &) = delete;

    // Reads whatever comes on every connection for the time given.
    void pump(std::chrono::milliseconds time);
    // Pumps until each has its answer or has been closed without, at most
    // for the time given; the seconds from the first connect to the last answer.
    double await_answers(std::chrono::seconds at_most);

    // Whether connection i was answered with a 200 (anything else: refused), or has been closed.
    bool answered(std::size_t i) const { return held_[i].answered; }
    bool closed(std::size_t i) const { return held_[i].closed; }
    std::size_t answered_count() const;
    std::size_t open_count() const;

private:
    struct Held {
        int fd = -1;
        std::string in;
        bool answered = false, refused = false, closed = false;
    };
    std::chrono::steady_clock::time_point opened_, last_answer_;
    std::vector<Held> held_;
};

}  // namespace jb::bench

#endif  // JOULEBRAKE_BENCH_HTTP_WIRE_H

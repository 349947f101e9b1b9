// A listener in this process on a free loopback port and a plain blocking
// TCP client: what a VISA socket resource does, without an interpreter's
// own cost in the figures.
#include "scpi_round_trip.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "listener.h"
#include "peers.h"
#include "stats.h"
#include "timing.h"

namespace jb::bench {
namespace {

// A blocking connection with one query outstanding at a time. The same client times the SCPI
// listener and the echo floor, so its own cost is in both figures.
class LineClient {
public:
    explicit LineClient(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
        const int one = 1;
        // Without this, Nagle's algorithm could hold a short query back while earlier data is
        // unacknowledged, and the delay would count as round-trip time.
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr *>(&server), sizeof server) != 0)
            throw std::runtime_error(std::string("connect to the SCPI listener: ") + std::strerror(errno));
    }
    ~LineClient() { ::close(fd_); }
    LineClient(const LineClient &) = delete;
    LineClient &operator=(const LineClient &) = delete;

    // Sends the query and reads its response line.
    std::string ask(const std::string &query) {
        const std::string line = query + "\n";
        if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
            throw std::runtime_error("SCPI send failed");
        std::string response;
        char c = 0;
        // One byte per recv means that nothing beyond the newline is taken, so no buffer has to be
        // carried to the next query. The reply "12.000\n" costs seven calls and comes back as
        // "12.000", without its newline.
        for (;;) {
            const ssize_t n = ::recv(fd_, &c, 1, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw std::runtime_error("the SCPI listener closed the connection");
            if (c == '\n') return response;
            response += c;
        }
    }

private:
    int fd_;
};

// The floor of a query: one blocking thread that answers each line with a
// reply of a reading's size, as fast as TCP on loopback allows.
class EchoServer {
public:
    // Binding with port 0 lets the kernel choose a free port, which getsockname then reads back.
    // The socket listens before the thread starts, so a client can connect as soon as the
    // constructor returns, even if accept has not been reached yet.
    EchoServer() : listen_fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr *>(&address), size) != 0 ||
            ::listen(listen_fd_, 1) != 0 ||
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&address), &size) != 0)
            throw std::runtime_error("cannot listen for the echo floor");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~EchoServer() {
        ::shutdown(listen_fd_, SHUT_RDWR);
        if (client_fd_ >= 0) ::shutdown(client_fd_, SHUT_RDWR);
        // The shutdowns end a blocked accept or recv on Linux. The descriptors are closed only
        // after the join, since a closed number could be reused while the thread still passes it
        // to a call.
        thread_.join();
        ::close(listen_fd_);
        if (client_fd_ >= 0) ::close(client_fd_);
    }
    EchoServer(const EchoServer &) = delete;
    EchoServer &operator=(const EchoServer &) = delete;

    uint16_t port() const { return port_; }

private:
    // Serves a single connection and then returns; a second client would connect into the backlog
    // and get no answer.
    void serve() {
        client_fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client_fd_ < 0) return;
        const int one = 1;
        setsockopt(client_fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        static constexpr char kReply[] = "12.000\n";
        char buffer[256];
        for (;;) {
            const ssize_t n = ::recv(client_fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            // Sends one reply for each recv that holds a newline, not one per line, which suits a
            // client that waits for its answer before asking again. The size minus one leaves out
            // the string's terminating null.
            if (std::memchr(buffer, '\n', static_cast<std::size_t>(n)) != nullptr &&
                ::send(client_fd_, kReply, sizeof kReply - 1, MSG_NOSIGNAL) < 0)
                return;
        }
    }

    int listen_fd_;
    int client_fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace

void scpi_round_trips(const std::string &path, int rounds, int exchanges, int warmup, Table &table) {
    // The server's default poll interval: polls fall among the timed queries as they would.
    const ConnectedController controller(path, 500);
    // The controller is declared before the listener that uses it and the listener before its
    // client, so destruction runs the other way: client, listener, controller.
    scpi::Listener::Options options;
    std::string error;
    options.address = *scpi::parse_listen_address("127.0.0.1:0", error);
    const std::unique_ptr<scpi::Listener> listener = scpi::Listener::start(controller.get(), options, error);
    if (!listener) throw std::runtime_error("SCPI listener: " + error);
    LineClient client(listener->address().port);
    // Proves the whole path once before anything is timed, and leaves a report for the first FETCh
    // to return.
    if (client.ask("MEAS:VOLT?").empty()) throw std::runtime_error("MEASure:VOLTage? gave nothing");

    // Looks at the first character only: "12.000" passes, while an empty line, an error text or a
    // value with a leading minus sign ends the benchmark.
    const auto expect_number = [](const std::string &response) {
        if (response.empty() || response[0] < '0' || response[0] > '9')
            throw std::runtime_error("SCPI answered '" + response + "'");
    };
    EchoServer echo_server;
    LineClient echo(echo_server.port());
    Series fetch, measure, direct, floor;
    // Each round times all four in turn, so a slow spell of the machine tends to touch them all,
    // and entry i of every round_median_us belongs to the same round. The per-round comparisons
    // below rely on that pairing.
    for (int r = 0; r < rounds; ++r) {
        floor.add(time_batch(exchanges, warmup, CLOCK_PROCESS_CPUTIME_ID,
                             [&](int) { expect_number(echo.ask("MEAS:VOLT?")); }));
        fetch.add(time_batch(exchanges, warmup, CLOCK_PROCESS_CPUTIME_ID,
                             [&](int) { expect_number(client.ask("FETC:VOLT?")); }));
        measure.add(time_batch(exchanges, warmup, CLOCK_PROCESS_CPUTIME_ID,
                               [&](int) { expect_number(client.ask("MEAS:VOLT?")); }));
        direct.add(time_batch(exchanges, warmup, CLOCK_PROCESS_CPUTIME_ID, [&](int) {
            jb_command_request request{};
            request.kind = JB_CMD_GET_REPORT;
            uint64_t id = 0;
            jb_command_outcome outcome{};
            // The id filled in by the queue call is what the wait asks for. A command that
            // completed with a nonzero result also throws, so a failed exchange never counts as a
            // fast one.
            if (jb_controller_queue(controller.get(), &request, &id, nullptr, nullptr, 0) != 0 ||
                jb_controller_wait_command(controller.get(), id, 5000, &outcome) != 0 || outcome.result != 0)
                throw std::runtime_error("get_report through the controller failed");
        }));
    }
    // With round medians of 1000 µs for MEASure, 600 µs for the controller and 200 µs for the
    // echo, over gets 1000 − 900 = 100, just within its limit, and ratio gets 1000 / 800 = 1.25,
    // beyond its limit of 1.2.
    std::vector<double> over;  // MEASure − 1.5 × controller, per round
    std::vector<double> ratio;  // MEASure / (TCP echo + controller), per round
    for (std::size_t i = 0; i < measure.round_median_us.size(); ++i) {
        over.push_back(measure.round_median_us[i] - 1.5 * direct.round_median_us[i]);
        ratio.push_back(measure.round_median_us[i] / (floor.round_median_us[i] + direct.round_median_us[i]));
    }

    // Only the rows with a limit carry a verdict, and it is taken from the median; the others give
    // the figures these are compared with. The last column of the two per-round rows is taken over
    // one value per round, not per exchange.
    table.add("SCPI FETCh:VOLTage? round trip, client on the same host", us(median(fetch.latency_us)),
              us(p99(fetch.latency_us)), "≤ 100 µs", median(fetch.latency_us) <= 100);
    table.add("SCPI MEASure:VOLTage? round trip", us(median(measure.latency_us)),
              us(p99(measure.latency_us)));
    table.add("controller get_report round trip, queued and waited for", us(median(direct.latency_us)),
              us(p99(direct.latency_us)));
    table.add("MEASure − 1.5 × controller, per round", us(median(over)), us(p99(over)), "≤ 100 µs",
              median(over) <= 100);
    table.add("TCP echo on loopback, one blocking thread: query to its line", us(median(floor.latency_us)),
              us(p99(floor.latency_us)));
    table.add("MEASure / (TCP echo + controller), per round", format("%.2f", median(ratio)),
              format("%.2f", p99(ratio)), "≤ 1.2", median(ratio) <= 1.2);
}

}  // namespace jb::bench

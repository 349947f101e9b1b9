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
#include <vector>

#include "listener.h"
#include "peers.h"
#include "stats.h"
#include "timing.h"

namespace jb::bench {
namespace {

class LineClient {
public:
    explicit LineClient(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
        const int one = 1;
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

}  // namespace

void scpi_round_trips(const std::string &path, int rounds, int exchanges, int warmup, Table &table) {
    // The server's default poll interval: polls fall among the timed queries as they would.
    const ConnectedController controller(path, 500);
    scpi::Listener::Options options;
    std::string error;
    options.address = *scpi::parse_listen_address("127.0.0.1:0", error);
    const std::unique_ptr<scpi::Listener> listener = scpi::Listener::start(controller.get(), options, error);
    if (!listener) throw std::runtime_error("SCPI listener: " + error);
    LineClient client(listener->address().port);
    if (client.ask("MEAS:VOLT?").empty()) throw std::runtime_error("MEASure:VOLTage? gave nothing");

    const auto expect_number = [](const std::string &response) {
        if (response.empty() || response[0] < '0' || response[0] > '9')
            throw std::runtime_error("SCPI answered '" + response + "'");
    };
    Series fetch, measure, direct;
    for (int r = 0; r < rounds; ++r) {
        fetch.add(time_batch(exchanges, warmup, CLOCK_PROCESS_CPUTIME_ID,
                             [&](int) { expect_number(client.ask("FETC:VOLT?")); }));
        measure.add(time_batch(exchanges, warmup, CLOCK_PROCESS_CPUTIME_ID,
                               [&](int) { expect_number(client.ask("MEAS:VOLT?")); }));
        direct.add(time_batch(exchanges, warmup, CLOCK_PROCESS_CPUTIME_ID, [&](int) {
            jb_command_request request{};
            request.kind = JB_CMD_GET_REPORT;
            uint64_t id = 0;
            jb_command_outcome outcome{};
            if (jb_controller_queue(controller.get(), &request, &id, nullptr, nullptr, 0) != 0 ||
                jb_controller_wait_command(controller.get(), id, 5000, &outcome) != 0 || outcome.result != 0)
                throw std::runtime_error("get_report through the controller failed");
        }));
    }
    std::vector<double> over;  // MEASure − 1.5 × controller, per round
    for (std::size_t i = 0; i < measure.round_median_us.size(); ++i)
        over.push_back(measure.round_median_us[i] - 1.5 * direct.round_median_us[i]);

    table.add("SCPI FETCh:VOLTage? round trip, client on the same host", us(median(fetch.latency_us)),
              us(p99(fetch.latency_us)), "≤ 100 µs", median(fetch.latency_us) <= 100);
    table.add("SCPI MEASure:VOLTage? round trip", us(median(measure.latency_us)),
              us(p99(measure.latency_us)));
    table.add("controller get_report round trip, queued and waited for", us(median(direct.latency_us)),
              us(p99(direct.latency_us)));
    table.add("MEASure − 1.5 × controller, per round", us(median(over)), us(p99(over)), "≤ 100 µs",
              median(over) <= 100);
}

}  // namespace jb::bench

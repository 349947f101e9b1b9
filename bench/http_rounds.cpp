// The HTTP front-end against its floors, in interleaved rounds.
#include "http_rounds.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "floor_server.h"
#include "http_wire.h"
#include "peers.h"
#include "scratch_dir.h"
#include "stats.h"
#include "timing.h"

namespace jb::bench {

// joulebrake serve as a process on one simulated load "a" (the default
// 500 ms poll), with the benchmark's token.
struct ServedLoad {
    // The members start in declaration order: the simulator prints its port, the directory is
    // made, and both go into the server's arguments. Then the server's own first line is read.
    ServedLoad()
        : sim({JB_BENCH_SIM}),
          directory("jb-bench-http-XXXXXX"),
          server(arguments(sim.read_line(std::chrono::seconds(10)), directory.path)) {
        std::smatch match;
        const std::string line = server.read_line(std::chrono::seconds(10));
        // The server is told to listen on port 0, so the port it got is known from what it prints:
        // an address ending in :41873/ gives 41873.
        if (!std::regex_search(line, match, std::regex(R"(127\.0\.0\.1:(\d+)/)")))
            throw std::runtime_error("the server printed no address: " + line);
        port = std::stoi(match[1].str());
    }
    // Static, because it runs while the members are still being initialised, before server exists.
    static std::vector<std::string> arguments(const std::string &sim_port, const std::string &dir) {
        const std::string token_file = dir + "/token";
        const std::string token = kBenchToken;
        // The file has mode 0600 from its creation, before the token is written, and O_EXCL
        // refuses one that already exists.
        const int fd = ::open(token_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, token.data(), token.size()) != static_cast<ssize_t>(token.size()))
            throw std::runtime_error("cannot write the token file");
        ::close(fd);
        return {JB_BENCH_TOOL,  "--open-delay",      "0",        "serve",
                "--load",       "a=" + sim_port,     "--listen", "127.0.0.1:0",
                "--db",         dir + "/history.db", "--socket", "",
                "--token-file", token_file};
    }

    ChildProcess sim;
    ScratchDir directory;  // outlives the server
    ChildProcess server;
    int port = 0;
};

// Measures a command through the server beside its two parts: the same exchange with a bare HTTP
// server, and a set_remote on a controller in this process. The snapshot GET has a floor of its
// own. Each round runs the five batches in turn, so a slow spell tends to touch both sides of a
// ratio.
void http_rounds(int rounds, int exchanges, int warmup, Table &table) {
    // The controller in this process gets a simulator of its own, apart from the one behind the
    // server.
    ChildProcess own_sim({JB_BENCH_SIM});
    const std::string own_port = own_sim.read_line(std::chrono::seconds(10));
    const ServedLoad served;
    const ChildProcess &server = served.server;
    const int http_port = served.port;
    // 500 matches the server's default poll interval, so both sides carry the same polling in
    // their CPU.
    const ConnectedController controller(own_port, 500);

    KeptAliveClient client(http_port);
    const std::string snapshot_request = http_request("GET", "/api/loads/a");
    // Until the server's load has connected and reported.
    for (int i = 0;; ++i) {
        // Each attempt uses a new connection, closed after one reply. Attempts are 50 ms apart,
        // and the one with i = 200 gives up, after 200 sleeps or about 10 s plus the requests' own
        // time.
        const int fd = connect_to(http_port);
        std::string in;
        ::send(fd, snapshot_request.data(), snapshot_request.size(), MSG_NOSIGNAL);
        const std::size_t size = read_message(fd, in);
        ::close(fd);
        // Connected is not enough: the reply must also hold a report, or the snapshot taken next
        // could be shorter than those measured later.
        if (size > 0 && in.find("\"state\":\"connected\"") != std::string::npos &&
            in.find("\"report\":null") == std::string::npos)
            break;
        if (i == 200) throw std::runtime_error("the server's load never reported");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::string snapshot_body;
    {
        const int fd = connect_to(http_port);
        std::string in;
        ::send(fd, snapshot_request.data(), snapshot_request.size(), MSG_NOSIGNAL);
        const std::size_t size = read_message(fd, in);
        ::close(fd);
        // head is the offset of the body, just past the blank line, and size ends the message, so
        // bytes read beyond it would stay out of the body.
        const std::size_t head = in.find("\r\n\r\n") + 4;
        snapshot_body = in.substr(head, size - head);
    }
    const std::string command_body = R"({"kind":"set_remote","remote":true})";
    const std::string command_request = http_request("POST", "/api/loads/a/commands?wait=5", command_body);
    // This floor has no worker and replies at once, so it accounts for HTTP alone; the
    // controller's share is measured separately in own.
    FloorServer command_floor(R"({"id":1,"ok":true,"error":"","error_kind":"none"})");
    FloorServer snapshot_floor(snapshot_body);
    // A floor server handles one connection at a time, so each gets a single client for all its
    // rounds.
    KeptAliveClient command_floor_client(command_floor.port());
    KeptAliveClient snapshot_floor_client(snapshot_floor.port());

    const auto server_cpu = [&] { return process_cpu_seconds(server.pid()) * 1e6; };
    Series command, floor, own, snapshot, snapshot_floor_series;
    for (int r = 0; r < rounds; ++r) {
        command.add(cpu_batch(exchanges, warmup, server_cpu,
                              [&](int) { client.exchange(command_request, "HTTP/1.1 200"); }));
        floor.add(cpu_batch(
            exchanges, warmup, [&] { return command_floor.cpu_us(); },
            [&](int) { command_floor_client.exchange(command_request, "HTTP/1.1 200"); }));
        // The CPU reading covers this whole process, so it includes the calling thread and the
        // controller's worker.
        own.add(cpu_batch(exchanges, warmup, process_cpu_us, [&](int i) {
            uint64_t id = 0;
            // Even exchanges switch remote on and odd ones off. The command is only queued here;
            // the wait below asks for it by id and, like ?wait=5, allows 5 s.
            if (jb_controller_queue_set_remote(controller.get(), i % 2 == 0, &id) != 0)
                throw std::runtime_error("set_remote through the controller failed");
            jb_command_outcome outcome{};
            if (jb_controller_wait_command(controller.get(), id, 5000, &outcome) != 0 || outcome.result != 0)
                throw std::runtime_error("set_remote through the controller failed");
        }));
        snapshot.add(cpu_batch(exchanges, warmup, server_cpu,
                               [&](int) { client.exchange(snapshot_request, "HTTP/1.1 200"); }));
        snapshot_floor_series.add(cpu_batch(
            exchanges, warmup, [&] { return snapshot_floor.cpu_us(); },
            [&](int) { snapshot_floor_client.exchange(snapshot_request, "HTTP/1.1 200"); }));
    }
    // With 150 µs for the command, 60 for the floor and 40 for the controller, a round's ratio is
    // 150 / 100 = 1.5, within the limit of 2.
    const std::vector<double> latency =
        ratios(command.round_median_us, floor.round_median_us, own.round_median_us);
    const std::vector<double> cpu = ratios(command.cpu_us, floor.cpu_us, own.cpu_us);
    const std::vector<double> get = ratios(snapshot.round_median_us, snapshot_floor_series.round_median_us);
    const std::string kept = "HTTP, kept-alive client with delayed ACKs: ";
    table.add(kept + "command (set_remote, ?wait=5) round trip", us(median(command.latency_us)),
              us(p99(command.latency_us)), "p99 ≤ 1 ms", p99(command.latency_us) <= 1000);
    table.add(kept + "the floor: a one-thread C HTTP server's round trip, a reply of the same size",
              us(median(floor.latency_us)), us(p99(floor.latency_us)));
    table.add(kept + "the controller's own set_remote round trip", us(median(own.latency_us)),
              us(p99(own.latency_us)));
    table.add(kept + "command / (floor + controller), latency per round", format("%.2f", median(latency)),
              format("%.2f", p99(latency)), "≤ 2", median(latency) <= 2);
    table.add(kept + "CPU per command: server, floor server, controller (caller and worker)",
              us(median(command.cpu_us)) + ", " + us(median(floor.cpu_us)) + ", " + us(median(own.cpu_us)),
              "");
    table.add(kept + "server CPU / (floor server + controller), per round", format("%.2f", median(cpu)),
              format("%.2f", p99(cpu)), "≤ 2", median(cpu) <= 2);
    table.add(kept + "GET /api/loads/a (" + std::to_string(snapshot_body.size()) + " bytes) round trip",
              us(median(snapshot.latency_us)), us(p99(snapshot.latency_us)));
    table.add(kept + "GET snapshot / the floor server's same reply, latency per round",
              format("%.2f", median(get)), format("%.2f", p99(get)), "≤ 3", median(get) <= 3);
}

void http_idle_connections(Table &table, int seconds) {
    constexpr int kIdle = 500, kStreams = 64, kAddresses = 24;  // 24 addresses: 24 connections each at most
    const ServedLoad served;
    // The streams take indices 0 to 63 and resize appends 500 plain GETs behind them; the counting
    // loop tells the two apart by index.
    std::vector<std::string> requests(kStreams, http_request("GET", "/api/loads/a/events"));
    requests.resize(kStreams + kIdle, http_request("GET", "/api/loads/a"));
    HeldConnections held(served.port, requests, kAddresses);
    const double took_s = held.await_answers(std::chrono::minutes(1));
    std::size_t answered = 0, streams = 0, open = 0;
    for (std::size_t i = 0; i < kIdle + kStreams; ++i) {
        const bool stream = i < kStreams;
        // A stream has to be answered and still open to count. For a plain connection the two are
        // counted separately, since the server may close it after answering.
        streams += stream && held.answered(i) && !held.closed(i);
        answered += !stream && held.answered(i);
        open += !stream && !held.closed(i);
    }
    // At rest: the streams followed, the idle connections as the server left them.
    // Past the keep-alive timeout and the pool's idle end, so the threads
    // that served the idle connections have gone: the sum over the live
    // threads would lose their time while it is taken.
    held.pump(std::chrono::seconds(7));
    const double before = process_cpu_seconds(served.server.pid());
    const auto start = std::chrono::steady_clock::now();
    held.pump(std::chrono::seconds(seconds));
    // Seconds of CPU over seconds elapsed: 0.05 s used in 5 s is 1 %, the most the last row
    // accepts.
    const double share = (process_cpu_seconds(served.server.pid()) - before) /
                         std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() *
                         100;

    const std::string label = "HTTP, " + std::to_string(kIdle) + " kept-alive connections and " +
                              std::to_string(kStreams) + " event streams opened at once: ";
    table.add(label + "connections answered, in how long, and how many the server still held then",
              std::to_string(answered) + " of " + std::to_string(kIdle) + format(" in %.1f s", took_s),
              std::to_string(open) + " open", "all answered", answered == kIdle);
    table.add(label + "event streams answered and open",
              std::to_string(streams) + " of " + std::to_string(kStreams), "", "all", streams == kStreams);
    table.add(label + "server CPU at rest over " + std::to_string(seconds) + " s (1 load at 2 polls/s)",
              format("%.2f %%", share), "", "≤ 1 % of a core", share <= 1.0);
}

}  // namespace jb::bench

/*
 * Compares minimal HTTP servers, each a child process, by latency and CPU. http_candidates starts
 * them together, sends GETs and POSTs to one after another in each round, and collects the results
 * in each Candidate's two Series; round_rows then sets them against the floor's. After those
 * servers are destroyed, idle_rows starts a fresh process for each kind except the floor and
 * measures it with 500 connections left open. The candidate and client lists belong together by
 * index.
 */
#include "http_candidates.h"

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.h"
#include "http_wire.h"
#include "stats.h"
#include "timing.h"

namespace jb::bench {
namespace {

constexpr int kRestSeconds = 5;  // with the idle connections open

struct Kind {
    const char *name;   // jb_bench_http_candidate's argument
    const char *label;  // in the table
};

// The floor has to stay first: round_rows takes the front candidate as the one to compare with.
// Candidates keep references into this array.
constexpr Kind kKinds[] = {
    {"floor", "the floor (one blocking thread)"},
    {"httplib", "cpp-httplib 0.11 (a thread per connection)"},
    {"microhttpd", "libmicrohttpd (one epoll thread)"},
#if JB_BENCH_BEAST
    {"beast", "Boost.Beast (one io_context thread)"},
#endif
};

// One candidate's server and what the rounds measured of it.
struct Candidate {
    // process is declared before port and so starts first; its first line of output is the port.
    explicit Candidate(const Kind &of)
        : kind(of),
          process({JB_BENCH_HTTP_CANDIDATE, of.name}),
          port(std::stoi(process.read_line(std::chrono::seconds(10)))) {}

    double cpu_us() const { return process_cpu_clock_us(process.pid()); }

    const Kind &kind;
    ChildProcess process;
    int port;
    Series get, post;
};

std::string pair(double a, double b, const char *pattern) {
    return format(pattern, a) + ", " + format(pattern, b);
}

// Ratios are taken round against round, so a spell that slows the machine for a whole round
// affects both sides. The floor gets its plain rows but no ratio to itself.
void round_rows(const std::vector<std::unique_ptr<Candidate>> &candidates,
                const std::vector<std::unique_ptr<KeptAliveClient>> &clients, std::size_t snapshot_size,
                Table &table) {
    const Candidate &floor = *candidates.front();
    const std::string kept = "HTTP candidates, kept-alive: ";
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const Candidate *c = candidates[i].get();
        const std::string label = kept + c->kind.label + ": ";
        table.add(label + "GET /api/loads/a (" + std::to_string(snapshot_size) + " bytes) round trip",
                  us(median(c->get.latency_us)), us(p99(c->get.latency_us)));
        table.add(label + "POST .../commands, answered by another thread, round trip (connections the " +
                      "server closed: " + std::to_string(clients[i]->reconnects()) + ")",
                  us(median(c->post.latency_us)), us(p99(c->post.latency_us)));
        table.add(label + "server CPU per GET, per POST (median and p99 of the rounds)",
                  pair(median(c->get.cpu_us), median(c->post.cpu_us), "%.1f µs"),
                  pair(p99(c->get.cpu_us), p99(c->post.cpu_us), "%.1f µs"));
        if (c == &floor) continue;
        const auto get = ratios(c->get.round_median_us, floor.get.round_median_us);
        const auto post = ratios(c->post.round_median_us, floor.post.round_median_us);
        const auto get_cpu = ratios(c->get.cpu_us, floor.get.cpu_us);
        const auto post_cpu = ratios(c->post.cpu_us, floor.post.cpu_us);
        table.add(label + "GET / the floor's, latency per round", format("%.2f", median(get)),
                  format("%.2f", p99(get)), "≤ 3", median(get) <= 3);
        table.add(label + "POST / the floor's, latency per round", format("%.2f", median(post)),
                  format("%.2f", p99(post)), "≤ 2", median(post) <= 2);
        // The limit is applied to the median POST ratio.
        table.add(label + "server CPU / the floor's per round: GET, POST",
                  pair(median(get_cpu), median(post_cpu), "%.2f"), pair(p99(get_cpu), p99(post_cpu), "%.2f"),
                  "≤ 2", median(post_cpu) <= 2);
    }
}

// 500 kept-alive connections opened at once on a fresh server, each asking
// for a snapshot, then left open and idle.
void idle_rows(const Kind &kind, int rest_seconds, Table &table) {
    constexpr int kIdle = 500, kAddresses = 24;  // 21 connections per address, within 32
    // A new process, so the connections and memory of the rounds do not count here.
    const Candidate candidate(kind);
    HeldConnections held(candidate.port, std::vector<std::string>(kIdle, http_request("GET", "/api/loads/a")),
                         kAddresses);
    const double took_s = held.await_answers(std::chrono::minutes(1));
    const std::size_t answered = held.answered_count();
    // What an idle server costs: the answers' work over, its timers running.
    held.pump(std::chrono::seconds(1));
    const double before = candidate.cpu_us();
    const auto start = std::chrono::steady_clock::now();
    held.pump(std::chrono::seconds(rest_seconds));
    // Processor time over wall time, both in microseconds: 5,000 µs used during 5 s is 0.1 %. The
    // elapsed time is measured, so a pump that overruns rest_seconds does not distort the share.
    const double share =
        (candidate.cpu_us() - before) /
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() * 100;
    const pid_t pid = candidate.process.pid();
    const std::string label =
        std::string("HTTP candidates, ") + std::to_string(kIdle) + " idle connections: " + kind.label + ": ";
    // answered was counted before the rest and open_count is read after it, so connections closed
    // while idle show as a difference. The six seconds of rest are well short of
    // kCandidateIdleTimeout.
    table.add(label + "all answered a GET? in how long; how many it holds at rest",
              std::to_string(answered) + " of " + std::to_string(kIdle) + format(" in %.3f s", took_s),
              std::to_string(held.open_count()) + " open", "all answered", answered == kIdle);
    table.add(label + "server CPU at rest over " + std::to_string(rest_seconds) +
                  " s; its threads, resident memory",
              format("%.3f %%", share),
              std::to_string(process_status_number(pid, "Threads:")) + " threads, " +
                  format("%.1f MiB", static_cast<double>(process_status_number(pid, "VmRSS:")) / 1024));
}

}  // namespace

void http_candidates(int rounds, int exchanges, int warmup, Table &table) {
    std::vector<std::unique_ptr<Candidate>> candidates;
    std::vector<std::unique_ptr<KeptAliveClient>> clients;
    for (const Kind &kind : kKinds) candidates.push_back(std::make_unique<Candidate>(kind));
    const std::string get = http_request("GET", "/api/loads/a");
    const std::string post =
        http_request("POST", "/api/loads/a/commands?wait=5", R"({"kind":"set_remote","remote":true})");
    // One reply is fetched for its size alone, over a connection closed before the kept-alive
    // clients are made.
    std::string reply;
    {
        const int fd = connect_to(candidates.front()->port);
        ::send(fd, get.data(), get.size(), MSG_NOSIGNAL);
        const std::size_t size = read_message(fd, reply);
        ::close(fd);
        reply.resize(size);
    }
    // After that one: the floor serves one connection at a time.
    for (const auto &c : candidates) clients.push_back(std::make_unique<KeptAliveClient>(c->port));
    for (int r = 0; r < rounds; ++r) {
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            Candidate &c = *candidates[i];
            KeptAliveClient &client = *clients[i];
            // CPU is read from the candidate's own process, so the client's work in this one is
            // not counted.
            const auto cpu = [&c] { return c.cpu_us(); };
            c.get.add(cpu_batch(exchanges, warmup, cpu, [&](int) { client.exchange(get, "HTTP/1.1 200"); }));
            c.post.add(
                cpu_batch(exchanges, warmup, cpu, [&](int) { client.exchange(post, "HTTP/1.1 200"); }));
        }
    }
    // The body's size is the whole reply less its head. The floor's head for a 1,020-byte body is
    // 73 bytes, with the blank line found at 69, so 1,093 - (69 + 4) = 1,020.
    round_rows(candidates, clients, reply.size() - (reply.find("\r\n\r\n") + 4), table);
    // Clients go before their servers, and both before the idle runs, so that the candidates of
    // the rounds do not compete with the one at rest.
    clients.clear();
    candidates.clear();
    // string_view makes the test below compare text; two plain char pointers would be compared by
    // address.
    for (const Kind &kind : kKinds)
        if (kind.name != std::string_view("floor"))
            idle_rows(kind, kRestSeconds, table);  // the floor holds one
}

}  // namespace jb::bench

// The least an HTTP server can do: one thread, blocking sockets, one
// connection at a time, each request answered with a fixed reply in one
// send. Its thread's CPU can be read from outside.
#ifndef JOULEBRAKE_BENCH_FLOOR_SERVER_H
#define JOULEBRAKE_BENCH_FLOOR_SERVER_H

#include <time.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>

namespace jb::bench {

class ReplyWorker;

class FloorServer {
public:
    // Every request gets body.
    explicit FloorServer(std::string body) : FloorServer(std::move(body), nullptr) {}
    // A GET gets get_body; a POST the worker's reply, waited for on the
    // serving thread as a blocking server waits for a load's worker.
    FloorServer(std::string get_body, ReplyWorker &worker) : FloorServer(std::move(get_body), &worker) {}
    ~FloorServer();
    FloorServer(const FloorServer &) = delete;
    FloorServer &operator=(const FloorServer &) = delete;

    int port() const { return port_; }
    double cpu_us() const;

private:
    FloorServer(std::string body, ReplyWorker *worker);
    void serve();

    std::string reply_;
    ReplyWorker *worker_;
    int listen_fd_;
    int port_ = 0;
    std::atomic<int> client_fd_{-1};
    std::atomic<bool> stop_{false};
    clockid_t cpu_clock_{};
    std::thread thread_;
};

}  // namespace jb::bench

#endif  // JOULEBRAKE_BENCH_FLOOR_SERVER_H

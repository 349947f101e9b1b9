// The ways of running one exchange with the load that the benchmark compares:
// the least a program can do on the port, the library's direct call, a
// command through the controller, and pyserial in a separate process. Each
// runs a batch of exchanges and returns their latencies and CPU cost.
#ifndef JOULEBRAKE_BENCH_PEERS_H
#define JOULEBRAKE_BENCH_PEERS_H

#include <string>
#include <vector>

#include "child_process.h"
#include "joulebrake/controller.h"

namespace jb::bench {

struct Batch {
    std::vector<double> latency_us;  // one per timed exchange
    double cpu_us_per_exchange = 0;
};

// Raw termios, one byte 0x00 written, read until seven bytes have come.
Batch floor_batch(const std::string &path, int count, int warmup);
// The same with tcflush(TCIFLUSH) before the write, as every frame command
// of the library must: what remains between this and direct is the library's.
Batch floor_flush_batch(const std::string &path, int count, int warmup);
// jb_get_report on a port opened with jb_open.
Batch direct_report_batch(const std::string &path, int count, int warmup);
// jb_set_remote, alternately on and off.
Batch direct_set_remote_batch(const std::string &path, int count, int warmup);
// jb_controller_queue_set_remote, then waiting until it has completed. The
// CPU is the whole process's: the caller and the worker.
Batch controller_set_remote_batch(const std::string &path, int count, int warmup);

// What any design with a worker thread pays on this machine: a caller wakes
// a thread through a condition variable and sleeps until woken back. The CPU
// is the whole process's, both threads.
Batch handoff_batch(int count, int warmup);

// A Python script kept running across batches (pyserial_report.py,
// python_package_peer.py): a line "COUNT WARMUP" in, a batch's figures out.
class PythonPeer {
public:
    // name prefixes its failures; argv starts the script.
    PythonPeer(std::string name, const std::vector<std::string> &argv);
    Batch batch(int count, int warmup);

private:
    std::string name_;
    ChildProcess process_;
};

// A controller that is started and has connected; stopped when it goes away.
class ConnectedController {
public:
    // Throws std::runtime_error when it does not connect within five seconds.
    ConnectedController(const std::string &path, int poll_interval_ms);
    ~ConnectedController();
    ConnectedController(const ConnectedController &) = delete;
    ConnectedController &operator=(const ConnectedController &) = delete;

    jb_controller *get() const { return controller_; }
    jb_controller_snapshot snapshot() const;
    // Waits until the command with this id has run; throws on a timeout.
    void wait_completed(uint64_t id, jb_controller_snapshot &snapshot) const;

private:
    std::string path_;  // borrowed by the controller until it stops
    jb_controller *controller_ = nullptr;
};

// CPU time of the whole process, every thread, in microseconds.
double process_cpu_us();

}  // namespace jb::bench

#endif  // JOULEBRAKE_BENCH_PEERS_H

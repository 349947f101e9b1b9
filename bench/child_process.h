// A helper process of the benchmark (a simulator, the pyserial peer): started
// with pipes on its standard input and output, read line by line, measured
// from /proc, and stopped when the handle goes away.
#ifndef JOULEBRAKE_BENCH_CHILD_PROCESS_H
#define JOULEBRAKE_BENCH_CHILD_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace jb::bench {

class ChildProcess {
public:
    // Starts argv[0] with argv; throws std::runtime_error when it cannot.
    explicit ChildProcess(const std::vector<std::string> &argv);
    // Closes its input (helpers that read stdin end on that), then SIGTERM.
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    pid_t pid() const { return pid_; }
    void write_line(const std::string &line);
    // One line of its output without the newline; throws when it does not
    // come within the timeout or the process ends first.
    std::string read_line(std::chrono::milliseconds timeout);
    // CPU time of all its threads so far, in seconds.
    double cpu_seconds() const;

private:
    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    std::string pending_;
};

// Sum of the run times of every thread of a process (/proc/PID/task/*/schedstat).
double process_cpu_seconds(pid_t pid);
// CPU time of a process through its CPU clock (clock_getcpuclockid), the
// threads that have ended included, in microseconds.
double process_cpu_clock_us(pid_t pid);
// A number in /proc/PID/status: key "Threads:", or "VmRSS:" (in KiB).
long process_status_number(pid_t pid, const std::string &key);

}  // namespace jb::bench

#endif  // JOULEBRAKE_BENCH_CHILD_PROCESS_H

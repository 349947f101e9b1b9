// The wake-up latency of the two waits, measured from the report's own
// monotonic stamp (report_time_us, taken as the worker reads the frame) to
// the moment the waiting thread holds the snapshot that shows it.
#include "event_wake.h"

#include <poll.h>
#include <time.h>

#include <stdexcept>
#include <vector>

#include "peers.h"
#include "stats.h"
#include "timing.h"

namespace jb::bench {
namespace {

constexpr int kPollMs = 5;
constexpr int kReportsPerRound = 100;

double monotonic_us() {
    return clock_us(CLOCK_MONOTONIC);
}

// Waits for the next report with `wait` and adds its latency; the thread's
// CPU over the round, per report, goes into cpu_us.
template <typename Wait>
void round_of(jb_controller *c, Wait &&wait, std::vector<double> &latency_us, std::vector<double> &cpu_us) {
    jb_controller_snapshot s;
    // Gives the first wait a sequence number to go beyond, and keeps a report that is already
    // there from being counted as new.
    jb_controller_get_snapshot(c, &s);
    const double cpu_start = clock_us(CLOCK_THREAD_CPUTIME_ID);
    for (int seen = 0; seen < kReportsPerRound;) {
        const uint64_t reports = s.report_seq;
        if (!wait(s.update_seq)) throw std::runtime_error("no update within a second");
        jb_controller_get_snapshot(c, &s);
        // Read after the snapshot has been copied, so the latency includes the copy and not just
        // the wake-up.
        const double now = monotonic_us();
        // An update need not bring a new report. If the report number has not moved, the loop
        // waits again without adding a sample.
        if (s.report_seq == reports) continue;
        latency_us.push_back(now - static_cast<double>(s.report_time_us));
        ++seen;
    }
    // Covers the whole round, wake-ups without a new report included, and shares it among the
    // reports: 1500 µs over 100 reports is 15 µs.
    cpu_us.push_back((clock_us(CLOCK_THREAD_CPUTIME_ID) - cpu_start) / kReportsPerRound);
}

}  // namespace

void event_wake_rows(const std::string &port, int rounds, Table &table) {
    const ConnectedController controller(port, kPollMs);
    jb_controller *c = controller.get();
    const int fd = jb_controller_event_fd(c);
    std::vector<double> cond_latency, fd_latency, cond_cpu, fd_cpu, ratios;
    // Hands over the last sequence number seen, so an update that came between the snapshot and
    // this call is not slept through.
    const auto cond_wait = [c](uint64_t seen) {
        return jb_controller_wait_for_update(c, seen, 1000, nullptr) == 0;
    };
    // The descriptor knows nothing of sequence numbers, so each wake-up is acknowledged; left
    // pending, it would make the next poll return at once. A timeout and a poll error both give
    // false, which ends the round with an exception.
    const auto fd_wait = [c, fd](uint64_t) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 1000) != 1) return false;
        return jb_controller_event_ack(c, nullptr) == 0;
    };
    // Both waits take a turn in every round, so a slow change in the machine's load falls on both.
    for (int r = 0; r < rounds; ++r) {
        // The vectors grow over all rounds, so these mark where this round's samples begin: 0,
        // then 100, then 200.
        const std::size_t cond_from = cond_latency.size(), fd_from = fd_latency.size();
        round_of(c, cond_wait, cond_latency, cond_cpu);
        jb_controller_event_ack(c, nullptr);  // what the other wait let pile up
        round_of(c, fd_wait, fd_latency, fd_cpu);
        const std::vector<double> cond_round(cond_latency.begin() + static_cast<std::ptrdiff_t>(cond_from),
                                             cond_latency.end());
        const std::vector<double> fd_round(fd_latency.begin() + static_cast<std::ptrdiff_t>(fd_from),
                                           fd_latency.end());
        // Compares medians within one round, then keeps the quotient: 30 µs against 25 µs gives
        // 1.2. The limit below is checked against the median of these, so one disturbed round
        // weighs little.
        ratios.push_back(median(fd_round) / median(cond_round));
    }
    const std::string label = "report to waiting caller, " + std::to_string(kPollMs) + " ms poll: ";
    table.add(label + "jb_controller_wait_for_update (condvar)", us(median(cond_latency)),
              us(p99(cond_latency)));
    table.add(label + "poll() on jb_controller_event_fd", us(median(fd_latency)), us(p99(fd_latency)));
    table.add("event descriptor / condvar, wake latency", format("%.3f", median(ratios)),
              format("%.3f", p99(ratios)), "≤ 1.5", median(ratios) <= 1.5);
    table.add("waiting caller's CPU per report: condvar, event descriptor",
              us(median(cond_cpu)) + ", " + us(median(fd_cpu)), us(p99(cond_cpu)) + ", " + us(p99(fd_cpu)));
}

void python_update_rows(const std::string &port, int rounds, Table &table) {
    // Both peers are started once, before the loop, and stay up for all rounds, so the batches
    // reuse running processes.
    PythonPeer thread("python updates-thread",
                      {JB_BENCH_PACKAGE_PYTHON, JB_BENCH_PACKAGE_SCRIPT, port, "updates-thread"});
    PythonPeer aio("python updates-aio",
                   {JB_BENCH_PACKAGE_PYTHON, JB_BENCH_PACKAGE_SCRIPT, port, "updates-aio"});
    Series threaded, looped;
    for (int r = 0; r < rounds; ++r) {
        // The same alternation as in the rows above, with equal batches for the thread and for
        // aio.
        threaded.add(thread.batch(kReportsPerRound, 20));
        looped.add(aio.batch(kReportsPerRound, 20));
    }
    std::vector<double> cpu_ratio;
    // Pairs the two series by index, which relies on both having gained the same number of CPU
    // values in the same order.
    for (std::size_t i = 0; i < threaded.cpu_us.size(); ++i)
        cpu_ratio.push_back(looped.cpu_us[i] / threaded.cpu_us[i]);
    const std::string label = "Python, " + std::to_string(kPollMs) + " ms poll: ";
    table.add(label + "Controller.wait_for_update in a thread: report to snapshot",
              us(median(threaded.latency_us)), us(p99(threaded.latency_us)));
    table.add(label + "joulebrake.aio updates(): report to snapshot", us(median(looped.latency_us)),
              us(p99(looped.latency_us)));
    table.add(label + "the following thread's CPU per update: wait_for_update, aio",
              us(median(threaded.cpu_us)) + ", " + us(median(looped.cpu_us)),
              us(p99(threaded.cpu_us)) + ", " + us(p99(looped.cpu_us)));
    // Given without a limit, so this ratio is reported but cannot fail.
    table.add("Python aio / threaded wait_for_update, CPU per update", format("%.3f", median(cpu_ratio)),
              format("%.3f", p99(cpu_ratio)));
}

}  // namespace jb::bench

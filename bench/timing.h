// Timing a batch of exchanges (the latency of each and the CPU per
// exchange) and collecting the batches of a peer over the rounds. Shared by
// every peer of the benchmark.
#ifndef JOULEBRAKE_BENCH_TIMING_H
#define JOULEBRAKE_BENCH_TIMING_H

#include <time.h>

#include <chrono>
#include <cstddef>
#include <vector>

#include "peers.h"
#include "stats.h"

namespace jb::bench {

inline double clock_us(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// Untimed warm-up first, so the batch sees a port and caches already in use.
template <class Exchange>
Batch time_batch(int count, int warmup, clockid_t cpu_clock, Exchange &&exchange) {
    using Clock = std::chrono::steady_clock;
    for (int i = 0; i < warmup; ++i) exchange(i);
    Batch batch;
    batch.latency_us.resize(static_cast<std::size_t>(count));
    const double cpu_start = clock_us(cpu_clock);
    for (int i = 0; i < count; ++i) {
        const Clock::time_point start = Clock::now();
        exchange(warmup + i);
        batch.latency_us[static_cast<std::size_t>(i)] =
            std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    }
    batch.cpu_us_per_exchange = (clock_us(cpu_clock) - cpu_start) / count;
    return batch;
}

// A batch whose CPU per exchange is what cpu_us() reads, whatever it reads
// (another process's clock, a server thread's), after the untimed warm-up.
template <class Exchange, class Cpu>
Batch cpu_batch(int count, int warmup, Cpu &&cpu_us, Exchange &&exchange) {
    for (int i = 0; i < warmup; ++i) exchange(i);
    const double before = cpu_us();
    Batch batch = time_batch(count, 0, CLOCK_THREAD_CPUTIME_ID, exchange);
    batch.cpu_us_per_exchange = (cpu_us() - before) / count;
    return batch;
}

// Per round: a / (b + c), c left out when empty.
inline std::vector<double> ratios(const std::vector<double> &a, const std::vector<double> &b,
                                  const std::vector<double> &c = {}) {
    std::vector<double> out;
    for (std::size_t i = 0; i < a.size(); ++i) out.push_back(a[i] / (b[i] + (c.empty() ? 0 : c[i])));
    return out;
}

// The batches of one peer over the rounds.
struct Series {
    std::vector<double> latency_us;  // every timed exchange of every round
    std::vector<double> round_median_us;
    std::vector<double> cpu_us;  // per exchange, one per round

    void add(const Batch &batch) {
        latency_us.insert(latency_us.end(), batch.latency_us.begin(), batch.latency_us.end());
        round_median_us.push_back(median(batch.latency_us));
        cpu_us.push_back(batch.cpu_us_per_exchange);
    }
};

}  // namespace jb::bench

#endif  // JOULEBRAKE_BENCH_TIMING_H

// Order statistics over the samples of a benchmark.
#ifndef JOULEBRAKE_BENCH_STATS_H
#define JOULEBRAKE_BENCH_STATS_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <vector>

namespace jb::bench {

// The nearest-rank q-quantile (0 < q <= 1) of the samples.
inline double quantile(std::vector<double> samples, double q) {
    if (samples.empty()) throw std::runtime_error("quantile of no samples");
    const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(samples.size())));
    const std::size_t index = std::clamp<std::size_t>(rank, 1, samples.size()) - 1;
    std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(index), samples.end());
    return samples[index];
}

inline double median(const std::vector<double> &samples) {
    return quantile(samples, 0.5);
}
inline double p99(const std::vector<double> &samples) {
    return quantile(samples, 0.99);
}
// The low tail, for figures where less is worse (polls achieved).
inline double p1(const std::vector<double> &samples) {
    return quantile(samples, 0.01);
}

}  // namespace jb::bench

#endif  // JOULEBRAKE_BENCH_STATS_H

// The library's clock, the monotonic one (CLOCK_MONOTONIC), which nobody can
// set: the controller's deadlines and the times it stamps on reports
// (report_time_us), and the procedures' times measured against those stamps.
#ifndef JOULEBRAKE_SRC_COMMON_CLOCK_H
#define JOULEBRAKE_SRC_COMMON_CLOCK_H

#include <chrono>
#include <cstdint>

namespace jb::detail {

template <typename Unit>
uint64_t monotonic_since_start() {
    const auto elapsed = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<Unit>(elapsed).count());
}

}  // namespace jb::detail

inline uint64_t jb_now_ms() { return jb::detail::monotonic_since_start<std::chrono::milliseconds>(); }
inline uint64_t jb_now_us() { return jb::detail::monotonic_since_start<std::chrono::microseconds>(); }

#endif  // JOULEBRAKE_SRC_COMMON_CLOCK_H

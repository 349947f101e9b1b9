// The controller's clock: monotonic time and deadlines.
#include <chrono>

#include "controller_internal.h"

namespace {

template <typename Unit>
uint64_t since_start() {
    const auto elapsed = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<Unit>(elapsed).count());
}

}  // namespace

uint64_t jb_now_ms() { return since_start<std::chrono::milliseconds>(); }

uint64_t jb_now_us() { return since_start<std::chrono::microseconds>(); }

uint64_t jb_deadline_after(uint64_t now, int32_t interval_ms) {
    if (interval_ms >= 0) return now + static_cast<uint64_t>(interval_ms);
    // The monotonic clock starts near boot, so a negative interval could
    // reach below 0 and wrap into a deadline that never comes.
    const uint64_t back = static_cast<uint64_t>(-static_cast<int64_t>(interval_ms));
    return now > back ? now - back : 0;
}

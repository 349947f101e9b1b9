// The controller's deadlines on the monotonic clock.
#include "controller_internal.h"

uint64_t jb_deadline_after(uint64_t now, int32_t interval_ms) {
    if (interval_ms >= 0) return now + static_cast<uint64_t>(interval_ms);
    // The monotonic clock starts near boot, so a negative interval could
    // reach below 0 and wrap into a deadline that never comes.
    const uint64_t back = static_cast<uint64_t>(-static_cast<int64_t>(interval_ms));
    return now > back ? now - back : 0;
}

// When watch and discharge print a row. Their controller polls more often
// than the rows they print (see kQuickPollMs), so that the first row comes as
// soon as the load answers and a cut-off or a lost link is seen within a
// tenth of a second; rows then follow on a fixed grid of the interval.
#ifndef JOULEBRAKE_HOST_ROW_SCHEDULE_H
#define JOULEBRAKE_HOST_ROW_SCHEDULE_H

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace jb::host {

inline constexpr uint32_t kQuickPollMs = 100;

// The controller's poll interval for rows interval_ms apart.
inline uint32_t quick_poll_ms(uint32_t interval_ms) {
    return std::min(interval_ms, kQuickPollMs);
}

class RowSchedule {
public:
    using Clock = std::chrono::steady_clock;
    explicit RowSchedule(uint32_t interval_ms) : interval_(interval_ms) {}

    // True when a report taken at `now` is due as a row. The first always
    // is; half a poll early counts, so polling jitter never skips a row.
    bool due(Clock::time_point now) {
        if (!started_) {
            started_ = true;
            next_ = now + interval_;
            return true;
        }
        if (now + slack() < next_) return false;
        while (next_ <= now + slack()) next_ += interval_;
        return true;
    }

private:
    std::chrono::milliseconds slack() const {
        return std::chrono::milliseconds(quick_poll_ms(static_cast<uint32_t>(interval_.count())) / 2);
    }

    std::chrono::milliseconds interval_;
    bool started_ = false;
    Clock::time_point next_{};
};

}  // namespace jb::host

#endif

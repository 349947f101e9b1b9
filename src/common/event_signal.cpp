// The eventfd behind the controller's and the procedures' event descriptors.
#include "event_signal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace jb::detail {

EventSignal::~EventSignal() {
    if (fd_ >= 0) ::close(fd_);
}

bool EventSignal::open() noexcept {
    fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return fd_ >= 0;
}

// The counter holds at most 2 (a write that came after the read of an
// acknowledgement, then the next one), so no write can block or overflow,
// and the non-blocking descriptor never makes a call wait; their results
// say nothing new.
bool EventSignal::mark_locked() noexcept {
    if (raised_ || fd_ < 0) return false;
    raised_ = true;
    return true;
}

void EventSignal::signal() noexcept {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
}

void EventSignal::clear_locked() noexcept {
    if (fd_ < 0) return;
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(fd_, &count, sizeof count);
    raised_ = false;
}

}  // namespace jb::detail

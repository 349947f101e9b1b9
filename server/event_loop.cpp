// The loads' event loop: epoll over their descriptors and one eventfd that
// pokes and the stop write to.
#include "event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "failure.h"

namespace jb::serve {
namespace {

using namespace std::chrono;

constexpr int kMaxEvents = 64;

int timeout_until(EventLoop::Clock::time_point due) {
    if (due == EventLoop::Clock::time_point::max()) return -1;
    const auto now = EventLoop::Clock::now();
    if (due <= now) return 0;  // before the subtraction: min() - now overflows
    const auto left = ceil<milliseconds>(due - now).count();
    return static_cast<int>(std::min<milliseconds::rep>(left, 60'000));
}

}  // namespace

EventLoop::Source::Source(Source &&other) noexcept
    : loop_(std::exchange(other.loop_, nullptr)), id_(other.id_) {}

EventLoop::Source &EventLoop::Source::operator=(Source &&other) noexcept {
    if (this != &other) {
        reset();
        loop_ = std::exchange(other.loop_, nullptr);
        id_ = other.id_;
    }
    return *this;
}

EventLoop::Source::~Source() {
    reset();
}

void EventLoop::Source::reset() {
    if (loop_ != nullptr) std::exchange(loop_, nullptr)->remove(id_);
}

void EventLoop::Source::poke() {
    if (loop_ != nullptr) loop_->poke(id_);
}

EventLoop::EventLoop() {
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event wake_event{};
    wake_event.events = EPOLLIN;
    wake_event.data.u64 = 0;
    if (epoll_fd_ < 0 || wake_fd_ < 0 || ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &wake_event) != 0) {
        const std::string reason = std::strerror(errno);
        if (epoll_fd_ >= 0) ::close(epoll_fd_);
        if (wake_fd_ >= 0) ::close(wake_fd_);
        host::fail("cannot watch the loads: " + reason);
    }
    thread_ = std::thread([this] { run(); });
}

EventLoop::~EventLoop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake();
    thread_.join();
    ::close(wake_fd_);
    ::close(epoll_fd_);
}

EventLoop::Source EventLoop::add(int fd, Handler handler) {
    std::lock_guard lock(mutex_);
    const uint64_t id = next_id_++;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = id;
    if (fd >= 0 && ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0)
        host::fail(std::string("cannot watch a load: ") + std::strerror(errno));
    entries_.emplace(id, Entry{fd, std::move(handler)});
    wake();
    return Source(this, id);
}

void EventLoop::remove(uint64_t id) {
    // The loop holds the lock while a handler runs, so once this has it the
    // handler is not running and never will again.
    std::lock_guard lock(mutex_);
    const auto entry = entries_.find(id);
    if (entry == entries_.end()) return;
    if (entry->second.fd >= 0) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, entry->second.fd, nullptr);
    entries_.erase(entry);
}

void EventLoop::poke(uint64_t id) {
    {
        std::lock_guard lock(poked_mutex_);
        poked_.push_back(id);
    }
    // A handler's poke is seen before the loop waits again: no wake-up.
    if (std::this_thread::get_id() != loop_thread_.load()) wake();
}

void EventLoop::take_pokes_locked() {
    std::vector<uint64_t> poked;
    {
        std::lock_guard poked_lock(poked_mutex_);
        poked.swap(poked_);
    }
    for (const uint64_t id : poked)
        if (const auto entry = entries_.find(id); entry != entries_.end())
            entry->second.due = Clock::time_point::min();
}

void EventLoop::wake() const {
    const uint64_t one = 1;
    // A full counter is a wake already pending.
    [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof one);
}

void EventLoop::run() {
    loop_thread_ = std::this_thread::get_id();
    std::vector<epoll_event> events(kMaxEvents);
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        take_pokes_locked();  // the handlers' own, from the round before
        Clock::time_point next = Clock::time_point::max();
        for (const auto &[id, entry] : entries_) next = std::min(next, entry.due);
        lock.unlock();
        const int n = ::epoll_wait(epoll_fd_, events.data(), kMaxEvents, timeout_until(next));
        lock.lock();
        if (n < 0 && errno != EINTR) break;  // an epoll of our own does not fail otherwise
        const auto now = Clock::now();
        for (int k = 0; k < n; ++k) {
            // A copy: epoll_event is packed, so its data is no place to bind a reference to.
            const uint64_t id = events[static_cast<std::size_t>(k)].data.u64;
            if (id == 0) {
                uint64_t count;
                [[maybe_unused]] const ssize_t got = ::read(wake_fd_, &count, sizeof count);
                continue;
            }
            const auto entry = entries_.find(id);
            if (entry != entries_.end()) entry->second.due = Clock::time_point::min();
        }
        take_pokes_locked();
        for (auto &[id, entry] : entries_)
            if (entry.due <= now && !stopping_) entry.due = entry.handler();
    }
}

}  // namespace jb::serve

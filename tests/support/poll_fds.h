// poll() on a few descriptors, as a caller's event loop waits on the
// library's event descriptors beside its own.
#ifndef JOULEBRAKE_TESTS_SUPPORT_POLL_FDS_H
#define JOULEBRAKE_TESTS_SUPPORT_POLL_FDS_H

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <vector>

namespace jb::test {

// The revents of each descriptor once poll returns (all 0 on a timeout);
// a negative limit waits without one.
inline std::vector<short> poll_fds(const std::vector<int> &fds, std::chrono::milliseconds limit) {
    std::vector<pollfd> entries;
    for (int fd : fds) entries.push_back({fd, POLLIN, 0});
    int n = 0;
    do {
        n = ::poll(entries.data(), entries.size(), static_cast<int>(limit.count()));
    } while (n < 0 && errno == EINTR);
    std::vector<short> revents;
    for (const pollfd &e : entries) revents.push_back(e.revents);
    return revents;
}

inline bool readable(int fd, std::chrono::milliseconds limit = std::chrono::milliseconds(0)) {
    return (poll_fds({fd}, limit)[0] & POLLIN) != 0;
}

// A caller's own stop: an eventfd written once.
class StopFd {
public:
    StopFd() : fd_(::eventfd(0, EFD_CLOEXEC)) {}
    ~StopFd() { ::close(fd_); }
    StopFd(const StopFd &) = delete;
    StopFd &operator=(const StopFd &) = delete;
    int fd() const { return fd_; }
    void signal() const {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
    }

private:
    int fd_;
};

}  // namespace jb::test

#endif  // JOULEBRAKE_TESTS_SUPPORT_POLL_FDS_H

// Stop signals through a signalfd.
#include "stop_signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "failure.h"

namespace jb::cli {

// The signals must be blocked for the signalfd to receive them; unblocked, their default action
// would end the process.
StopSignals::StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // An inherited "ignore" would discard the signals before the fd saw them.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    // pthread_sigmask returns its error number, so the message uses that and not errno.
    if (const int error = pthread_sigmask(SIG_BLOCK, &set, nullptr); error != 0)
        fail(std::string("cannot block SIGINT and SIGTERM: ") + std::strerror(error));
    // Non-blocking lets received() return at once when nothing is pending.
    fd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd_ < 0) fail(std::string("signalfd failed: ") + std::strerror(errno));
}

StopSignals::~StopSignals() {
    ::close(fd_);
}

// The number is kept in first_, because reading the fd consumes the signal. Later calls return it
// without reading again.
int StopSignals::received() {
    signalfd_siginfo info;
    while (first_ == 0 && ::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        first_ = static_cast<int>(info.ssi_signo);
    return first_;
}

int StopSignals::wait(int timeout_ms) {
    // A signal already consumed no longer makes the fd readable, so polling first could sleep
    // through it.
    if (received() != 0) return first_;
    pollfd entry{fd_, POLLIN, 0};
    // An interrupted poll starts again with the full timeout.
    while (::poll(&entry, 1, timeout_ms) < 0 && errno == EINTR) {
    }
    return received();
}

}  // namespace jb::cli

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

namespace jb::host {

// Receives stop signals as records on a signalfd. The signals are blocked before the descriptor
// opens, since an unblocked one would take its default action; received, wait and count then all
// go through drain, which updates first_ and count_.
StopSignals::StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        sigaddset(&set, signal_number);
        // An inherited "ignore" would discard the signal before the fd saw it.
        std::signal(signal_number, SIG_DFL);
    }
    // pthread_sigmask returns its error number and does not set errno.
    if (const int error = pthread_sigmask(SIG_BLOCK, &set, nullptr); error != 0)
        fail(std::string("cannot block SIGINT, SIGTERM, SIGHUP and SIGQUIT: ") + std::strerror(error));
    fd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd_ < 0) fail(std::string("signalfd failed: ") + std::strerror(errno));
}

StopSignals::~StopSignals() {
    ::close(fd_);
}

void StopSignals::drain() {
    signalfd_siginfo info;
    // The descriptor is non-blocking, so read fails once it is empty and ends the loop. A signal
    // repeated while still pending is merged, so two quick SIGINTs may count as one.
    while (::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (first_ == 0) first_ = static_cast<int>(info.ssi_signo);
        ++count_;
    }
}

int StopSignals::received() {
    drain();
    return first_;
}

int StopSignals::wait(int timeout_ms) {
    // A signal drained earlier no longer makes the descriptor readable, so poll alone would miss
    // it.
    if (received() != 0) return first_;
    pollfd entry{fd_, POLLIN, 0};
    while (::poll(&entry, 1, timeout_ms) < 0 && errno == EINTR) {
    }
    return received();
}

unsigned StopSignals::count() {
    drain();
    return count_;
}

}  // namespace jb::host

#include "port_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "failure.h"
#include "joulebrake/ports.h"

namespace jb::serve {

bool wants_port_watch(const Loads &loads) {
    for (const auto &load : loads.all())
        if (load->settings().port.rfind(JB_SERIAL_NAME_PREFIX, 0) == 0) return true;
    return false;
}

PortWatch::PortWatch(const Loads &loads, const std::string &dev_root) : loads_(loads) {
    dirs_[0] = dev_root.empty() ? "/dev" : dev_root;
    dirs_[1] = dirs_[0] + "/serial";
    dirs_[2] = dirs_[1] + "/by-id";
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    stop_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (inotify_ < 0 || stop_ < 0) {
        const std::string reason = std::strerror(errno);
        if (inotify_ >= 0) ::close(inotify_);
        if (stop_ >= 0) ::close(stop_);
        host::fail("cannot watch " + dirs_[2] + " for loads plugged in: " + reason);
    }
    arm();
    thread_ = std::thread([this] { run(); });
}

PortWatch::~PortWatch() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(inotify_);
    ::close(stop_);
}

// Each directory is watched once it exists: /dev always, serial/ and by-id/
// from the first USB serial port on (and again after udev removed them with
// the last one). True when by-id/ is watched anew: links made in it before
// the watch are new ports too.
bool PortWatch::arm() {
    bool by_id_anew = false;
    for (int i = 0; i < 3; ++i) {
        if (watches_[i] >= 0) continue;
        watches_[i] = ::inotify_add_watch(inotify_, dirs_[i].c_str(), IN_CREATE | IN_MOVED_TO);
        by_id_anew = i == 2 && watches_[i] >= 0;
    }
    return by_id_anew;
}

// True when a port may have appeared: a link in by-id/, or by-id/ itself.
bool PortWatch::read_events() {
    alignas(inotify_event) char buffer[4096];
    bool appeared = false;
    for (;;) {
        const ssize_t n = ::read(inotify_, buffer, sizeof buffer);
        if (n <= 0) return appeared;  // EAGAIN: all read
        for (ssize_t at = 0; at < n;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            for (int i = 0; i < 3; ++i) {
                if (event->wd != watches_[i]) continue;
                if (event->mask & IN_IGNORED) watches_[i] = -1;  // the directory went
                if (event->mask & (IN_CREATE | IN_MOVED_TO)) appeared = appeared || i >= 1;
            }
        }
    }
}

void PortWatch::run() {
    for (;;) {
        pollfd fds[2] = {{inotify_, POLLIN, 0}, {stop_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        const bool appeared = read_events();
        if (!arm() && !appeared) continue;
        for (const auto &load : loads_.all())
            if (!load->snapshot().connected) jb_controller_reconnect_now(load->controller());
    }
}

}  // namespace jb::serve

// Hot-plug: udev's DEV_ROOT/serial/by-id watched with inotify. A link that
// appears there is a USB serial port that udev has finished with (its rules
// ran, its permissions are set), so every load that is not connected tries at
// once instead of at its next retry; a load named serial:SERIAL finds its new
// socket that way. An unplugged load needs no watch: its next poll fails and
// it shows as disconnected.
#ifndef JOULEBRAKE_SERVE_PORT_WATCH_H
#define JOULEBRAKE_SERVE_PORT_WATCH_H

#include <string>
#include <thread>

#include "loads.h"

namespace jb::serve {

// Whether the loads want a watch: one of them is named by serial number.
bool wants_port_watch(const Loads &loads);

class PortWatch {
public:
    // Starts watching DEV_ROOT (empty: /dev) on a thread of its own; the
    // directories may come later (udev makes serial/by-id with the first
    // such port). Throws host::Failure when inotify cannot be had.
    PortWatch(const Loads &loads, const std::string &dev_root);
    ~PortWatch();  // stops the thread; before the loads go
    PortWatch(const PortWatch &) = delete;
    PortWatch &operator=(const PortWatch &) = delete;

private:
    void run();
    bool arm();
    bool read_events();

    const Loads &loads_;
    std::string dirs_[3];  // DEV_ROOT, DEV_ROOT/serial, DEV_ROOT/serial/by-id
    int watches_[3] = {-1, -1, -1};
    int inotify_ = -1;
    int stop_ = -1;  // an eventfd: the destructor writes it
    std::thread thread_;
};

}  // namespace jb::serve

#endif

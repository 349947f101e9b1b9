// One controller for the length of a long-running command. Its destructor
// stops the controller with safe_on_stop, so every way out of the command,
// an exception included, switches an open load off and releases remote.
#ifndef JOULEBRAKE_TOOLS_SESSION_H
#define JOULEBRAKE_TOOLS_SESSION_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "joulebrake/controller.h"
#include "options.h"
#include "stop_signals.h"

namespace jb::cli {

class Session {
public:
    // Starts the controller; the StopSignals must already exist so that the
    // worker thread is born with the stop signals blocked.
    Session(const CommonOptions &options, uint32_t poll_interval_ms, StopSignals &signals);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Waits for the first connection: true once connected, false when a stop
    // signal came first. Throws Failure with the controller's text when the
    // first attempt fails.
    bool connect();

    // Waits for the next publication, at most timeout, and takes a fresh copy.
    const jb_controller_snapshot &next(std::chrono::milliseconds timeout);
    const jb_controller_snapshot &snapshot() const { return snapshot_; }

    // Queues one command and waits until it has run. Throws Failure with the
    // library's text when the queue refuses it (a target beyond the limits)
    // or the device fails it.
    using QueueFunction = std::function<int(jb_controller *, uint64_t *)>;
    void run(const QueueFunction &queue);

    // Load off, then remote off, waiting long enough for a reconnection when
    // the link is down. True when the device confirmed both.
    bool make_safe();

    // What went wrong last, for messages: the failed command's text, else the
    // controller's latest error.
    std::string last_failure() const;

private:
    bool wait_for_completion(uint64_t id, std::chrono::milliseconds limit);
    std::chrono::milliseconds reconnect_allowance() const;

    StopSignals &signals_;
    std::string port_;  // the controller borrows it until it stops
    jb_controller_config config_{};
    jb_controller *controller_ = nullptr;
    jb_controller_snapshot snapshot_{};
};

}  // namespace jb::cli

#endif

// One controller for the length of a long-running command. Its destructor
// stops the controller with safe_on_stop, so every way out of the command,
// an exception included, switches an open load off and releases remote.
#ifndef JOULEBRAKE_TOOLS_SESSION_H
#define JOULEBRAKE_TOOLS_SESSION_H

#include <chrono>
#include <cstdint>
#include <optional>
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
    // For the procedures layer, which queues through the controller itself.
    jb_controller *controller() const { return controller_; }

    // Waits for the first report after connecting (the controller's first
    // poll): true once there is one, false when a stop signal came first.
    // Throws Failure when none comes.
    bool first_report();

    // Load off, then remote off, waiting long enough for a reconnection when
    // the link is down; while it waits it says so on stderr, and one more
    // stop signal ends the wait.
    enum class SafeOutcome { safe, not_confirmed, gave_up };
    SafeOutcome make_safe();

    // "load NOT CONFIRMED OFF ...: switch it off at its front panel (reason)",
    // for a make_safe that did not confirm the safe state.
    std::string unsafe_message(SafeOutcome outcome) const;

    // What went wrong last, for messages: the failed command's text, else the
    // controller's latest error.
    std::string last_failure() const;

private:
    // Until the command has run (true), the limit passed or, when
    // stop_count is given, the count of stop signals passed it (false).
    bool wait_for_completion(uint64_t id, std::chrono::milliseconds limit,
                             std::optional<unsigned> stop_count = std::nullopt);
    std::chrono::milliseconds reconnect_allowance() const;

    StopSignals &signals_;
    std::string port_;  // the controller borrows it and the roots until it stops
    std::string sysfs_root_, dev_root_;
    jb_controller_config config_{};
    jb_controller *controller_ = nullptr;
    jb_controller_snapshot snapshot_{};
};

// "off, remote released", or what the user must do.
const char *load_state_text(Session::SafeOutcome outcome);

}  // namespace jb::cli

#endif

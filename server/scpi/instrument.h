// One load as a SCPI instrument: the load commands, acting through the
// load's controller, and what the instrument remembers between them (the
// function and the level of each quantity). Shared by every connection to
// the load; one mutex orders the commands of all of them, so the decision
// of one command, its admission and its outcome are never interleaved with
// another connection's.
#ifndef JOULEBRAKE_SERVE_SCPI_INSTRUMENT_H
#define JOULEBRAKE_SERVE_SCPI_INSTRUMENT_H

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "commands.h"
#include "errors.h"
#include "joulebrake/controller.h"
#include "parameters.h"

namespace jb::scpi {

// What one command gives back: a response for a query, an error, or neither.
struct Reply {
    std::optional<std::string> response;
    std::optional<Error> error;
};

class Instrument {
public:
    // Admits a request into the load's queue: true with its id, or false
    // with the refusal's kind and text (nothing was sent).
    using Admit = std::function<bool(const jb_command_request &request, uint64_t &id, jb_error_kind &kind,
                                     std::string &error)>;

    // Waits at most timeout for command id's outcome, ending early once
    // stop() was called: 0 with it, 1 not yet, -1 no longer known.
    using Wait = std::function<int(uint64_t id, std::chrono::milliseconds timeout, jb_command_outcome &outcome)>;

    struct Settings {
        // How long a command waits for its outcome. A command still queued
        // then (the link dropped under it) may yet run; the error says so.
        std::chrono::milliseconds command_timeout{5000};
        // Unset: the controller's own queue, and a wait on the controller
        // that looks at the stop every 100 ms. A server passes the admission
        // and the wait of its load, which every front-end shares, and a stop
        // that ends the wait at once.
        Admit admit;
        Wait wait;
        std::function<void()> stop;
    };

    // The controller is borrowed and must outlive the instrument.
    Instrument(jb_controller *controller, Settings settings);
    Instrument(const Instrument &) = delete;
    Instrument &operator=(const Instrument &) = delete;

    // Runs one load command (a Command from function to questionable_condition),
    // *RST or *IDN?; the unit's parameters are checked here.
    Reply execute(Command command, const ProgramUnit &unit);

    // From now on commands waiting for an outcome stop waiting and new ones
    // are refused with "Server stopping". Any thread; called before the
    // controller stops.
    void begin_stop() {
        stopping_ = true;
        if (settings_.stop) settings_.stop();
    }

private:
    // The four kept levels: current, voltage (also of VINVerted), power, resistance.
    enum Slot : std::size_t { kCurrentSlot, kVoltageSlot, kPowerSlot, kResistanceSlot, kSlotCount };

    static Slot slot_of(jb_mode function);
    jb_controller_snapshot snapshot() const;
    std::optional<Error> run_locked(const jb_command_request &request, jb_command_outcome *outcome);
    int wait_sliced(uint64_t id, jb_command_outcome &out) const;
    void adopt_locked(const jb_controller_snapshot &s);
    jb_mode mode_of_slot_locked(Slot slot) const;
    Parsed<uint32_t> level_value_locked(Slot slot, Level level, const jb_controller_snapshot &s) const;
    Parsed<uint32_t> kept_level_locked(Slot slot, const jb_controller_snapshot &s) const;

    Reply set_function(const ProgramUnit &unit);
    Reply set_level(Slot slot, host::Quantity quantity, const ProgramUnit &unit);
    Reply query_level(Slot slot, const ProgramUnit &unit);
    Reply set_input(const ProgramUnit &unit);
    Reply reset();
    Reply simple_command(const jb_command_request &request);
    Reply measure(Command command);
    std::optional<Error> latest_report(jb_report &report) const;
    Reply fetch(Command command);
    Reply questionable_condition();
    Reply identify();

    jb_controller *const controller_;
    const Settings settings_;
    std::atomic<bool> stopping_{false};

    std::mutex mutex_;
    jb_mode function_ = JB_MODE_CURRENT;
    std::array<std::optional<uint32_t>, kSlotCount> levels_{};
};

}  // namespace jb::scpi

#endif

// The loads a server owns: one controller per load, each with a name that
// front-ends use in URLs and topics. Every command from every front-end goes
// through Load::queue, the controller's one entry point; every snapshot leaves
// through Load::snapshot_json. Stopping (the destructor) leaves every load
// that answers safe: load off, then remote off.
#ifndef JOULEBRAKE_SERVE_LOADS_H
#define JOULEBRAKE_SERVE_LOADS_H

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "joulebrake/controller.h"
#include "event_loop.h"
#include "load_events.h"
#include "report_format.h"

namespace jb::serve {

// The library's own defaults, typed in one place: jb_controller_config_init.
inline jb_controller_config default_controller_config() {
    jb_controller_config config;
    jb_controller_config_init(&config);
    return config;
}

struct LoadSettings {
    std::string name;  // letters, digits, '-' and '_', at most 32
    std::string port;  // the serial device path, or serial:SERIAL
    int32_t open_delay_ms = default_controller_config().open_delay_ms;
    int32_t poll_interval_ms = default_controller_config().poll_interval_ms;
    int32_t reconnect_delay_ms = default_controller_config().reconnect_delay_ms;
};

// Where serial: names are looked for; empty: the machine's /sys and /dev.
struct PortRoots {
    std::string sysfs;
    std::string dev;
};

// "" for a usable name, else why it is not.
std::string check_load_name(std::string_view name);

// jb_error_kind runs from JB_ERR_NONE to JB_ERR_RESOURCE.
inline constexpr std::size_t kErrorKinds = JB_ERR_RESOURCE + 1;

// What a command's admission gave: an id, or the library's refusal.
struct Admission {
    bool admitted = false;
    uint64_t id = 0;
    jb_error_kind error_kind = JB_ERR_NONE;
    std::string error;  // the library's text when refused
};

class Load {
public:
    // Starts the controller, its events stepped by loop; throws
    // host::Failure when it cannot start.
    Load(LoadSettings settings, PortRoots roots, EventLoop &loop);
    ~Load();  // stops the controller (safe_on_stop)
    Load(const Load &) = delete;
    Load &operator=(const Load &) = delete;

    const std::string &name() const { return settings_.name; }
    const LoadSettings &settings() const { return settings_; }
    // For front-ends that wait on it; the Load keeps ownership.
    jb_controller *controller() const { return controller_; }

    // Its snapshots and command outcomes as they happen.
    LoadEvents &events() const { return *events_; }

    jb_controller_snapshot snapshot() const;
    // {"name": ..., then snapshot_json's fields}.
    host::JsonObject snapshot_json() const;
    static host::JsonObject snapshot_json(const std::string &name, const jb_controller_snapshot &snapshot);
    // {"name": ..., then the outcome's fields}: a command's outcome wherever it is read.
    static host::JsonObject outcome_json(const std::string &name, const jb_command_outcome &outcome);
    // name, port, state, connected, report and front_ends: what a list of loads shows.
    host::JsonObject summary_json() const;

    // Admission into the controller's queue, the same for every front-end.
    // A refusal sends nothing. While the load is not connected every command
    // but safe is refused (JB_ERR_NOT_CONNECTED); safe waits for the link.
    // While a procedure runs it holds the controller's lease, and every
    // command but safe is refused (JB_ERR_BUSY); safe ends the run as
    // cancelled.
    Admission queue(const jb_command_request &request);
    // The refusal of anything but safe while the link is down, as s shows
    // it: "load NAME is not connected: ..."; "" while it is up.
    std::string not_connected_error(const jb_controller_snapshot &s) const;
    // The commands queue refused so far with this kind. Any thread.
    uint64_t refusals(jb_error_kind kind) const { return kind < kErrorKinds ? refusals_[kind].load() : 0; }

    // Waits at most timeout for command id to run: true with its outcome;
    // false when it had not run by then, is no longer known, or stop (a
    // front-end's own, may be null) was requested meanwhile.
    bool wait(uint64_t id, std::chrono::milliseconds timeout, jb_command_outcome &outcome,
              WaitStop *stop = nullptr);
    // Command id's outcome now, without waiting: 0 with it, 1 not run yet,
    // -1 no longer known (or never queued).
    int outcome(uint64_t id, jb_command_outcome &outcome) const;

    // Where a front-end serves this load (its name, say "scpi", and an
    // address such as a VISA resource), once it listens; summary_json lists
    // them under "front_ends". Any thread.
    void set_front_end_address(std::string front_end, std::string address);

private:
    LoadSettings settings_;
    PortRoots roots_;  // the controller borrows them
    jb_controller_config config_{};
    jb_controller *controller_ = nullptr;
    std::unique_ptr<LoadEvents> events_;  // watches controller_; gone before it stops
    mutable std::mutex addresses_mutex_;
    std::vector<std::pair<std::string, std::string>> front_end_addresses_;
    std::array<std::atomic<uint64_t>, kErrorKinds> refusals_{};
};

// A usage error (host::usage_fail) for no load, a bad or repeated name, or a
// port given twice: what the command line alone decides, checked before
// anything is opened.
void check_load_settings(const std::vector<LoadSettings> &settings);

class Loads {
public:
    // Starts every load, their settings checked as check_load_settings
    // does; throws host::Failure for a controller that cannot start (those
    // started are stopped again).
    Loads(std::vector<LoadSettings> settings, const PortRoots &roots);
    // Makes every load safe, waiting a few seconds for those that answer,
    // then stops them. Problems go to stderr.
    ~Loads();
    Loads(const Loads &) = delete;
    Loads &operator=(const Loads &) = delete;

    // Null for an unknown name.
    Load *find(std::string_view name) const;
    const std::vector<std::unique_ptr<Load>> &all() const { return loads_; }
    // The thread every load's events come from, for a front-end's own work
    // between them (a Source of its own, reset when the front-end stops).
    EventLoop &loop() { return loop_; }

private:
    EventLoop loop_;  // every load's events; outlives the loads
    std::vector<std::unique_ptr<Load>> loads_;
};

}  // namespace jb::serve

#endif

// Helpers of the reliability tests: what every published snapshot must
// satisfy whatever the device does, a recorder of publications, a watchdog
// that turns a hang into a failure with a message, and the simulator's
// report frames.
#ifndef JOULEBRAKE_TESTS_RELIABILITY_RELIABILITY_SUPPORT_H
#define JOULEBRAKE_TESTS_RELIABILITY_RELIABILITY_SUPPORT_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "joulebrake/controller.h"
#include "simulator.h"

namespace jb::test {

// Every text field ends within its array.
inline bool texts_terminated(const jb_controller_snapshot &s) {
    const jb_capabilities &caps = s.app_state.capabilities;
    return strnlen(s.port_path, sizeof s.port_path) < sizeof s.port_path &&
           strnlen(s.last_error, sizeof s.last_error) < sizeof s.last_error &&
           strnlen(s.last_command_error, sizeof s.last_command_error) < sizeof s.last_command_error &&
           strnlen(caps.info_line_1, sizeof caps.info_line_1) < sizeof caps.info_line_1 &&
           strnlen(caps.info_line_2, sizeof caps.info_line_2) < sizeof caps.info_line_2;
}

// "" when the copy is consistent in itself, else what is wrong with it.
inline std::string snapshot_inconsistency(const jb_controller_snapshot &s, std::size_t capacity) {
    if (!texts_terminated(s)) return "a text is not terminated within its field";
    if (!s.running) return "running is false before stop";
    if (s.connected != (s.state == JB_CONN_CONNECTED)) return "connected disagrees with state";
    if (s.state > JB_CONN_RECONNECT_WAIT || s.state == JB_CONN_STOPPED) return "state out of place";
    if (s.pending_commands > capacity) return "more pending commands than slots";
    if (s.last_completed_id > s.last_queued_id) return "a command completed before it was queued";
    if (s.connected && !s.has_app_state) return "connected without an app state";
    if (s.last_command_result != 0 && s.last_command_result != -1) return "command result neither 0 nor -1";
    if (s.app_state.has_capabilities && (std::strlen(s.app_state.capabilities.info_line_1) > 30 ||
                                         std::strlen(s.app_state.capabilities.info_line_2) > 30))
        return "an information line longer than 30 characters";
    return "";
}

// Copies the snapshot at every publication it sees, on a thread of its own.
// stop() must come before jb_controller_stop: no wait may be under way then.
class Recorder {
public:
    explicit Recorder(jb_controller *controller) : controller_(controller), thread_([this] { run(); }) {}
    ~Recorder() { stop(); }
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // Every copy, oldest first; complete once stop() has returned.
    const std::vector<jb_controller_snapshot> &snapshots() const { return snapshots_; }

private:
    void run() {
        uint64_t seen = UINT64_MAX;  // differs from any count: the first copy is taken at once
        jb_controller_snapshot s;
        while (!stopping_) {
            if (jb_controller_wait_for_update(controller_, seen, 20, nullptr) != 0) continue;
            if (jb_controller_get_snapshot(controller_, &s) != 0) return;
            snapshots_.push_back(s);
            seen = s.update_seq;
        }
    }

    jb_controller *controller_;
    std::atomic<bool> stopping_{false};
    std::vector<jb_controller_snapshot> snapshots_;
    std::thread thread_;
};

// Aborts with a message when it is not disarmed within the limit, so that a
// deadlock fails the test by name instead of running into ctest's timeout.
class Watchdog {
public:
    Watchdog(std::chrono::milliseconds limit, std::string what)
        : what_(std::move(what)), thread_([this, limit] { run(limit); }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            disarmed_ = true;
        }
        cond_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

private:
    void run(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        if (cond_.wait_for(lock, limit, [this] { return disarmed_; })) return;
        std::fprintf(stderr, "watchdog: %s did not finish within %lld ms (deadlock?)\n", what_.c_str(),
                     static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::abort();
    }

    std::string what_;
    std::mutex mutex_;
    std::condition_variable cond_;
    bool disarmed_ = false;
    std::thread thread_;
};

// The report frame the simulator sends for a constant-current target with
// the given source: the same arithmetic as its load model.
inline jb_report simulated_frame(const sim::SourceModel &source, uint32_t target_ma, bool remote) {
    const double voc = source.open_circuit_mv;
    const double r = std::max<uint32_t>(source.internal_resistance_mohm, 1) / 1000.0;
    const double i = std::max(std::min(static_cast<double>(target_ma), voc / r), 0.0);
    const double v = std::max(voc - i * r, 0.0);
    const auto current = static_cast<uint32_t>(std::lround(i));
    const auto voltage = static_cast<uint32_t>(std::lround(v));
    const double watts = static_cast<double>(current) * voltage / 1e6;
    jb_report report{};
    report.current_ma = static_cast<uint16_t>(std::min<uint32_t>(current, 0xFFFF));
    report.voltage_mv = static_cast<uint16_t>(std::min<uint32_t>(voltage, 0xFFFF));
    report.aux = static_cast<uint8_t>(std::min(25.0 + watts / 4, 255.0));
    report.remote = remote;
    report.status = 0;
    return report;
}

inline bool same_report(const jb_report &a, const jb_report &b) {
    return a.current_ma == b.current_ma && a.voltage_mv == b.voltage_mv && a.aux == b.aux &&
           a.remote == b.remote && a.status == b.status;
}

// True when the simulator could have sent this frame while the host set only
// these constant-current targets (and 0, the load off).
inline bool device_could_have_sent(const jb_report &report, const sim::SourceModel &source,
                                   const std::vector<uint32_t> &targets_ma) {
    std::vector<uint32_t> all = targets_ma;
    all.push_back(0);
    for (uint32_t target : all)
        for (bool remote : {false, true})
            if (same_report(report, simulated_frame(source, target, remote))) return true;
    return false;
}

inline std::string describe(const jb_report &r) {
    char text[96];
    std::snprintf(text, sizeof text, "I=%u V=%u aux=%u remote=%d status=%u", r.current_ma, r.voltage_mv,
                  r.aux, r.remote ? 1 : 0, r.status);
    return text;
}

}  // namespace jb::test

#endif

// Config defaults, the published snapshot, waiting for updates, names, time.
#include <array>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "controller_internal.h"

namespace {

constexpr std::array<const char *, 4> kStateNames = {"stopped", "connecting", "connected",
                                                    "reconnect_wait"};
constexpr std::array<const char *, 10> kKindNames = {
    "none",       "set_target",           "load_on",
    "load_off",   "restore_target",       "safe",
    "set_remote", "set_series_resistance", "refresh_capabilities",
    "get_series_resistance"};

template <std::size_t N>
const char *name_in(const std::array<const char *, N> &names, uint32_t value) {
    return value < names.size() ? names[value] : "unknown";
}

std::chrono::steady_clock::time_point at_ms(uint64_t ms) {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms));
}

}  // namespace

uint64_t jb_now_ms() {
    const auto since_epoch = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

uint64_t jb_deadline_after(uint64_t now, int32_t interval_ms) {
    if (interval_ms >= 0) return now + static_cast<uint64_t>(interval_ms);
    // The monotonic clock starts near boot, so a negative interval could
    // reach below 0 and wrap into a deadline that never comes.
    const uint64_t back = static_cast<uint64_t>(-static_cast<int64_t>(interval_ms));
    return now > back ? now - back : 0;
}

void jb_publish_locked(jb_controller *controller) {
    ++controller->snapshot.update_seq;
    controller->cond.notify_all();
}

void jb_snapshot_set_error_locked(jb_controller *controller, const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(controller->snapshot.last_error, sizeof controller->snapshot.last_error, format, args);
    va_end(args);
}

void jb_snapshot_sync_app_state_locked(jb_controller *controller) {
    if (controller->app == nullptr) {
        controller->snapshot.has_app_state = false;
        return;
    }
    jb_app_state state;
    if (jb_app_get_state(controller->app, &state) == 0) {
        controller->snapshot.app_state = state;
        controller->snapshot.has_app_state = true;
    }
}

extern "C" {

void jb_controller_config_init(jb_controller_config *config) {
    if (config == nullptr) return;
    std::memset(config, 0, sizeof *config);
    config->open_delay_ms = 2200;
    config->poll_interval_ms = 500;
    config->reconnect_delay_ms = 2000;
    config->queue_capacity = 32;
    config->safe_on_stop = true;
}

int jb_controller_get_snapshot(jb_controller *controller, jb_controller_snapshot *snapshot) {
    if (controller == nullptr || snapshot == nullptr) return -1;
    std::lock_guard lock(controller->mutex);
    *snapshot = controller->snapshot;
    return 0;
}

int jb_controller_wait_for_update(jb_controller *controller, uint64_t seen, int32_t timeout_ms,
                                  uint64_t *current) {
    if (controller == nullptr) return -1;
    std::unique_lock lock(controller->mutex);
    const auto changed = [&] { return controller->snapshot.update_seq != seen; };
    if (timeout_ms < 0) {
        controller->cond.wait(lock, changed);
    } else {
        const auto deadline = at_ms(jb_now_ms() + static_cast<uint64_t>(timeout_ms));
        while (!changed()) {
            if (controller->cond.wait_until(lock, deadline) == std::cv_status::timeout) return 1;
        }
    }
    if (current != nullptr) *current = controller->snapshot.update_seq;
    return 0;
}

const char *jb_controller_connection_state_name(jb_connection_state state) {
    return name_in(kStateNames, state);
}

const char *jb_controller_command_kind_name(jb_command_kind kind) { return name_in(kKindNames, kind); }

}  // extern "C"

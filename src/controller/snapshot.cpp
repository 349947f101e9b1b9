// The published snapshot: changing it, copying it and waiting for it to
// change, on the condition variable or on the event descriptor.
#include <chrono>
#include <cstdarg>

#include "../common/text.h"
#include "controller_internal.h"

// The caller holds the mutex, so a waiter woken here can only go on once the caller releases it,
// and it then finds the new number.
void jb_publish_locked(jb_controller *controller) {
    ++controller->snapshot.update_seq;
    controller->cond.notify_all();
    controller->events.raise_locked();
}

// Consumes the caller's lock: it returns unlocked, and the worker locks again itself. Waking
// waiters after the unlock spares them from blocking at once on a mutex still held.
void jb_publish_and_unlock(jb_controller *controller, std::unique_lock<std::mutex> &lock) {
    ++controller->snapshot.update_seq;
    const bool signal = controller->events.mark_locked();
    lock.unlock();
    controller->cond.notify_all();
    if (signal) controller->events.signal();
}

void jb_snapshot_set_error_locked(jb_controller *controller, jb_error_kind kind, const char *format, ...) {
    va_list args;
    va_start(args, format);
    jb::detail::vformat_text(controller->snapshot.last_error, sizeof controller->snapshot.last_error, format,
                             args);
    va_end(args);
    controller->snapshot.last_error_kind = kind;
}

void jb_snapshot_clear_error_locked(jb_controller *controller) {
    controller->snapshot.last_error[0] = '\0';
    controller->snapshot.last_error_kind = JB_ERR_NONE;
}

void jb_snapshot_sync_app_state_locked(jb_controller *controller) {
    if (!controller->app) {
        controller->snapshot.has_app_state = false;
        return;
    }
    // Filled as a local first, so a failed read leaves the previous state and its flag untouched.
    jb_app_state state;
    if (jb_app_get_state(controller->app.get(), &state) == 0) {
        controller->snapshot.app_state = state;
        controller->snapshot.has_app_state = true;
    }
}

// Leaves update_seq alone; waiters learn of the report when the caller publishes.
void jb_snapshot_count_report_locked(jb_controller *controller) {
    ++controller->snapshot.report_seq;
    controller->snapshot.report_time_us = jb_now_us();
}

extern "C" {

int jb_controller_get_snapshot(jb_controller *controller, jb_controller_snapshot *snapshot) {
    if (controller == nullptr || snapshot == nullptr) return -1;
    std::lock_guard lock(controller->mutex);
    *snapshot = controller->snapshot;
    return 0;
}

// Returns 0 on a change or after the worker's end, 1 on timeout with current left unwritten.
// Updates are not queued: with seen 7 and the sequence at 9, it returns at once and hands back 9.
int jb_controller_wait_for_update(jb_controller *controller, uint64_t seen, int32_t timeout_ms,
                                  uint64_t *current) {
    if (controller == nullptr) return -1;
    std::unique_lock lock(controller->mutex);
    // Declared after the lock, so it is destroyed first, while the mutex is still held.
    const WaiterScope waiting(controller);
    // After the worker has ended nothing changes any more: a wait then ends at once.
    const auto changed = [&] { return controller->snapshot.update_seq != seen || controller->worker_ended; };
    if (timeout_ms < 0) {
        controller->cond.wait(lock, changed);
    } else {
        // One fixed deadline keeps early wake-ups from stretching the wait; a timeout of 0 merely
        // tests the condition.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        if (!controller->cond.wait_until(lock, deadline, changed)) return 1;
    }
    if (current != nullptr) *current = controller->snapshot.update_seq;
    return 0;
}

int jb_controller_event_fd(jb_controller *controller) {
    return controller != nullptr ? controller->events.fd() : -1;
}

int jb_controller_event_ack(jb_controller *controller, uint64_t *current) {
    if (controller == nullptr) return -1;
    std::lock_guard lock(controller->mutex);
    // Clearing and reading under one lock keeps a publisher from advancing the number in between.
    controller->events.clear_locked();
    if (current != nullptr) *current = controller->snapshot.update_seq;
    return 0;
}

}  // extern "C"

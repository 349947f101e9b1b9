// Admission of commands into the ring.
#include "controller_internal.h"

namespace {
constexpr std::size_t kValidationMessageSize = 160;
}

int jb_controller_enqueue_simple(jb_controller *controller, jb_command_kind kind, jb_mode mode,
                                 uint32_t value, bool remote, uint16_t series_resistance, uint64_t *id) {
    if (controller == nullptr) return -1;
    std::lock_guard lock(controller->mutex);
    jb_controller_snapshot &snapshot = controller->snapshot;
    // A refusal leaves its text without a publication: the caller has the -1.
    if (controller->stop_requested || !snapshot.running) {
        jb_snapshot_set_error_locked(controller, "controller is stopping or not running");
        return -1;
    }
    if (controller->queue_count >= controller->queue_capacity) {
        jb_snapshot_set_error_locked(controller, "command queue is full");
        return -1;
    }
    if (kind == JB_CMD_SET_TARGET || kind == JB_CMD_LOAD_ON) {
        // The limits last read from a device, kept across drops of the link.
        const bool has_limits = snapshot.has_app_state && snapshot.app_state.has_capabilities;
        char message[kValidationMessageSize];
        if (jb_validate_target(has_limits ? &snapshot.app_state.capabilities : nullptr, mode, value, message,
                               sizeof message) != 0) {
            jb_snapshot_set_error_locked(controller, "%s", message[0] != '\0' ? message : "invalid target");
            return -1;
        }
    }
    const uint64_t new_id = ++controller->next_command_id;
    controller->queue[controller->queue_tail] = jb_command{kind, mode, value, remote, series_resistance, new_id};
    controller->queue_tail = (controller->queue_tail + 1) % controller->queue_capacity;
    ++controller->queue_count;
    snapshot.pending_commands = controller->queue_count;
    snapshot.last_queued_id = new_id;
    jb_publish_locked(controller);
    if (id != nullptr) *id = new_id;
    return 0;
}

extern "C" {

int jb_controller_queue_set_target(jb_controller *controller, jb_mode mode, uint32_t value, uint64_t *id) {
    return jb_controller_enqueue_simple(controller, JB_CMD_SET_TARGET, mode, value, false, 0, id);
}

int jb_controller_queue_load_on(jb_controller *controller, jb_mode mode, uint32_t value, uint64_t *id) {
    return jb_controller_enqueue_simple(controller, JB_CMD_LOAD_ON, mode, value, false, 0, id);
}

int jb_controller_queue_load_off(jb_controller *controller, uint64_t *id) {
    return jb_controller_enqueue_simple(controller, JB_CMD_LOAD_OFF, 0, 0, false, 0, id);
}

int jb_controller_queue_restore_target(jb_controller *controller, uint64_t *id) {
    return jb_controller_enqueue_simple(controller, JB_CMD_RESTORE_TARGET, 0, 0, false, 0, id);
}

int jb_controller_queue_safe(jb_controller *controller, uint64_t *id) {
    return jb_controller_enqueue_simple(controller, JB_CMD_SAFE, 0, 0, false, 0, id);
}

int jb_controller_queue_set_remote(jb_controller *controller, bool on, uint64_t *id) {
    return jb_controller_enqueue_simple(controller, JB_CMD_SET_REMOTE, 0, 0, on, 0, id);
}

int jb_controller_queue_set_series_resistance(jb_controller *controller, uint16_t value, uint64_t *id) {
    return jb_controller_enqueue_simple(controller, JB_CMD_SET_SERIES_RESISTANCE, 0, 0, false, value, id);
}

int jb_controller_queue_refresh_capabilities(jb_controller *controller, uint64_t *id) {
    return jb_controller_enqueue_simple(controller, JB_CMD_REFRESH_CAPABILITIES, 0, 0, false, 0, id);
}

int jb_controller_queue_get_series_resistance(jb_controller *controller, uint64_t *id) {
    return jb_controller_enqueue_simple(controller, JB_CMD_GET_SERIES_RESISTANCE, 0, 0, false, 0, id);
}

}  // extern "C"

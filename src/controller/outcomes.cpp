// The outcome ring: each admitted command's own result, kept for the
// latest outcome_capacity commands, and waiting for one of them.
#include <chrono>
#include <cstring>

#include "../common/text.h"
#include "controller_internal.h"

namespace {
constexpr const char *kDroppedText = "dropped: controller stopped";
}

jb_command_outcome &jb_outcome_slot_locked(jb_controller *controller, uint64_t id) {
    return controller->outcomes[id % controller->outcome_capacity];
}

// The slot's previous occupant is at least outcome_capacity ids older, and
// outcome_capacity exceeds the ring of pending commands, so it has completed.
void jb_outcome_claim_locked(jb_controller *controller, const jb_command &command) {
    jb_command_outcome &slot = jb_outcome_slot_locked(controller, command.id);
    std::memset(&slot, 0, sizeof slot);
    slot.id = command.id;
    slot.kind = command.request.kind;
    slot.status = JB_COMMAND_QUEUED;
}

void jb_outcome_drop_pending_locked(jb_controller *controller) {
    const jb_controller_snapshot &s = controller->snapshot;
    for (uint64_t id = s.last_completed_id + 1; id <= s.last_queued_id; ++id) {
        jb_command_outcome &slot = jb_outcome_slot_locked(controller, id);
        if (slot.id != id || slot.status != JB_COMMAND_QUEUED) continue;
        slot.status = JB_COMMAND_DROPPED;
        slot.result = -1;
        slot.error_kind = JB_ERR_STOPPING;
        jb::detail::copy_text(slot.error, kDroppedText);
    }
}

extern "C" {

int jb_controller_wait_command(jb_controller *controller, uint64_t id, int32_t timeout_ms,
                               jb_command_outcome *outcome) {
    if (controller == nullptr || outcome == nullptr) return -1;
    std::unique_lock lock(controller->mutex);
    if (id == 0 || id > controller->snapshot.last_queued_id) return -1;
    const WaiterScope waiting(controller);
    // The slot is looked at afresh after every wake-up: it may have been
    // filled, or taken over by a command outcome_capacity ids younger.
    const auto settled = [&] {
        const jb_command_outcome &slot = jb_outcome_slot_locked(controller, id);
        return slot.id != id || slot.status != JB_COMMAND_QUEUED;
    };
    if (timeout_ms == 0) {
        // Just looking: no wait on the condition, which would give up the
        // lock (and make a system call) right when the worker wants it.
        if (!settled()) return 1;
    } else if (timeout_ms < 0) {
        controller->cond.wait(lock, settled);
    } else {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        if (!controller->cond.wait_until(lock, deadline, settled)) return 1;
    }
    const jb_command_outcome &slot = jb_outcome_slot_locked(controller, id);
    if (slot.id != id) return -2;
    *outcome = slot;
    return 0;
}

}  // extern "C"

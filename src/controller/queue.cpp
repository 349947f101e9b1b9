// Admission of commands into the ring.
#include "../common/text.h"
#include "controller_internal.h"

namespace {

// The kinds with an operation are the unbroken run 1 to 10, so 0 (JB_CMD_NONE) and 11 fail. A kind
// added at the end has to move the upper bound.
bool has_operation(jb_command_kind kind) { return kind >= JB_CMD_SET_TARGET && kind <= JB_CMD_GET_REPORT; }

// The kinds whose mode and value admission checks against the device's limits.
bool is_target(jb_command_kind kind) { return kind == JB_CMD_SET_TARGET || kind == JB_CMD_LOAD_ON; }

// A refusal's text goes to the caller and, as ever, into the snapshot's
// last_error without a publication: the caller has the -1.
int refuse_locked(jb_controller *c, jb_error_kind refused_kind, const char *text, jb_error_kind *kind,
                  char *error, std::size_t error_size) {
    // Passed through "%s" because the text can hold a lease purpose, which a caller chose and
    // which may contain percent signs.
    jb_snapshot_set_error_locked(c, refused_kind, "%s", text);
    jb::detail::hand_out_failure(refused_kind, text, kind, error, error_size);
    return -1;
}

// The nine queue operations fill their kind's fields and leave 0 in the others.
struct Request : jb_command_request {
    // The empty braces zero the whole base before the kind is set.
    explicit Request(jb_command_kind k) : jb_command_request{} { kind = k; }
};

// Goes in without a lease and without out-parameters, so the caller gets only the -1 and the
// refusal's text is left in the snapshot's last_error.
int queue_one(jb_controller *controller, const jb_command_request &request, uint64_t *id) {
    return jb_controller_queue(controller, &request, id, nullptr, nullptr, 0);
}

int refuse_stopping_locked(jb_controller *c, jb_error_kind *kind, char *error, std::size_t error_size) {
    return refuse_locked(c, JB_ERR_STOPPING, "controller is stopping or not running", kind, error, error_size);
}

int refuse_held_locked(jb_controller *c, jb_error_kind *kind, char *error, std::size_t error_size) {
    // "busy: " takes 6 characters, and the purpose's size already counts the terminator, so the
    // longest purpose fits uncut.
    char text[JB_LEASE_PURPOSE_SIZE + 8];
    jb::detail::format_text(text, sizeof text, "busy: %s", c->lease_purpose);
    return refuse_locked(c, JB_ERR_BUSY, text, kind, error, error_size);
}

// What the lease says of a command queued with `lease`: 0 admit, -1 refused.
// The safe command passes always; queued by anyone but the holder it breaks
// the lease.
int check_lease_locked(jb_controller *c, const jb_command_request &request, uint64_t lease, jb_error_kind *kind,
                       char *error, std::size_t error_size) {
    // With no lease held the caller's token is not compared with anything.
    if (c->lease == 0) return 0;
    if (request.kind == JB_CMD_SAFE) {
        if (lease != c->lease) c->lease_broken = true;  // the admission publishes it
        return 0;
    }
    // Anyone but the holder is told who is busy, broken lease or not; only the holder gets as far
    // as the check below.
    if (lease != c->lease) return refuse_held_locked(c, kind, error, error_size);
    // A broken lease stays held: the holder's commands other than safe are refused until it
    // releases the lease and takes a new one.
    if (c->lease_broken)
        return refuse_locked(c, JB_ERR_BUSY, "the lease was broken by a safe command", kind, error, error_size);
    return 0;
}

}  // namespace

// All checks and the insertion happen under one hold of the mutex, so a stop, a lease change or
// another caller cannot slip in between. The first check that fails decides the refusal, and a
// refused command uses up no id and no ring entry.
int jb_controller_admit(jb_controller *c, const jb_command_request &request, uint64_t lease, uint64_t *id,
                        jb_error_kind *kind, char *error, std::size_t error_size) {
    std::unique_lock lock(c->mutex);
    jb_controller_snapshot &snapshot = c->snapshot;
    if (c->stop_requested || !snapshot.running) return refuse_stopping_locked(c, kind, error, error_size);
    if (check_lease_locked(c, request, lease, kind, error, error_size) != 0) return -1;
    // The count decides, because head and tail are equal both when the ring is empty and when it
    // is full.
    if (snapshot.pending_commands >= c->queue_capacity)
        return refuse_locked(c, JB_ERR_QUEUE_FULL, "command queue is full", kind, error, error_size);
    if (is_target(request.kind)) {
        // The limits last read from a device, kept across drops of the link.
        const bool has_limits = snapshot.has_app_state && snapshot.app_state.has_capabilities;
        char message[JB_VALIDATION_TEXT_SIZE];
        jb_error_kind refused_kind = JB_ERR_NONE;
        // The limits pointer is null until capabilities have been read from a device.
        if (jb_validate_target_with_kind(has_limits ? &snapshot.app_state.capabilities : nullptr, request.mode,
                                         request.value, &refused_kind, message, sizeof message) != 0)
            return refuse_locked(c, refused_kind, message[0] != '\0' ? message : "invalid target", kind, error,
                                 error_size);
    }
    // Ids start at 1 and rise by one per admitted command, without gaps. 0 thus stays free to mean
    // no command, and jb_outcome_drop_pending_locked can walk from the last completed id to the
    // last queued one.
    const jb_command command{request, snapshot.last_queued_id + 1};
    c->queue[c->queue_tail] = command;
    // Wraps at the end: with a capacity of 32, tail 31 becomes (31 + 1) % 32 = 0.
    c->queue_tail = (c->queue_tail + 1) % c->queue_capacity;
    ++snapshot.pending_commands;
    snapshot.last_queued_id = command.id;
    // Must come before the mutex is released: otherwise the worker could finish the command first
    // and the claim would wipe its result.
    jb_outcome_claim_locked(c, command);
    // Written on success alone; a refusal leaves *id as it was.
    if (id != nullptr) *id = command.id;
    jb_publish_and_unlock(c, lock);
    return 0;
}

extern "C" {

// Lease 0 never equals a held one, since tokens start at 1, so while a lease is held only the safe
// command passes here.
int jb_controller_queue(jb_controller *controller, const jb_command_request *request, uint64_t *id,
                        jb_error_kind *kind, char *error, std::size_t error_size) {
    return jb_controller_queue_leased(controller, 0, request, id, kind, error, error_size);
}

int jb_controller_queue_leased(jb_controller *controller, uint64_t lease, const jb_command_request *request,
                               uint64_t *id, jb_error_kind *kind, char *error, std::size_t error_size) {
    // Null arguments give a bare -1, with kind and error left untouched.
    if (controller == nullptr || request == nullptr) return -1;
    // Checked here because jb_controller_admit leaves the kind unchecked. The lock is for
    // last_error, which the refusal writes.
    if (!has_operation(request->kind)) {
        std::lock_guard lock(controller->mutex);
        return refuse_locked(controller, JB_ERR_ARGUMENT, "unknown command kind", kind, error, error_size);
    }
    return jb_controller_admit(controller, *request, lease, id, kind, error, error_size);
}

int jb_controller_take_lease(jb_controller *controller, const char *purpose, uint64_t *lease, jb_error_kind *kind,
                             char *error, std::size_t error_size) {
    if (controller == nullptr || purpose == nullptr || lease == nullptr) {
        jb::detail::hand_out_failure(JB_ERR_ARGUMENT, "no controller, purpose or lease", kind, error, error_size);
        return -1;
    }
    std::lock_guard lock(controller->mutex);
    if (controller->stop_requested || !controller->snapshot.running)
        return refuse_stopping_locked(controller, kind, error, error_size);
    // A lease does not nest: its own holder is refused here too, until it has released it.
    if (controller->lease != 0) return refuse_held_locked(controller, kind, error, error_size);
    // Counting up before use makes the first token 1, which keeps 0 for "none".
    controller->lease = ++controller->last_lease;
    controller->lease_broken = false;
    // Cut to the field's size, which the buffer in refuse_held_locked relies on.
    jb::detail::copy_text(controller->lease_purpose, purpose);
    *lease = controller->lease;
    return 0;
}

// Gives 0 while the lease is held and whole, 1 once a safe command from someone else broke it, and
// -1 when the token is not the current one.
int jb_controller_lease_state(jb_controller *controller, uint64_t lease) {
    if (controller == nullptr) return -1;
    std::lock_guard lock(controller->mutex);
    // Without the test for 0, a caller passing 0 would match the state in which no lease is held.
    if (lease == 0 || lease != controller->lease) return -1;
    return controller->lease_broken ? 1 : 0;
}

int jb_controller_release_lease(jb_controller *controller, uint64_t lease) {
    if (controller == nullptr) return -1;
    std::lock_guard lock(controller->mutex);
    if (lease == 0 || lease != controller->lease) return -1;
    // last_lease keeps its value, so the token just released cannot match a later lease.
    controller->lease = 0;
    controller->lease_broken = false;
    controller->lease_purpose[0] = '\0';
    return 0;
}

int jb_controller_queue_set_target(jb_controller *controller, jb_mode mode, uint32_t value, uint64_t *id) {
    Request request(JB_CMD_SET_TARGET);
    request.mode = mode;
    request.value = value;
    return queue_one(controller, request, id);
}

int jb_controller_queue_load_on(jb_controller *controller, jb_mode mode, uint32_t value, uint64_t *id) {
    Request request(JB_CMD_LOAD_ON);
    request.mode = mode;
    request.value = value;
    return queue_one(controller, request, id);
}

int jb_controller_queue_load_off(jb_controller *controller, uint64_t *id) {
    return queue_one(controller, Request(JB_CMD_LOAD_OFF), id);
}

int jb_controller_queue_restore_target(jb_controller *controller, uint64_t *id) {
    return queue_one(controller, Request(JB_CMD_RESTORE_TARGET), id);
}

// Carries no lease, so it is admitted while someone holds one and breaks it, even when the caller
// is the holder. A holder that wants to keep its lease uses jb_controller_queue_leased with its
// token.
int jb_controller_queue_safe(jb_controller *controller, uint64_t *id) {
    return queue_one(controller, Request(JB_CMD_SAFE), id);
}

int jb_controller_queue_set_remote(jb_controller *controller, bool on, uint64_t *id) {
    Request request(JB_CMD_SET_REMOTE);
    request.remote = on;
    return queue_one(controller, request, id);
}

// The value is not checked at admission; only the target kinds are.
int jb_controller_queue_set_series_resistance(jb_controller *controller, uint16_t value, uint64_t *id) {
    Request request(JB_CMD_SET_SERIES_RESISTANCE);
    request.series_resistance = value;
    return queue_one(controller, request, id);
}

int jb_controller_queue_refresh_capabilities(jb_controller *controller, uint64_t *id) {
    return queue_one(controller, Request(JB_CMD_REFRESH_CAPABILITIES), id);
}

// JB_CMD_GET_REPORT has no such shortcut here and is queued with a filled request through
// jb_controller_queue.
int jb_controller_queue_get_series_resistance(jb_controller *controller, uint64_t *id) {
    return queue_one(controller, Request(JB_CMD_GET_SERIES_RESISTANCE), id);
}

}  // extern "C"

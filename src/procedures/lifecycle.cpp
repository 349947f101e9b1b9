// Starting, following, cancelling and closing a procedure.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <system_error>

#include "../common/text.h"
#include "procedure_internal.h"

namespace {

// The procedure's thread: remote control first, the procedure, then the
// safe ending, which finish() reaches however the procedure returned.
void run(jb_procedure *p) {
    // The constructor notes the controller's disconnect count and report number: a reconnect
    // during the run then shows as a lost link, and reports from before the start are not taken as
    // samples.
    jb::detail::Runner runner(*p);
    const jb_procedure_description &d = p->description;
    // Failing to switch to remote control skips the procedure but not finish(), so the safe
    // command is still sent and waiting callers still see an end.
    if (runner.remote_on()) {
        switch (d.kind) {
        case JB_PROC_DISCHARGE: jb::detail::run_discharge(runner, d.discharge); break;
        case JB_PROC_DCIR: jb::detail::run_dcir(runner, d.dcir); break;
        case JB_PROC_PROFILE: jb::detail::run_profile(runner, d.profile); break;
        case JB_PROC_TRIP_SEARCH: jb::detail::run_trip_search(runner, d.trip); break;
        case JB_PROC_SWEEP: jb::detail::run_sweep(runner, d.sweep); break;
        default: break;  // refused by the check
        }
    }
    // A procedure that returned without naming a reason, as a profile does after its last step, is
    // recorded as done here. Nothing may use the record after this call except through the join in
    // jb_procedure_close().
    runner.finish();
}

// The pointer to member picks the table, so readings, points and step runs share one set of
// checks.
template <typename Row>
int get_row(jb_procedure *p, std::vector<Row> jb_procedure::*table, size_t index, Row *out) {
    if (p == nullptr || out == nullptr) return -1;
    std::lock_guard lock(p->mutex);
    const std::vector<Row> &rows = p->*table;
    // Rows are handed out only after the end, when the thread adds no more. With 3 rows, index 2
    // is the last accepted; an empty table refuses index 0.
    if (p->progress.running || index >= rows.size()) return -1;
    *out = rows[index];
    return 0;
}

}  // namespace

extern "C" {

// Goes from checks that leave nothing to undo, to the lease, to the record and its thread. The
// handle is written only on success; each failure returns -1.
int jb_procedure_start(jb_procedure **procedure, jb_controller *controller,
                       const jb_procedure_description *description, jb_error_kind *kind, char *error,
                       size_t error_size) {
    if (procedure == nullptr || controller == nullptr || description == nullptr) {
        jb::detail::hand_out_failure(JB_ERR_ARGUMENT, "no procedure, controller or description", kind, error,
                                     error_size);
        return -1;
    }
    jb_controller_snapshot s;
    // The order of the tests matters: s is filled only if the snapshot call returned 0, and the
    // capabilities are needed by the check that follows.
    if (jb_controller_get_snapshot(controller, &s) != 0 || !s.connected || !s.has_app_state ||
        !s.app_state.has_capabilities) {
        jb::detail::hand_out_failure(JB_ERR_NOT_CONNECTED, "the controller is not connected to a load", kind,
                                     error, error_size);
        return -1;
    }
    if (jb::detail::check_for_start(*description, s.app_state.capabilities, kind, error, error_size) != 0)
        return -1;
    // The lease before anything is sent: from here on the procedure's
    // commands alone reach the load, until its end releases it.
    uint64_t lease = 0;
    if (jb_controller_take_lease(controller, jb::detail::lease_purpose(description->kind), &lease, kind, error,
                                 error_size) != 0)
        return -1;
    // From here a failure has to give the lease back, and no exception may leave through the C
    // interface.
    try {
        auto p = std::make_unique<jb_procedure>();
        p->controller = controller;
        p->lease = lease;
        // This copies the pointers inside the description too, so the lists they refer to are
        // copied separately below.
        p->description = *description;
        jb_procedure_description &d = p->description;
        // Only the procedure's own list is kept; the caller's memory is not borrowed.
        d.profile.steps = nullptr;
        d.sweep.currents_ma = nullptr;
        if (d.kind == JB_PROC_PROFILE) {
            p->steps.assign(description->profile.steps, description->profile.steps + d.profile.step_count);
            // Points into the vector's own storage: resizing steps later could leave this pointer
            // dangling.
            d.profile.steps = p->steps.data();
        }
        if (d.kind == JB_PROC_SWEEP) {
            p->currents.assign(description->sweep.currents_ma,
                               description->sweep.currents_ma + d.sweep.current_count);
            d.sweep.currents_ma = p->currents.data();
        }
        // Sized once, so recording a sample never allocates. When the ring is full, the newest
        // sample replaces the oldest and samples_dropped counts it.
        p->ring.resize(d.sample_capacity);
        if (!p->events.open()) throw std::system_error(errno, std::generic_category());
        p->progress.kind = d.kind;
        // Set before the thread exists. Set afterwards, it could overwrite the false that finish()
        // stores, and waits for the end would never return.
        p->progress.running = true;
        p->result.kind = d.kind;
        // The last step that can throw: if it does, no thread holds the record, and the unique_ptr
        // frees it.
        p->thread = std::thread(run, p.get());
        *procedure = p.release();
        return 0;
    } catch (const std::exception &) {
        // No thread was started, so finish() will not release the lease.
        jb_controller_release_lease(controller, lease);
        jb::detail::hand_out_failure(JB_ERR_RESOURCE,
                                     "cannot allocate the procedure, its event descriptor or its thread", kind,
                                     error, error_size);
        return -1;
    }
}

// Only sets a flag and returns before the load is off. The thread reads the flag in
// Runner::next(), between waits of at most 20 ms; a command in progress is waited for first. Call
// jb_procedure_wait() to follow the end.
int jb_procedure_cancel(jb_procedure *procedure) {
    if (procedure == nullptr) return -1;
    std::lock_guard lock(procedure->mutex);
    procedure->cancel_requested = true;
    return 0;
}

int jb_procedure_get_progress(jb_procedure *procedure, jb_procedure_progress *progress) {
    if (procedure == nullptr || progress == nullptr) return -1;
    std::lock_guard lock(procedure->mutex);
    *progress = procedure->progress;
    return 0;
}

// Returns 0 when update_seq differs from seen or the procedure has ended, 1 on timeout.
// Publications between two calls are not missed: with seen 5 and the counter at 8, it returns at
// once and hands out 8.
int jb_procedure_wait(jb_procedure *procedure, uint64_t seen, int32_t timeout_ms, uint64_t *current) {
    if (procedure == nullptr) return -1;
    std::unique_lock lock(procedure->mutex);
    // An ended procedure changes no more: a wait then returns at once.
    const auto changed = [&] {
        return procedure->progress.update_seq != seen || !procedure->progress.running;
    };
    // A negative timeout waits without limit; zero only looks.
    if (timeout_ms < 0) {
        procedure->cond.wait(lock, changed);
    } else if (!procedure->cond.wait_for(lock, std::chrono::milliseconds(timeout_ms), changed)) {
        return 1;
    }
    if (current != nullptr) *current = procedure->progress.update_seq;
    return 0;
}

int jb_procedure_event_fd(jb_procedure *procedure) {
    return procedure != nullptr ? procedure->events.fd() : -1;
}

int jb_procedure_event_ack(jb_procedure *procedure, uint64_t *current) {
    if (procedure == nullptr) return -1;
    std::lock_guard lock(procedure->mutex);
    // Cleared under the mutex that publications are raised under, so the number read next covers
    // everything cleared, and a later publication raises the signal anew.
    procedure->events.clear_locked();
    if (current != nullptr) *current = procedure->progress.update_seq;
    return 0;
}

// Takes samples out, oldest first, during the run or after it. A null buffer is accepted with max
// 0.
int jb_procedure_drain(jb_procedure *procedure, jb_procedure_sample *samples, size_t max, size_t *count) {
    if (procedure == nullptr || (samples == nullptr && max > 0) || count == nullptr) return -1;
    std::lock_guard lock(procedure->mutex);
    const size_t n = std::min(max, procedure->ring_count);
    const size_t capacity = procedure->ring.size();
    // With capacity 8, head 6, 5 samples held and max 4, slots 6, 7, 0 and 1 are copied; the head
    // moves to 2 and one sample remains.
    for (size_t k = 0; k < n; ++k) samples[k] = procedure->ring[(procedure->ring_head + k) % capacity];
    procedure->ring_head = capacity > 0 ? (procedure->ring_head + n) % capacity : 0;
    procedure->ring_count -= n;
    *count = n;
    return 0;
}

int jb_procedure_get_result(jb_procedure *procedure, jb_procedure_result *result) {
    if (procedure == nullptr || result == nullptr) return -1;
    std::lock_guard lock(procedure->mutex);
    // Not an error but "not yet": finish() fills the result and clears running under one lock, so
    // a half-written result is never copied.
    if (procedure->progress.running) return 1;
    *result = procedure->result;
    return 0;
}

int jb_procedure_get_reading(jb_procedure *procedure, size_t index, jb_dcir_reading *reading) {
    return get_row(procedure, &jb_procedure::readings, index, reading);
}

int jb_procedure_get_point(jb_procedure *procedure, size_t index, jb_procedure_point *point) {
    return get_row(procedure, &jb_procedure::points, index, point);
}

// The result's step_run_count can exceed the rows kept, which stop at JB_PROFILE_MAX_STEP_RUNS; an
// index past those gives -1.
int jb_procedure_get_step_run(jb_procedure *procedure, size_t index, jb_step_run *run) {
    return get_row(procedure, &jb_procedure::step_runs, index, run);
}

void jb_procedure_close(jb_procedure *procedure) {
    if (procedure == nullptr) return;
    jb_procedure_cancel(procedure);
    // Blocks until finish() is through, including its wait for the safe command. The thread uses
    // the record to its end, and destroying a joinable std::thread would terminate the program.
    if (procedure->thread.joinable()) procedure->thread.join();
    delete procedure;
}

}  // extern "C"

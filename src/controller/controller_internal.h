// The controller record and the helpers that the snapshot, queue, outcome,
// worker and lifecycle files share. Functions ending in _locked need `mutex`
// held; jb_disconnect_locked in worker.cpp also releases it around the close.
#ifndef JOULEBRAKE_SRC_CONTROLLER_CONTROLLER_INTERNAL_H
#define JOULEBRAKE_SRC_CONTROLLER_CONTROLLER_INTERNAL_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "../common/clock.h"
#include "../common/event_signal.h"
#include "joulebrake/controller.h"

// One entry of the command ring, copied in at admission and out by the worker.
struct jb_command {
    jb_command_request request;
    uint64_t id;
};

struct AppCloser {
    void operator()(jb_app *app) const noexcept { jb_app_close(app); }
};
using AppPtr = std::unique_ptr<jb_app, AppCloser>;

struct jb_controller {
    std::thread thread;
    std::mutex mutex;
    // Always broadcast: it wakes the worker (a command, a stop), every caller
    // waiting for an update or an outcome, and a stop waiting for them to leave.
    std::condition_variable cond;

    // Guarded by mutex. The snapshot's pending_commands and last_queued_id
    // are the ring's count and the latest id.
    bool stop_requested = false;
    bool worker_ended = false;  // set by the stop once the worker has been joined
    jb_controller_snapshot snapshot{};
    AppPtr app;  // set and reset by the worker alone
    std::size_t queue_head = 0;
    std::size_t queue_tail = 0;
    std::size_t waiters = 0;        // threads inside a wait operation
    uint64_t next_connect_ms = 0;  // monotonic milliseconds
    bool connect_again = false;    // jb_controller_reconnect_now during an attempt: no wait after it fails
    uint64_t next_poll_ms = 0;
    std::unique_ptr<jb_command_outcome[]> outcomes;  // slot id % outcome_capacity
    uint64_t lease = 0;       // the lease held now; 0: none
    uint64_t last_lease = 0;  // tokens are never reused
    bool lease_broken = false;
    char lease_purpose[JB_LEASE_PURPOSE_SIZE] = "";
    jb::detail::EventSignal events;  // raised by every publication, cleared by jb_controller_event_ack

    // Written before the worker exists, read-only afterwards.
    jb_controller_config config{};
    std::unique_ptr<jb_command[]> queue;
    std::size_t queue_capacity = 0;
    std::size_t outcome_capacity = 0;
};

// The defaults of jb_controller_config, in one place.
inline constexpr int32_t kDefaultOpenDelayMs = 2200;
inline constexpr int32_t kDefaultPollIntervalMs = 500;
inline constexpr int32_t kDefaultReconnectDelayMs = 2000;
inline constexpr std::size_t kDefaultQueueCapacity = 32;

// now + interval, the interval taken with its sign; never below 0. Deadlines
// are milliseconds of the monotonic clock (jb_now_ms, common/clock.h): they
// must not move when someone sets the system clock.
uint64_t jb_deadline_after(uint64_t now, int32_t interval_ms);

// Every visible change ends with this: update_seq + 1, a broadcast and the
// event descriptor raised.
void jb_publish_locked(jb_controller *controller);
// The same, waking the others once the lock is let go, so that they do not
// wake only to wait for it; returns unlocked. (From a caller's thread as
// from the worker: a caller may not stop the controller while it queues.)
void jb_publish_and_unlock(jb_controller *controller, std::unique_lock<std::mutex> &lock);
void jb_snapshot_set_error_locked(jb_controller *controller, jb_error_kind kind, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void jb_snapshot_clear_error_locked(jb_controller *controller);
void jb_snapshot_sync_app_state_locked(jb_controller *controller);
// A report frame arrived from the device just now.
void jb_snapshot_count_report_locked(jb_controller *controller);

// Admission without the check of the kind: the worker's handling of a kind
// without an operation is reachable through it. lease is the caller's (0:
// none).
int jb_controller_admit(jb_controller *controller, const jb_command_request &request, uint64_t lease,
                        uint64_t *id, jb_error_kind *kind, char *error, std::size_t error_size);

// The outcome ring: a slot is claimed at admission and filled at completion
// or at the stop.
void jb_outcome_claim_locked(jb_controller *controller, const jb_command &command);
jb_command_outcome &jb_outcome_slot_locked(jb_controller *controller, uint64_t id);
void jb_outcome_drop_pending_locked(jb_controller *controller);

// Counts a thread in or out of a wait; the stop waits until none is left.
class WaiterScope {
public:
    explicit WaiterScope(jb_controller *controller) : controller_(controller) { ++controller_->waiters; }
    ~WaiterScope() {
        if (--controller_->waiters == 0 && controller_->stop_requested) controller_->cond.notify_all();
    }
    WaiterScope(const WaiterScope &) = delete;
    WaiterScope &operator=(const WaiterScope &) = delete;

private:
    jb_controller *controller_;
};

void jb_controller_thread_main(jb_controller *controller);

#endif  // JOULEBRAKE_SRC_CONTROLLER_CONTROLLER_INTERNAL_H

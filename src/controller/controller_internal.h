// The controller record and the helpers that the snapshot, queue, worker and
// lifecycle files share. Functions ending in _locked need `mutex` held.
#ifndef JOULEBRAKE_SRC_CONTROLLER_CONTROLLER_INTERNAL_H
#define JOULEBRAKE_SRC_CONTROLLER_CONTROLLER_INTERNAL_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "joulebrake/controller.h"

// One entry of the command ring, copied in at admission and out by the worker.
struct jb_command {
    jb_command_kind kind;
    jb_mode mode;
    uint32_t value;
    bool remote;
    uint16_t series_resistance;
    uint64_t id;
};

struct jb_controller {
    std::thread thread;
    std::mutex mutex;
    // Always broadcast: it wakes the worker (a command, a stop) and every
    // caller waiting for an update alike.
    std::condition_variable cond;
    bool thread_started = false;

    // Guarded by mutex.
    bool stop_requested = false;
    jb_controller_snapshot snapshot{};
    jb_app *app = nullptr;
    std::size_t queue_head = 0;
    std::size_t queue_tail = 0;
    std::size_t queue_count = 0;
    uint64_t next_command_id = 0;
    uint64_t next_connect_ms = 0;  // monotonic milliseconds
    uint64_t next_poll_ms = 0;

    // Written before the worker exists, read-only afterwards.
    jb_controller_config config{};
    std::unique_ptr<jb_command[]> queue;
    std::size_t queue_capacity = 0;
};

// Milliseconds of the monotonic clock: deadlines must not move when someone
// sets the system clock.
uint64_t jb_now_ms();
// now + interval, the interval taken with its sign; never below 0.
uint64_t jb_deadline_after(uint64_t now, int32_t interval_ms);

// Every visible change ends with this: update_seq + 1 and a broadcast.
void jb_publish_locked(jb_controller *controller);
void jb_snapshot_set_error_locked(jb_controller *controller, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
void jb_snapshot_sync_app_state_locked(jb_controller *controller);

int jb_controller_enqueue_simple(jb_controller *controller, jb_command_kind kind, jb_mode mode,
                                 uint32_t value, bool remote, uint16_t series_resistance, uint64_t *id);

void jb_controller_thread_main(jb_controller *controller);

#endif  // JOULEBRAKE_SRC_CONTROLLER_CONTROLLER_INTERNAL_H

/*
 * joulebrake background controller: one worker thread per load that connects,
 * reconnects, polls reports on a timer and runs queued commands in order.
 * Callers never wait for the serial line: they queue commands, copy the
 * published snapshot and wait for its update counter to move.
 *
 * Every operation here except jb_controller_start and jb_controller_stop may
 * be called from any thread while the controller exists. jb_controller_stop
 * is called once, when no other call will follow; threads still inside
 * jb_controller_wait_for_update or jb_controller_wait_command are woken by
 * it and have left before it releases the controller. Deadlines and timed
 * waits use a monotonic clock, so setting the system clock neither delays nor
 * hastens polling and reconnecting.
 *
 * A command's own outcome: every admitted command has an id, and
 * jb_controller_wait_command hands out that command's outcome (its result,
 * text, kind and the device's reply) however many other commands completed
 * meanwhile. The outcomes of the latest outcome_capacity commands are kept,
 * in a ring allocated at start: nothing is allocated after start.
 *
 * Waiting in the caller's own event loop: jb_controller_event_fd hands out a
 * descriptor that poll, epoll, select or asyncio watch beside the caller's
 * own, so a wait needs no slices and the caller's own stop (a descriptor of
 * its own in the same poll) ends it at once. The protocol:
 *  (1) The descriptor is readable while update_seq differs from the value
 *      last acknowledged with jb_controller_event_ack (level-triggered: it
 *      stays readable until acknowledged; many publications between two
 *      acknowledgements make it readable once). Edge-triggered epoll works
 *      too, since each readiness after an acknowledgement is a new one.
 *  (2) After a wake: jb_controller_event_ack first, then read what changed
 *      (jb_controller_get_snapshot; jb_controller_wait_command with timeout
 *      0 for a command's outcome). A publication after the acknowledgement
 *      makes the descriptor readable again, so nothing is missed.
 *  (3) The controller owns it: created by jb_controller_start, closed by
 *      jb_controller_stop. The caller only polls it: never reads, writes or
 *      closes it (dup it to hand it to a loop that closes what it watches).
 *  (4) There is one acknowledged value per controller, so one consumer (one
 *      event loop) uses the descriptor; other threads may still call
 *      jb_controller_wait_for_update, which it does not disturb.
 *  (5) At the stop, the worker's last publication (running false) makes it
 *      readable before it is closed: a thread blocked in poll on it wakes and
 *      must then leave the controller and the descriptor alone. Its number may
 *      be reused by the next descriptor the process opens once stop closes it,
 *      so the usual order is to end the polling thread with its own stop
 *      descriptor first, then call jb_controller_stop.
 */
#ifndef JOULEBRAKE_CONTROLLER_H
#define JOULEBRAKE_CONTROLLER_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "joulebrake/app.h"
#include "joulebrake/ports.h"
#include "joulebrake/values.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct jb_controller_config {
    /* Serial device path, or a "serial:SERIAL" name (ports.h), found again
     * at every connection attempt. Borrowed, as the two roots are: it must
     * stay valid and unchanged until jb_controller_stop returns, since every
     * connection attempt opens it. */
    const char *port_path;
    int32_t open_delay_ms;      /* pause after configuring the port; default 2200 */
    int32_t poll_interval_ms;   /* default 500 */
    int32_t reconnect_delay_ms; /* default 2000 */
    size_t queue_capacity;      /* default 32; 0 means 32 */
    bool safe_on_stop;          /* load off, then remote off at stop; default true */
    /* Outcomes kept for jb_controller_wait_command; 0 (the default) means
     * twice the queue capacity; never fewer than the queue capacity + 1, so
     * a command's outcome outlives it at least until queue_capacity + 1
     * later commands were admitted. */
    size_t outcome_capacity;
    /* Where a "serial:" name is looked for; null (the default) means /sys
     * and /dev. */
    const char *sysfs_root;
    const char *dev_root;
} jb_controller_config;

typedef struct jb_controller jb_controller;

typedef uint32_t jb_connection_state;
enum {
    JB_CONN_STOPPED = 0,
    JB_CONN_CONNECTING = 1,
    JB_CONN_CONNECTED = 2,
    JB_CONN_RECONNECT_WAIT = 3
};

typedef uint32_t jb_command_kind;
enum {
    JB_CMD_NONE = 0,
    JB_CMD_SET_TARGET = 1,
    JB_CMD_LOAD_ON = 2,
    JB_CMD_LOAD_OFF = 3,
    JB_CMD_RESTORE_TARGET = 4,
    JB_CMD_SAFE = 5,
    JB_CMD_SET_REMOTE = 6,
    JB_CMD_SET_SERIES_RESISTANCE = 7,
    JB_CMD_REFRESH_CAPABILITIES = 8,
    JB_CMD_GET_SERIES_RESISTANCE = 9,
    JB_CMD_GET_REPORT = 10 /* one fresh report, in the outcome; changes nothing */
};

/* Everything a controller publishes; plain and pointer-free, copy it freely. */
typedef struct jb_controller_snapshot {
    bool running;
    bool connected;
    jb_connection_state state;
    uint64_t update_seq; /* +1 at every publication */
    uint64_t connect_attempts;
    uint64_t disconnects;
    uint64_t polls_ok;
    uint64_t polls_failed;
    uint64_t commands_ok;
    uint64_t commands_failed;
    uint64_t last_queued_id;
    uint64_t last_completed_id; /* a command with id <= this has run */
    int32_t last_command_result;
    jb_command_kind last_command_kind;
    size_t pending_commands;
    char port_path[256];
    char last_error[JB_ERROR_TEXT_SIZE];
    char last_command_error[JB_ERROR_TEXT_SIZE];
    bool has_app_state;
    jb_app_state app_state; /* last known state, kept while disconnected */
    bool has_series_resistance;
    uint16_t series_resistance;
    jb_error_kind last_error_kind;         /* beside last_error */
    jb_error_kind last_command_error_kind; /* beside last_command_error */
    uint64_t report_seq;     /* +1 for every report frame received from the device */
    uint64_t report_time_us; /* monotonic (CLOCK_MONOTONIC) time of the latest, in microseconds */
} jb_controller_snapshot;

/* One command as a caller describes it; each kind reads only its own fields. */
typedef struct jb_command_request {
    jb_command_kind kind;
    jb_mode mode;               /* set_target, load_on */
    uint32_t value;             /* set_target, load_on */
    bool remote;                /* set_remote */
    uint16_t series_resistance; /* set_series_resistance */
} jb_command_request;

typedef uint32_t jb_command_status;
enum {
    JB_COMMAND_QUEUED = 0,  /* admitted, not yet run */
    JB_COMMAND_DONE = 1,    /* run: result says how it went */
    JB_COMMAND_DROPPED = 2  /* never run: the controller stopped first */
};

/* The outcome of one command. */
typedef struct jb_command_outcome {
    uint64_t id;
    jb_command_kind kind;
    jb_command_status status;
    int32_t result;                /* 0 or -1; -1 when dropped */
    jb_error_kind error_kind;      /* JB_ERR_NONE on success, JB_ERR_STOPPING when dropped */
    char error[JB_ERROR_TEXT_SIZE]; /* "" on success; "dropped: controller stopped" when dropped */
    bool has_report;
    jb_report report;              /* the device's reply frame to this command */
    bool has_series_resistance;
    uint16_t series_resistance;    /* get_series_resistance */
} jb_command_outcome;

/* Fills the defaults; port_path is left null. Null does nothing. */
JB_API void jb_controller_config_init(jb_controller_config *config);

/*
 * Starts a controller: copies the settings, allocates the command ring and
 * starts the worker, whose first connection attempt begins at once. -1 for a
 * null argument, a null or empty port_path, or a lack of resources.
 */
JB_API int jb_controller_start(jb_controller **controller, const jb_controller_config *config);

/*
 * Stops the worker and releases the controller. A device operation under
 * way finishes first; with safe_on_stop the load is switched off and remote
 * control released before this returns. Queued commands are dropped. The
 * event descriptor is made readable by the last publication, then closed.
 */
JB_API void jb_controller_stop(jb_controller *controller);

JB_API int jb_controller_get_snapshot(jb_controller *controller, jb_controller_snapshot *snapshot);

/*
 * Waits until update_seq differs from seen. Returns 0 at once when it already
 * differs, 1 when timeout_ms passed without a change (negative: no limit),
 * -1 for a null controller. current (may be null) receives update_seq on 0.
 */
JB_API int jb_controller_wait_for_update(jb_controller *controller, uint64_t seen, int32_t timeout_ms,
                                  uint64_t *current);

/*
 * The event descriptor (see the protocol at the top): a file descriptor
 * number, the same for the controller's life; -1 for a null controller.
 */
JB_API int jb_controller_event_fd(jb_controller *controller);

/*
 * Acknowledges the publications so far: the event descriptor is not readable
 * again until the next one. 0 with update_seq in *current (may be null); -1
 * for a null controller. Any thread may call it; it never blocks.
 */
JB_API int jb_controller_event_ack(jb_controller *controller, uint64_t *current);

/*
 * A port may have appeared (a hot-plug watch saw a new link): a controller
 * waiting to reconnect tries at once, and one trying now tries again at once
 * if this attempt fails. Nothing changes for a connected one. 0; -1 for a
 * null controller. Any thread; it never blocks on the device.
 */
JB_API int jb_controller_reconnect_now(jb_controller *controller);

/* Static names; "unknown" outside the table. */
JB_API const char *jb_controller_connection_state_name(jb_connection_state state);
JB_API const char *jb_controller_command_kind_name(jb_command_kind kind);
JB_API const char *jb_controller_command_status_name(jb_command_status status);

/*
 * Queues one command: 0 admitted, with the new id in *id; -1 refused, with
 * the reason in error (cut to error_size - 1 characters) and its kind in
 * *kind, both written by this call alone: "controller is stopping or not
 * running" (JB_ERR_STOPPING), "command queue is full" (JB_ERR_QUEUE_FULL),
 * "unknown command kind" (JB_ERR_ARGUMENT) or, for targets, the validation
 * message against the limits last read from the device (JB_ERR_LIMIT, or
 * JB_ERR_ARGUMENT for an unknown mode). id, kind and error may be null. A
 * refusal also leaves its text in the snapshot's last_error, unpublished.
 */
JB_API int jb_controller_queue(jb_controller *controller, const jb_command_request *request, uint64_t *id,
                               jb_error_kind *kind, char *error, size_t error_size);

/*
 * The lease: one caller at a time may hold a controller's lease, so that its
 * commands alone reach the load (a test procedure takes it for its run).
 * While it is held, a command queued without it is refused with JB_ERR_BUSY
 * and the text "busy: " followed by the holder's purpose ("busy: a capacity
 * test is running"); the safe command alone is always admitted, and it breaks
 * the lease: the holder's commands are refused from then on (JB_ERR_BUSY,
 * "the lease was broken by a safe command"), all but its own safe one.
 *
 * jb_controller_take_lease: 0 taken, with its token (never 0) in *lease; -1
 * refused, as jb_controller_queue refuses (a lease already held, with the
 * holder's purpose; a stopping controller; a null argument). purpose is
 * copied, cut to JB_LEASE_PURPOSE_SIZE - 1 characters.
 * jb_controller_queue_leased: jb_controller_queue under the lease.
 * jb_controller_lease_state: 0 held, 1 broken by a safe command queued
 * without it, -1 not this controller's current lease (released, or never
 * taken). Breaking it publishes an update, so a holder waiting with
 * jb_controller_wait_for_update wakes at once.
 * jb_controller_release_lease: 0 released (held or broken), -1 not current.
 */
#define JB_LEASE_PURPOSE_SIZE 96
JB_API int jb_controller_take_lease(jb_controller *controller, const char *purpose, uint64_t *lease,
                                    jb_error_kind *kind, char *error, size_t error_size);
JB_API int jb_controller_queue_leased(jb_controller *controller, uint64_t lease, const jb_command_request *request,
                                      uint64_t *id, jb_error_kind *kind, char *error, size_t error_size);
JB_API int jb_controller_lease_state(jb_controller *controller, uint64_t lease);
JB_API int jb_controller_release_lease(jb_controller *controller, uint64_t lease);

/*
 * Waits for the outcome of command id. 0: the command ran or was dropped,
 * and *outcome holds its outcome. 1: timeout_ms passed first (negative: no
 * limit; 0: just look). -1: a null argument, or an id never issued. -2: the
 * outcome is no longer kept (outcome_capacity later commands were admitted
 * since).
 */
JB_API int jb_controller_wait_command(jb_controller *controller, uint64_t id, int32_t timeout_ms,
                                      jb_command_outcome *outcome);

/*
 * The nine queue operations below are jb_controller_queue with one kind:
 * 0 admitted, with the new id in *id (id may be null); -1 refused, with the
 * reason in the snapshot's last_error, where the worker may replace it:
 * callers that need the reason use jb_controller_queue.
 */
JB_API int jb_controller_queue_set_target(jb_controller *controller, jb_mode mode, uint32_t value,
                                   uint64_t *id);
JB_API int jb_controller_queue_load_on(jb_controller *controller, jb_mode mode, uint32_t value,
                                uint64_t *id);
JB_API int jb_controller_queue_load_off(jb_controller *controller, uint64_t *id);
JB_API int jb_controller_queue_restore_target(jb_controller *controller, uint64_t *id);
JB_API int jb_controller_queue_safe(jb_controller *controller, uint64_t *id);
JB_API int jb_controller_queue_set_remote(jb_controller *controller, bool on, uint64_t *id);
JB_API int jb_controller_queue_set_series_resistance(jb_controller *controller, uint16_t value,
                                              uint64_t *id);
JB_API int jb_controller_queue_refresh_capabilities(jb_controller *controller, uint64_t *id);
JB_API int jb_controller_queue_get_series_resistance(jb_controller *controller, uint64_t *id);

#ifdef __cplusplus
}
#endif

#endif /* JOULEBRAKE_CONTROLLER_H */

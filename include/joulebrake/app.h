/*
 * joulebrake app layer: one connected load with what the host knows of it
 * (capabilities, last report, current target, restorable target) and the
 * user-level operations on it. Targets are checked against the cached limits
 * before anything is sent. Conventions as in link.h; an app belongs to one
 * thread at a time.
 */
#ifndef JOULEBRAKE_APP_H
#define JOULEBRAKE_APP_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "joulebrake/link.h"
#include "joulebrake/values.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One connected device; jb_app_open creates it, jb_app_close releases it. */
typedef struct jb_app jb_app;

/* The cache of one app, copied out whole by jb_app_get_state. */
typedef struct jb_app_state {
    bool has_capabilities; /* true in every open app */
    jb_capabilities capabilities;
    bool has_report;
    jb_report last_report; /* reply of the latest exchange that returned a frame */
    bool has_target;
    jb_mode target_mode;
    uint32_t target_value; /* a load-off reads as current 0 */
    bool has_restorable_target;
    jb_mode restorable_mode; /* the latest non-zero target accepted */
    uint32_t restorable_value;
} jb_app_state;

/*
 * Opens the port (see jb_open), identifies the device and reads its
 * capabilities. Sends nothing else: target and remote stay as they were.
 * A "serial:SERIAL" path is the port jb_ports_find_serial (ports.h) finds
 * under /sys and /dev; its failure is this call's.
 */
JB_API int jb_app_open(jb_app **app, const char *path, int pause_ms);

/*
 * jb_app_open that also hands out why it failed: on -1 error (may be null)
 * receives the text of the failing step, cut to error_size - 1 characters:
 * the port's own text ("open failed: No such file or directory", "port
 * already in use", ...), "identify failed: %s" or "capabilities failed: %s".
 */
JB_API int jb_app_open_with_error(jb_app **app, const char *path, int pause_ms, char *error,
                                  size_t error_size);

/* jb_app_open_with_error that also hands out the failing step's kind (may be null). */
JB_API int jb_app_open_with_reason(jb_app **app, const char *path, int pause_ms, jb_error_kind *kind,
                                   char *error, size_t error_size);

/* Closes the port and releases the app; null does nothing. Sends nothing, so
 * the load stays as it is: use jb_app_safe first to leave it off. */
JB_API void jb_app_close(jb_app *app);

/* The latest failure text, "" on a new app, "invalid app" for null. */
JB_API const char *jb_app_last_error(const jb_app *app);

/*
 * The kind of the latest failure: the device's kind for a failed exchange,
 * JB_ERR_LIMIT or JB_ERR_ARGUMENT for a refused target, JB_ERR_STATE when
 * there is no restorable target; JB_ERR_NONE on a new app, JB_ERR_ARGUMENT
 * for null.
 */
JB_API jb_error_kind jb_app_last_error_kind(const jb_app *app);

/* Re-reads the capabilities; caps may be null. A failure keeps the old ones. */
JB_API int jb_app_refresh_capabilities(jb_app *app, jb_capabilities *caps);

JB_API int jb_app_get_report(jb_app *app, jb_report *report);

/* Validates and sends a target. A non-zero target becomes the restorable one. */
JB_API int jb_app_set_target(jb_app *app, jb_mode mode, uint32_t value, jb_report *report);

/* The same operation as jb_app_set_target under the user's name for it. */
JB_API int jb_app_load_on(jb_app *app, jb_mode mode, uint32_t value, jb_report *report);

/* Sends current 0; the restorable target stays. */
JB_API int jb_app_load_off(jb_app *app, jb_report *report);

/* Sends the restorable target again (validated against today's limits).
 * Fails with "no restorable target in current process state" when there is none. */
JB_API int jb_app_restore_target(jb_app *app, jb_report *report);

/*
 * Load off, then remote off; never the other way round. When the second step
 * fails the load-off stays recorded and report is not written.
 */
JB_API int jb_app_safe(jb_app *app, jb_report *report);

JB_API int jb_app_set_remote(jb_app *app, bool on, jb_report *report);

/* Reads the series resistance; the cache does not change. */
JB_API int jb_app_get_series_resistance(jb_app *app, uint16_t *value);

JB_API int jb_app_set_series_resistance(jb_app *app, uint16_t value, jb_report *report);

/* Copies the cache; no exchange with the device. */
JB_API int jb_app_get_state(const jb_app *app, jb_app_state *state);

#ifdef __cplusplus
}
#endif

#endif /* JOULEBRAKE_APP_H */

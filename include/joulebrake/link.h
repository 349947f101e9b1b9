/*
 * joulebrake device link: the serial port to one electronic load and the
 * commands it understands. One blocking exchange at a time per handle.
 *
 * Conventions of every joulebrake header:
 *  (1) Handles are opaque and created only by their open or start operation.
 *  (2) Operations that can fail return 0 on success and -1 on failure, and
 *      leave the reason in the handle's last-error text, with its class in
 *      the handle's last-error kind (jb_error_kind, common.h). A success
 *      never clears either.
 *  (3) Results go through out-pointers, written only on success.
 *  (4) A null handle or a null required out-pointer gives -1 at once: nothing
 *      is sent and no text is written.
 *  (5) Quantities are unsigned integers in milli-units (mA, mV, mW, milliohm).
 *  (6) A device handle and an app handle belong to one thread at a time; the
 *      controller (controller.h) is the layer that may be shared by threads.
 */
#ifndef JOULEBRAKE_LINK_H
#define JOULEBRAKE_LINK_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "joulebrake/common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One open serial port; jb_open creates it, jb_close releases it. */
typedef struct jb_device jb_device;

/* One decoded 7-byte report frame. */
typedef struct jb_report {
    uint16_t current_ma;
    uint16_t voltage_mv;
    uint8_t aux; /* passed through as the device sent it */
    bool remote;
    uint8_t status; /* JB_STATUS_* bits, see values.h */
} jb_report;

/* The capabilities reply: two information lines and seven numbers. */
typedef struct jb_capabilities {
    char info_line_1[32];
    char info_line_2[32];
    uint32_t current_limit_1_ma;
    uint32_t current_limit_2_ma;
    uint32_t voltage_limit_1_mv;
    uint32_t voltage_limit_2_mv; /* also the limit of voltage_inverted */
    uint32_t power_limit_mw;
    uint32_t resistance_limit_ohm; /* whole ohms */
    uint32_t aux_value;
} jb_capabilities;

/*
 * Opens and configures the port (115200 8N1 raw, 0.3 s read timeout), takes
 * it for exclusive use, sleeps pause_ms (nothing when <= 0) and discards
 * pending input and output. On success *device receives the handle; on
 * failure *device is null and everything taken is released. The path is
 * opened as given, never interpreted.
 */
JB_API int jb_open(jb_device **device, const char *path, int pause_ms);

/*
 * jb_open that also hands out why it failed: on -1 the failure text (for
 * example "open failed: Permission denied" or "port already in use") is
 * written into error, cut to error_size - 1 characters. error may be null.
 * On success error is left alone.
 */
JB_API int jb_open_with_error(jb_device **device, const char *path, int pause_ms, char *error,
                              size_t error_size);

/* jb_open_with_error that also hands out the failure's kind (may be null). */
JB_API int jb_open_with_reason(jb_device **device, const char *path, int pause_ms, jb_error_kind *kind,
                               char *error, size_t error_size);

/* Closes the port and releases the handle; null does nothing. Sends nothing. */
JB_API void jb_close(jb_device *device);

/* The latest failure text of the handle, "" on a new one, "invalid device" for null. */
JB_API const char *jb_last_error(const jb_device *device);

/*
 * The kind of the latest failure: JB_ERR_NONE on a new handle,
 * JB_ERR_ARGUMENT for null. A failed system call maps its errno: ENOENT,
 * ENODEV and ENXIO read as JB_ERR_NOT_FOUND (a port that is gone), EACCES
 * and EPERM as JB_ERR_PERMISSION, EBUSY and a port in use as JB_ERR_BUSY,
 * anything else as JB_ERR_IO; silences as
 * JB_ERR_TIMEOUT, replies the protocol does not allow as JB_ERR_PROTOCOL,
 * targets too wide for the wire as JB_ERR_LIMIT, an unknown mode as
 * JB_ERR_ARGUMENT.
 */
JB_API jb_error_kind jb_last_error_kind(const jb_device *device);

/* Asks the device to identify itself (up to three attempts, 150 ms apart). */
JB_API int jb_identify(jb_device *device);

/*
 * Reads the capabilities. On failure the record holds zeros and the
 * information lines read so far; the seven numbers are set only together.
 */
JB_API int jb_query_capabilities(jb_device *device, jb_capabilities *caps);

/* Reads one report frame. */
JB_API int jb_get_report(jb_device *device, jb_report *report);

/*
 * Sends a target in a mode (jb_mode, values.h) and reads the reply frame.
 * Only the width on the wire is checked here (16 bits for current, voltage
 * and voltage_inverted, 24 bits for power and resistance); the device's own
 * limits are checked by jb_validate_target.
 */
JB_API int jb_set(jb_device *device, uint32_t mode, uint32_t value, jb_report *report);

/* Switches remote control on or off and reads the reply frame. */
JB_API int jb_set_remote(jb_device *device, bool on, jb_report *report);

/* Sets the series resistance (sent unscaled) and reads the reply frame. */
JB_API int jb_set_series_resistance(jb_device *device, uint16_t value, jb_report *report);

/* Reads the series resistance. */
JB_API int jb_get_series_resistance(jb_device *device, uint16_t *value);

#ifdef __cplusplus
}
#endif

#endif /* JOULEBRAKE_LINK_H */

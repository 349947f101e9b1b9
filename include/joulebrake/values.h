/*
 * joulebrake value rules: the five regulation modes, the device limit that
 * applies to each, target validation, status text and derived power.
 * Pure functions: no state, no allocation, callable from any thread.
 */
#ifndef JOULEBRAKE_VALUES_H
#define JOULEBRAKE_VALUES_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "joulebrake/link.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A regulation mode; also the code of the device's target command. Any other
 * value is representable and is treated as no mode ("unknown", limit 0). */
typedef uint32_t jb_mode;
enum {
    JB_MODE_CURRENT = 0,          /* mA, 16 bits on the wire */
    JB_MODE_VOLTAGE = 1,          /* mV, 16 bits */
    JB_MODE_POWER = 2,            /* mW, 24 bits */
    JB_MODE_RESISTANCE = 3,       /* milliohm, 24 bits */
    JB_MODE_VOLTAGE_INVERTED = 4  /* mV, 16 bits */
};

/* Bits of jb_report.status. Bits 0x10 to 0x80 have no name. */
enum {
    JB_STATUS_CURRENT_OVERLOAD = 0x01,
    JB_STATUS_VOLTAGE_OVERLOAD = 0x02,
    JB_STATUS_POWER_OVERLOAD = 0x04,
    JB_STATUS_OVERHEAT = 0x08
};

/*
 * Writes the status as text into buf: "READY" for 0, else the set named bits
 * joined by "|" ("" when only unnamed bits are set), cut to size - 1
 * characters. Returns the length written; 0 and nothing written for a null
 * buffer or size 0. JB_STATUS_TEXT_SIZE bytes always suffice.
 */
JB_API size_t jb_status_string(uint8_t status, char *buf, size_t size);

/* "current", "voltage", "power", "resistance", "voltage_inverted" or "unknown". */
JB_API const char *jb_mode_name(jb_mode mode);

/* current x voltage / 1000 in mW (remainder dropped); 0 for null. */
JB_API uint32_t jb_report_power_mw(const jb_report *report);

/*
 * The device limit for a mode, in the mode's unit: the larger current limit,
 * the larger voltage limit, the power limit, the resistance limit x 1000
 * (saturating), or voltage limit 2 for voltage_inverted. 0 for null or no mode.
 */
JB_API uint32_t jb_capability_limit_for_mode(const jb_capabilities *caps, jb_mode mode);

/*
 * 0 when the target lies within the device's limits (always, for null caps);
 * -1 with a message in msg otherwise. msg (may be null) is emptied first.
 * Messages: "unknown limit for mode %s", "%s target %.3f exceeds device limit %.3f".
 */
JB_API int jb_validate_target(const jb_capabilities *caps, jb_mode mode, uint32_t value, char *msg,
                       size_t msg_size);

/* jb_validate_target that also gives the refusal's kind (may be null):
 * JB_ERR_ARGUMENT for an unknown mode, JB_ERR_LIMIT otherwise, JB_ERR_NONE
 * when the target is admitted. */
JB_API int jb_validate_target_with_kind(const jb_capabilities *caps, jb_mode mode, uint32_t value,
                                        jb_error_kind *kind, char *msg, size_t msg_size);

#ifdef __cplusplus
}
#endif

#endif /* JOULEBRAKE_VALUES_H */

/*
 * joulebrake: what every layer's header shares. The library's version, the
 * export mark of the public functions, the sizes of the texts the API hands
 * out, and the error kinds: a small machine-readable class that stands
 * beside every failure text, so a caller can tell a refused target from a
 * silent device without reading the text.
 */
#ifndef JOULEBRAKE_COMMON_H
#define JOULEBRAKE_COMMON_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

/* The one place the version is written; the build reads it from here. */
#define JB_VERSION_MAJOR 0
#define JB_VERSION_MINOR 2
#define JB_VERSION_PATCH 0

#if defined(JB_BUILDING_LIBRARY)
#define JB_API __attribute__((visibility("default")))
#else
#define JB_API
#endif

/* Every failure text of a handle, snapshot or outcome fits this, with its terminator. */
#define JB_ERROR_TEXT_SIZE 256
/* jb_validate_target's messages fit this. */
#define JB_VALIDATION_TEXT_SIZE 160
/* jb_status_string's longest text fits this. */
#define JB_STATUS_TEXT_SIZE 64

/*
 * The class of a failure. JB_ERR_NONE stands beside an empty text. The
 * values are stable: new kinds are only ever added at the end.
 */
typedef uint32_t jb_error_kind;
enum {
    JB_ERR_NONE = 0,
    JB_ERR_ARGUMENT = 1,      /* a null, unknown or malformed argument */
    JB_ERR_LIMIT = 2,         /* beyond the device's limits or the wire's width */
    JB_ERR_TIMEOUT = 3,       /* the device did not answer in time */
    JB_ERR_IO = 4,            /* a system call on the port failed */
    JB_ERR_PROTOCOL = 5,      /* a reply that is not what the protocol allows */
    JB_ERR_BUSY = 6,          /* the port is another handle's or program's, or the controller another caller's lease */
    JB_ERR_NOT_FOUND = 7,     /* no such port */
    JB_ERR_PERMISSION = 8,    /* no right to open the port */
    JB_ERR_NOT_CONNECTED = 9, /* the controller has no device right now */
    JB_ERR_QUEUE_FULL = 10,   /* the command queue has no room */
    JB_ERR_STOPPING = 11,     /* the controller stops, or stopped before the command ran */
    JB_ERR_STATE = 12,        /* the operation needs state there is none of */
    JB_ERR_RESOURCE = 13      /* memory or a thread could not be had */
};

#ifdef __cplusplus
extern "C" {
#endif

/* "none", "argument", "limit", ... "resource"; "unknown" outside the table. */
JB_API const char *jb_error_kind_name(jb_error_kind kind);

/* The library's own version as "MAJOR.MINOR.PATCH": compare it with the
 * JB_VERSION_* macros to tell the headers from the library that was linked. */
JB_API const char *jb_version_string(void);

/* The same version as one number, MAJOR * 10000 + MINOR * 100 + PATCH. */
JB_API uint32_t jb_version_number(void);

#ifdef __cplusplus
}
#endif

#endif /* JOULEBRAKE_COMMON_H */

/*
 * joulebrake ports: the serial ports of this machine that may be loads, as
 * the kernel's sysfs and udev's /dev describe them. Listing reads files
 * only; finding a load by its serial number may also probe ports.
 *
 * Conventions: the caller owns the array the ports are written into; a
 * failure returns -1 with its class and text handed out as jb_open_with_reason
 * does (link.h); nothing is cached between calls. The roots are arguments,
 * never read from the environment, so a test can hand in a tree of its own.
 *
 * A load may be named by its serial number wherever a port is named:
 * "serial:000417" (jb_app_open, the controller's port_path) stands for the
 * port jb_ports_find_serial finds for 000417 at that moment, so the name
 * keeps finding the load when it is plugged into another socket.
 */
#ifndef JOULEBRAKE_PORTS_H
#define JOULEBRAKE_PORTS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "joulebrake/link.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Every path of a jb_port_info fits this, with its terminator. */
#define JB_PORT_PATH_SIZE 256
/* Every other text of a jb_port_info fits this, with its terminator. */
#define JB_PORT_TEXT_SIZE 128

/* One serial port. The USB fields are zeros and "" when usb is false. */
typedef struct jb_port_info {
    char name[JB_PORT_TEXT_SIZE];        /* the kernel's name: "ttyACM0" */
    char device_path[JB_PORT_PATH_SIZE]; /* DEV_ROOT/NAME: "/dev/ttyACM0" */
    char by_id_path[JB_PORT_PATH_SIZE];  /* the DEV_ROOT/serial/by-id link to it, "" without one */
    char driver[JB_PORT_TEXT_SIZE];      /* "cdc_acm", "ftdi_sio", "ch341", "serial8250", ... */
    bool usb;
    uint16_t vendor_id; /* idVendor */
    uint16_t product_id;
    char manufacturer[JB_PORT_TEXT_SIZE];
    char product[JB_PORT_TEXT_SIZE];
    char serial[JB_PORT_TEXT_SIZE];   /* the USB serial string, "" when the device has none */
    char location[JB_PORT_TEXT_SIZE]; /* the USB device's place on the bus: "1-2.3" (hub ports) */
    bool accessible;                  /* this process may open the device node for reading and writing */
    int access_error;                 /* errno of that check when not accessible (EACCES, ENOENT, ...) */
    int64_t group_id;                 /* the node's group when not accessible for lack of rights, else -1 */
} jb_port_info;

/*
 * Lists the serial ports under SYSFS_ROOT/class/tty that have a device
 * behind them (a UART that the kernel found no chip for is left out), in
 * the order of their names with numbers compared as numbers (ttyACM2 before
 * ttyACM10). sysfs_root null means "/sys", dev_root null means "/dev".
 * On success *count receives how many there are and the first
 * min(*count, capacity) are written to ports (null when capacity is 0):
 * call again with more room when *count > capacity. On failure (no
 * SYSFS_ROOT/class/tty) -1, nothing written, the kind and text handed out
 * where kind and error are given.
 */
JB_API int jb_ports_list(const char *sysfs_root, const char *dev_root, jb_port_info *ports, size_t capacity,
                         size_t *count, jb_error_kind *kind, char *error, size_t error_size);

/* The prefix of a name that stands for a load's serial number. */
#define JB_SERIAL_NAME_PREFIX "serial:"

/*
 * The port of the load whose serial number is serial: the one USB port
 * whose serial string is serial or, when none has, the one USB port without
 * a serial string whose load states it in its information lines (the word
 * after "sn"). Those are probed one at a time, each opened as jb_app_open
 * opens a port (its lock, then open_delay_ms); a port another process holds
 * is left alone. On success the port's path (its by-id link when there is
 * one) is written to path. -1 with the kind and text handed out where given:
 * JB_ERR_NOT_FOUND when no port is the load's, JB_ERR_ARGUMENT when two or
 * more are (the text names them), as jb_ports_list for an unreadable tree.
 */
JB_API int jb_ports_find_serial(const char *sysfs_root, const char *dev_root, const char *serial,
                                int32_t open_delay_ms, char *path, size_t path_size, jb_error_kind *kind,
                                char *error, size_t error_size);

/*
 * The serial number a load states in its information lines: the word after
 * "sn" (in any case) in either line, cut to size; "" when they state none.
 * Null caps gives "".
 */
JB_API void jb_capabilities_serial(const jb_capabilities *caps, char *serial, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* JOULEBRAKE_PORTS_H */

// Primitives shared by the port and the protocol; the link's own tests use
// them too. The layers above never include this header.
#ifndef JOULEBRAKE_SRC_LINK_LINK_INTERNAL_H
#define JOULEBRAKE_SRC_LINK_LINK_INTERNAL_H

#include <linux/serial.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "joulebrake/link.h"
#include "open_pause.h"

// The driver's serial settings, TIOCGSERIAL and TIOCSSERIAL, as the port
// asks for them: the system's ioctl, or a test's that records the calls.
struct jb_serial_ioctl {
    int (*call)(void *context, int fd, unsigned long request, serial_struct *serial);
    void *context;
};

struct jb_device {
    int fd;
    char port_path[256];
    char last_error[JB_ERROR_TEXT_SIZE];
    jb_error_kind last_error_kind;
    const jb_serial_ioctl *serial_ioctl;
    bool restore_serial;  // low latency was set at open: serial_before goes back at close
    serial_struct serial_before;
};

// jb_open_paused whose serial ioctls go through serial_ioctl (null: the
// system's), which must outlive the handle: jb_close calls it too.
int jb_open_port(jb_device **device, const char *path, int pause_ms, const jb_open_pause *pause,
                 const jb_serial_ioctl *serial_ioctl, jb_error_kind *kind, char *error,
                 std::size_t error_size);

// Formats into device->last_error, cut to 255 characters, and records the
// failure's kind; null does nothing.
void jb_set_error(jb_device *device, jb_error_kind kind, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// Each returns 0 or -1 with the reason in device->last_error; device is never null.
int jb_write_all(jb_device *device, std::span<const uint8_t> bytes);
// Reads one LF-ended line of at most capacity - 2 characters, CRs dropped.
int jb_read_line(jb_device *device, char *buf, std::size_t capacity);
// Reads exactly one 7-byte reply frame, assembling pieces.
int jb_read_exact(jb_device *device, uint8_t (&frame)[7]);
// The whole text must be one decimal number that fits 32 bits.
int jb_parse_u32(jb_device *device, const char *text, uint32_t *value);
// Discards pending input (TCIFLUSH) or input and output (TCIOFLUSH).
int jb_flush(jb_device *device, int queue_selector);
// Sleeps ms milliseconds, resuming after signals; -1 on any other failure.
int jb_sleep_ms(int ms);
// The kind of a failed system call, from errno.
jb_error_kind jb_errno_kind(int error);

#endif  // JOULEBRAKE_SRC_LINK_LINK_INTERNAL_H

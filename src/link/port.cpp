// The serial port: open and configure, close, raw reads and writes, and the
// error text of a handle.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "../common/text.h"
#include "link_internal.h"
#include "open_pause.h"

namespace {

constexpr int kReplyTimeoutDeciseconds = 3;  // VTIME: 0.3 s of silence ends a read
constexpr std::chrono::milliseconds kReplyTimeout{kReplyTimeoutDeciseconds * 100};

struct DeviceDeleter {
    void operator()(jb_device *device) const noexcept { jb_close(device); }
};
using DevicePtr = std::unique_ptr<jb_device, DeviceDeleter>;

// read() with the port's timeout kept across signals: 0 bytes means 0.3 s
// passed without a byte, -1 never means EINTR. The tty starts VTIME afresh
// at every call, so simply repeating an interrupted read would let a stream
// of signals keep a silent device from ever timing out; after an
// interruption the rest of the 0.3 s is waited for with poll() instead.
ssize_t read_port(int fd, void *buf, std::size_t size) {
    const auto deadline = std::chrono::steady_clock::now() + kReplyTimeout;
    for (;;) {
        const ssize_t n = read(fd, buf, size);
        if (n >= 0 || errno != EINTR) return n;
        for (;;) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return 0;
            pollfd readable{fd, POLLIN, 0};
            const int ready = poll(&readable, 1, static_cast<int>(left.count()));
            if (ready > 0) break;  // a byte, an error or a hang-up: the next read tells which
            if (ready == 0) return 0;
            if (errno != EINTR) return -1;
        }
    }
}

int set_errno_error(jb_device *device, const char *phrase) {
    const int error = errno;
    jb_set_error(device, jb_errno_kind(error), "%s: %s", phrase, std::strerror(error));
    return -1;
}

int set_in_use(jb_device *device) {
    jb_set_error(device, JB_ERR_BUSY, "port already in use");
    return -1;
}

// Takes the port for this handle alone. flock is what two cooperating
// programs both respect; TIOCEXCL also turns away later plain opens by
// unprivileged programs (ModemManager probing a new port, a second tool).
int lock_port(jb_device *device) {
    if (flock(device->fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return set_in_use(device);
        return set_errno_error(device, "flock failed");
    }
    return 0;
}

int configure_port(jb_device *device) {
    termios tio{};
    if (tcgetattr(device->fd, &tio) != 0) return set_errno_error(device, "tcgetattr failed");
    if (ioctl(device->fd, TIOCEXCL) != 0) return set_errno_error(device, "TIOCEXCL failed");
    cfmakeraw(&tio);
    if (cfsetispeed(&tio, B115200) != 0 || cfsetospeed(&tio, B115200) != 0)
        return set_errno_error(device, "failed to set serial speed");
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | HUPCL | CRTSCTS);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = kReplyTimeoutDeciseconds;
    if (tcsetattr(device->fd, TCSANOW, &tio) != 0) return set_errno_error(device, "tcsetattr failed");
    // The port was opened non-blocking so that a port whose carrier is down
    // cannot hang the open; with CLOCAL applied, reads and writes may block.
    const int flags = fcntl(device->fd, F_GETFL);
    if (flags < 0 || fcntl(device->fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return set_errno_error(device, "fcntl failed");
    return 0;
}

int system_serial_ioctl(void *, int fd, unsigned long request, serial_struct *serial) {
    return ioctl(fd, request, serial);
}
constexpr jb_serial_ioctl kSystemSerialIoctl{system_serial_ioctl, nullptr};

// A USB-serial bridge holds received bytes until its latency timer runs out
// (16 ms on FTDI's), which makes every exchange that long: ask the driver to
// pass them on at once. Ports without serial settings (a pty, CDC-ACM)
// refuse the ioctl; that is no failure, they have no such timer.
void request_low_latency(jb_device *device) {
    serial_struct serial{};
    if (device->serial_ioctl->call(device->serial_ioctl->context, device->fd, TIOCGSERIAL, &serial) != 0)
        return;
    constexpr int kLowLatency = ASYNC_LOW_LATENCY;  // an unsigned constant for an int field
    if ((serial.flags & kLowLatency) != 0) return;
    const serial_struct before = serial;
    serial.flags |= kLowLatency;
    if (device->serial_ioctl->call(device->serial_ioctl->context, device->fd, TIOCSSERIAL, &serial) != 0)
        return;
    device->serial_before = before;
    device->restore_serial = true;
}

int open_port(DevicePtr &device, const char *path, int pause_ms, const jb_open_pause *pause) {
    device->fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (device->fd < 0) {
        if (errno == EBUSY) return set_in_use(device.get());
        return set_errno_error(device.get(), "open failed");
    }
    jb::detail::copy_text(device->port_path, path);
    if (lock_port(device.get()) != 0 || configure_port(device.get()) != 0) return -1;
    request_low_latency(device.get());
    if (pause_ms > 0) {
        if (pause != nullptr) {
            if (!pause->wait(pause->context, pause_ms)) {
                jb_set_error(device.get(), JB_ERR_STOPPING, "%s", kOpenAbandonedText);
                return -1;
            }
        } else if (jb_sleep_ms(pause_ms) != 0) {
            return set_errno_error(device.get(), "sleep failed");
        }
    }
    return jb_flush(device.get(), TCIOFLUSH);
}

}  // namespace

void jb_set_error(jb_device *device, jb_error_kind kind, const char *format, ...) {
    if (device == nullptr) return;
    va_list args;
    va_start(args, format);
    jb::detail::vformat_text(device->last_error, sizeof device->last_error, format, args);
    va_end(args);
    device->last_error_kind = kind;
}

jb_error_kind jb_errno_kind(int error) {
    switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO: return JB_ERR_NOT_FOUND;
    case EACCES:
    case EPERM: return JB_ERR_PERMISSION;
    case EBUSY: return JB_ERR_BUSY;
    default: return JB_ERR_IO;
    }
}

int jb_sleep_ms(int ms) {
    timespec remaining{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&remaining, &remaining) != 0) {
        if (errno != EINTR) return -1;
    }
    return 0;
}

int jb_flush(jb_device *device, int queue_selector) {
    if (tcflush(device->fd, queue_selector) != 0) return set_errno_error(device, "tcflush failed");
    return 0;
}

int jb_write_all(jb_device *device, std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = write(device->fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return set_errno_error(device, "write failed");
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return 0;
}

int jb_read_line(jb_device *device, char *buf, std::size_t capacity) {
    std::size_t stored = 0;
    for (;;) {
        char c;
        const ssize_t n = read_port(device->fd, &c, 1);
        if (n < 0) return set_errno_error(device, "read line failed");
        if (n == 0) {
            jb_set_error(device, JB_ERR_TIMEOUT, "read line timed out");
            return -1;
        }
        if (c == '\n') {
            buf[stored] = '\0';
            return 0;
        }
        if (c == '\r') continue;
        buf[stored++] = c;
        // capacity - 1 characters would fit with the terminator, but a line
        // that long is refused: the rest of it stays in the port's input.
        if (stored == capacity - 1) {
            buf[stored] = '\0';
            jb_set_error(device, JB_ERR_PROTOCOL, "response line too long");
            return -1;
        }
    }
}

int jb_read_exact(jb_device *device, uint8_t (&frame)[7]) {
    std::size_t got = 0;
    while (got < sizeof frame) {
        const ssize_t n = read_port(device->fd, frame + got, sizeof frame - got);
        if (n < 0) return set_errno_error(device, "read failed");
        if (n == 0) {
            jb_set_error(device, JB_ERR_TIMEOUT, "read timed out");
            return -1;
        }
        got += static_cast<std::size_t>(n);
    }
    return 0;
}

int jb_parse_u32(jb_device *device, const char *text, uint32_t *value) {
    const char *digits = text;
    while (*digits == ' ' || (*digits >= '\t' && *digits <= '\r')) ++digits;
    // strtoul would negate a leading minus and accept values beyond 32 bits;
    // neither is a reading the device can mean, so both are refused.
    if (*digits != '-') {
        errno = 0;
        char *end = nullptr;
        const unsigned long parsed = std::strtoul(text, &end, 10);
        if (errno == 0 && end != text && *end == '\0' && parsed <= UINT32_MAX) {
            *value = static_cast<uint32_t>(parsed);
            return 0;
        }
    }
    jb_set_error(device, JB_ERR_PROTOCOL, "invalid numeric response: '%s'", text);
    return -1;
}

int jb_open_paused(jb_device **out, const char *path, int pause_ms, const jb_open_pause *pause,
                   jb_error_kind *kind, char *error, std::size_t error_size) {
    return jb_open_port(out, path, pause_ms, pause, nullptr, kind, error, error_size);
}

int jb_open_port(jb_device **out, const char *path, int pause_ms, const jb_open_pause *pause,
                 const jb_serial_ioctl *serial_ioctl, jb_error_kind *kind, char *error,
                 std::size_t error_size) {
    if (out == nullptr || path == nullptr) return -1;
    *out = nullptr;
    DevicePtr device(new (std::nothrow) jb_device{});
    if (!device) {
        jb::detail::hand_out_failure(JB_ERR_RESOURCE, "out of memory", kind, error, error_size);
        return -1;
    }
    device->fd = -1;
    device->serial_ioctl = serial_ioctl != nullptr ? serial_ioctl : &kSystemSerialIoctl;
    if (open_port(device, path, pause_ms, pause) != 0) {
        jb::detail::hand_out_failure(device->last_error_kind, device->last_error, kind, error, error_size);
        return -1;  // the deleter closes the descriptor and frees the handle
    }
    *out = device.release();
    return 0;
}

extern "C" {

int jb_open_with_reason(jb_device **out, const char *path, int pause_ms, jb_error_kind *kind, char *error,
                        std::size_t error_size) {
    return jb_open_paused(out, path, pause_ms, nullptr, kind, error, error_size);
}

int jb_open_with_error(jb_device **out, const char *path, int pause_ms, char *error,
                       std::size_t error_size) {
    return jb_open_paused(out, path, pause_ms, nullptr, nullptr, error, error_size);
}

int jb_open(jb_device **out, const char *path, int pause_ms) {
    return jb_open_paused(out, path, pause_ms, nullptr, nullptr, nullptr, 0);
}

void jb_close(jb_device *device) {
    if (device == nullptr) return;
    if (device->fd >= 0) {
        // The driver's settings outlive the descriptor: the next program finds them as they were.
        if (device->restore_serial)
            device->serial_ioctl->call(device->serial_ioctl->context, device->fd, TIOCSSERIAL,
                                       &device->serial_before);
        // Leave the tty openable by others; the flock goes with the descriptor.
        // TIOCNXCL takes no argument, but the kernel's ioctl has a third one:
        // pass 0 rather than whatever the register holds.
        ioctl(device->fd, TIOCNXCL, 0);
        close(device->fd);
    }
    delete device;
}

const char *jb_last_error(const jb_device *device) {
    return device == nullptr ? "invalid device" : device->last_error;
}

jb_error_kind jb_last_error_kind(const jb_device *device) {
    if (device == nullptr) return JB_ERR_ARGUMENT;
    return device->last_error_kind;
}

}  // extern "C"

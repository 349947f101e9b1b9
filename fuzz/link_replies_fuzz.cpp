// libFuzzer target for every reply path of the device link: the frame
// replies (jb_get_report, jb_set, jb_set_remote, jb_set_series_resistance)
// and the text lines (jb_identify, jb_query_capabilities,
// jb_get_series_resistance).
//
// An input is: one byte choosing the command, two bytes of its argument,
// then pieces of the device's reply, each a length byte (1 + b % 64 bytes
// follow) and its bytes. Per input a fresh pseudo-terminal stands for the
// device: a responder thread reads the request from the master, then writes
// the pieces one by one, each only once the host has read everything before
// it, so that every piece arrives in a read of its own and the link has to
// assemble frames and lines across reads. After the last piece the master is
// closed (a hang-up), so the host's next read ends at once instead of after
// 0.3 s. The results are checked against a model of the protocol.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "joulebrake/link.h"
#include "joulebrake/values.h"

namespace {

[[noreturn]] void broken(const char *what, const char *detail) {
    std::fprintf(stderr, "invariant broken: %s (%s)\n", what, detail);
    std::abort();
}
#define CHECK(condition, detail)                        \
    do {                                                \
        if (!(condition)) broken(#condition, (detail)); \
    } while (0)

using Bytes = std::vector<uint8_t>;

enum Command : uint8_t {
    kReport,
    kSetCurrent,
    kSetPower,
    kSetRemote,
    kSetSeries,
    kIdentify,
    kCapabilities,
    kGetSeries,
    kCommandCount
};

struct Input {
    Command command = kReport;
    uint16_t value = 0;
    std::vector<Bytes> pieces;
    Bytes stream;  // the pieces one after the other
};

Input parse(const uint8_t *data, std::size_t size) {
    Input in;
    if (size == 0) return in;
    in.command = static_cast<Command>(data[0] % kCommandCount);
    if (size >= 3) in.value = static_cast<uint16_t>(data[1] << 8 | data[2]);
    for (std::size_t at = 3; at < size;) {
        const std::size_t length = 1 + data[at++] % 64;
        const std::size_t take = length < size - at ? length : size - at;
        if (take == 0) break;
        in.pieces.emplace_back(data + at, data + at + take);
        in.stream.insert(in.stream.end(), data + at, data + at + take);
        at += take;
    }
    return in;
}

uint8_t byte_of(uint32_t value, int shift) {
    return static_cast<uint8_t>(value >> shift);
}

// What the link must send for the command.
Bytes request_of(const Input &in) {
    const uint16_t v = in.value;
    switch (in.command) {
    case kReport: return {0x00};
    case kSetCurrent: return {0xC0, byte_of(v, 8), byte_of(v, 0)};
    case kSetPower: return {0xE2, 0x00, byte_of(v, 8), byte_of(v, 0)};
    case kSetRemote: return {0xBD, static_cast<uint8_t>(v & 1)};
    case kSetSeries: return {0xDC, byte_of(v, 8), byte_of(v, 0)};
    case kIdentify: return {0x1F};
    case kCapabilities: return {0x1E};
    default: return {0x1C};
    }
}

// ---- the device side ----

struct Pty {
    int master = -1;
    int watcher = -1;  // a second descriptor of the slave: shows what the host has not read yet
    std::string slave_path;
};

bool open_pty(Pty &pty) {
    pty.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty.master < 0 || grantpt(pty.master) != 0 || unlockpt(pty.master) != 0) return false;
    char name[128];
    if (ptsname_r(pty.master, name, sizeof name) != 0) return false;
    pty.slave_path = name;
    pty.watcher = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (pty.watcher < 0) return false;
    termios tio{};
    if (tcgetattr(pty.watcher, &tio) != 0) return false;
    cfmakeraw(&tio);  // nothing echoed or translated before the host configures the port
    if (tcsetattr(pty.watcher, TCSANOW, &tio) != 0) return false;
    const int flags = fcntl(pty.master, F_GETFL);
    return flags >= 0 && fcntl(pty.master, F_SETFL, flags | O_NONBLOCK) == 0;
}

void close_fd(int &fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// Waits until the host has read every byte written so far, or is done. poll()
// on a tty first moves bytes still on their way into the input queue, so
// "not readable" means the queue is empty (FIONREAD can miss bytes in flight).
void wait_until_drained(int watcher, const std::atomic<bool> &host_done) {
    while (!host_done) {
        pollfd p{watcher, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0 || (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return;
        usleep(20);
    }
}

void respond(Pty &pty, const Input &in, const std::atomic<bool> &host_done) {
    // The request first: nothing is written before the host has asked.
    const Bytes expected = request_of(in);
    Bytes request;
    while (request.size() < expected.size() && !host_done) {
        pollfd p{pty.master, POLLIN, 0};
        if (poll(&p, 1, 10) <= 0) continue;
        uint8_t buf[16];
        const ssize_t n = read(pty.master, buf, expected.size() - request.size());
        if (n <= 0) continue;
        request.insert(request.end(), buf, buf + n);
    }
    if (request.size() == expected.size()) CHECK(request == expected, "the request on the wire");
    if (request.size() == expected.size()) {
        for (const Bytes &piece : in.pieces) {
            if (host_done) break;
            for (std::size_t at = 0; at < piece.size() && !host_done;) {
                const ssize_t n = write(pty.master, piece.data() + at, piece.size() - at);
                if (n > 0) at += static_cast<std::size_t>(n);
            }
            wait_until_drained(pty.watcher, host_done);
        }
    }
    close_fd(pty.master);  // the hang-up: the host's next read ends at once
}

// ---- the model of the host side ----

// One line as jb_read_line reads it from the stream at pos, capacity N.
struct Line {
    enum Kind { complete, too_long, cut_off } kind;
    std::string stored;  // the characters kept, CRs dropped
};

Line model_line(const Bytes &stream, std::size_t &pos, std::size_t capacity) {
    std::string stored;
    while (pos < stream.size()) {
        const char c = static_cast<char>(stream[pos++]);
        if (c == '\n') return {Line::complete, stored};
        if (c == '\r') continue;
        stored.push_back(c);
        if (stored.size() == capacity - 1) return {Line::too_long, stored};
    }
    return {Line::cut_off, stored};
}

// The line as the C text the link hands on: up to its first NUL.
std::string as_text(const std::string &stored) {
    return std::string(stored.c_str());
}

// jb_parse_u32's rule: the whole text one decimal number (strtoul's leading
// white space and plus sign allowed, no minus) that fits 32 bits.
bool model_parse(const std::string &text, uint32_t *value) {
    std::size_t k = 0;
    while (k < text.size() && (text[k] == ' ' || (text[k] >= '\t' && text[k] <= '\r'))) ++k;
    if (k < text.size() && text[k] == '+') ++k;
    if (k == text.size()) return false;
    uint64_t v = 0;
    for (; k < text.size(); ++k) {
        if (text[k] < '0' || text[k] > '9') return false;
        v = v * 10 + static_cast<uint64_t>(text[k] - '0');
        if (v > UINT32_MAX) return false;
    }
    *value = static_cast<uint32_t>(v);
    return true;
}

// What a failed line read leaves as its text, "" for a complete line.
std::string line_failure(const Line &line) {
    switch (line.kind) {
    case Line::too_long: return "response line too long";
    case Line::cut_off: return "read line timed out";
    default: return "";
    }
}

// The hang-up after the last piece ends a read waiting for more as end of
// file, or with EIO when it comes while the read is blocked: either text.
bool same_failure(const std::string &expected, const char *actual) {
    if (expected == actual) return true;
    if (expected == "read line timed out")
        return std::strcmp(actual, "read line failed: Input/output error") == 0;
    if (expected == "read timed out") return std::strcmp(actual, "read failed: Input/output error") == 0;
    return false;
}

std::string invalid_number(const std::string &text) {
    char message[256];
    std::snprintf(message, sizeof message, "invalid numeric response: '%s'", text.c_str());
    return message;
}

void check_error_text(const jb_device *device) {
    const char *text = jb_last_error(device);
    CHECK(strnlen(text, 256) < 256, "last_error ends within its field");
}

void check_frame(int result, const jb_report &report, const Input &in, const jb_device *device) {
    if (in.stream.size() < 7) {
        CHECK(result == -1, "a frame needs 7 bytes");
        CHECK(same_failure("read timed out", jb_last_error(device)), jb_last_error(device));
        return;
    }
    CHECK(result == 0, jb_last_error(device));
    const Bytes &s = in.stream;
    CHECK(report.current_ma == (s[0] << 8 | s[1]), "current from bytes 0-1");
    CHECK(report.voltage_mv == (s[2] << 8 | s[3]), "voltage from bytes 2-3");
    CHECK(report.aux == s[4], "aux is byte 4");
    CHECK(report.remote == (s[5] != 0), "remote is byte 5");
    CHECK(report.status == s[6], "status is byte 6");
}

void check_identify(int result, const Input &in, const jb_device *device) {
    if (result != 0) return;
    // Some run of the bytes read as exactly "Joulebrake" once CRs are
    // dropped and up to a NUL, and was ended by an LF.
    const Bytes &s = in.stream;
    for (std::size_t begin = 0; begin < s.size(); ++begin) {
        std::size_t pos = begin;
        const Line line = model_line(s, pos, 128);
        if (line.kind == Line::complete && as_text(line.stored) == "Joulebrake") return;
    }
    broken("identify succeeded without an identity line", jb_last_error(device));
}

void check_capabilities(int result, const jb_capabilities &caps, const Input &in, const jb_device *device) {
    CHECK(strnlen(caps.info_line_1, sizeof caps.info_line_1) < sizeof caps.info_line_1, "line 1 terminated");
    CHECK(strnlen(caps.info_line_2, sizeof caps.info_line_2) < sizeof caps.info_line_2, "line 2 terminated");
    std::size_t pos = 0;
    std::string expected_error;
    std::string lines[2];
    uint32_t numbers[7] = {};
    for (int k = 0; k < 2 && expected_error.empty(); ++k) {
        const Line line = model_line(in.stream, pos, 32);
        lines[k] = as_text(line.stored);
        expected_error = line_failure(line);
    }
    for (int k = 0; k < 7 && expected_error.empty(); ++k) {
        const Line line = model_line(in.stream, pos, 128);
        expected_error = line_failure(line);
        if (expected_error.empty() && !model_parse(as_text(line.stored), &numbers[k]))
            expected_error = invalid_number(as_text(line.stored));
    }
    CHECK(lines[0] == caps.info_line_1, "information line 1 as read");
    CHECK(lines[1] == caps.info_line_2, "information line 2 as read");
    const uint32_t got[7] = {caps.current_limit_1_ma, caps.current_limit_2_ma, caps.voltage_limit_1_mv,
                             caps.voltage_limit_2_mv, caps.power_limit_mw,     caps.resistance_limit_ohm,
                             caps.aux_value};
    if (!expected_error.empty()) {
        CHECK(result == -1, "a broken capabilities reply fails");
        CHECK(same_failure(expected_error, jb_last_error(device)), jb_last_error(device));
        for (uint32_t number : got) CHECK(number == 0, "no number set on failure");
        return;
    }
    CHECK(result == 0, jb_last_error(device));
    CHECK(std::strlen(caps.info_line_1) <= 30 && std::strlen(caps.info_line_2) <= 30, "lines of 30 at most");
    for (int k = 0; k < 7; ++k) CHECK(got[k] == numbers[k], "the numbers in their order");
}

void check_series(int result, uint16_t value, const Input &in, const jb_device *device) {
    std::size_t pos = 0;
    const Line line = model_line(in.stream, pos, 64);
    std::string expected_error = line_failure(line);
    uint32_t number = 0;
    if (expected_error.empty() && !model_parse(as_text(line.stored), &number))
        expected_error = invalid_number(as_text(line.stored));
    if (expected_error.empty() && number > 0xFFFF)
        expected_error = "series resistance out of range: " + std::to_string(number);
    if (!expected_error.empty()) {
        CHECK(result == -1, "a broken series reply fails");
        CHECK(same_failure(expected_error, jb_last_error(device)), jb_last_error(device));
        return;
    }
    CHECK(result == 0, jb_last_error(device));
    CHECK(value == number, "the series resistance as sent");
}

// Set on the host thread while the link runs: see nanosleep below.
thread_local bool g_skip_sleeps = false;

void run(const Input &in) {
    Pty pty;
    if (!open_pty(pty)) {
        close_fd(pty.master);
        close_fd(pty.watcher);
        return;  // out of ptys: nothing to learn from this input
    }
    jb_device *device = nullptr;
    if (jb_open(&device, pty.slave_path.c_str(), 0) != 0) broken("jb_open on a fresh pty", "open");

    std::atomic<bool> host_done{false};
    std::thread responder([&] { respond(pty, in, host_done); });

    jb_report report{};
    jb_capabilities caps;
    std::memset(&caps, 0x5A, sizeof caps);  // the link must zero it first
    uint16_t series = 0;
    int result = -1;
    g_skip_sleeps = true;
    switch (in.command) {
    case kReport: result = jb_get_report(device, &report); break;
    case kSetCurrent: result = jb_set(device, JB_MODE_CURRENT, in.value, &report); break;
    case kSetPower: result = jb_set(device, JB_MODE_POWER, in.value, &report); break;
    case kSetRemote: result = jb_set_remote(device, (in.value & 1) != 0, &report); break;
    case kSetSeries: result = jb_set_series_resistance(device, in.value, &report); break;
    case kIdentify: result = jb_identify(device); break;
    case kCapabilities: result = jb_query_capabilities(device, &caps); break;
    default: result = jb_get_series_resistance(device, &series); break;
    }
    g_skip_sleeps = false;
    host_done = true;
    responder.join();

    CHECK(result == 0 || result == -1, "0 or -1");
    check_error_text(device);
    switch (in.command) {
    case kIdentify: check_identify(result, in, device); break;
    case kCapabilities: check_capabilities(result, caps, in, device); break;
    case kGetSeries: check_series(result, series, in, device); break;
    default: check_frame(result, report, in, device); break;
    }
    jb_close(device);
    close_fd(pty.watcher);
}

}  // namespace

// The link pauses 150 ms between identify attempts. Here time carries no
// meaning (the device has answered at once or hung up), so the host thread's
// pauses return at once and a failed identification costs the fuzzer no wall
// time; every other sleep (libFuzzer's own among them) happens as asked.
extern "C" int nanosleep(const timespec *request, timespec *remaining) {
    if (g_skip_sleeps) return 0;
    const int error = clock_nanosleep(CLOCK_REALTIME, 0, request, remaining);
    if (error == 0) return 0;
    errno = error;
    return -1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    run(parse(data, size));
    return 0;
}

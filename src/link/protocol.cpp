// The device's commands: one function per command, each one whole exchange.
#include <termios.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "joulebrake/values.h"
#include "link_internal.h"

namespace {

// Command bytes: bit 7 set when data follows, bits 6-5 the number of data
// bytes, bits 4-0 the command code. Target commands carry the mode as code.
constexpr uint8_t kReport = 0x00;
constexpr uint8_t kGetSeries = 0x1C;
constexpr uint8_t kCapabilities = 0x1E;
constexpr uint8_t kIdentify = 0x1F;
// 0xBD splits into 1, 01 and 11101: data follows, one byte of it, code 0x1D.
constexpr uint8_t kSetRemote = 0xBD;
// 0xDC splits into 1, 10 and 11100: two data bytes and code 0x1C, the same code as kGetSeries.
// Only the upper three bits tell the write from the read.
constexpr uint8_t kSetSeries = 0xDC;
// The code bits are 0 in both target bases so that jb_set can OR the mode in. A mode above 0x1F
// would spill into the length bits and change how many data bytes the command announces.
constexpr uint8_t kTarget16 = 0xC0;
constexpr uint8_t kTarget24 = 0xE0;

constexpr std::string_view kIdentity = "Joulebrake";
constexpr int kIdentifyAttempts = 3;
constexpr int kIdentifyRetryPauseMs = 150;

// Current and voltage arrive high byte first: 0x05 0xDC gives 0x05DC, a current of 1500 mA.
void decode_frame(const uint8_t (&frame)[7], jb_report *report) {
    report->current_ma = static_cast<uint16_t>(frame[0] << 8 | frame[1]);
    report->voltage_mv = static_cast<uint16_t>(frame[2] << 8 | frame[3]);
    report->aux = frame[4];
    report->remote = frame[5] != 0;
    report->status = frame[6];
}

// Sends a command answered by a report frame and decodes the reply. Input
// left over from an abandoned exchange is discarded first: read as the start
// of this frame it would misalign every frame that follows.
int frame_exchange(jb_device *device, std::span<const uint8_t> request, jb_report *report) {
    uint8_t frame[7];
    // Only input is discarded here, while send_query drops unsent output as well. The read asks
    // for all seven bytes, and a failure at any stage returns before decoding, so the caller's
    // report keeps its old contents.
    if (jb_flush(device, TCIFLUSH) != 0 || jb_write_all(device, request) != 0 ||
        jb_read_exact(device, frame) != 0)
        return -1;
    decode_frame(frame, report);
    return 0;
}

// Starts a text-reply query: discard everything pending, send the byte.
int send_query(jb_device *device, uint8_t command) {
    if (jb_flush(device, TCIOFLUSH) != 0) return -1;
    return jb_write_all(device, std::span(&command, 1));
}

// The cast keeps the low eight bits after the shift: 0x0186A0 shifted by 8 is 0x0186, which gives
// 0x86.
uint8_t byte_of(uint32_t value, int shift) { return static_cast<uint8_t>(value >> shift); }

}  // namespace

extern "C" {

// A missing or different reply is tried again, up to three times, but a command that cannot be
// sent ends the search at once. Each attempt flushes first, so a late or partial answer to the
// previous one is not taken for the new one.
int jb_identify(jb_device *device) {
    if (device == nullptr) return -1;
    for (int attempt = 0; attempt < kIdentifyAttempts; ++attempt) {
        if (send_query(device, kIdentify) != 0) return -1;
        char line[128];
        if (jb_read_line(device, line, sizeof line) == 0 && line == kIdentity) return 0;
        jb_sleep_ms(kIdentifyRetryPauseMs);  // a failed pause only ends the pause
    }
    // Reached only when every attempt was answered wrongly or not at all; this replaces whatever
    // error the last read may have left.
    jb_set_error(device, JB_ERR_PROTOCOL, "device did not identify as Joulebrake");
    return -1;
}

// The reply is nine lines in fixed order: two of text, then seven numbers. They must be read in
// that order, since nothing in a line says which value it holds. On failure the info lines may
// already be filled while the numbers are still 0 from the memset.
int jb_query_capabilities(jb_device *device, jb_capabilities *caps) {
    if (device == nullptr || caps == nullptr) return -1;
    std::memset(caps, 0, sizeof *caps);
    if (send_query(device, kCapabilities) != 0 ||
        jb_read_line(device, caps->info_line_1, sizeof caps->info_line_1) != 0 ||
        jb_read_line(device, caps->info_line_2, sizeof caps->info_line_2) != 0)
        return -1;
    std::array<uint32_t, 7> numbers{};
    for (uint32_t &number : numbers) {
        char line[128];
        if (jb_read_line(device, line, sizeof line) != 0 || jb_parse_u32(device, line, &number) != 0)
            return -1;
    }
    // The seven numbers are set together or not at all.
    caps->current_limit_1_ma = numbers[0];
    caps->current_limit_2_ma = numbers[1];
    caps->voltage_limit_1_mv = numbers[2];
    caps->voltage_limit_2_mv = numbers[3];
    caps->power_limit_mw = numbers[4];
    caps->resistance_limit_ohm = numbers[5];
    caps->aux_value = numbers[6];
    return 0;
}

int jb_get_report(jb_device *device, jb_report *report) {
    if (device == nullptr || report == nullptr) return -1;
    const uint8_t request[] = {kReport};
    return frame_exchange(device, request, report);
}

// The value is checked against the width of the command's data field, not against the device's
// limits. A refusal comes before anything is written, so the device keeps its present target.
int jb_set(jb_device *device, uint32_t mode, uint32_t value, jb_report *report) {
    if (device == nullptr || report == nullptr) return -1;
    switch (mode) {
    case JB_MODE_CURRENT:
    case JB_MODE_VOLTAGE:
    case JB_MODE_VOLTAGE_INVERTED: {
        if (value > 0xFFFF) {
            jb_set_error(device, JB_ERR_LIMIT, "%s target out of 16-bit range", jb_mode_name(mode));
            return -1;
        }
        // Two data bytes, high byte first: a value of 1500 is 0x05DC and goes out as 0x05 0xDC
        // after the command byte.
        const uint8_t request[] = {static_cast<uint8_t>(kTarget16 | mode), byte_of(value, 8),
                                   byte_of(value, 0)};
        return frame_exchange(device, request, report);
    }
    case JB_MODE_POWER:
    case JB_MODE_RESISTANCE: {
        if (value > 0xFFFFFF) {
            jb_set_error(device, JB_ERR_LIMIT, "%s target out of 24-bit range", jb_mode_name(mode));
            return -1;
        }
        // Power and resistance need the third byte: 100000 is 0x0186A0, sent as 0x01 0x86 0xA0,
        // and would not fit the 16-bit form.
        const uint8_t request[] = {static_cast<uint8_t>(kTarget24 | mode), byte_of(value, 16),
                                   byte_of(value, 8), byte_of(value, 0)};
        return frame_exchange(device, request, report);
    }
    default:
        jb_set_error(device, JB_ERR_ARGUMENT, "unsupported mode");
        return -1;
    }
}

int jb_set_remote(jb_device *device, bool on, jb_report *report) {
    if (device == nullptr || report == nullptr) return -1;
    const uint8_t request[] = {kSetRemote, static_cast<uint8_t>(on ? 0x01 : 0x00)};
    return frame_exchange(device, request, report);
}

// The parameter's type already limits the value to the two data bytes, so no range check is needed
// as in jb_set.
int jb_set_series_resistance(jb_device *device, uint16_t value, jb_report *report) {
    if (device == nullptr || report == nullptr) return -1;
    const uint8_t request[] = {kSetSeries, byte_of(value, 8), byte_of(value, 0)};
    return frame_exchange(device, request, report);
}

int jb_get_series_resistance(jb_device *device, uint16_t *value) {
    if (device == nullptr || value == nullptr) return -1;
    char line[64];
    uint32_t number = 0;
    if (send_query(device, kGetSeries) != 0 || jb_read_line(device, line, sizeof line) != 0 ||
        jb_parse_u32(device, line, &number) != 0)
        return -1;
    // The reply is text parsed into 32 bits, so a number such as 65536 can arrive; without this
    // test the cast below would turn it into 0.
    if (number > 0xFFFF) {
        jb_set_error(device, JB_ERR_PROTOCOL, "series resistance out of range: %u", number);
        return -1;
    }
    *value = static_cast<uint16_t>(number);
    return 0;
}

}  // extern "C"

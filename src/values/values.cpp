// The value rules: mode names and limits, target validation, status text, power.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "../common/name_table.h"
#include "joulebrake/values.h"

namespace {

// Maps mode numbers to names and device limits, checks a requested target against those limits,
// and turns status bits and reports into text and power. Validation goes from the mode table to
// the limit lookup and then the comparison, and words its refusals with the same names. Nothing is
// remembered between calls: results leave through return values and the caller's buffers.
constexpr std::array<jb::detail::Named, 5> kModeNames = {{{JB_MODE_CURRENT, "current"},
                                                         {JB_MODE_VOLTAGE, "voltage"},
                                                         {JB_MODE_POWER, "power"},
                                                         {JB_MODE_RESISTANCE, "resistance"},
                                                         {JB_MODE_VOLTAGE_INVERTED, "voltage_inverted"}}};
// is_mode accepts each number below the table size, which is right only while the mode values run
// from 0 without gaps.
static_assert(jb::detail::indexed_by_value(kModeNames));

struct StatusToken {
    uint8_t bit;
    const char *token;
};
constexpr std::array<StatusToken, 4> kStatusTokens = {{
    {JB_STATUS_CURRENT_OVERLOAD, "CURRENT_OVERLOAD"},
    {JB_STATUS_VOLTAGE_OVERLOAD, "VOLTAGE_OVERLOAD"},
    {JB_STATUS_POWER_OVERLOAD, "POWER_OVERLOAD"},
    {JB_STATUS_OVERHEAT, "OVERHEAT"},
}};

bool is_mode(jb_mode mode) { return mode < kModeNames.size(); }

}  // namespace

extern "C" {

// Returns the length of the text actually stored, not the length needed. With CURRENT_OVERLOAD and
// OVERHEAT set and 8 bytes of room, the buffer gets "CURRENT" and the result is 7, although length
// ends at 16 + 9 = 25.
size_t jb_status_string(uint8_t status, char *buf, size_t size) {
    if (buf == nullptr || size == 0) return 0;
    buf[0] = '\0';
    if (status == 0) {
        std::snprintf(buf, size, "READY");
        return std::strlen(buf);
    }
    // length is what the text would be uncut; each piece gets the room left.
    std::size_t length = 0;
    for (const StatusToken &entry : kStatusTokens) {
        if ((status & entry.bit) == 0) continue;
        const char *separator = length == 0 ? "" : "|";
        const std::size_t room = length < size ? size - length : 0;
        // Once the buffer is full, a null pointer with size 0 makes snprintf only measure, so no
        // pointer past the buffer is formed.
        const int written = std::snprintf(room > 0 ? buf + length : nullptr, room, "%s%s", separator,
                                          entry.token);
        length += static_cast<std::size_t>(written);
    }
    return std::strlen(buf);
}

const char *jb_mode_name(jb_mode mode) { return jb::detail::name_of(kModeNames, mode); }

uint32_t jb_report_power_mw(const jb_report *report) {
    if (report == nullptr) return 0;
    // Multiplying before dividing keeps the precision: 1500 mA at 12000 mV gives 18000 mW, and a
    // fraction of a milliwatt is dropped.
    return static_cast<uint32_t>(report->current_ma) * report->voltage_mv / 1000u;
}

uint32_t jb_capability_limit_for_mode(const jb_capabilities *caps, jb_mode mode) {
    if (caps == nullptr) return 0;
    switch (mode) {
    case JB_MODE_CURRENT:
        return std::max(caps->current_limit_1_ma, caps->current_limit_2_ma);
    case JB_MODE_VOLTAGE:
        return std::max(caps->voltage_limit_1_mv, caps->voltage_limit_2_mv);
    case JB_MODE_POWER:
        return caps->power_limit_mw;
    case JB_MODE_RESISTANCE:
        // Whole ohms to milliohm; a product beyond 32 bits would wrap to a
        // small, wrong limit, so it saturates instead.
        return caps->resistance_limit_ohm > UINT32_MAX / 1000u ? UINT32_MAX
                                                               : caps->resistance_limit_ohm * 1000u;
    case JB_MODE_VOLTAGE_INVERTED:
        return caps->voltage_limit_2_mv;
    default:
        return 0;
    }
}

// Clears the message and kind first, so an accepted target leaves no stale refusal behind. Without
// capabilities there is nothing to compare with, and any mode and value pass.
int jb_validate_target_with_kind(const jb_capabilities *caps, jb_mode mode, uint32_t value, jb_error_kind *kind,
                                 char *msg, size_t msg_size) {
    const auto refuse = [&](jb_error_kind refused_kind, const char *format, auto... args) {
        if (kind != nullptr) *kind = refused_kind;
        if (msg != nullptr && msg_size > 0) std::snprintf(msg, msg_size, format, args...);
        return -1;
    };
    if (msg != nullptr && msg_size > 0) msg[0] = '\0';
    if (kind != nullptr) *kind = JB_ERR_NONE;
    if (caps == nullptr) return 0;
    // Must come before the limit lookup, which returns 0 for an unknown mode and would turn this
    // argument error into a limit error.
    if (!is_mode(mode)) return refuse(JB_ERR_ARGUMENT, "unknown limit for mode %s", jb_mode_name(mode));
    const uint32_t limit = jb_capability_limit_for_mode(caps, mode);
    // A zero current limit is a real limit of 0 mA; for the other modes it
    // means the device reported none.
    if (mode != JB_MODE_CURRENT && limit == 0)
        return refuse(JB_ERR_LIMIT, "unknown limit for mode %s", jb_mode_name(mode));
    if (value > limit)
        return refuse(JB_ERR_LIMIT, "%s target %.3f exceeds device limit %.3f", jb_mode_name(mode),
                      value / 1000.0, limit / 1000.0);
    return 0;
}

int jb_validate_target(const jb_capabilities *caps, jb_mode mode, uint32_t value, char *msg,
                       size_t msg_size) {
    return jb_validate_target_with_kind(caps, mode, value, nullptr, msg, msg_size);
}

}  // extern "C"

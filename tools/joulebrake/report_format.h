// How measurements look on stdout: one human line per report, one JSON object
// per report, and the timestamps both carry.
#ifndef JOULEBRAKE_TOOLS_REPORT_FORMAT_H
#define JOULEBRAKE_TOOLS_REPORT_FORMAT_H

#include <chrono>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "joulebrake/link.h"

namespace jb::cli {

// Objects keep their keys in the order written: "type" first, as people read.
using Json = nlohmann::ordered_json;

// The library's status text; "0x10" style when only unnamed bits are set.
std::string status_text(uint8_t status);

// "0.250 A  11.975 V  2.993 W  remote off  READY"
std::string report_line(const jb_report &report);

// current_a, voltage_v, power_w, remote, status (text) and status_bits.
Json report_json(const jb_report &report);

// The limits and information lines: info_line_1, info_line_2, current_limit_1_a,
// current_limit_2_a, voltage_limit_1_v, voltage_limit_2_v, power_limit_w,
// resistance_limit_ohm, aux_value.
Json capabilities_json(const jb_capabilities &caps);

// A fixed-size text field of the device's records, which need not end in a zero.
template <std::size_t N>
std::string text_field(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

// Milli-units as a JSON number in whole units.
double to_units(uint64_t milli);

// UTC with milliseconds: "2024-05-01T12:00:00.123Z".
std::string iso_time(std::chrono::system_clock::time_point time);

// One line on stdout, flushed at once so that a pipe's reader sees it live.
void print_line(const std::string &line);
void print_json_line(const Json &object);

}  // namespace jb::cli

#endif

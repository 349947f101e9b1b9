// How measurements look on stdout: one human line per report, one JSON object
// per report, and the timestamps both carry. Values the load counts in
// milli-units print with exactly three decimals, formatted from the integer.
#ifndef JOULEBRAKE_HOST_REPORT_FORMAT_H
#define JOULEBRAKE_HOST_REPORT_FORMAT_H

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "joulebrake/link.h"

namespace jb::host {

// One JSON object, its fields in the order added ("type" first, as people
// read). Numbers are written as text of their own, so a milli-unit value
// reads 0.250 and never 0.25000000000000001.
class JsonObject {
public:
    JsonObject() = default;
    explicit JsonObject(std::string_view type) { add_text("type", type); }

    JsonObject &add_text(std::string_view key, std::string_view text);
    JsonObject &add_bool(std::string_view key, bool value);
    JsonObject &add_int(std::string_view key, int64_t value);
    JsonObject &add_milli(std::string_view key, uint64_t milli);  // whole units, three decimals
    JsonObject &add_fixed(std::string_view key, double value, int decimals);
    JsonObject &add_null(std::string_view key);
    JsonObject &add_object(std::string_view key, const JsonObject &object);
    // A value already written as JSON (an array, a stored document).
    JsonObject &add_json(std::string_view key, std::string_view json);
    JsonObject &append(const JsonObject &other);
    JsonObject &add_objects(std::string_view key, const std::vector<JsonObject> &objects);  // an array

    std::string text() const { return "{" + body_ + "}"; }

private:
    std::string &field(std::string_view key);  // the key written, the value to follow
    JsonObject &add_raw(std::string_view key, std::string_view json);
    std::string body_;
};

// [a,b,...] of the objects' texts.
std::string json_array(const std::vector<JsonObject> &objects);

// A fixed-size text field of the device's records, which need not end in a zero.
template <std::size_t N>
std::string text_field(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

// info_line_1, info_line_2, current_limit_1_a, current_limit_2_a,
// voltage_limit_1_v, voltage_limit_2_v, power_limit_w, resistance_limit_ohm
// and aux_value.
JsonObject capabilities_json(const jb_capabilities &caps);

// The library's status text; "0x10" style when only unnamed bits are set.
std::string status_text(uint8_t status);

// "0.250 A  11.975 V  2.993 W  remote off  READY  aux 26"
std::string report_line(const jb_report &report);

// current_a, voltage_v, power_w, remote, status (text), status_bits and aux.
JsonObject report_json(const jb_report &report);

// UTC with milliseconds: "2024-05-01T12:00:00.123Z".
std::string iso_time(std::chrono::system_clock::time_point time);

// A value with a fixed number of decimals: fixed(1.23456, 2) is "1.23".
std::string fixed(double value, int decimals);

// Text on stdout, flushed at once; false once a write to stdout has failed.
bool print_text(const std::string &text);

// One line on stdout, flushed at once so that a pipe's reader sees it live.
// Once a write to stdout has failed nothing more is written there: false.
bool print_line(const std::string &line);
bool print_json_line(const JsonObject &object);

// A line that must reach the user: on stdout while it works, else on stderr
// (a summary after the reader of a pipe went away).
void print_result_line(const std::string &line);

// A line about the run rather than its data (a header, how it ended): on
// stderr, so that stdout holds the data alone.
void print_notice(const std::string &line);

// 0 while stdout takes what is written; else the errno of the failed write
// (EPIPE: its reader closed it). The tool ignores SIGPIPE, so a closed output
// shows up here instead of ending the process.
int stdout_error();

}  // namespace jb::host

#endif

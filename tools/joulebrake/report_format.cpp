// Formatting of reports for people and for scripts.
#include "report_format.h"

#include <cstdio>
#include <ctime>

#include "joulebrake/values.h"
#include "units.h"

namespace jb::cli {

// Turns the library's raw values, integers in thousandths of a unit, into text and JSON and writes
// finished lines to stdout. The human line and the JSON object take power from the same library
// call and the status from the same text function, so the two agree. The formatting functions only
// return values; output goes through the line printer, which flushes after each line.
std::string status_text(uint8_t status) {
    char text[64];
    if (jb_status_string(status, text, sizeof text) == 0) std::snprintf(text, sizeof text, "0x%02x", status);
    return text;
}

std::string report_line(const jb_report &report) {
    return format_milli(report.current_ma) + " A  " + format_milli(report.voltage_mv) + " V  " +
           format_milli(jb_report_power_mw(&report)) + " W  remote " + (report.remote ? "on" : "off") + "  " +
           status_text(report.status);
}

Json report_json(const jb_report &report) {
    // The status appears twice on purpose: as text for reading and as the raw number for scripts
    // that test bits.
    return {{"current_a", to_units(report.current_ma)},
            {"voltage_v", to_units(report.voltage_mv)},
            {"power_w", to_units(jb_report_power_mw(&report))},
            {"remote", report.remote},
            {"status", status_text(report.status)},
            {"status_bits", report.status}};
}

Json capabilities_json(const jb_capabilities &caps) {
    return {{"info_line_1", text_field(caps.info_line_1)},
            {"info_line_2", text_field(caps.info_line_2)},
            {"current_limit_1_a", to_units(caps.current_limit_1_ma)},
            {"current_limit_2_a", to_units(caps.current_limit_2_ma)},
            {"voltage_limit_1_v", to_units(caps.voltage_limit_1_mv)},
            {"voltage_limit_2_v", to_units(caps.voltage_limit_2_mv)},
            {"power_limit_w", to_units(caps.power_limit_mw)},
            {"resistance_limit_ohm", caps.resistance_limit_ohm},
            {"aux_value", caps.aux_value}};
}

double to_units(uint64_t milli) {
    return static_cast<double>(milli) / 1000.0;
}

std::string iso_time(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    // Split into whole seconds for gmtime_r and a remainder that strftime cannot print:
    // 1714564800123 ms gives 12:00:00 on 2024-05-01 and 123.
    const auto ms = duration_cast<milliseconds>(time.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[40];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    // strftime returned the length written, so the milliseconds go over its terminating zero; %03d
    // keeps 7 ms as ".007Z".
    std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(ms % 1000));
    return text;
}

void print_line(const std::string &line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void print_json_line(const Json &object) {
    // The device's information lines are not guaranteed UTF-8; a stray byte
    // becomes U+FFFD rather than an exception.
    print_line(object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace jb::cli

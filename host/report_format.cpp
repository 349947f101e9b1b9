// Formatting of reports for people and for scripts, and the writes to stdout.
#include "report_format.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "joulebrake/values.h"
#include "units.h"

namespace jb::host {
namespace {

// The tool's one record of its stdout: the errno of the first failed write.
int stdout_errno = 0;

// Appends text as a JSON string. Printable ASCII without a quote or a
// backslash (nearly every key and value) needs no escaping and goes in as it
// is; the rest goes through nlohmann: the device's information lines are not
// guaranteed UTF-8, and a stray byte becomes U+FFFD rather than an exception.
void append_json_string(std::string &out, std::string_view text) {
    // Bytes from 0x80 up fail this test whether char is signed (they are negative) or unsigned
    // (they are above 0x7e). Empty text passes and becomes a pair of quotes.
    const bool plain = std::all_of(text.begin(), text.end(),
                                   [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
    if (!plain) {
        out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return;
    }
    out += '"';
    out += text;
    out += '"';
}

}  // namespace

// body_ holds the fields without the outer braces, so being empty means no field yet and decides
// the comma. The caller must append exactly one JSON value to the returned string before the next
// field. Keys are not compared, so adding one twice writes it twice.
std::string &JsonObject::field(std::string_view key) {
    if (!body_.empty()) body_ += ',';
    append_json_string(body_, key);
    body_ += ':';
    return body_;
}

// The value goes in unescaped and unchecked, so it must already be valid JSON.
JsonObject &JsonObject::add_raw(std::string_view key, std::string_view json) {
    field(key) += json;
    return *this;
}

JsonObject &JsonObject::add_text(std::string_view key, std::string_view text) {
    append_json_string(field(key), text);
    return *this;
}

JsonObject &JsonObject::add_bool(std::string_view key, bool value) {
    return add_raw(key, value ? "true" : "false");
}

JsonObject &JsonObject::add_int(std::string_view key, int64_t value) {
    // The longest int64_t takes 20 characters with its minus sign, so to_chars cannot run out of
    // room here. It writes no terminating zero, hence the length taken from the end pointer.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    return add_raw(key, std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

JsonObject &JsonObject::add_milli(std::string_view key, uint64_t milli) {
    return add_raw(key, format_milli(milli));
}

JsonObject &JsonObject::add_fixed(std::string_view key, double value, int decimals) {
    return add_raw(key, fixed(value, decimals));
}

JsonObject &JsonObject::add_null(std::string_view key) {
    return add_raw(key, "null");
}

JsonObject &JsonObject::add_object(std::string_view key, const JsonObject &object) {
    // The nested body carries no braces of its own, so they are added around it. It is copied:
    // fields added to the nested object later do not appear here.
    field(key) += '{';
    body_ += object.body_;
    body_ += '}';
    return *this;
}

JsonObject &JsonObject::add_json(std::string_view key, std::string_view json) {
    return add_raw(key, json);
}

std::string json_array(const std::vector<JsonObject> &objects) {
    std::string text = "[";
    for (const JsonObject &object : objects) {
        // Even an empty object adds the two characters {}, so a length above 1 means that an
        // element came before. An empty vector gives [].
        if (text.size() > 1) text += ',';
        text += object.text();
    }
    text += ']';
    return text;
}

JsonObject capabilities_json(const jb_capabilities &caps) {
    // The chain returns a reference to the temporary object, which the return copies before the
    // temporary goes away.
    return JsonObject()
        .add_text("info_line_1", text_field(caps.info_line_1))
        .add_text("info_line_2", text_field(caps.info_line_2))
        .add_milli("current_limit_1_a", caps.current_limit_1_ma)
        .add_milli("current_limit_2_a", caps.current_limit_2_ma)
        .add_milli("voltage_limit_1_v", caps.voltage_limit_1_mv)
        .add_milli("voltage_limit_2_v", caps.voltage_limit_2_mv)
        .add_milli("power_limit_w", caps.power_limit_mw)
        .add_int("resistance_limit_ohm", caps.resistance_limit_ohm)
        .add_int("aux_value", caps.aux_value);
}

JsonObject &JsonObject::append(const JsonObject &other) {
    // The comma is needed only when both sides have fields; an empty side would otherwise leave a
    // stray one.
    if (!other.body_.empty()) body_ += (body_.empty() ? "" : ",") + other.body_;
    return *this;
}

JsonObject &JsonObject::add_objects(std::string_view key, const std::vector<JsonObject> &objects) {
    return add_raw(key, json_array(objects));
}

std::string status_text(uint8_t status) {
    char text[JB_STATUS_TEXT_SIZE];
    if (jb_status_string(status, text, sizeof text) == 0) std::snprintf(text, sizeof text, "0x%02x", status);
    return text;
}

std::string report_line(const jb_report &report) {
    return format_milli(report.current_ma) + " A  " + format_milli(report.voltage_mv) + " V  " +
           format_milli(jb_report_power_mw(&report)) + " W  remote " + (report.remote ? "on" : "off") + "  " +
           status_text(report.status) + "  aux " + std::to_string(report.aux);
}

JsonObject report_json(const jb_report &report) {
    JsonObject object;
    // Power comes from the same library call as in report_line, so the text and the JSON of one
    // report agree.
    object.add_milli("current_a", report.current_ma)
        .add_milli("voltage_v", report.voltage_mv)
        .add_milli("power_w", jb_report_power_mw(&report))
        .add_bool("remote", report.remote)
        .add_text("status", status_text(report.status))
        .add_int("status_bits", report.status)
        .add_int("aux", report.aux);
    return object;
}

std::string iso_time(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    // Whole seconds and milliseconds are taken from one count, so they cannot fall on different
    // sides of a second: 1714564800123 splits into 1714564800 and 123, printed as 12:00:00.123Z.
    const auto ms = duration_cast<milliseconds>(time.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    // gmtime_r fills the local struct, where gmtime would use storage shared by the whole process.
    gmtime_r(&seconds, &utc);
    char text[40];
    // n does not count the terminating zero, so the milliseconds overwrite it and continue the
    // string.
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(ms % 1000));
    return text;
}

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

bool print_text(const std::string &text) {
    // The failure is remembered for good, so a later write cannot succeed and leave a hidden gap
    // in the output.
    if (stdout_errno != 0) return false;
    // A failed stdio call need not set errno; cleared first, it cannot report an older, unrelated
    // error.
    errno = 0;
    std::fputs(text.c_str(), stdout);
    // ferror also catches a write that failed inside fputs, which a following successful flush
    // would not show.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        // EIO stands in when errno stayed 0, since a stored 0 would read as no failure.
        stdout_errno = errno != 0 ? errno : EIO;
        return false;
    }
    return true;
}

bool print_line(const std::string &line) {
    return print_text(line + "\n");
}

bool print_json_line(const JsonObject &object) {
    return print_line(object.text());
}

void print_result_line(const std::string &line) {
    // An earlier failure also makes print_line return false, so the line then goes straight to
    // stderr.
    if (!print_line(line)) std::fprintf(stderr, "%s\n", line.c_str());
}

void print_notice(const std::string &line) {
    std::fprintf(stderr, "%s\n", line.c_str());
}

int stdout_error() {
    return stdout_errno;
}

}  // namespace jb::host

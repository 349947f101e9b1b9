// The one-shot commands: each opens the port through the app layer, does its
// exchanges and closes it again. Only `set` and `on` (the last target set,
// sent again) leave the load drawing, since that is what they are asked for;
// either one failing after the port opened leaves the load safe.
#include <cstring>
#include <memory>
#include <string>

#include "commands.h"
#include "failure.h"
#include "joulebrake/app.h"
#include "report_format.h"
#include "target_memory.h"
#include "units.h"

namespace jb::cli {
namespace {

struct AppCloser {
    void operator()(jb_app *app) const noexcept { jb_app_close(app); }
};
using AppHandle = std::unique_ptr<jb_app, AppCloser>;

AppHandle open_app(const CommonOptions &options) {
    char error[JB_ERROR_TEXT_SIZE] = "";
    jb_app *app = nullptr;
    if (jb_app_open_with_error(&app, options.port.c_str(), options.open_delay_ms, error, sizeof error) != 0)
        fail(options.port + ": " + (error[0] != '\0' ? error : "open failed"));
    return AppHandle(app);
}

jb_app_state state_of(const AppHandle &app) {
    jb_app_state state{};
    jb_app_get_state(app.get(), &state);
    return state;
}

[[noreturn]] void app_failed(const AppHandle &app) {
    fail(jb_app_last_error(app.get()));
}

// The fixed-size text fields of the capabilities need not end in a zero.
std::string text_field(const char (&field)[32]) {
    return std::string(field, strnlen(field, sizeof field));
}

// What a command that changed something prints: a line saying what changed
// and the device's reply, or one JSON object holding both.
void print_change(const CommonOptions &options, const std::string &what, const jb_report &report,
                  const JsonObject &fields = {}) {
    if (options.quiet) return;
    if (options.json) {
        print_json_line(JsonObject("report").append(fields).append(report_json(report)));
        return;
    }
    print_line(what);
    print_line(report_line(report));
}

// Sends a target and prints what the load replied. Checked here as well as
// in the library so that a refusal is known to have sent nothing, unlike a
// failed exchange.
void send_target(const CommonOptions &options, const AppHandle &app, const SetArgs &args, const char *verb) {
    const std::string refusal = target_refusal(state_of(app).capabilities, args.mode, args.value);
    if (!refusal.empty()) fail(refusal);
    jb_report report{};
    if (jb_app_set_target(app.get(), args.mode, args.value, &report) != 0) {
        // The target may have reached the load before the reply was lost.
        const std::string reason = jb_app_last_error(app.get());
        jb_report scratch{};
        if (jb_app_safe(app.get(), &scratch) == 0) fail(reason + "; load switched off, remote released");
        fail(reason + "; the load could not be made safe (" + jb_app_last_error(app.get()) + ")");
    }
    print_change(options,
                 std::string(jb_mode_name(args.mode)) + " " + format_milli(args.value) + " " +
                     unit_symbol(quantity_of(args.mode)) + " " + verb,
                 report,
                 JsonObject().add_text("mode", jb_mode_name(args.mode)).add_milli("target", args.value));
}

}  // namespace

int run_info(const CommonOptions &options) {
    const AppHandle app = open_app(options);
    const jb_capabilities caps = state_of(app).capabilities;
    if (options.json) {
        print_json_line(JsonObject("info")
                            .add_text("port", options.port)
                            .add_text("identity", "Joulebrake")
                            .add_text("info_line_1", text_field(caps.info_line_1))
                            .add_text("info_line_2", text_field(caps.info_line_2))
                            .add_milli("current_limit_1_a", caps.current_limit_1_ma)
                            .add_milli("current_limit_2_a", caps.current_limit_2_ma)
                            .add_milli("voltage_limit_1_v", caps.voltage_limit_1_mv)
                            .add_milli("voltage_limit_2_v", caps.voltage_limit_2_mv)
                            .add_milli("power_limit_w", caps.power_limit_mw)
                            .add_int("resistance_limit_ohm", caps.resistance_limit_ohm)
                            .add_int("aux_value", caps.aux_value));
        return 0;
    }
    // Identification succeeded, or open_app would have thrown.
    print_line("Joulebrake on " + options.port);
    const auto row = [](const char *name, const std::string &value) {
        char line[128];
        std::snprintf(line, sizeof line, "  %-17s %s", name, value.c_str());
        print_line(line);
    };
    row("info line 1", text_field(caps.info_line_1));
    row("info line 2", text_field(caps.info_line_2));
    row("current limit 1", format_milli(caps.current_limit_1_ma) + " A");
    row("current limit 2", format_milli(caps.current_limit_2_ma) + " A");
    row("voltage limit 1", format_milli(caps.voltage_limit_1_mv) + " V");
    row("voltage limit 2", format_milli(caps.voltage_limit_2_mv) + " V");
    row("power limit", format_milli(caps.power_limit_mw) + " W");
    row("resistance limit", std::to_string(caps.resistance_limit_ohm) + " Ω");
    row("aux value", std::to_string(caps.aux_value));
    return 0;
}

int run_read(const CommonOptions &options) {
    const AppHandle app = open_app(options);
    jb_report report{};
    if (jb_app_get_report(app.get(), &report) != 0) app_failed(app);
    if (options.json) {
        print_json_line(JsonObject("report").append(report_json(report)));
    } else {
        print_line(report_line(report));
    }
    return 0;
}

int run_set(const CommonOptions &options, const SetArgs &args) {
    const AppHandle app = open_app(options);
    send_target(options, app, args, "set");
    if (const std::string why = remember_target(options.port, args); !why.empty())
        std::fprintf(stderr, "joulebrake: note: `on` cannot restore this target later: %s\n", why.c_str());
    return 0;
}

int run_on(const CommonOptions &options) {
    const std::optional<SetArgs> target = recall_target(options.port);
    if (!target) fail("no target remembered for " + options.port + ": `joulebrake set` one first");
    const AppHandle app = open_app(options);
    send_target(options, app, *target, "restored");
    return 0;
}

int run_off(const CommonOptions &options) {
    const AppHandle app = open_app(options);
    jb_report report{};
    if (jb_app_safe(app.get(), &report) != 0) app_failed(app);
    print_change(options, "load off, remote released", report);
    return 0;
}

int run_remote(const CommonOptions &options, bool on) {
    const AppHandle app = open_app(options);
    jb_report report{};
    if (jb_app_set_remote(app.get(), on, &report) != 0) app_failed(app);
    print_change(options, on ? "remote on" : "remote off", report);
    if (!on && report.current_ma != 0)
        std::fprintf(stderr,
                     "joulebrake: note: the load still draws %s A; `joulebrake off` switches it off\n",
                     format_milli(report.current_ma).c_str());
    return 0;
}

int run_series(const CommonOptions &options, std::optional<uint16_t> value) {
    const AppHandle app = open_app(options);
    if (value) {
        jb_report report{};
        if (jb_app_set_series_resistance(app.get(), *value, &report) != 0) app_failed(app);
        print_change(options, "series resistance set to " + std::to_string(*value), report,
                     JsonObject().add_int("series_resistance", *value));
        return 0;
    }
    uint16_t current = 0;
    if (jb_app_get_series_resistance(app.get(), &current) != 0) app_failed(app);
    if (options.json)
        print_json_line(JsonObject("series").add_int("series_resistance", current));
    else
        print_line("series resistance " + std::to_string(current));
    return 0;
}

}  // namespace jb::cli

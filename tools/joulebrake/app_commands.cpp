// The one-shot commands: each opens the port through the app layer, does its
// exchanges and closes it again; while `joulebrake serve` owns the port, the
// same exchanges go through the server instead. Only `set` and `on` (the last target set,
// sent again) leave the load drawing, since that is what they are asked for;
// either one failing after the port opened leaves the load safe.
#include <cstring>
#include <memory>
#include <string>

#include "commands.h"
#include "controller_json.h"
#include "failure.h"
#include "joulebrake/app.h"
#include "joulebrake/ports.h"
#include "port_holders.h"
#include "report_format.h"
#include "server_route.h"
#include "target_memory.h"
#include "units.h"

namespace jb::cli {
namespace {

struct AppCloser {
    void operator()(jb_app *app) const noexcept { jb_app_close(app); }
};
using AppHandle = std::unique_ptr<jb_app, AppCloser>;

// The path to open: PORT, or the port a serial: name stands for now.
std::string port_to_open(const CommonOptions &options) {
    const std::string prefix = JB_SERIAL_NAME_PREFIX;
    if (options.port.rfind(prefix, 0) != 0) return options.port;
    char path[JB_PORT_PATH_SIZE] = "";
    char error[JB_ERROR_TEXT_SIZE] = "";
    if (jb_ports_find_serial(root_or_default(options.sysfs_root), root_or_default(options.dev_root),
                             options.port.c_str() + prefix.size(), options.open_delay_ms, path, sizeof path,
                             nullptr, error, sizeof error) != 0)
        fail(error);
    return path;
}

AppHandle open_app(const CommonOptions &options) {
    const std::string port = port_to_open(options);
    char error[JB_ERROR_TEXT_SIZE] = "";
    jb_app *app = nullptr;
    jb_error_kind kind = JB_ERR_NONE;
    if (jb_app_open_with_reason(&app, port.c_str(), options.open_delay_ms, &kind, error, sizeof error) != 0) {
        const std::string text = options.port + ": " + (error[0] != '\0' ? error : "open failed");
        fail(explain_refusal(text, kind, port));
    }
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

jb_command_request request_of(jb_command_kind kind) {
    jb_command_request request{};
    request.kind = kind;
    return request;
}

// What a one-shot command talks to: the server that owns the port, or the
// port itself. Each operation gives the device's reply or throws Failure
// with the library's text.
class OneShotLoad {
public:
    explicit OneShotLoad(const CommonOptions &options) : server_(ServerLoad::find(options)) {
        if (!server_) app_ = open_app(options);
    }

    jb_capabilities capabilities() { return server_ ? server_->capabilities() : state_of(app_).capabilities; }

    jb_report report() {
        return exchange(request_of(JB_CMD_GET_REPORT),
                        [](jb_app *app, jb_report *report) { return jb_app_get_report(app, report); });
    }

    // A target; one that fails after it may have reached the load leaves the
    // load safe. Checked here as well as in the library so that a refusal is
    // known to have sent nothing, unlike a failed exchange.
    jb_report set_target(const SetArgs &args) {
        if (server_) {
            jb_command_request request = request_of(JB_CMD_SET_TARGET);
            request.mode = args.mode;
            request.value = args.value;
            const jb_command_outcome outcome = server_->run(request);  // a refusal throws: nothing was sent
            if (outcome.status == JB_COMMAND_DONE && outcome.result == 0) return outcome.report;
            const std::string reason = outcome.error;
            try {
                server_->run_ok(request_of(JB_CMD_SAFE));
            } catch (const Failure &unsafe) {
                fail(reason + "; the load could not be made safe (" + unsafe.what() + ")");
            }
            fail(reason + "; load switched off, remote released");
        }
        const std::string refusal = target_refusal(state_of(app_).capabilities, args.mode, args.value);
        if (!refusal.empty()) fail(refusal);
        jb_report report{};
        if (jb_app_set_target(app_.get(), args.mode, args.value, &report) != 0) {
            const std::string reason = jb_app_last_error(app_.get());
            jb_report scratch{};
            if (jb_app_safe(app_.get(), &scratch) == 0) fail(reason + "; load switched off, remote released");
            fail(reason + "; the load could not be made safe (" + jb_app_last_error(app_.get()) + ")");
        }
        return report;
    }

    jb_report safe() {
        return exchange(request_of(JB_CMD_SAFE),
                        [](jb_app *app, jb_report *report) { return jb_app_safe(app, report); });
    }

    jb_report set_remote(bool on) {
        jb_command_request request = request_of(JB_CMD_SET_REMOTE);
        request.remote = on;
        return exchange(request,
                        [on](jb_app *app, jb_report *report) { return jb_app_set_remote(app, on, report); });
    }

    jb_report set_series(uint16_t value) {
        jb_command_request request = request_of(JB_CMD_SET_SERIES_RESISTANCE);
        request.series_resistance = value;
        return exchange(request, [value](jb_app *app, jb_report *report) {
            return jb_app_set_series_resistance(app, value, report);
        });
    }

    uint16_t series() {
        if (server_) return server_->run_ok(request_of(JB_CMD_GET_SERIES_RESISTANCE)).series_resistance;
        uint16_t value = 0;
        if (jb_app_get_series_resistance(app_.get(), &value) != 0) app_failed(app_);
        return value;
    }

private:
    // One exchange that returns the device's reply: the request through the
    // server, or the app call on the port.
    template <typename AppCall>
    jb_report exchange(const jb_command_request &request, AppCall app_call) {
        if (server_) return server_->run_ok(request).report;
        jb_report report{};
        if (app_call(app_.get(), &report) != 0) app_failed(app_);
        return report;
    }

    std::optional<ServerLoad> server_;
    AppHandle app_;
};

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

// Sends a target and prints what the load replied.
void send_target(const CommonOptions &options, OneShotLoad &load, const SetArgs &args, const char *verb) {
    const jb_report report = load.set_target(args);
    print_change(
        options,
        std::string(jb_mode_name(args.mode)) + " " + mode_value_text(args.mode, args.value) + " " + verb,
        report, target_json(args.mode, args.value));
}

}  // namespace

int run_info(const CommonOptions &options) {
    OneShotLoad load(options);
    const jb_capabilities caps = load.capabilities();
    if (options.json) {
        print_json_line(JsonObject("info")
                            .add_text("port", options.port)
                            .add_text("identity", "Joulebrake")
                            .append(capabilities_json(caps)));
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
    OneShotLoad load(options);
    const jb_report report = load.report();
    if (options.json) {
        print_json_line(JsonObject("report").append(report_json(report)));
    } else {
        print_line(report_line(report));
    }
    return 0;
}

int run_set(const CommonOptions &options, const SetArgs &args) {
    OneShotLoad load(options);
    send_target(options, load, args, "set");
    if (const std::string why = remember_target(options.port, args); !why.empty())
        std::fprintf(stderr, "joulebrake: note: `on` cannot restore this target later: %s\n", why.c_str());
    return 0;
}

int run_on(const CommonOptions &options) {
    const std::optional<SetArgs> target = recall_target(options.port);
    if (!target) fail("no target remembered for " + options.port + ": `joulebrake set` one first");
    OneShotLoad load(options);
    send_target(options, load, *target, "restored");
    return 0;
}

int run_off(const CommonOptions &options) {
    OneShotLoad load(options);
    print_change(options, "load off, remote released", load.safe());
    return 0;
}

int run_remote(const CommonOptions &options, bool on) {
    OneShotLoad load(options);
    const jb_report report = load.set_remote(on);
    print_change(options, on ? "remote on" : "remote off", report);
    if (!on && report.current_ma != 0)
        std::fprintf(stderr,
                     "joulebrake: note: the load still draws %s A; `joulebrake off` switches it off\n",
                     format_milli(report.current_ma).c_str());
    return 0;
}

int run_series(const CommonOptions &options, std::optional<uint16_t> value) {
    OneShotLoad load(options);
    if (value) {
        print_change(options, "series resistance set to " + std::to_string(*value), load.set_series(*value),
                     JsonObject().add_int("series_resistance", *value));
        return 0;
    }
    const uint16_t current = load.series();
    if (options.json)
        print_json_line(JsonObject("series").add_int("series_resistance", current));
    else
        print_line("series resistance " + std::to_string(current));
    return 0;
}

}  // namespace jb::cli

// discharge: constant current until the voltage falls to the cut-off, with
// the delivered charge and energy integrated over measured time. However it
// ends (cut-off, time limit, Ctrl-C, SIGTERM, a lost link) the load is made
// safe first, and the summary, CSV rows and chart follow.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <optional>

#include "commands.h"
#include "csv_log.h"
#include "discharge_chart.h"
#include "failure.h"
#include "meter.h"
#include "progress_line.h"
#include "report_format.h"
#include "session.h"
#include "stop_signals.h"
#include "units.h"

namespace jb::cli {
namespace {

using namespace std::chrono;

enum class End { cutoff, time_limit, interrupted, terminated, link_lost };

struct EndInfo {
    const char *code;  // for JSON
    const char *text;
};

EndInfo end_info(End end) {
    switch (end) {
    case End::cutoff: return {"cutoff", "cut-off reached"};
    case End::time_limit: return {"time_limit", "time limit reached"};
    case End::interrupted: return {"interrupted", "interrupted (SIGINT)"};
    case End::terminated: return {"terminated", "terminated (SIGTERM)"};
    case End::link_lost: return {"link_lost", "link to the load lost"};
    }
    return {"unknown", "unknown"};
}

std::string clock_text(double seconds) {
    const auto total = static_cast<long long>(seconds);
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
    return text;
}

std::string fixed(double value, int decimals) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

void write_file(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::trunc);
    out << content;
    out.close();
    if (!out) fail(path + ": cannot write the chart");
}

}  // namespace

int run_discharge(const CommonOptions &options, const DischargeArgs &args) {
    std::optional<CsvLog> csv;
    if (!args.csv_path.empty())
        csv.emplace(args.csv_path,
                    std::vector<std::string>{"time_iso", "elapsed_s", "current_a", "voltage_v", "power_w",
                                             "remote", "status", "charge_mah", "energy_wh"});
    StopSignals signals;
    Session session(options, args.interval_ms, signals);
    if (!session.connect()) {
        if (!options.quiet && !options.json) print_line("stopped before the load answered");
        return 0;
    }
    // Checked before anything is sent, so a refused current leaves the load untouched.
    char refusal[160];
    if (jb_validate_target(&session.snapshot().app_state.capabilities, JB_MODE_CURRENT, args.current_ma,
                           refusal, sizeof refusal) != 0)
        fail(refusal);
    // Remote first: the load then takes its targets from the host and not
    // from its front panel until the end releases it.
    session.run([](jb_controller *c, uint64_t *id) { return jb_controller_queue_set_remote(c, true, id); });
    session.run([&](jb_controller *c, uint64_t *id) {
        return jb_controller_queue_load_on(c, JB_MODE_CURRENT, args.current_ma, id);
    });
    const uint64_t disconnects = session.snapshot().disconnects;
    const auto start = steady_clock::now();
    const auto measured_s = [&] {
        return duration<double>(steady_clock::now() - start).count() * args.time_scale;
    };

    const bool show_progress = !options.quiet && !options.json;
    if (show_progress)
        print_line("discharging " + options.port + " at " + format_milli(args.current_ma) + " A down to " +
                   format_milli(args.cutoff_mv) + " V; Ctrl-C stops and switches the load off");
    ProgressLine progress(show_progress && ::isatty(STDOUT_FILENO) == 1);
    Meter meter;
    std::vector<ChartPoint> points;
    jb_report last{};
    double last_s = 0;
    const auto take = [&](const jb_report &report, double elapsed_s) {
        last = report;
        last_s = elapsed_s;
        meter.add(last_s, report.current_ma, report.voltage_mv);
        points.push_back({last_s, report.voltage_mv, report.current_ma});
        const auto now = system_clock::now();
        if (csv)
            csv->row({iso_time(now), fixed(last_s, 3), format_milli(report.current_ma),
                      format_milli(report.voltage_mv), format_milli(jb_report_power_mw(&report)),
                      report.remote ? "1" : "0", status_text(report.status), fixed(meter.charge_mah(), 3),
                      fixed(meter.energy_wh(), 5)});
        if (options.json && !options.quiet) {
            Json object = {{"type", "progress"}, {"time", iso_time(now)}, {"elapsed_s", last_s}};
            object.update(report_json(report));
            object.update({{"charge_mah", meter.charge_mah()}, {"energy_wh", meter.energy_wh()}});
            print_json_line(object);
        }
        if (show_progress)
            progress.show(clock_text(last_s) + "  " + format_milli(report.voltage_mv) + " V  " +
                          format_milli(report.current_ma) + " A  " + fixed(meter.charge_mah(), 1) + " mAh  " +
                          fixed(meter.energy_wh(), 3) + " Wh");
        return report.voltage_mv <= args.cutoff_mv;
    };

    // The load-on reply is the first measurement, at time zero.
    std::optional<End> end;
    if (take(session.snapshot().app_state.last_report, 0.0)) end = End::cutoff;
    uint64_t seen_polls = session.snapshot().polls_ok;
    const milliseconds wait = std::min(milliseconds(args.interval_ms), milliseconds(100));
    std::string lost_reason;
    while (!end) {
        if (const int signal_number = signals.received(); signal_number != 0) {
            end = signal_number == SIGINT ? End::interrupted : End::terminated;
            break;
        }
        const jb_controller_snapshot &s = session.next(wait);
        if (!s.connected || s.disconnects != disconnects) {
            end = End::link_lost;
            lost_reason = s.last_error;
            break;
        }
        if (s.polls_ok != seen_polls) {
            seen_polls = s.polls_ok;
            if (take(s.app_state.last_report, measured_s())) end = End::cutoff;
        }
        if (!end && args.max_time_ms && measured_s() * 1000 >= *args.max_time_ms) end = End::time_limit;
    }
    progress.end();
    if (*end == End::link_lost)
        std::fprintf(stderr,
                     "joulebrake: %s: link lost (%s); waiting for the load to come back to switch it off\n",
                     options.port.c_str(), lost_reason.c_str());
    const bool safe = session.make_safe();

    const EndInfo info = end_info(*end);
    std::string chart_error;
    if (!args.plot_path.empty()) {
        try {
            write_file(args.plot_path,
                       discharge_chart_svg(
                           points, {"Discharge at " + format_milli(args.current_ma) + " A to " +
                                        format_milli(args.cutoff_mv) + " V",
                                    fixed(meter.charge_mah(), 1) + " mAh, " + fixed(meter.energy_wh(), 2) +
                                        " Wh in " + clock_text(last_s) + "; " + info.text,
                                    args.cutoff_mv}));
        } catch (const Failure &f) {
            chart_error = f.what();
        }
    }

    if (options.json) {
        print_json_line({{"type", "summary"},
                         {"reason", info.code},
                         {"duration_s", last_s},
                         {"charge_mah", meter.charge_mah()},
                         {"energy_wh", meter.energy_wh()},
                         {"final_voltage_v", to_units(last.voltage_mv)},
                         {"current_a", to_units(args.current_ma)},
                         {"cutoff_v", to_units(args.cutoff_mv)},
                         {"safe", safe}});
    } else {
        print_line(std::string("discharge ended: ") + info.text);
        print_line("  duration       " + clock_text(last_s));
        print_line("  charge         " + fixed(meter.charge_mah(), 1) + " mAh");
        print_line("  energy         " + fixed(meter.energy_wh(), 3) + " Wh");
        print_line("  final voltage  " + format_milli(last.voltage_mv) + " V");
        print_line(std::string("  load           ") + (safe ? "off, remote released" : "NOT CONFIRMED OFF"));
    }
    if (!safe)
        std::fprintf(stderr,
                     "joulebrake: the load could not be made safe (%s): switch it off at its front panel\n",
                     session.last_failure().c_str());
    if (!chart_error.empty()) std::fprintf(stderr, "joulebrake: %s\n", chart_error.c_str());
    return *end == End::link_lost || !safe || !chart_error.empty() ? kExitFailure : 0;
}

}  // namespace jb::cli

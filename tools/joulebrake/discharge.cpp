// discharge: constant current until the voltage falls to the cut-off, with
// the delivered charge and energy integrated over measured time. Every output
// path is checked, and a discharge that cannot run is refused, before
// anything is switched on. However it ends (cut-off, time limit, a stop
// signal, a closed output, a failed write, a lost link) the load is made safe
// first, and the summary and chart follow.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

#include "commands.h"
#include "csv_log.h"
#include "discharge_chart.h"
#include "discharge_report.h"
#include "failure.h"
#include "meter.h"
#include "notices.h"
#include "output_file.h"
#include "progress_line.h"
#include "report_format.h"
#include "row_schedule.h"
#include "server_route.h"
#include "session.h"
#include "stop_signals.h"
#include "units.h"

namespace jb::cli {
namespace {

using namespace std::chrono;

// Why stdout ended the run, if it did: its reader went away, or it failed.
std::optional<DischargeEnd> stdout_end() {
    const int error = stdout_error();
    if (error == 0) return std::nullopt;
    return error == EPIPE ? DischargeEnd::output_closed : DischargeEnd::write_failed;
}

// Refuses, before anything is switched on, a run that would end at once.
void check_voltage_above_cutoff(const CommonOptions &options, const jb_report &report, uint32_t cutoff_mv) {
    if (report.voltage_mv > cutoff_mv) return;
    fail(options.port + ": the load measures " + format_milli(report.voltage_mv) +
         " V, already at or below the cut-off " + format_milli(cutoff_mv) + " V; nothing was switched on");
}

}  // namespace

int run_discharge(const CommonOptions &options, const DischargeArgs &args) {
    std::optional<CsvLog> csv;
    if (!args.csv_path.empty())
        csv.emplace(args.csv_path,
                    std::vector<std::string>{"time_iso", "elapsed_s", "current_a", "voltage_v", "power_w",
                                             "remote", "status", "aux", "charge_mah", "energy_wh"});
    if (!args.plot_path.empty()) check_output_file(args.plot_path);
    // A discharge measures every report itself; a server owning the port runs its own.
    if (const std::optional<ServerLoad> server = ServerLoad::find(options))
        fail(options.port + " belongs to joulebrake serve (" + server->where() +
             "): start the discharge from its dashboard or API");
    StopSignals signals;
    Session session(options, quick_poll_ms(args.interval_ms), signals);
    if (!session.connect() || !session.first_report()) {
        if (!options.quiet && !options.json) print_line("stopped before the load answered");
        return 0;
    }
    // Checked before anything is sent, so a refused current leaves the load untouched.
    const std::string refusal =
        target_refusal(session.snapshot().app_state.capabilities, JB_MODE_CURRENT, args.current_ma);
    if (!refusal.empty()) fail(refusal);
    check_voltage_above_cutoff(options, session.snapshot().app_state.last_report, args.cutoff_mv);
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
    RowSchedule rows(args.interval_ms);
    std::vector<ChartPoint> points;
    DischargeSummary summary;
    summary.current_ma = args.current_ma;
    summary.cutoff_mv = args.cutoff_mv;
    std::string write_error;
    // One row: CSV, JSON or progress line, and a point of the chart. The
    // reason to end when an output failed.
    const auto print_row = [&](const jb_report &report, double elapsed_s) -> std::optional<DischargeEnd> {
        points.push_back({elapsed_s, report.voltage_mv, report.current_ma});
        const auto now = system_clock::now();
        if (csv &&
            !csv->row({iso_time(now), fixed(elapsed_s, 3), format_milli(report.current_ma),
                       format_milli(report.voltage_mv), format_milli(jb_report_power_mw(&report)),
                       report.remote ? "1" : "0", status_text(report.status), std::to_string(report.aux),
                       fixed(meter.charge_mah(), 3), fixed(meter.energy_wh(), 5)})) {
            write_error = csv->error();
            return DischargeEnd::write_failed;
        }
        if (options.json && !options.quiet)
            print_json_line(JsonObject("progress")
                                .add_text("time", iso_time(now))
                                .add_fixed("elapsed_s", elapsed_s, 3)
                                .append(report_json(report))
                                .add_fixed("charge_mah", meter.charge_mah(), 3)
                                .add_fixed("energy_wh", meter.energy_wh(), 5));
        if (show_progress)
            progress.show(clock_text(elapsed_s) + "  " + format_milli(report.voltage_mv) + " V  " +
                          format_milli(report.current_ma) + " A  " + fixed(meter.charge_mah(), 1) + " mAh  " +
                          fixed(meter.energy_wh(), 3) + " Wh");
        return stdout_end();
    };
    // Every report counts towards the charge and is checked against the
    // cut-off; the one that reaches it is always a row.
    const auto take = [&](const jb_report &report, double elapsed_s) -> std::optional<DischargeEnd> {
        meter.add(elapsed_s, report.current_ma, report.voltage_mv);
        summary.final_voltage_mv = report.voltage_mv;
        summary.duration_s = elapsed_s;
        summary.charge_mah = meter.charge_mah();
        summary.energy_wh = meter.energy_wh();
        const bool at_cutoff = report.voltage_mv <= args.cutoff_mv;
        if (rows.due(steady_clock::now()) || at_cutoff)
            if (const std::optional<DischargeEnd> failed = print_row(report, elapsed_s)) return failed;
        if (at_cutoff) return DischargeEnd::cutoff;
        return std::nullopt;
    };

    // The load-on reply is the first measurement, at time zero.
    std::optional<DischargeEnd> end = take(session.snapshot().app_state.last_report, 0.0);
    uint64_t seen_polls = session.snapshot().polls_ok;
    std::string lost_reason;
    while (!end) {
        if (const int signal_number = signals.received(); signal_number != 0) {
            end = end_for_signal(signal_number);
            break;
        }
        const jb_controller_snapshot &s = session.next(milliseconds(kQuickPollMs));
        if (!s.connected || s.disconnects != disconnects) {
            end = DischargeEnd::link_lost;
            lost_reason = s.last_error;
            break;
        }
        if (s.polls_ok != seen_polls) {
            seen_polls = s.polls_ok;
            end = take(s.app_state.last_report, measured_s());
        }
        if (!end && args.max_time_ms && measured_s() * 1000 >= *args.max_time_ms)
            end = DischargeEnd::time_limit;
    }
    progress.end();
    if (*end == DischargeEnd::link_lost) notice_link_lost(options, lost_reason);
    summary.end = *end;
    summary.load = session.make_safe();

    std::string chart_error;
    if (!args.plot_path.empty()) chart_error = write_discharge_chart(args.plot_path, points, summary);
    print_discharge_summary(options, summary);
    if (summary.load != Session::SafeOutcome::safe)
        std::fprintf(stderr, "joulebrake: %s\n", session.unsafe_message(summary.load).c_str());
    if (!write_error.empty()) std::fprintf(stderr, "joulebrake: %s\n", write_error.c_str());
    if (summary.end == DischargeEnd::write_failed && write_error.empty())
        std::fprintf(stderr, "joulebrake: stdout: write failed: %s\n", std::strerror(stdout_error()));
    if (!chart_error.empty()) std::fprintf(stderr, "joulebrake: %s\n", chart_error.c_str());
    return discharge_failed(summary) || !chart_error.empty() ? kExitFailure : 0;
}

}  // namespace jb::cli

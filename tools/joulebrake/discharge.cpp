// discharge: the procedures layer's capacity test at constant current, power
// or resistance down to a cut-off, held for its time. Every output path is
// checked, and a discharge that cannot run is refused, before anything is
// switched on. However it ends the load is made safe first, and the summary
// and chart follow.
#include "commands.h"
#include "discharge_report.h"
#include "failure.h"
#include "procedure_descriptions.h"
#include "procedure_run.h"
#include "report_format.h"
#include "row_schedule.h"
#include "units.h"

namespace jb::cli {
namespace {

// Refuses, before anything is switched on, a run that would end at once.
void check_voltage_above_cutoff(const CommonOptions &options, const jb_report &report, uint32_t cutoff_mv) {
    if (std::string refusal = cutoff_refusal(report, cutoff_mv); !refusal.empty())
        fail(options.port + ": " + refusal);
}

}  // namespace

int run_discharge(const CommonOptions &options, const DischargeArgs &args) {
    ProcedureRun run(options, {args.csv_path, args.plot_path, args.interval_ms}, false,
                     quick_poll_ms(args.interval_ms));
    if (!run.connect()) return 0;
    const jb_procedure_description d = discharge_description(args);
    // Checked before anything is sent, so a refused target leaves the load untouched.
    run.check_target(args.mode, args.value);
    run.check(d);
    check_voltage_above_cutoff(options, run.first_report(), args.cutoff_mv);

    RunDisplay display;
    display.start_line = "discharging " + options.port + " at " + mode_value_text(args.mode, args.value) +
                         " down to " + format_milli(args.cutoff_mv) +
                         " V; Ctrl-C stops and switches the load off";
    display.progress = [](const jb_procedure_sample &s, const jb_procedure_progress &) {
        return clock_text(static_cast<double>(s.elapsed_ms) / 1000.0) + "  " + format_milli(s.voltage_mv) +
               " V  " + format_milli(s.current_ma) + " A  " + fixed(s.charge_mah, 1) + " mAh  " +
               fixed(s.energy_wh, 3) + " Wh";
    };
    const RunOutcome out = run.run(d, display);

    print_discharge_summary(options, out, args);
    return run.finish(out, [&] { return discharge_chart(out, args); });
}

}  // namespace jb::cli

// dcir, run, ocp and sweep: each a description for the procedures layer, a
// progress line, and a summary with its table, around ProcedureRun.
#include <algorithm>
#include <cmath>

#include "discharge_report.h"
#include "failure.h"
#include "procedure_descriptions.h"
#include "procedure_options.h"
#include "procedure_report.h"
#include "procedure_run.h"
#include "profile_file.h"
#include "report_format.h"
#include "row_schedule.h"
#include "units.h"

namespace jb::cli {
namespace {

// Carries out the four procedures on the load, each in the same sequence around a ProcedureRun. A
// run_ function picks a poll interval, connects, builds the description and checks it against the
// load; then it runs the procedure with a live progress line, prints the summary and leaves the
// exit status to finish(). Connecting has to come before the checks that use the load's limits or
// its first report. When connect() returns false, the function ends with status 0 and runs
// nothing.
constexpr uint32_t kShortestPollMs = 10;
constexpr const char *kCtrlC = "; Ctrl-C stops and switches the load off";

// The poll interval for rows interval_ms apart and steps as short as
// shortest_ms of procedure time: a tenth of the step, in real time.
uint32_t poll_for(const ProcedureArgs &a, uint32_t shortest_ms) {
    // Dividing by time_scale turns procedure time into real time. A 1000 ms step gives 100 ms at
    // scale 1 and 10 ms at scale 10; at scale 100 it would be 1 ms and is raised to the 10 ms
    // floor. The upper bound keeps the value within uint32_t for the cast when the scale is very
    // small.
    const double tenth_real_ms = shortest_ms / a.time_scale / 10;
    const auto step_poll = static_cast<uint32_t>(std::clamp(tenth_real_ms, double{kShortestPollMs}, 1e9));
    // The faster of the two demands wins, so long steps do not slow down the rows and long row
    // intervals do not starve a short step.
    return std::min(quick_poll_ms(a.interval_ms), step_poll);
}

std::string elapsed_text(const jb_procedure_sample &s) {
    return clock_text(static_cast<double>(s.elapsed_ms) / 1000.0);
}

std::string measured_text(const jb_procedure_sample &s) {
    return format_milli(s.voltage_mv) + " V  " + format_milli(s.current_ma) + " A";
}

}  // namespace

int run_dcir(const CommonOptions &options, const DcirArgs &args) {
    ProcedureRun run(options, {args.common.csv_path, args.common.plot_path, args.common.interval_ms}, true,
                     poll_for(args.common, args.high_ms));
    if (!run.connect()) return 0;
    const jb_procedure_description d = dcir_description(args);
    // A current given explicitly wins over the capacity. With 2500 mAh and neither current given,
    // low is 2500 / 5 = 500 mA and high is 2500 mA. args itself is not changed, so
    // dcir_description still sees 0 for a current that was not given.
    const uint32_t low = args.low_ma != 0 ? args.low_ma : args.capacity_mah / 5;
    const uint32_t high = args.high_ma != 0 ? args.high_ma : args.capacity_mah;
    run.check_target(JB_MODE_CURRENT, high);
    run.check(d);

    RunDisplay display;
    display.start_line = "measuring the internal resistance on " + options.port + ": " + format_milli(low) +
                         " A for " + seconds_text(args.low_ms) + ", then " + format_milli(high) + " A for " +
                         seconds_text(args.high_ms) + ", " + std::to_string(args.repeats) + " times with " +
                         seconds_text(args.rest_ms) + " rest" + kCtrlC;
    const uint32_t repeats = args.repeats;
    // s.step counts from 0 and is shown from 1. The phase is capped at 2 so that it cannot index
    // past the three names, which are equally long to keep the line from shifting.
    display.progress = [repeats](const jb_procedure_sample &s, const jb_procedure_progress &p) {
        static constexpr const char *phases[] = {"low ", "high", "rest"};
        return "repeat " + std::to_string(s.step + 1) + "/" + std::to_string(repeats) + " " +
               phases[std::min<uint32_t>(p.phase, 2)] + "  " + elapsed_text(s) + "  " + measured_text(s);
    };
    const RunOutcome out = run.run(d, display);
    print_dcir_summary(options, out);
    // The chart is passed as a callable, so its SVG is built only if finish() asks for it.
    return run.finish(out, [&] { return dcir_chart(out, low, high); });
}

int run_profile(const CommonOptions &options, const ProfileArgs &args) {
    const ProfileFile file = read_profile_file(args.path);
    const jb_procedure_description d = profile_description(file, args.common.time_scale);
    // The file's own mistakes before the port is opened, which would switch
    // off a load someone left drawing: only the limits need the load.
    check_profile(file, d, nullptr);
    // Finds the shortest timed step, which sets the poll rate. Steps with a duration of 0 are
    // skipped, as they would push polling to its floor: durations of 10000, 0 and 500 ms give 500,
    // hence 50 ms at scale 1.
    uint64_t shortest_ms = UINT64_MAX;
    for (const jb_profile_step &s : file.steps)
        if (s.duration_ms > 0) shortest_ms = std::min(shortest_ms, s.duration_ms);
    // The duration is capped before it is narrowed, since a plain cast would wrap 4294967296 ms to
    // 0. With no timed step the cap applies too, and at scale 1 the step's share is then so long
    // that the row interval normally decides.
    ProcedureRun run(
        options, {args.common.csv_path, args.common.plot_path, args.common.interval_ms}, true,
        poll_for(args.common, static_cast<uint32_t>(std::min<uint64_t>(shortest_ms, UINT32_MAX))));
    if (!run.connect()) return 0;
    // The whole file against the load's limits, before anything is sent.
    check_profile(file, d, &run.capabilities());

    RunDisplay display;
    display.start_line = "running " + args.path + (file.name.empty() ? "" : " (" + file.name + ")") + " on " +
                         options.port + kCtrlC;
    display.progress = [&file](const jb_procedure_sample &s, const jb_procedure_progress &) {
        const uint32_t line = s.step < file.steps.size() ? file.steps[s.step].line : 0;
        return "step " + std::to_string(s.step + 1) + " (line " + std::to_string(line) + ")  " +
               elapsed_text(s) + "  " + measured_text(s) + "  " + fixed(s.charge_mah, 1) + " mAh  " +
               fixed(s.energy_wh, 3) + " Wh";
    };
    const RunOutcome out = run.run(d, display);
    print_profile_summary(options, out, file);
    return run.finish(out, [&] { return profile_chart(out, file); });
}

int run_ocp(const CommonOptions &options, const OcpArgs &args) {
    ProcedureRun run(options, {args.common.csv_path, args.common.plot_path, args.common.interval_ms}, true,
                     poll_for(args.common, args.dwell_ms));
    if (!run.connect()) return 0;
    const jb_procedure_description d = ocp_description(args);
    // The command line refuses a stop below the start, so the stop is the highest current asked
    // for and the one to hold against the limits.
    run.check_target(JB_MODE_CURRENT, args.stop_ma);
    run.check(d);
    // Already below the trip voltage, the first step would read as the supply's trip.
    if (std::string refusal = cutoff_refusal(run.first_report(), args.trip_mv, "trip voltage"); !refusal.empty())
        fail(options.port + ": " + refusal);

    RunDisplay display;
    display.start_line = "trip search on " + options.port + ": " + format_milli(args.start_ma) + " A up by " +
                         format_milli(args.step_ma) + " A to " + format_milli(args.stop_ma) + " A, " +
                         seconds_text(args.dwell_ms) + " each, tripped below " + format_milli(args.trip_mv) +
                         " V" + kCtrlC;
    display.progress = [](const jb_procedure_sample &s, const jb_procedure_progress &) {
        return "step " + std::to_string(s.step + 1) + "  " + elapsed_text(s) + "  " + measured_text(s);
    };
    const RunOutcome out = run.run(d, display);
    print_ocp_summary(options, out, args.trip_mv);
    return run.finish(out, [&] { return ocp_chart(out, args.trip_mv); });
}

int run_sweep(const CommonOptions &options, const SweepArgs &args) {
    ProcedureRun run(options, {args.common.csv_path, args.common.plot_path, args.common.interval_ms}, true,
                     poll_for(args.common, args.dwell_ms));
    if (!run.connect()) return 0;
    const jb_procedure_description d = sweep_description(args);
    // A list from --currents may come in any order, so each entry is checked rather than the last
    // one.
    for (const uint32_t current : args.currents_ma) run.check_target(JB_MODE_CURRENT, current);
    run.check(d);

    RunDisplay display;
    // The extremes are searched for the same reason: 1A,0,0.5A is announced as running from 0 to
    // 1000 mA. Both iterators are dereferenced below, so the list must not be empty.
    const auto [lowest, highest] = std::minmax_element(args.currents_ma.begin(), args.currents_ma.end());
    display.start_line = "sweeping " + options.port + ": " + std::to_string(args.currents_ma.size()) +
                         " currents from " + format_milli(*lowest) + " A to " + format_milli(*highest) +
                         " A, " + seconds_text(args.dwell_ms) + " each" + kCtrlC;
    display.progress = [](const jb_procedure_sample &s, const jb_procedure_progress &) {
        return "point " + std::to_string(s.step + 1) + "  " + elapsed_text(s) + "  " + measured_text(s);
    };
    const RunOutcome out = run.run(d, display);
    print_sweep_summary(options, out);
    return run.finish(out, [&] { return sweep_chart(out); });
}

}  // namespace jb::cli

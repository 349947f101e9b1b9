// The end of a discharge: reason, summary, chart.
#include "discharge_report.h"

#include <cstdio>

#include "discharge_chart.h"
#include "report_format.h"
#include "sample_shape.h"
#include "units.h"

namespace jb::cli {

// Drops the fraction and does not round: 5894.9 becomes 5894, which is 1 hour, 98 % 60 = 38
// minutes and 14 seconds, "1:38:14". Hours are not wrapped into days.
std::string clock_text(double seconds) {
    const auto total = static_cast<long long>(seconds);
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
    return text;
}

namespace {

double duration_s(const RunOutcome &out) {
    return static_cast<double>(out.result.duration_ms) / 1000.0;
}

}  // namespace

// Prints the same run either as one JSON object or as lines of text, never both. Both forms take
// the duration from duration_s, so they agree with the chart's subtitle.
void print_discharge_summary(const CommonOptions &options, const RunOutcome &out, const DischargeArgs &args) {
    const jb_procedure_result &r = out.result;
    // Without a final report the voltage is given as 0 in both forms.
    const uint32_t final_voltage_mv = r.has_final_report ? r.final_report.voltage_mv : 0;
    if (options.json) {
        // The target's key comes from mode_key, so it changes with the mode, and a reader looks at
        // "mode" first. Milli-values go through add_milli, including the hold time, which is held
        // in ms and shown under a key in seconds. "safe" is true for just one outcome; "load"
        // tells the others apart.
        print_result_line(JsonObject("summary")
                              .add_text("reason", out.end.code())
                              .add_fixed("duration_s", duration_s(out), 3)
                              .add_fixed("charge_mah", r.charge_mah, 3)
                              .add_fixed("energy_wh", r.energy_wh, kEnergyDecimals)
                              .add_milli("final_voltage_v", final_voltage_mv)
                              .add_milli("average_voltage_v", r.average_voltage_mv)
                              .add_text("mode", jb_mode_name(args.mode))
                              .add_milli(mode_key(args.mode), args.value)
                              .add_milli("cutoff_v", args.cutoff_mv)
                              .add_milli("cutoff_hold_s", args.cutoff_hold_ms)
                              .add_bool("safe", out.load == Session::SafeOutcome::safe)
                              .add_text("load", load_state_text(out.load))
                              .text());
        return;
    }
    // The text form gives end.text(), wording for people, where the JSON gives end.code() for
    // scripts to compare.
    print_result_line(std::string("discharge ended: ") + out.end.text());
    print_result_line("  duration       " + clock_text(duration_s(out)));
    print_result_line("  charge         " + fixed(r.charge_mah, 1) + " mAh");
    print_result_line("  energy         " + fixed(r.energy_wh, 3) + " Wh");
    print_result_line("  final voltage  " + format_milli(final_voltage_mv) + " V");
    print_result_line(std::string("  load           ") + load_state_text(out.load));
}

// Puts the target and cut-off in the title and what was measured, with the reason for the end, in
// the subtitle. The cut-off is also passed as a number beside the two texts. The curve comes from
// out.chart, and the SVG is returned as a string, so writing it is the caller's job.
std::string discharge_chart(const RunOutcome &out, const DischargeArgs &args) {
    const ChartText text{"Discharge at " + mode_value_text(args.mode, args.value) + " to " +
                             format_milli(args.cutoff_mv) + " V",
                         fixed(out.result.charge_mah, 1) + " mAh, " + fixed(out.result.energy_wh, 2) +
                             " Wh in " + clock_text(duration_s(out)) + "; " + out.end.text(),
                         args.cutoff_mv};
    return discharge_chart_svg(out.chart, text);
}

}  // namespace jb::cli

// The end of a discharge: reason, summary, chart.
#include "discharge_report.h"

#include <cstdio>

#include "report_format.h"
#include "units.h"

namespace jb::cli {

std::string clock_text(double seconds) {
    const auto total = static_cast<long long>(seconds);
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
    return text;
}

void print_discharge_summary(const CommonOptions &options, const DischargeSummary &summary) {
    if (options.json) {
        print_result_line(JsonObject("summary")
                              .add_text("reason", summary.end.code())
                              .add_fixed("duration_s", summary.duration_s, 3)
                              .add_fixed("charge_mah", summary.charge_mah, 3)
                              .add_fixed("energy_wh", summary.energy_wh, 5)
                              .add_milli("final_voltage_v", summary.final_voltage_mv)
                              .add_milli("average_voltage_v", summary.average_voltage_mv)
                              .add_text("mode", jb_mode_name(summary.mode))
                              .add_milli(mode_key(summary.mode), summary.value)
                              .add_milli("cutoff_v", summary.cutoff_mv)
                              .add_milli("cutoff_hold_s", summary.cutoff_hold_ms)
                              .add_bool("safe", summary.load == Session::SafeOutcome::safe)
                              .add_text("load", load_state_text(summary.load))
                              .text());
        return;
    }
    print_result_line(std::string("discharge ended: ") + summary.end.text());
    print_result_line("  duration       " + clock_text(summary.duration_s));
    print_result_line("  charge         " + fixed(summary.charge_mah, 1) + " mAh");
    print_result_line("  energy         " + fixed(summary.energy_wh, 3) + " Wh");
    print_result_line("  final voltage  " + format_milli(summary.final_voltage_mv) + " V");
    print_result_line(std::string("  load           ") + load_state_text(summary.load));
}

std::string discharge_chart(const std::vector<ChartPoint> &points, const DischargeSummary &summary) {
    const ChartText text{"Discharge at " + mode_value_text(summary.mode, summary.value) + " to " +
                             format_milli(summary.cutoff_mv) + " V",
                         fixed(summary.charge_mah, 1) + " mAh, " + fixed(summary.energy_wh, 2) + " Wh in " +
                             clock_text(summary.duration_s) + "; " + summary.end.text(),
                         summary.cutoff_mv};
    return discharge_chart_svg(points, text);
}

}  // namespace jb::cli

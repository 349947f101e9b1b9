// The end of a discharge: reason, summary, chart.
#include "discharge_report.h"

#include <csignal>
#include <cstdio>

#include "output_file.h"
#include "report_format.h"
#include "units.h"

namespace jb::cli {
namespace {

struct EndInfo {
    const char *code;  // for JSON
    const char *text;
};

EndInfo end_info(DischargeEnd end) {
    switch (end) {
    case DischargeEnd::cutoff: return {"cutoff", "cut-off reached"};
    case DischargeEnd::time_limit: return {"time_limit", "time limit reached"};
    case DischargeEnd::interrupted: return {"interrupted", "interrupted (SIGINT)"};
    case DischargeEnd::terminated: return {"terminated", "terminated (SIGTERM)"};
    case DischargeEnd::hung_up: return {"hung_up", "hung up (SIGHUP)"};
    case DischargeEnd::output_closed: return {"output_closed", "output closed by its reader"};
    case DischargeEnd::write_failed: return {"write_failed", "a write failed"};
    case DischargeEnd::link_lost: return {"link_lost", "link to the load lost"};
    }
    return {"unknown", "unknown"};
}

}  // namespace

DischargeEnd end_for_signal(int signal_number) {
    if (signal_number == SIGINT) return DischargeEnd::interrupted;
    if (signal_number == SIGHUP) return DischargeEnd::hung_up;
    return DischargeEnd::terminated;
}

std::string clock_text(double seconds) {
    const auto total = static_cast<long long>(seconds);
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
    return text;
}

void print_discharge_summary(const CommonOptions &options, const DischargeSummary &summary) {
    const EndInfo info = end_info(summary.end);
    if (options.json) {
        print_result_line(JsonObject("summary")
                              .add_text("reason", info.code)
                              .add_fixed("duration_s", summary.duration_s, 3)
                              .add_fixed("charge_mah", summary.charge_mah, 3)
                              .add_fixed("energy_wh", summary.energy_wh, 5)
                              .add_milli("final_voltage_v", summary.final_voltage_mv)
                              .add_milli("current_a", summary.current_ma)
                              .add_milli("cutoff_v", summary.cutoff_mv)
                              .add_bool("safe", summary.load == Session::SafeOutcome::safe)
                              .add_text("load", load_state_text(summary.load))
                              .text());
        return;
    }
    print_result_line(std::string("discharge ended: ") + info.text);
    print_result_line("  duration       " + clock_text(summary.duration_s));
    print_result_line("  charge         " + fixed(summary.charge_mah, 1) + " mAh");
    print_result_line("  energy         " + fixed(summary.energy_wh, 3) + " Wh");
    print_result_line("  final voltage  " + format_milli(summary.final_voltage_mv) + " V");
    print_result_line(std::string("  load           ") + load_state_text(summary.load));
}

std::string write_discharge_chart(const std::string &path, const std::vector<ChartPoint> &points,
                                  const DischargeSummary &summary) {
    const ChartText text{"Discharge at " + format_milli(summary.current_ma) + " A to " +
                             format_milli(summary.cutoff_mv) + " V",
                         fixed(summary.charge_mah, 1) + " mAh, " + fixed(summary.energy_wh, 2) + " Wh in " +
                             clock_text(summary.duration_s) + "; " + end_info(summary.end).text,
                         summary.cutoff_mv};
    return write_output_file(path, discharge_chart_svg(points, text), "the chart");
}

bool discharge_failed(const DischargeSummary &summary) {
    return summary.end == DischargeEnd::link_lost || summary.end == DischargeEnd::write_failed ||
           summary.load != Session::SafeOutcome::safe;
}

}  // namespace jb::cli

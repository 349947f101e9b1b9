// How a discharge ends for its user: why it ended, the summary (on stdout,
// or on stderr once stdout is gone), the chart and the state the load was
// left in. Each works from the figures alone.
#ifndef JOULEBRAKE_TOOLS_DISCHARGE_REPORT_H
#define JOULEBRAKE_TOOLS_DISCHARGE_REPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "discharge_chart.h"
#include "options.h"
#include "procedure_run.h"
#include "session.h"

namespace jb::cli {

struct DischargeSummary {
    RunEnd end;
    jb_mode mode = JB_MODE_CURRENT;
    uint32_t value = 0;     // the mode's milli-unit
    double duration_s = 0;  // measured time
    double charge_mah = 0;
    double energy_wh = 0;
    uint32_t final_voltage_mv = 0;
    uint32_t average_voltage_mv = 0;
    uint32_t cutoff_mv = 0;
    uint32_t cutoff_hold_ms = 0;
    Session::SafeOutcome load = Session::SafeOutcome::not_confirmed;
};

// "1:38:14"
std::string clock_text(double seconds);

// The summary as lines of text or one JSON object; on stdout while it works.
void print_discharge_summary(const CommonOptions &options, const DischargeSummary &summary);

// The chart as an SVG document.
std::string discharge_chart(const std::vector<ChartPoint> &points, const DischargeSummary &summary);

}  // namespace jb::cli

#endif

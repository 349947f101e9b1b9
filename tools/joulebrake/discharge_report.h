// How a discharge ends for its user, whoever drives the measurement: why it
// ended, the summary (on stdout, or on stderr once stdout is gone), the chart
// and the state the load was left in. Each works from the figures alone.
#ifndef JOULEBRAKE_TOOLS_DISCHARGE_REPORT_H
#define JOULEBRAKE_TOOLS_DISCHARGE_REPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "discharge_chart.h"
#include "options.h"
#include "session.h"

namespace jb::cli {

enum class DischargeEnd {
    cutoff,
    time_limit,
    interrupted,    // SIGINT
    terminated,     // SIGTERM
    hung_up,        // SIGHUP: the terminal or session went away
    output_closed,  // stdout's reader went away
    write_failed,   // the CSV file or stdout failed
    link_lost,
};

// The stop signal's reason.
DischargeEnd end_for_signal(int signal_number);

struct DischargeSummary {
    DischargeEnd end = DischargeEnd::cutoff;
    double duration_s = 0;  // measured time
    double charge_mah = 0;
    double energy_wh = 0;
    uint32_t final_voltage_mv = 0;
    uint32_t current_ma = 0;
    uint32_t cutoff_mv = 0;
    Session::SafeOutcome load = Session::SafeOutcome::not_confirmed;
};

// "1:38:14"
std::string clock_text(double seconds);

// The summary as lines of text or one JSON object; on stdout while it works.
void print_discharge_summary(const CommonOptions &options, const DischargeSummary &summary);

// Writes the chart; empty on success, else the reason.
std::string write_discharge_chart(const std::string &path, const std::vector<ChartPoint> &points,
                                  const DischargeSummary &summary);

// Whether the run counts as a failure (exit status 1): the link lost, a
// write failed, or the load not confirmed off.
bool discharge_failed(const DischargeSummary &summary);

}  // namespace jb::cli

#endif

// How a discharge ends for its user: why it ended, the summary (on stdout,
// or on stderr once stdout is gone), the chart and the state the load was
// left in. Each works from the run's outcome and the command's arguments.
#ifndef JOULEBRAKE_TOOLS_DISCHARGE_REPORT_H
#define JOULEBRAKE_TOOLS_DISCHARGE_REPORT_H

#include <string>

#include "options.h"
#include "procedure_run.h"

namespace jb::cli {

// "1:38:14"
std::string clock_text(double seconds);

// The summary as lines of text or one JSON object; on stdout while it works.
void print_discharge_summary(const CommonOptions &options, const RunOutcome &out, const DischargeArgs &args);

// The chart as an SVG document.
std::string discharge_chart(const RunOutcome &out, const DischargeArgs &args);

}  // namespace jb::cli

#endif

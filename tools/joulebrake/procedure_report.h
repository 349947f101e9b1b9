// How dcir, run, ocp and sweep end for their user: the summary with its
// table (lines of text, or one JSON object with the table as an array) and
// the chart. Each works from the outcome alone.
#ifndef JOULEBRAKE_TOOLS_PROCEDURE_REPORT_H
#define JOULEBRAKE_TOOLS_PROCEDURE_REPORT_H

#include <cstdint>
#include <string>

#include "options.h"
#include "procedure_run.h"
#include "profile_file.h"

namespace jb::cli {

// "10 s", "1.500 s", "30 min".
std::string seconds_text(uint64_t ms);

void print_dcir_summary(const CommonOptions &options, const RunOutcome &out);
void print_profile_summary(const CommonOptions &options, const RunOutcome &out, const ProfileFile &file);
void print_ocp_summary(const CommonOptions &options, const RunOutcome &out, uint32_t trip_mv);
void print_sweep_summary(const CommonOptions &options, const RunOutcome &out);

// The charts as SVG documents: voltage and current against time, and for
// the sweep the voltage against the current.
std::string dcir_chart(const RunOutcome &out, uint32_t low_ma, uint32_t high_ma);
std::string profile_chart(const RunOutcome &out, const ProfileFile &file);
std::string ocp_chart(const RunOutcome &out, uint32_t trip_mv);
std::string sweep_chart(const RunOutcome &out);

}  // namespace jb::cli

#endif

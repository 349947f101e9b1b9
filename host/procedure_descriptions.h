// The procedures as the procedures layer takes them, from what the tool's
// commands or the server's API were given: one place that turns each
// command's arguments into a description, so both run the same test.
#ifndef JOULEBRAKE_HOST_PROCEDURE_DESCRIPTIONS_H
#define JOULEBRAKE_HOST_PROCEDURE_DESCRIPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

#include "joulebrake/procedures.h"
#include "procedure_options.h"

namespace jb::host {

jb_procedure_description discharge_description(const DischargeArgs &args);
jb_procedure_description dcir_description(const DcirArgs &args);
jb_procedure_description ocp_description(const OcpArgs &args);
// Points into args.currents_ma, which must outlive the description's start.
jb_procedure_description sweep_description(const SweepArgs &args);

// Why a discharge to cutoff_mv, or a trip search tripped below it, would end
// at once, the load measuring no more than that already; "" when it can run.
// `threshold` names it: "cut-off" or "trip voltage".
std::string cutoff_refusal(const jb_report &report, uint32_t cutoff_mv, const char *threshold = "cut-off");

// The currents from `from` to `to` in steps of `step`, into currents; "" or
// why the range is refused, naming the fields with prefix ("--" on the
// command line).
std::string sweep_range(uint32_t from, uint32_t to, uint32_t step, std::vector<uint32_t> &currents,
                        const std::string &prefix);

}  // namespace jb::host

#endif

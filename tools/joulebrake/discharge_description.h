// A capacity test as the procedures layer takes it, from what the tool's
// discharge command or the server's API was given.
#ifndef JOULEBRAKE_TOOLS_DISCHARGE_DESCRIPTION_H
#define JOULEBRAKE_TOOLS_DISCHARGE_DESCRIPTION_H

#include <string>

#include "joulebrake/procedures.h"
#include "options.h"

namespace jb::cli {

jb_procedure_description discharge_description(const DischargeArgs &args);

// Why a discharge to cutoff_mv would end at once, the load measuring no
// more than that already; "" when it can run.
std::string cutoff_refusal(const jb_report &report, uint32_t cutoff_mv);

}  // namespace jb::cli

#endif

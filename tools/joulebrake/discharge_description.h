// A capacity test as the procedures layer takes it, from what the tool's
// discharge command or the server's API was given.
#ifndef JOULEBRAKE_TOOLS_DISCHARGE_DESCRIPTION_H
#define JOULEBRAKE_TOOLS_DISCHARGE_DESCRIPTION_H

#include "joulebrake/procedures.h"
#include "options.h"

namespace jb::cli {

jb_procedure_description discharge_description(const DischargeArgs &args);

}  // namespace jb::cli

#endif

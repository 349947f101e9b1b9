// A procedure as it arrives over the network, {"procedure": "discharge",
// "current": "1A", "cutoff": "9.5V"}, turned into the procedures layer's
// description through the tool's own discharge description, with the values
// read by the tool's unit rules. What the body gave is kept, as JSON, with
// the run in the history.
#ifndef JOULEBRAKE_SERVE_PROCEDURE_JSON_H
#define JOULEBRAKE_SERVE_PROCEDURE_JSON_H

#include <string>
#include <string_view>

#include "joulebrake/procedures.h"
#include "report_format.h"

namespace jb::serve {

struct ParsedProcedure {
    jb_procedure_description description{};
    std::string procedure;       // "discharge"
    uint32_t cutoff_mv = 0;      // a discharge's: the load must measure more at the start
    cli::JsonObject parameters;  // the values as read, in the tool's JSON units
    std::string error;           // empty when description is valid; else why the body was refused
};

// Fields of a discharge: procedure ("discharge"); current, or mode (current,
// power, resistance) and value; cutoff; and optionally hold, max_time,
// max_charge, max_energy (each a whole number of milli-units or a string with
// a unit) and time_scale (a number above 0, for simulators). An unknown field
// is refused, not ignored. The limits of the load are not checked here.
ParsedProcedure procedure_from_text(std::string_view body);

}  // namespace jb::serve

#endif

// A procedure as it arrives over the network, {"procedure": "discharge",
// "current": "1A", "cutoff": "9.5V"}, turned into the procedures layer's
// description through the tool's own descriptions, with the values read by
// the tool's unit rules. The procedures are the tool's commands: discharge,
// dcir, profile (the tool's run), ocp and sweep, with the fields named after
// the commands' options. What the body gave is kept, as JSON, with the run
// in the history.
#ifndef JOULEBRAKE_SERVE_PROCEDURE_JSON_H
#define JOULEBRAKE_SERVE_PROCEDURE_JSON_H

#include <string>
#include <string_view>
#include <vector>

#include "joulebrake/procedures.h"
#include "report_format.h"

namespace jb::serve {

struct ParsedProcedure {
    std::string procedure;       // "discharge", "dcir", "profile", "ocp" or "sweep"
    // The load must measure more at the start: a discharge's cut-off, or a
    // trip search's trip voltage, which `cutoff_name` names.
    uint32_t cutoff_mv = 0;
    const char *cutoff_name = "cut-off";
    host::JsonObject parameters;  // the values as read, in the tool's JSON units
    std::string error;           // empty when the body was read; else why it was refused

    // The description, its arrays (a sweep's currents, a profile's steps)
    // pointing into this record: valid while it lives, unmoved.
    jb_procedure_description description() const;

    jb_procedure_description base{};  // without the arrays
    std::vector<uint32_t> currents_ma;
    std::vector<jb_profile_step> steps;
};

// Values are whole numbers of milli-units or strings with a unit ("1.5A",
// "10s"); time_scale (a number above 0, for simulators) belongs to every
// procedure. The text is read by parse_json_body (json_body.h). An unknown
// field is refused, not ignored. The limits of the load are not checked
// here; the procedures layer checks them at the start.
//  - discharge: current, or mode (current, power, resistance) and value;
//    cutoff; optionally hold, max_time, max_charge, max_energy.
//  - dcir: capacity, or low and high; optionally low_time, high_time,
//    repeats (a whole number), rest.
//  - profile: profile, a profile file's TOML text.
//  - ocp: start, step, stop, trip; optionally dwell.
//  - sweep: currents (an array of values), or from, to and step; optionally dwell.
ParsedProcedure procedure_from_text(std::string_view body);

}  // namespace jb::serve

#endif

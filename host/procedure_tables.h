// The tables an ended procedure leaves besides its result: the resistance
// test's readings, the supply tests' points and a profile's steps as they
// ran, read once from the procedures layer and written as JSON the same way
// for the tool's summaries and the server's results.
#ifndef JOULEBRAKE_HOST_PROCEDURE_TABLES_H
#define JOULEBRAKE_HOST_PROCEDURE_TABLES_H

#include <vector>

#include "joulebrake/procedures.h"
#include "report_format.h"

namespace jb::host {

struct ProcedureTables {
    std::vector<jb_dcir_reading> readings;
    std::vector<jb_procedure_point> points;
    std::vector<jb_step_run> step_runs;
};

// Of an ended procedure.
ProcedureTables read_procedure_tables(jb_procedure *procedure);

// The fields of the result's own kind: dcir "readings" with "mean_mohm",
// "min_mohm", "max_mohm" and "stddev_mohm"; a profile's "steps_run" and
// "steps"; a trip search's "tripped", "trip_current_a" (when tripped),
// "last_held_current_a" and "points"; a sweep's "points" with
// "output_resistance_mohm" and "regulation_percent". None for a discharge.
JsonObject procedure_tables_json(const jb_procedure_result &result, const ProcedureTables &tables);

}  // namespace jb::host

#endif

// The procedures' tables.
#include "procedure_tables.h"

#include "sample_shape.h"

namespace jb::host {
namespace {

// Copies a procedure's rows out of the C interface into vectors, then writes those that belong to
// its kind as JSON. One template serves all three getters: it asks for row 0, 1, 2 and so on until
// the getter returns non-zero, and the row type follows from the getter passed. The JSON takes its
// summary figures from the result and its rows from the tables, so both must come from the same
// procedure.
template <typename Row>
std::vector<Row> table(jb_procedure *p, int (*get)(jb_procedure *, size_t, Row *)) {
    std::vector<Row> rows;
    Row row{};
    for (size_t k = 0; get(p, k, &row) == 0; ++k) rows.push_back(row);
    return rows;
}

// Converted before dividing, so the fraction survives: 1500 ms is 1.5 s, where whole-number
// division would give 1.
double seconds(uint64_t ms) {
    return static_cast<double>(ms) / 1000.0;
}

// Shared by the trip search and the sweep, so that a point has the same fields in both.
std::vector<JsonObject> points_json(const std::vector<jb_procedure_point> &points) {
    std::vector<JsonObject> out;
    for (const jb_procedure_point &p : points)
        out.push_back(JsonObject()
                          .add_milli("set_current_a", p.set_ma)
                          .add_milli("current_a", p.current_ma)
                          .add_milli("voltage_v", p.voltage_mv)
                          .add_milli("min_voltage_v", p.min_voltage_mv));
    return out;
}

}  // namespace

ProcedureTables read_procedure_tables(jb_procedure *procedure) {
    // All three tables are read whatever the kind, and the order here must follow the members of
    // ProcedureTables.
    return {table(procedure, jb_procedure_get_reading), table(procedure, jb_procedure_get_point),
            table(procedure, jb_procedure_get_step_run)};
}

JsonObject procedure_tables_json(const jb_procedure_result &r, const ProcedureTables &tables) {
    JsonObject o;
    switch (r.kind) {
    case JB_PROC_DCIR: {
        std::vector<JsonObject> readings;
        for (std::size_t k = 0; k < tables.readings.size(); ++k) {
            const jb_dcir_reading &x = tables.readings[k];
            readings.push_back(JsonObject()
                                   .add_int("repeat", static_cast<int64_t>(k + 1))
                                   .add_milli("low_current_a", x.low_current_ma)
                                   .add_milli("low_voltage_v", x.low_voltage_mv)
                                   .add_milli("high_current_a", x.high_current_ma)
                                   .add_milli("high_voltage_v", x.high_voltage_mv)
                                   .add_fixed("resistance_mohm", x.resistance_mohm, 3));
        }
        o.add_objects("readings", readings);
        // With no reading there is nothing to average. The statistics are then left out, and only
        // an empty "readings" list remains.
        if (!tables.readings.empty())
            o.add_fixed("mean_mohm", r.resistance_mean_mohm, 3)
                .add_fixed("min_mohm", r.resistance_min_mohm, 3)
                .add_fixed("max_mohm", r.resistance_max_mohm, 3)
                .add_fixed("stddev_mohm", r.resistance_stddev_mohm, 3);
        break;
    }
    case JB_PROC_PROFILE: {
        std::vector<JsonObject> steps;
        for (const jb_step_run &s : tables.step_runs)
            steps.push_back(JsonObject()
                                .add_int("step", step_number(s.step))
                                .add_int("line", s.line)
                                .add_int("iteration", s.iteration)
                                .add_text("end", jb_step_end_name(s.end))
                                .add_fixed("duration_s", seconds(s.duration_ms), 3)
                                .add_fixed("charge_mah", s.charge_mah, 3)
                                .add_fixed("energy_wh", s.energy_wh, kEnergyDecimals)
                                .add_milli("final_voltage_v", s.final_voltage_mv));
        // The count comes from the result and not from the length of the list written beside it.
        o.add_int("steps_run", static_cast<int64_t>(r.step_run_count)).add_objects("steps", steps);
        break;
    }
    case JB_PROC_TRIP_SEARCH:
        o.add_bool("tripped", r.tripped);
        // The field is absent when nothing tripped, so a consumer has to look at "tripped" first.
        // The last held current is written either way.
        if (r.tripped) o.add_milli("trip_current_a", r.trip_current_ma);
        o.add_milli("last_held_current_a", r.last_held_current_ma)
            .add_objects("points", points_json(tables.points));
        break;
    case JB_PROC_SWEEP:
        o.add_objects("points", points_json(tables.points));
        // Both figures describe a change between points, so a sweep of a single current gives its
        // point and no more.
        if (tables.points.size() >= 2)
            o.add_fixed("output_resistance_mohm", r.output_resistance_mohm, 3)
                .add_fixed("regulation_percent", r.regulation_percent, 3);
        break;
    default: break;
    }
    return o;
}

}  // namespace jb::host

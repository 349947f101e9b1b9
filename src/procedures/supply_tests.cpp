// Power-supply tests: the over-current trip search (raise the current in
// steps until the voltage falls below a threshold) and the load-regulation
// sweep (the voltage at each current of a list).
#include <algorithm>
#include <cstdint>

#include "procedure_internal.h"

namespace jb::detail {
namespace {

// Holds a current for the dwell and fills its point; with trip_mv above 0 a
// report below it ends the dwell early with tripped set. False when the run ended.
bool dwell(Runner &run, uint32_t index, uint32_t set_ma, uint32_t dwell_ms, uint32_t trip_mv,
           jb_procedure_point &point, bool &tripped) {
    run.begin_step(index, 0, 0);
    run.unwatch();  // a collapsing voltage is what a trip search looks for
    if (!run.set_target(JB_MODE_CURRENT, set_ma)) return false;
    point = {set_ma, 0, 0, UINT32_MAX};
    const uint64_t until = run.step_start_ms() + dwell_ms;
    while (run.now_ms() < until && !tripped) {
        if (!run.next(until)) return false;
        if (!run.fresh()) continue;
        const jb_procedure_sample &x = run.latest();
        point.current_ma = x.current_ma;
        point.voltage_mv = x.voltage_mv;
        point.min_voltage_mv = std::min(point.min_voltage_mv, x.voltage_mv);
        tripped = trip_mv > 0 && x.voltage_mv < trip_mv;
    }
    if (run.step_reports() == 0) {
        run.end(JB_END_FAILED, JB_ERR_TIMEOUT,
                "no report during a dwell of %u ms: the controller must poll more often than that", dwell_ms);
        return false;
    }
    return true;
}

}  // namespace

void run_trip_search(Runner &run, const jb_trip_description &d) {
    uint32_t index = 0;
    for (uint64_t current = d.start_ma; current <= d.stop_ma; current += d.step_ma, ++index) {
        jb_procedure_point point{};
        bool tripped = false;
        if (!dwell(run, index, static_cast<uint32_t>(current), d.dwell_ms, d.trip_mv, point, tripped)) return;
        run.add_point(point);
        if (tripped) return run.end(JB_END_TRIPPED);
    }
    run.end(JB_END_NO_TRIP);
}

void run_sweep(Runner &run, const jb_sweep_description &d) {
    for (std::size_t k = 0; k < d.current_count; ++k) {
        jb_procedure_point point{};
        bool tripped = false;
        if (!dwell(run, static_cast<uint32_t>(k), d.currents_ma[k], d.dwell_ms, 0, point, tripped)) return;
        run.add_point(point);
    }
}

}  // namespace jb::detail

// The procedure descriptions.
#include "procedure_descriptions.h"

#include "units.h"

namespace jb::host {
namespace {

// Turns parsed arguments into the descriptions the procedures layer takes, and refuses values that
// cannot make a useful run. Each builder gets its description from describe, which initialises it
// for its kind before any field is set. The two checks answer in text, where an empty string means
// go ahead.
jb_procedure_description describe(jb_procedure_kind kind, double time_scale) {
    jb_procedure_description d;
    jb_procedure_description_init(&d, kind);
    d.time_scale = time_scale;
    return d;
}

}  // namespace

jb_procedure_description discharge_description(const DischargeArgs &args) {
    jb_procedure_description d = describe(JB_PROC_DISCHARGE, args.time_scale);
    d.discharge.mode = args.mode;
    d.discharge.value = args.value;
    d.discharge.cutoff_mv = args.cutoff_mv;
    d.discharge.cutoff_hold_ms = args.cutoff_hold_ms;
    d.discharge.time_limit_ms = args.max_time_ms.value_or(0);
    d.discharge.charge_limit_mah = args.max_charge_mah;
    d.discharge.energy_limit_wh = args.max_energy_wh;
    return d;
}

jb_procedure_description dcir_description(const DcirArgs &args) {
    jb_procedure_description d = describe(JB_PROC_DCIR, args.common.time_scale);
    d.dcir.capacity_mah = args.capacity_mah;
    d.dcir.low_current_ma = args.low_ma;
    d.dcir.high_current_ma = args.high_ma;
    d.dcir.low_ms = args.low_ms;
    d.dcir.high_ms = args.high_ms;
    d.dcir.repeats = args.repeats;
    d.dcir.rest_ms = args.rest_ms;
    return d;
}

jb_procedure_description ocp_description(const OcpArgs &args) {
    jb_procedure_description d = describe(JB_PROC_TRIP_SEARCH, args.common.time_scale);
    // Filled by position: the order must match the struct's members, and since the arguments share
    // one type, a swap would compile unnoticed.
    d.trip = {args.start_ma, args.step_ma, args.stop_ma, args.dwell_ms, args.trip_mv};
    return d;
}

jb_procedure_description sweep_description(const SweepArgs &args) {
    jb_procedure_description d = describe(JB_PROC_SWEEP, args.common.time_scale);
    d.sweep.currents_ma = args.currents_ma.data();
    d.sweep.current_count = args.currents_ma.size();
    d.sweep.dwell_ms = args.dwell_ms;
    return d;
}

std::string cutoff_refusal(const jb_report &report, uint32_t cutoff_mv, const char *threshold) {
    // A reading equal to the threshold is refused too: 3000 mV measured against a cut-off of 3000
    // mV does not start.
    if (report.voltage_mv > cutoff_mv) return {};
    return "the load measures " + format_milli(report.voltage_mv) + " V, already at or below the " + threshold +
           " " + format_milli(cutoff_mv) + " V; nothing was switched on";
}

std::string sweep_range(uint32_t from, uint32_t to, uint32_t step, std::vector<uint32_t> &currents,
                        const std::string &prefix) {
    if (step == 0) return prefix + "step: must be above 0";
    if (to < from) return prefix + "to: must not lie below " + prefix + "from";
    // The quotient counts steps, one fewer than the currents: 100 to 500 by 100 gives 4 steps and
    // 5 currents. The two tests before it rule out a division by zero and a difference that wraps.
    if ((to - from) / step >= JB_SWEEP_MAX_POINTS)
        return "a sweep has at most " + std::to_string(JB_SWEEP_MAX_POINTS) + " currents";
    currents.clear();
    // The counter has 64 bits because a 32-bit one could wrap near the top of the range and never
    // pass `to`. An end the steps do not hit is left out: 100 to 450 by 100 stops at 400.
    for (uint64_t i = from; i <= to; i += step) currents.push_back(static_cast<uint32_t>(i));
    return {};
}

}  // namespace jb::host

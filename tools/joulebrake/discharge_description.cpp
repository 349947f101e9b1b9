// The discharge description.
#include "discharge_description.h"

#include "units.h"

namespace jb::cli {

// The init call comes first, since it sets up the whole description; the fields assigned after it
// are the ones a discharge chooses.
jb_procedure_description discharge_description(const DischargeArgs &args) {
    jb_procedure_description d;
    jb_procedure_description_init(&d, JB_PROC_DISCHARGE);
    d.time_scale = args.time_scale;
    d.discharge.mode = args.mode;
    d.discharge.value = args.value;
    d.discharge.cutoff_mv = args.cutoff_mv;
    d.discharge.cutoff_hold_ms = args.cutoff_hold_ms;
    // An absent time limit becomes 0, which the procedures layer takes as no limit.
    d.discharge.time_limit_ms = args.max_time_ms.value_or(0);
    d.discharge.charge_limit_mah = args.max_charge_mah;
    d.discharge.energy_limit_wh = args.max_energy_wh;
    return d;
}

std::string cutoff_refusal(const jb_report &report, uint32_t cutoff_mv) {
    // Equality refuses too: with a cut-off of 10500 mV, 10500 is refused and 10501 may run.
    if (report.voltage_mv > cutoff_mv) return {};
    return "the load measures " + format_milli(report.voltage_mv) + " V, already at or below the cut-off " +
           format_milli(cutoff_mv) + " V; nothing was switched on";
}

}  // namespace jb::cli

// The capacity test: a constant current, power or resistance until the
// first of the cut-off (held for its time), the time, charge or energy limit.
#include <cstdint>

#include "procedure_internal.h"

namespace jb::detail {

void run_discharge(Runner &run, const jb_discharge_description &d) {
    run.begin_step(0, 0, 0);
    run.watch(d.mode, d.value);
    if (!run.set_target(d.mode, d.value)) return;
    const uint64_t deadline = d.time_limit_ms > 0 ? d.time_limit_ms : UINT64_MAX;
    // A dip below the cut-off ends the test only once it has lasted the hold time.
    bool below = false;
    uint64_t below_since_ms = 0;
    while (run.next(deadline)) {
        if (run.fresh()) {
            const jb_procedure_sample &s = run.latest();
            if (s.voltage_mv > d.cutoff_mv) {
                below = false;
            } else {
                if (!below) below_since_ms = s.elapsed_ms;
                below = true;
                if (s.elapsed_ms - below_since_ms >= d.cutoff_hold_ms) return run.end(JB_END_CUTOFF);
            }
            if (d.charge_limit_mah > 0 && run.charge_mah() >= d.charge_limit_mah)
                return run.end(JB_END_CHARGE_LIMIT);
            if (d.energy_limit_wh > 0 && run.energy_wh() >= d.energy_limit_wh)
                return run.end(JB_END_ENERGY_LIMIT);
        }
        if (run.now_ms() >= deadline) return run.end(JB_END_TIME_LIMIT);
    }
}

}  // namespace jb::detail

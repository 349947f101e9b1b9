// The DC internal resistance by the two-step method for secondary lithium
// cells: I1 for t1, then I2 for t2, R = (U1 - U2) / (I2 - I1) with U and I
// from the last report of each step, repeated with a rest between.
#include "procedure_internal.h"

namespace jb::detail {
namespace {

constexpr uint32_t phase_low = 0, phase_high = 1, phase_rest = 2;

// Holds a current for its time; the last report of the step in current and
// voltage. False when the run ended.
bool hold(Runner &run, uint32_t repeat, uint32_t phase, uint32_t current_ma, uint32_t ms,
          uint32_t &measured_ma, uint32_t &measured_mv) {
    run.begin_step(repeat, 0, phase);
    run.watch(JB_MODE_CURRENT, current_ma);
    if (!run.set_target(JB_MODE_CURRENT, current_ma)) return false;
    const uint64_t until = run.step_start_ms() + ms;
    while (run.now_ms() < until)
        if (!run.next(until)) return false;
    if (run.step_reports() == 0) {
        run.end(JB_END_FAILED, JB_ERR_TIMEOUT,
                "no report during the %s step of %u ms: the controller must poll more often than that",
                phase == phase_low ? "low" : "high", ms);
        return false;
    }
    measured_ma = run.latest().current_ma;
    measured_mv = run.latest().voltage_mv;
    return true;
}

}  // namespace

void run_dcir(Runner &run, const jb_dcir_description &d) {
    const uint32_t low = dcir_low_ma(d), high = dcir_high_ma(d);
    for (uint32_t k = 0; k < d.repeats; ++k) {
        jb_dcir_reading r{};
        if (!hold(run, k, phase_low, low, d.low_ms, r.low_current_ma, r.low_voltage_mv)) return;
        if (!hold(run, k, phase_high, high, d.high_ms, r.high_current_ma, r.high_voltage_mv)) return;
        if (r.high_current_ma <= r.low_current_ma)
            return run.end(JB_END_FAILED, JB_ERR_PROTOCOL,
                           "repeat %u: the high step drew %.3f A, no more than the low step's %.3f A", k + 1,
                           r.high_current_ma / 1000.0, r.low_current_ma / 1000.0);
        r.resistance_mohm = (static_cast<double>(r.low_voltage_mv) - r.high_voltage_mv) /
                            (static_cast<double>(r.high_current_ma) - r.low_current_ma) * 1000.0;
        run.add_reading(r);
        if (k + 1 == d.repeats) break;
        run.begin_step(k, 0, phase_rest);
        run.unwatch();
        if (!run.load_off()) return;
        const uint64_t until = run.step_start_ms() + d.rest_ms;
        while (run.now_ms() < until)
            if (!run.next(until)) return;
    }
}

}  // namespace jb::detail

// Step profiles: load and rest steps, each ending at the first of its
// conditions, inside loops with repeat counts, under limits for the whole run.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "procedure_internal.h"

namespace jb::detail {
namespace {

struct Loop {
    std::size_t begin;  // index of the loop's begin entry
    uint32_t repeat;
    uint32_t iteration;  // from 1
};

// The step's own condition that a report meets, or none.
jb_step_end step_condition(const jb_profile_step &s, const Runner &run) {
    const jb_procedure_sample &x = run.latest();
    if (s.voltage_below_mv > 0 && x.voltage_mv < s.voltage_below_mv) return JB_STEP_END_VOLTAGE_BELOW;
    if (s.voltage_above_mv > 0 && x.voltage_mv > s.voltage_above_mv) return JB_STEP_END_VOLTAGE_ABOVE;
    if (s.charge_mah > 0 && run.step_charge_mah() >= s.charge_mah) return JB_STEP_END_CHARGE;
    if (s.energy_wh > 0 && run.step_energy_wh() >= s.energy_wh) return JB_STEP_END_ENERGY;
    return JB_STEP_END_NONE;
}

// A limit of the whole run that the latest report reaches; ends the run.
bool run_limit_reached(const jb_profile_description &d, Runner &run) {
    if (d.cutoff_mv > 0 && run.latest().voltage_mv < d.cutoff_mv) {
        run.end(JB_END_CUTOFF);
    } else if (d.charge_limit_mah > 0 && run.charge_mah() >= d.charge_limit_mah) {
        run.end(JB_END_CHARGE_LIMIT);
    } else if (d.energy_limit_wh > 0 && run.energy_wh() >= d.energy_limit_wh) {
        run.end(JB_END_ENERGY_LIMIT);
    }
    return run.ended();
}

// Runs one load or rest step; false when the run ended during it.
bool run_step(Runner &run, const jb_profile_description &d, std::size_t index, uint32_t iteration) {
    const jb_profile_step &s = d.steps[index];
    const bool loads = s.kind == JB_STEP_LOAD;
    run.begin_step(static_cast<uint32_t>(index), s.line, 0);
    if (loads)
        run.watch(s.mode, s.value);
    else
        run.unwatch();
    if (!(loads ? run.set_target(s.mode, s.value) : run.load_off())) return false;
    const uint64_t step_deadline = s.duration_ms > 0 ? run.step_start_ms() + s.duration_ms : UINT64_MAX;
    const uint64_t run_deadline = d.time_limit_ms > 0 ? d.time_limit_ms : UINT64_MAX;
    jb_step_end end = JB_STEP_END_NONE;
    while (end == JB_STEP_END_NONE && !run.ended()) {
        if (!run.next(std::min(step_deadline, run_deadline))) break;
        if (run.fresh()) {
            if (run_limit_reached(d, run)) break;
            end = step_condition(s, run);
        }
        if (end == JB_STEP_END_NONE && run.now_ms() >= step_deadline) end = JB_STEP_END_DURATION;
        if (end == JB_STEP_END_NONE && run.now_ms() >= run_deadline) run.end(JB_END_TIME_LIMIT);
    }
    if (end != JB_STEP_END_NONE) run.settle();
    jb_step_run record{};
    record.step = static_cast<uint32_t>(index);
    record.line = s.line;
    record.iteration = iteration;
    record.end = end;
    record.duration_ms = run.step_elapsed_ms();
    record.charge_mah = run.step_charge_mah();
    record.energy_wh = run.step_energy_wh();
    record.final_voltage_mv = run.has_latest() ? run.latest().voltage_mv : 0;
    run.add_step_run(record);
    return end != JB_STEP_END_NONE;
}

}  // namespace

void run_profile(Runner &run, const jb_profile_description &d) {
    std::vector<Loop> loops;  // no deeper than the check allows
    loops.reserve(JB_PROFILE_MAX_DEPTH);
    for (std::size_t k = 0; k < d.step_count;) {
        const jb_profile_step &s = d.steps[k];
        switch (s.kind) {
        case JB_STEP_LOOP_BEGIN:
            loops.push_back({k, s.repeat, 1});
            ++k;
            break;
        case JB_STEP_LOOP_END:
            if (loops.back().iteration < loops.back().repeat) {
                ++loops.back().iteration;
                k = loops.back().begin + 1;
            } else {
                loops.pop_back();
                ++k;
            }
            break;
        default:
            if (!run_step(run, d, k, loops.empty() ? 0 : loops.back().iteration)) return;
            ++k;
            break;
        }
    }
}

}  // namespace jb::detail

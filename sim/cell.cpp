/*
 * Simulates a battery as an open-circuit voltage that depends on the state of charge, a series
 * resistance and one RC element. step_cell advances the charge and the RC voltage in a
 * caller-owned CellState; the voltage functions only read it. The source voltage leaves out the
 * series drop, which a caller subtracts for its current, as the two-step calculation does.
 */
#include "cell.h"

#include <algorithm>
#include <cmath>

namespace jb::sim {

std::vector<OcvPoint> default_ocv_curve() {
    return {{0.00, 3000}, {0.02, 3300}, {0.05, 3450}, {0.10, 3550}, {0.20, 3620}, {0.30, 3670}, {0.40, 3710},
            {0.50, 3760}, {0.60, 3820}, {0.70, 3890}, {0.80, 3970}, {0.90, 4070}, {1.00, 4180}};
}

double cell_open_circuit_mv(const CellModel &cell, double soc) {
    const std::vector<OcvPoint> &curve = cell.ocv_curve;
    const double n = std::max<uint32_t>(cell.cells_in_series, 1);
    if (curve.empty()) return 0;
    if (soc >= curve.back().soc) return n * curve.back().mv;
    if (soc < curve.front().soc) {
        // Below the curve the voltage falls linearly: with a curve from 0, a charge of -0.01 gives
        // half the lowest voltage.
        constexpr double collapse = 0.02;  // of capacity, from empty to 0 V
        const double left = (soc - curve.front().soc + collapse) / collapse;
        return n * curve.front().mv * std::max(left, 0.0);
    }
    // The checks above leave a charge within the curve, so upper has a point before it. At 0.25
    // the default curve gives 3645 mV, midway between 3620 and 3670.
    const auto upper = std::upper_bound(curve.begin(), curve.end(), soc,
                                        [](double s, const OcvPoint &p) { return s < p.soc; });
    const OcvPoint &b = *upper;
    const OcvPoint &a = *(upper - 1);
    const double f = b.soc > a.soc ? (soc - a.soc) / (b.soc - a.soc) : 0;
    return n * (a.mv + (b.mv - a.mv) * f);
}

double cell_series_ohm(const CellModel &cell) {
    return std::max<uint32_t>(cell.cells_in_series, 1) * cell.series_resistance_mohm / 1000.0;
}

double cell_source_mv(const CellModel &cell, const CellState &state) {
    return cell_open_circuit_mv(cell, state.soc) - state.rc_mv;
}

void step_cell(const CellModel &cell, CellState &state, double current_ma, double dt_s) {
    if (!(dt_s > 0)) return;
    if (cell.capacity_mah > 0) state.soc -= current_ma * dt_s / 3600.0 / cell.capacity_mah;
    // mA times milliohm is microvolt.
    const double settled_mv =
        current_ma * std::max<uint32_t>(cell.cells_in_series, 1) * cell.rc_resistance_mohm / 1000.0;
    // The exact solution for a constant current, so a long step loses no accuracy; without a time
    // constant the voltage settles at once.
    const double decay = cell.rc_time_constant_s > 0 ? std::exp(-dt_s / cell.rc_time_constant_s) : 0;
    state.rc_mv = settled_mv + (state.rc_mv - settled_mv) * decay;
}

double two_step_resistance_mohm(const CellModel &cell, double soc, double i1_ma, double t1_s, double i2_ma,
                                double t2_s) {
    if (i2_ma == i1_ma) return 0;
    CellState state{soc, 0};
    // At a constant current the step is exact however long it is.
    const auto run = [&](double current_ma, double duration_s) {
        step_cell(cell, state, current_ma, duration_s);
        return cell_source_mv(cell, state) - current_ma * cell_series_ohm(cell);
    };
    // The second run continues from the state the first one left, so the order matters.
    const double u1 = run(i1_ma, t1_s);
    const double u2 = run(i2_ma, t2_s);
    return (u1 - u2) / (i2_ma - i1_ma) * 1000.0;
}

}  // namespace jb::sim

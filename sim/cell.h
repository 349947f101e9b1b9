// A lithium-ion cell as the simulator sees it: an open-circuit voltage that
// follows the state of charge (steep at the top, a long plateau, a knee near
// empty), a series resistance, one RC pair for the slower polarisation, and a
// capacity. Pure functions over plain records, in simulated time, so tests
// can ask the model what it implies without a pseudo-terminal.
#ifndef JOULEBRAKE_SIM_CELL_H
#define JOULEBRAKE_SIM_CELL_H

#include <cstdint>
#include <vector>

namespace jb::sim {

// One point of the open-circuit voltage curve of one cell.
struct OcvPoint {
    double soc;  // state of charge, 0 (empty) to 1 (full)
    double mv;   // open-circuit voltage there
};

// A typical NMC cell: 4.18 V full, a plateau around 3.6 to 3.8 V, the knee
// below 10 % and 3.0 V at empty.
std::vector<OcvPoint> default_ocv_curve();

struct CellModel {
    uint32_t capacity_mah = 0;  // 0: no cell; the simulator's plain source applies
    uint32_t cells_in_series = 1;
    uint32_t series_resistance_mohm = 50;  // per cell
    uint32_t rc_resistance_mohm = 20;      // per cell
    double rc_time_constant_s = 20;        // of the RC pair
    double initial_soc = 1.0;
    // The cell's own protection: when the terminal voltage of one cell falls
    // below this while current flows, it disconnects the cell and the
    // terminals read 0 V from then on. 0: no protection.
    uint32_t protection_mv = 0;
    std::vector<OcvPoint> ocv_curve = default_ocv_curve();  // ascending soc
};

// What changes as the cell works.
struct CellState {
    double soc = 1.0;
    double rc_mv = 0;  // voltage across the RC pair, whole pack
};

// The pack's open-circuit voltage at soc, interpolated linearly along the
// curve. Below empty it falls on to 0 V within a further 2 % of capacity, so
// an over-discharged cell collapses as a real one does; above full it stays
// at the top of the curve.
double cell_open_circuit_mv(const CellModel &cell, double soc);

// The pack as a source right now: the voltage behind the series resistance.
double cell_source_mv(const CellModel &cell, const CellState &state);
double cell_series_ohm(const CellModel &cell);

// Advances the state by dt_s simulated seconds at a constant current (mA,
// positive when discharging): the charge leaves, the RC pair relaxes towards
// current times its resistance (exactly, not by a first-order step).
void step_cell(const CellModel &cell, CellState &state, double current_ma, double dt_s);

// The DC resistance (milliohm) that the two-step method reads from this
// model: from rest at soc, current i1 for t1 seconds, then i2 for t2;
// (U1 - U2) / (i2 - i1) with U the terminal voltage at the end of each step.
// It is the series resistance plus what the RC pair and the open-circuit
// voltage add during the steps, so it depends on the step times.
double two_step_resistance_mohm(const CellModel &cell, double soc, double i1_ma, double t1_s, double i2_ma,
                                double t2_s);

}  // namespace jb::sim

#endif  // JOULEBRAKE_SIM_CELL_H

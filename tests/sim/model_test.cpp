// The simulator's electrical model as pure functions: where the load settles
// on its source within its own limits and a supply's, and the lithium-ion
// cell's voltage curve, RC pair and the resistance it implies.
#include <gtest/gtest.h>

#include <cmath>

#include "cell.h"
#include "operating_point.h"

namespace {

using jb::sim::CellModel;
using jb::sim::CellState;
using jb::sim::LoadLimits;
using jb::sim::OperatingPoint;
using jb::sim::SupplyLimit;
using jb::sim::Thevenin;

// One row holds a source, the supply's and the load's limits and a target, then the point they
// must settle at. The unit of target follows mode: 0 takes mA, 1 mV, 2 mW and 3 milliohm.
struct PointCase {
    const char *name;
    Thevenin source;
    SupplyLimit supply;
    LoadLimits load;
    uint32_t mode;
    double target;
    double current_ma;
    double voltage_mv;
    uint8_t status;
    bool switched_off;
};

TEST(SimulatorOperatingPoint, LoadStaysWithinItsLimitsAndTheSupplysWithTheBitsSet) {
    const Thevenin twelve{12000, 0.1};
    // Current in mA, voltage in mV, power in mW, then whether over-power switches the input off
    // instead of holding the load at the limit.
    const LoadLimits jb150{10000, 60000, 150000, false};
    const LoadLimits fifty_watts{10000, 60000, 50000, false};
    const LoadLimits ten_watts_trips{10000, 60000, 10000, true};
    const SupplyLimit none{};
    // Passing 2000 mA makes the supply fall back to 200 mA. The default SupplyLimit above leaves
    // the source unlimited.
    const SupplyLimit two_amps{2000, 200};
    // The power-limited current on 12 V behind 0.1 ohm: (12 - 0.1 i) i = 50 W.
    const double i_50w = (12 - std::sqrt(144 - 20)) / 0.2 * 1000;
    // The 50 W root is the smaller of the two, about 4322 mA at 11568 mV; a target of exactly 50 W
    // lands there with its bit clear, because the bit means more was asked for. 500 W is over the
    // 150 W limit and over the 360 W this source can give at all, and the 10 A limit stops the
    // load, hence 0x05. Past the supply's limit the 200 mA fold current decides the voltage: 0 for
    // a current target, 400 mV across 2 ohm. In the last row that leaves no power to trip on.
    const PointCase cases[] = {
        {"current within the limits", twelve, none, jb150, 0, 1000, 1000, 11900, 0, false},
        {"current held at the current limit", twelve, none, jb150, 0, 12000, 10000, 11000, 0x01, false},
        {"voltage far below the source", twelve, none, jb150, 1, 500, 10000, 11000, 0x01, false},
        {"current held at the power limit", twelve, none, fifty_watts, 0, 8000, i_50w, 12000 - i_50w * 0.1,
         0x04, false},
        {"resistance held at the power limit", twelve, none, fifty_watts, 3, 2000, i_50w, 12000 - i_50w * 0.1,
         0x04, false},
        {"power beyond the source: both limits", twelve, none, jb150, 2, 500000, 10000, 11000, 0x05, false},
        {"target exactly at the power limit", twelve, none, fifty_watts, 2, 50000, i_50w, 12000 - i_50w * 0.1,
         0, false},
        {"over-power switches the input off", twelve, none, ten_watts_trips, 0, 1000, 0, 12000, 0x04, true},
        {"below the power trip it draws", twelve, none, ten_watts_trips, 0, 500, 500, 11950, 0, false},
        {"over-voltage: input off", {70000, 0.1}, none, jb150, 0, 1000, 0, 70000, 0x02, false},
        {"no source: nothing flows", {0, 0.1}, none, jb150, 0, 1000, 0, 0, 0, false},
        {"under the supply's limit", twelve, two_amps, jb150, 0, 1900, 1900, 11810, 0, false},
        {"current past the supply's limit folds back", twelve, two_amps, jb150, 0, 2100, 200, 0, 0, false},
        {"resistance past the supply's limit", twelve, two_amps, jb150, 3, 2000, 200, 400, 0, false},
        {"voltage past the supply's limit holds at the fold", twelve, two_amps, jb150, 1, 5000, 200, 5000, 0,
         false},
        {"the supply limits before the load's power trip",
         twelve,
         {800, 80},
         ten_watts_trips,
         0,
         1000,
         80,
         0,
         0,
         false},
    };
    for (const PointCase &c : cases) {
        SCOPED_TRACE(c.name);
        const OperatingPoint p = jb::sim::operating_point(c.source, c.supply, c.load, c.mode, c.target);
        // The model works in unrounded doubles, so the tolerance is a hundredth of a unit, not the
        // whole unit a report frame needs.
        EXPECT_NEAR(p.current_ma, c.current_ma, 0.01);
        EXPECT_NEAR(p.voltage_mv, c.voltage_mv, 0.01);
        EXPECT_EQ(p.status, c.status);
        EXPECT_EQ(p.switched_off, c.switched_off);
    }
}

TEST(SimulatorCell, OpenCircuitVoltageHasItsPlateauAndKneeAndScalesWithCells) {
    CellModel cell;
    EXPECT_DOUBLE_EQ(jb::sim::cell_open_circuit_mv(cell, 1.0), 4180);
    // Charge above full is clamped, so 1.5 reads the same as 1.0.
    EXPECT_DOUBLE_EQ(jb::sim::cell_open_circuit_mv(cell, 1.5), 4180);
    EXPECT_DOUBLE_EQ(jb::sim::cell_open_circuit_mv(cell, 0.0), 3000);
    EXPECT_DOUBLE_EQ(jb::sim::cell_open_circuit_mv(cell, 0.25), 3645);  // between the points
    // The slope per percent of charge: flat on the plateau, steep at the knee.
    const auto slope = [&](double soc) {
        // A centred difference across one percent of charge, so the result is in mV per percent.
        // At 0.01 it spans 0.005 to 0.015 and stays clear of the collapse below empty.
        return jb::sim::cell_open_circuit_mv(cell, soc + 0.005) -
               jb::sim::cell_open_circuit_mv(cell, soc - 0.005);
    };
    EXPECT_LT(slope(0.35), 5);
    EXPECT_GT(slope(0.01), 10 * slope(0.35));
    // Past empty it collapses to nothing within 2 % more.
    EXPECT_DOUBLE_EQ(jb::sim::cell_open_circuit_mv(cell, -0.01), 1500);
    // Half of the 3000 mV is gone at -0.01; this far below empty the result is held at 0 and does
    // not turn negative.
    EXPECT_DOUBLE_EQ(jb::sim::cell_open_circuit_mv(cell, -0.05), 0);

    cell.cells_in_series = 3;
    EXPECT_DOUBLE_EQ(jb::sim::cell_open_circuit_mv(cell, 1.0), 3 * 4180);
    // The result is in ohm although the model's field is in milliohm: three times the default 50
    // milliohm.
    EXPECT_DOUBLE_EQ(jb::sim::cell_series_ohm(cell), 0.15);
}

TEST(SimulatorCell, ChargeLeavesAndTheRcPairSettlesExactlyInAnyNumberOfSteps) {
    CellModel cell;
    cell.capacity_mah = 1000;
    cell.rc_resistance_mohm = 20;
    cell.rc_time_constant_s = 20;
    CellState whole{1.0, 0};
    CellState pieces{1.0, 0};
    jb::sim::step_cell(cell, whole, 1000, 20);  // 1 A for one time constant
    // The same 20 s in 200 slices. A linear approximation per step would drift away from the
    // single long step; the exponential does not.
    for (int k = 0; k < 200; ++k) jb::sim::step_cell(cell, pieces, 1000, 0.1);
    const double expected_rc = 20 * (1 - std::exp(-1.0));  // 1 A times 20 milliohm, 63 % of the way
    EXPECT_NEAR(whole.rc_mv, expected_rc, 1e-9);
    EXPECT_NEAR(pieces.rc_mv, expected_rc, 1e-9);
    // 1000 mA for 20 s is 5.56 mAh out of 1000, a fraction of 20/3600.
    EXPECT_NEAR(whole.soc, 1 - 20.0 / 3600, 1e-12);
    EXPECT_NEAR(pieces.soc, whole.soc, 1e-12);
    // At rest it relaxes back.
    jb::sim::step_cell(cell, whole, 0, 200);
    EXPECT_NEAR(whole.rc_mv, expected_rc * std::exp(-10.0), 1e-9);
    // The source voltage takes off the RC pair's drop but not that of the series resistance, which
    // cell_series_ohm gives separately.
    EXPECT_DOUBLE_EQ(jb::sim::cell_source_mv(cell, whole),
                     jb::sim::cell_open_circuit_mv(cell, whole.soc) - whole.rc_mv);
}

TEST(SimulatorCell, TwoStepResistanceIsTheSeriesResistancePlusWhatTheStepsLetThroughTheRcPair) {
    CellModel cell;
    cell.capacity_mah = 3000;
    cell.series_resistance_mohm = 50;
    cell.rc_resistance_mohm = 20;
    cell.rc_time_constant_s = 20;
    const double soc = 0.35;  // on the plateau
    const double i1 = 600, t1 = 10, i2 = 3000, t2 = 1;
    // After 10 s at 600 mA the pair has gone 39 % of the way to 12 mV: about 4.72 mV.
    const double v1 = i1 * 0.020 * (1 - std::exp(-t1 / 20));
    // The second step starts from v1, not from zero, and heads for 60 mV; after 1 s it stands at
    // about 7.42 mV.
    const double v2 = i2 * 0.020 + (v1 - i2 * 0.020) * std::exp(-t2 / 20);
    const double ocv1 = jb::sim::cell_open_circuit_mv(cell, soc - i1 * t1 / 3600 / 3000);
    // Both steps have drawn charge by now, so the open-circuit voltage has sunk a little further,
    // which adds to the apparent resistance.
    const double ocv2 = jb::sim::cell_open_circuit_mv(cell, soc - (i1 * t1 + i2 * t2) / 3600 / 3000);
    // Millivolts over milliamperes give ohms, hence the factor 1000. The pair's extra 2.70 mV over
    // 2400 mA adds about 1.1 milliohm to the 50.
    const double expected = 50 + ((v2 - v1) + (ocv1 - ocv2)) / (i2 - i1) * 1000;
    EXPECT_NEAR(jb::sim::two_step_resistance_mohm(cell, soc, i1, t1, i2, t2), expected, 1e-6);
    // Longer steps let more of the RC pair through: the figure grows towards
    // R0 + R1 (on a cell so large that its open-circuit voltage stays put).
    const double long_steps = jb::sim::two_step_resistance_mohm(cell, soc, i1, 200, i2, 200);
    EXPECT_GT(long_steps, expected);
    cell.capacity_mah = 1000000000;
    const double settled = jb::sim::two_step_resistance_mohm(cell, soc, i1, 200, i2, 200);
    EXPECT_NEAR(settled, 70, 0.5);
    // With equal currents there is no difference to divide by; the answer is then 0, not infinity
    // or NaN.
    EXPECT_EQ(jb::sim::two_step_resistance_mohm(cell, soc, i1, t1, i1, t2), 0);
}

}  // namespace

// The power-supply tests on a simulated bench supply: the trip search finds
// the current limit, the sweep reads the supply's output resistance.
#include "procedure_fixture.h"

namespace {

using jb::test::ends_safe;
using jb::test::ProcedureTest;

jb::sim::Options two_amp_supply() {
    jb::sim::Options o;
    o.source.current_limit_ma = 2000;
    o.source.foldback_percent = 10;
    return o;
}

class TripSearchTest : public ProcedureTest {
protected:
    TripSearchTest() : ProcedureTest(two_amp_supply()) {}
};

// The steps run 500, 750 and so on up to 2000 mA, which equals the limit and must still hold. The
// next one, 2250 mA, is the first above it and has to trip.
TEST_F(TripSearchTest, TripIsFoundWithinOneStepOfTheSupplysLimit) {
    connect();
    jb_procedure_description d = description(JB_PROC_TRIP_SEARCH, 10);
    d.trip.start_ma = 500;
    d.trip.step_ma = 250;
    d.trip.stop_ma = 5000;
    d.trip.dwell_ms = 500;
    d.trip.trip_mv = 6000;
    const jb_procedure_result r = run(d);
    ASSERT_EQ(r.end_reason, JB_END_TRIPPED) << r.error;
    EXPECT_TRUE(r.tripped);
    EXPECT_TRUE(r.load_safe);
    // Strictly above the limit and at most one step past it: on this grid only 2250 mA passes both
    // checks, which leaves 2000 mA as the last held current.
    EXPECT_GT(r.trip_current_ma, 2000u);
    EXPECT_LE(r.trip_current_ma, 2000u + d.trip.step_ma);
    EXPECT_EQ(r.last_held_current_ma, r.trip_current_ma - d.trip.step_ma);
    // A sweep's figures: a line through points that end in the trip means nothing.
    EXPECT_EQ(r.output_resistance_mohm, 0.0);
    EXPECT_EQ(r.regulation_percent, 0.0);
    // The tripping step is recorded as a point too, hence the + 1: (2250 - 500) / 250 + 1 = 8.
    ASSERT_EQ(r.point_count, (r.trip_current_ma - d.trip.start_ma) / d.trip.step_ma + 1);
    for (size_t k = 0; k < r.point_count; ++k) {
        jb_procedure_point p{};
        ASSERT_EQ(jb_procedure_get_point(procedure_, k, &p), 0);
        EXPECT_EQ(p.set_ma, d.trip.start_ma + k * d.trip.step_ma);
        // Only the points before the trip follow the set current. In the last one the supply has
        // given way, so just its lowest voltage is checked, against trip_mv.
        if (k + 1 < r.point_count) {
            EXPECT_EQ(p.current_ma, p.set_ma);
            EXPECT_EQ(p.voltage_mv, 12000 - p.set_ma / 10);
        } else {
            EXPECT_LT(p.min_voltage_mv, 6000u);
        }
    }
    EXPECT_TRUE(ends_safe(sim_.received()));
}

TEST_F(ProcedureTest, TripSearchWithoutATripHoldsTheHighestCurrent) {
    connect();
    jb_procedure_description d = description(JB_PROC_TRIP_SEARCH, 10);
    d.trip.start_ma = 500;
    d.trip.step_ma = 500;
    // The stop current is itself a step: 500, 1000 and 1500 mA give three points, all held.
    d.trip.stop_ma = 1500;
    d.trip.dwell_ms = 500;
    d.trip.trip_mv = 6000;
    const jb_procedure_result r = run(d);
    EXPECT_EQ(r.end_reason, JB_END_NO_TRIP);
    EXPECT_FALSE(r.tripped);
    EXPECT_EQ(r.last_held_current_ma, 1500u);
    EXPECT_EQ(r.point_count, 3u);
    EXPECT_TRUE(r.load_safe);
    EXPECT_TRUE(ends_safe(sim_.received()));
}

TEST_F(ProcedureTest, SweepReadsTheVoltageAtEachCurrentAndTheOutputResistance) {
    connect();
    const uint32_t currents[] = {0, 1000, 2000, 4000};
    jb_procedure_description d = description(JB_PROC_SWEEP, 10);
    // The description points into this array, so the array has to outlive the run.
    d.sweep.currents_ma = currents;
    d.sweep.current_count = 4;
    d.sweep.dwell_ms = 300;
    const jb_procedure_result r = run(d);
    ASSERT_EQ(r.end_reason, JB_END_DONE) << r.error;
    EXPECT_TRUE(r.load_safe);
    ASSERT_EQ(r.point_count, 4u);
    for (size_t k = 0; k < 4; ++k) {
        jb_procedure_point p{};
        ASSERT_EQ(jb_procedure_get_point(procedure_, k, &p), 0);
        EXPECT_EQ(p.set_ma, currents[k]);
        EXPECT_EQ(p.current_ma, currents[k]);
        EXPECT_EQ(p.voltage_mv, 12000 - currents[k] / 10);  // 100 milliohm
    }
    EXPECT_NEAR(r.output_resistance_mohm, 100, 0.5);
    // The drop from no load to 4000 mA is 4000 / 10 = 400 mV, about 3.33 percent of the 12000 mV
    // read at 0 mA.
    EXPECT_NEAR(r.regulation_percent, 400.0 / 12000 * 100, 0.01);
    EXPECT_TRUE(ends_safe(sim_.received()));
}

}  // namespace

// The two-step internal resistance against what the simulator's cell implies
// for the same currents and step times.
#include <cmath>

#include "cell.h"
#include "procedure_fixture.h"

namespace {

using jb::test::ends_safe;
using jb::test::ProcedureTest;

// 3 Ah, half full, on the plateau: 0.2 C and 1 C are 0.6 A and 3 A, and the
// 2.4 A between them make some 120 mV, so a millivolt of resolution is
// under 1 % of the figure.
jb::sim::Options half_full_cell() {
    jb::sim::Options o = jb::test::cell(3000, 40);
    o.source.cell.initial_soc = 0.5;
    return o;
}

class DcirTest : public ProcedureTest {
protected:
    DcirTest() : ProcedureTest(half_full_cell()) {}
};

TEST_F(DcirTest, ResistanceIsWithinTwoPercentOfWhatTheModelImpliesForTheStepTimes) {
    connect();
    jb_procedure_description d = description(JB_PROC_DCIR, 40);
    d.dcir.capacity_mah = 3000;  // the currents default to 0.2 C and 1 C
    d.dcir.repeats = 3;
    d.dcir.rest_ms = 40000;  // two time constants: the RC pair has let go again
    const double soc = sim_.state().state_of_charge;
    const jb_procedure_result r = run(d);
    ASSERT_EQ(r.end_reason, JB_END_DONE) << r.error;
    EXPECT_TRUE(r.load_safe);
    ASSERT_EQ(r.reading_count, 3u);

    const double implied =
        jb::sim::two_step_resistance_mohm(half_full_cell().source.cell, soc, 600, 10, 3000, 1);
    EXPECT_GT(implied, 50);  // more than the series resistance: the RC pair moved during the steps
    EXPECT_NEAR(r.resistance_mean_mohm, implied, implied * 0.02);
    double low = 1e9, high = 0;
    for (size_t k = 0; k < r.reading_count; ++k) {
        jb_dcir_reading reading{};
        ASSERT_EQ(jb_procedure_get_reading(procedure_, k, &reading), 0);
        EXPECT_EQ(reading.low_current_ma, 600u);
        EXPECT_EQ(reading.high_current_ma, 3000u);
        EXPECT_GT(reading.low_voltage_mv, reading.high_voltage_mv);
        EXPECT_NEAR(reading.resistance_mohm, implied, implied * 0.02) << "repeat " << k + 1;
        low = std::min(low, reading.resistance_mohm);
        high = std::max(high, reading.resistance_mohm);
    }
    EXPECT_DOUBLE_EQ(r.resistance_min_mohm, low);
    EXPECT_DOUBLE_EQ(r.resistance_max_mohm, high);
    EXPECT_LE(r.resistance_stddev_mohm, high - low);
    jb_dcir_reading beyond{};
    EXPECT_EQ(jb_procedure_get_reading(procedure_, 3, &beyond), -1);
    EXPECT_TRUE(ends_safe(sim_.received()));
}

}  // namespace

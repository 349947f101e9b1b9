// The capacity test against the simulator's cell and supply: the charge
// against the model's own figure in each mode, the cut-off's hold time, the
// limits, the silent endings, and the load made safe by every ending.
#include <cmath>
#include <optional>
#include <thread>

#include "procedure_fixture.h"

namespace {

using namespace std::chrono_literals;
using jb::test::ends_safe;
using jb::test::ProcedureTest;

// 200 mAh: at about 1 A it lasts some 12 simulated minutes, two real
// seconds at 360 times real time.
jb::sim::Options small_cell() {
    // The speed of 360 must equal the time_scale of the descriptions that discharge this cell. The
    // procedure multiplies real time by its own scale, so a mismatch would put its charge off by
    // the ratio of the two.
    return jb::test::cell(200, 360);
}

// The unit of value follows the mode: mA for current, mW for power, milliohm for resistance. The
// three instances are chosen to load the cell alike: near 3.7 V, 3.7 W and 3.7 ohm both draw about
// the same 1 A as the constant current case.
struct CapacityCase {
    const char *name;
    jb_mode mode;
    uint32_t value;
};

class CapacityTest : public ProcedureTest, public ::testing::WithParamInterface<CapacityCase> {
protected:
    CapacityTest() : ProcedureTest(small_cell()) {}
};

// Runs one full discharge per mode and compares the result with what the simulated cell says it
// gave. The lookup goes by the final report's voltage, so the run must have ended on the cut-off
// for the comparison to mean anything.
TEST_P(CapacityTest, ChargeAndEnergyAgreeWithTheModelWithinOnePercent) {
    connect();
    // The same 360 as in small_cell(), so that one real second counts as 360 s on both sides.
    jb_procedure_description d = description(JB_PROC_DISCHARGE, 360);
    d.discharge.mode = GetParam().mode;
    d.discharge.value = GetParam().value;
    d.discharge.cutoff_mv = 3000;
    const jb_procedure_result r = run(d);
    EXPECT_EQ(r.end_reason, JB_END_CUTOFF) << r.error;
    EXPECT_TRUE(r.load_safe);
    // An ASSERT, since the final report's voltage is both checked and used as the key into the
    // model below.
    ASSERT_TRUE(r.has_final_report);
    EXPECT_LE(r.final_report.voltage_mv, 3000);
    // The model at the cut-off report's own time, however late a busy
    // machine delivered the reports: the procedure integrated up to it.
    const std::optional<jb::sim::Delivered> model = sim_.reported_at(r.final_report.voltage_mv);
    ASSERT_TRUE(model.has_value());
    // One percent of some 200 mAh is 2 mAh, which 1 A draws in 7.2 s of cell time, only 20 ms of
    // real time. That is why the model is read at the report's own moment and not when the test
    // gets round to it.
    EXPECT_NEAR(r.charge_mah, model->charge_mah, model->charge_mah * 0.01);
    EXPECT_NEAR(r.energy_wh * 1000, model->energy_mwh, model->energy_mwh * 0.01);
    // Durations get twice the tolerance of the charge: 2 % of about 720 s is some 14 s of cell
    // time, or 40 ms of real time.
    EXPECT_NEAR(static_cast<double>(r.duration_ms) / 1000.0, model->drawing_s, model->drawing_s * 0.02);
    EXPECT_GT(r.average_voltage_mv, 3500u);
    EXPECT_LT(r.average_voltage_mv, 3900u);
    EXPECT_TRUE(ends_safe(sim_.received()));
}

INSTANTIATE_TEST_SUITE_P(Modes, CapacityTest,
                         ::testing::Values(CapacityCase{"constant_current", JB_MODE_CURRENT, 1000},
                                           CapacityCase{"constant_power", JB_MODE_POWER, 3700},
                                           CapacityCase{"constant_resistance", JB_MODE_RESISTANCE, 3700}),
                         [](const auto &test) { return std::string(test.param.name); });

class SupplyDischargeTest : public ProcedureTest {
protected:
    // The mode is left as jb_procedure_description_init() sets it; 1000 means 1 A only while that
    // default is constant current. On the simulator's default supply this reads 11.9 V, so a
    // cut-off below that lets the run go on.
    jb_procedure_description at_one_amp(uint32_t cutoff_mv, double time_scale = 1.0) const {
        jb_procedure_description d = description(JB_PROC_DISCHARGE, time_scale);
        d.discharge.value = 1000;
        d.discharge.cutoff_mv = cutoff_mv;
        return d;
    }
    // Waits for a report strictly under mv. has_report is tested first, so that a voltage is
    // looked at only once there is a report to hold it.
    bool reported_below(uint32_t mv) {
        return progress_until(
            [mv](const jb_procedure_progress &g) { return g.has_report && g.report.voltage_mv < mv; });
    }
    // Also returns false when the procedure ends before such a report, because progress_until()
    // gives up on a run that has stopped. The dip test relies on that to notice a run ended too
    // early.
    bool reported_above(uint32_t mv) {
        return progress_until(
            [mv](const jb_procedure_progress &g) { return g.has_report && g.report.voltage_mv > mv; });
    }
};

// Dips the supply twice under the cut-off, once briefly and once for good, then reads the samples
// back to check how long each dip lasted. The time scale is 1 here, so the hold time and the sleep
// are both real time.
TEST_F(SupplyDischargeTest, DipShorterThanTheHoldTimeGoesOnALongerOneEnds) {
    connect();
    jb_procedure_description d = at_one_amp(11000);  // 12 V less 0.1 V at 1 A: well above
    d.discharge.cutoff_hold_ms = 3000;
    ASSERT_TRUE(begin(d));
    // The run must first be seen above the cut-off, so that the samples open with a high stretch
    // and the first dip has a clear start.
    ASSERT_TRUE(reported_above(11000));

    // A dip of about a fifteenth of the hold time.
    sim_.set_open_circuit_mv(10500);
    // The sleep starts only once the low voltage has been reported; otherwise the dip could be
    // over before a poll saw it.
    ASSERT_TRUE(reported_below(11000));
    std::this_thread::sleep_for(200ms);
    sim_.set_open_circuit_mv(12000);
    ASSERT_TRUE(reported_above(11000)) << "the short dip ended the test";
    EXPECT_TRUE(running());

    // This time the supply stays low, so nothing but the hold time running out can end the run.
    sim_.set_open_circuit_mv(10500);
    const jb_procedure_result r = finish();
    EXPECT_EQ(r.end_reason, JB_END_CUTOFF);
    EXPECT_TRUE(r.load_safe);

    // In the samples: the first dip shorter than the hold, the second as long.
    const std::vector<jb_procedure_sample> samples = drain_all();
    // Each entry is one unbroken stretch of samples at or under 11 V. A low sample after a high
    // one opens an entry, and each further low one moves its end. Samples of 11.9 V at 50 ms, 10.4
    // V at 100 and 250 ms and 11.9 V at 300 ms give the one entry {100, 250}, a dip of 150 ms.
    std::vector<std::pair<uint64_t, uint64_t>> dips;  // first and last elapsed time below
    bool below = false;
    for (const jb_procedure_sample &s : samples) {
        if (s.voltage_mv <= 11000 && !below) dips.push_back({s.elapsed_ms, s.elapsed_ms});
        if (s.voltage_mv <= 11000) dips.back().second = s.elapsed_ms;
        below = s.voltage_mv <= 11000;
    }
    // An ASSERT, because both entries are indexed below.
    ASSERT_EQ(dips.size(), 2u);
    EXPECT_LT(dips[0].second - dips[0].first, 3000u);
    // The hold is measured between reports: the last low sample must be at least 3000 ms after the
    // first one of the same dip.
    EXPECT_GE(dips[1].second - dips[1].first, 3000u);
    // The report that completes the hold is the last sample, so the run records nothing after it
    // has decided to end.
    EXPECT_EQ(samples.back().elapsed_ms, dips[1].second);
    EXPECT_TRUE(ends_safe(sim_.received()));
}

// A limit of 0 means no such limit. Each case sets just one, so the reason at the end can come
// from that one alone.
struct LimitCase {
    const char *name;
    uint64_t time_limit_ms;
    double charge_limit_mah;
    double energy_limit_wh;
    jb_end_reason reason;
};

// Runs three discharges one after the other on one connection, each with a single limit, and
// checks the reason and how far the run overshot. A limit is noticed only at a report, so the
// results may lie a little beyond it but not before it.
TEST_F(SupplyDischargeTest, EachLimitEndsTheTestWhenReached) {
    // 1 A at 11.9 V, 100 times real time: 36 s of procedure time make 10 mAh.
    const LimitCase cases[] = {
        {"time", 60000, 0, 0, JB_END_TIME_LIMIT},
        {"charge", 0, 10, 0, JB_END_CHARGE_LIMIT},
        {"energy", 0, 0, 0.1, JB_END_ENERGY_LIMIT},
    };
    // The supply does not run down, so unlike with the cell only the procedure's time needs
    // scaling. The 5 V cut-off is far under the 11.9 V read at 1 A and stays out of the way.
    jb_procedure_description d = at_one_amp(5000, 100);
    d.safe_timeout_ms = 5000;
    connect();
    for (const LimitCase &c : cases) {
        SCOPED_TRACE(c.name);
        // All three limits are written on every pass, or the limit of the case before would still
        // be in the shared description.
        d.discharge.time_limit_ms = c.time_limit_ms;
        d.discharge.charge_limit_mah = c.charge_limit_mah;
        d.discharge.energy_limit_wh = c.energy_limit_wh;
        const jb_procedure_result r = run(d);
        EXPECT_EQ(r.end_reason, c.reason) << jb_end_reason_name(r.end_reason);
        EXPECT_TRUE(r.load_safe);
        // A report every 5 ms is half a procedure second: 0.14 mAh at 1 A.
        if (c.time_limit_ms > 0) {  // the last report, within a few reports of the limit
            // 3000 ms of procedure time is 30 ms of real time at this scale, about six polls of 5
            // ms.
            EXPECT_NEAR(static_cast<double>(r.duration_ms), static_cast<double>(c.time_limit_ms), 3000);
        }
        if (c.charge_limit_mah > 0) {
            EXPECT_GE(r.charge_mah, c.charge_limit_mah);
            // The 1 mAh of room is 3.6 s at 1 A, some seven reports.
            EXPECT_LT(r.charge_mah, c.charge_limit_mah + 1);
        }
        if (c.energy_limit_wh > 0) {
            EXPECT_GE(r.energy_wh, c.energy_limit_wh);
            // 0.1 Wh at 11.9 W takes about 30 s; the 10 % of room is another 3 s.
            EXPECT_LT(r.energy_wh, c.energy_limit_wh * 1.1);
        }
        // 12 V less the 0.1 V lost at 1 A. The supply is steady, so the average has to equal the
        // reading to within 2 mV.
        EXPECT_NEAR(r.average_voltage_mv, 11900, 2);
        EXPECT_TRUE(ends_safe(sim_.received()));
        // begin() overwrites procedure_, so the handle has to be closed before the next pass.
        close_procedure();
    }
}

// A supply that goes away reads 0 V, which is under the 9 V cut-off as well. The run must name the
// missing source and not the cut-off.
TEST_F(SupplyDischargeTest, SourceThatGoesEndsTheTestWithThatReason) {
    connect();
    ASSERT_TRUE(begin(at_one_amp(9000)));
    // Waits for a few samples, so that the source goes from a run already under way and not during
    // its start.
    ASSERT_TRUE(progress_until([](const jb_procedure_progress &g) { return g.samples > 5; }));
    sim_.set_source_connected(false);
    const jb_procedure_result r = finish();
    EXPECT_EQ(r.end_reason, JB_END_SOURCE_GONE) << jb_end_reason_name(r.end_reason);
    EXPECT_TRUE(r.load_safe);
    EXPECT_EQ(r.final_report.voltage_mv, 0);
    EXPECT_TRUE(ends_safe(sim_.received()));
}

// The voltage stays at 12 V, above the cut-off, and no status bit is set, so the missing current
// is the only sign the procedure has to go by.
TEST_F(SupplyDischargeTest, LoadThatStopsDrawingEndsTheTestWithThatReason) {
    connect();
    ASSERT_TRUE(begin(at_one_amp(9000)));
    ASSERT_TRUE(progress_until([](const jb_procedure_progress &g) { return g.samples > 5; }));
    // The load reports 0 A at 12 V with no status bit, as a load that has
    // quietly stopped does.
    jb::sim::Fault quiet;
    quiet.kind = jb::sim::Fault::Kind::reply;
    quiet.command = 0x00;
    quiet.count = -1;
    // The current comes first and is 0; 0x2EE0 is 12000, the 12 V in mV.
    quiet.bytes = {0x00, 0x00, 0x2E, 0xE0, 25, 1, 0};
    sim_.add_fault(quiet);
    const jb_procedure_result r = finish();
    EXPECT_EQ(r.end_reason, JB_END_LOAD_STOPPED) << jb_end_reason_name(r.end_reason);
    EXPECT_TRUE(r.load_safe);
    sim_.clear_faults();
    EXPECT_TRUE(ends_safe(sim_.received()));
}

// The opposite of the test before: a low current that was asked for must not be taken for a load
// that has stopped. Only the time limit, half a real second at a scale of 10, may end this run.
TEST_F(SupplyDischargeTest, TargetThatAsksForNoMoreThanTheStoppedLevelIsNoStop) {
    sim_.set_open_circuit_mv(5000);
    connect();
    jb_procedure_description d = description(JB_PROC_DISCHARGE, 10);
    d.discharge.mode = JB_MODE_RESISTANCE;
    d.discharge.value = 1000000;  // 1000 ohm at 5 V: 5 mA, under the 10 mA that count as stopped
    d.discharge.cutoff_mv = 1000;
    d.discharge.time_limit_ms = 5000;
    const jb_procedure_result r = run(d);
    EXPECT_EQ(r.end_reason, JB_END_TIME_LIMIT) << jb_end_reason_name(r.end_reason);
    // Shows that the load did draw the 5 mA, under the stopped level, right up to the end.
    EXPECT_EQ(r.final_report.current_ma, 5);
}

class OverPowerTest : public ProcedureTest {
protected:
    // The limit is lowered to 10 W so that a small rise of the supply crosses it, while the
    // starting target still passes the check of the description against the device.
    static jb::sim::Options switching_off() {
        jb::sim::Options o;
        o.info.power_limit_mw = 10000;
        o.load.switch_off_on_over_power = true;
        return o;
    }
    OverPowerTest() : ProcedureTest(switching_off()) {}
};

// Starts within the power limit, then raises the supply so that the same current takes more power.
// A load that has switched itself off draws nothing, yet the run must report the protection and
// not a stopped load.
TEST_F(OverPowerTest, LoadThatSwitchesItselfOffEndsTheTestAsItsProtectionAndIsMadeSafe) {
    connect();
    jb_procedure_description d = description(JB_PROC_DISCHARGE);
    d.discharge.value = 800;  // 9.5 W from 12 V: within the 10 W limit
    d.discharge.cutoff_mv = 9000;
    ASSERT_TRUE(begin(d));
    ASSERT_TRUE(progress_until([](const jb_procedure_progress &g) { return g.samples > 5; }));
    sim_.set_open_circuit_mv(13000);  // 10.3 W: the load switches itself off
    const jb_procedure_result r = finish();
    EXPECT_EQ(r.end_reason, JB_END_LOAD_PROTECTION) << jb_end_reason_name(r.end_reason);
    // The error text carries the name of the protection, which the end reason alone does not tell.
    EXPECT_NE(std::string(r.error).find("POWER_OVERLOAD"), std::string::npos) << r.error;
    EXPECT_TRUE(r.load_safe);
    EXPECT_EQ(r.final_report.current_ma, 0);
    EXPECT_TRUE(ends_safe(sim_.received()));
    // Reads the simulator's own state besides the commands on the wire: the target is back at 0
    // and remote control is given up, although the load was already off by itself.
    EXPECT_EQ(sim_.state().target, 0u);
    EXPECT_FALSE(sim_.state().remote);
}

class CellProtectionTest : public ProcedureTest {
protected:
    // The cell opens at 2.8 V, above the 2.5 V cut-off used below, so a falling cell reaches its
    // protection first.
    static jb::sim::Options protected_cell() {
        jb::sim::Options o = small_cell();
        o.source.cell.protection_mv = 2800;
        return o;
    }
    CellProtectionTest() : ProcedureTest(protected_cell()) {}
};

TEST_F(CellProtectionTest, CellWhoseProtectionOpensIsASourceGone) {
    connect();
    jb_procedure_description d = description(JB_PROC_DISCHARGE, 360);
    d.discharge.value = 1000;
    d.discharge.cutoff_mv = 2500;  // below the cell's own protection
    const jb_procedure_result r = run(d);
    EXPECT_EQ(r.end_reason, JB_END_SOURCE_GONE) << jb_end_reason_name(r.end_reason);
    EXPECT_TRUE(r.load_safe);
    // Nothing in the test disconnects the source; the cell model did so itself.
    EXPECT_FALSE(sim_.state().source_connected);
    EXPECT_TRUE(ends_safe(sim_.received()));
}

// Breaks the link in the middle of a run and restores it. The load can be told to switch off only
// once the link is back, so the procedure has to outlast the gap before it can report load_safe.
TEST_F(SupplyDischargeTest, LostLinkEndsTheTestAndTheLoadIsMadeSafeWhenItReturns) {
    connect();
    jb_procedure_description d = at_one_amp(9000);
    d.safe_timeout_ms = 15000;
    ASSERT_TRUE(begin(d));
    ASSERT_TRUE(progress_until([](const jb_procedure_progress &g) { return g.samples > 5; }));
    sim_.hang_up();
    // The link is restored only after the controller has noticed the loss; a faster replug might
    // go unseen and the run would not end.
    ASSERT_TRUE(
        jb::test::wait_for(controller_, [](const jb_controller_snapshot &s) { return !s.connected; }));
    sim_.replug();
    const jb_procedure_result r = finish();
    EXPECT_EQ(r.end_reason, JB_END_LINK_LOST);
    EXPECT_NE(r.error[0], '\0');
    EXPECT_TRUE(r.load_safe) << r.error;
    EXPECT_TRUE(ends_safe(sim_.received()));
    EXPECT_EQ(sim_.state().target, 0u);
}

// Lets a run produce many more samples than its ring holds and drains it only afterwards. 60 s at
// a scale of 100 is 0.6 s of real time, room for over a hundred polls of 5 ms against a ring of 8.
TEST_F(SupplyDischargeTest, SampleRingKeepsTheNewestAndCountsWhatItDropped) {
    connect();
    jb_procedure_description d = at_one_amp(9000, 100);
    d.sample_capacity = 8;
    d.discharge.time_limit_ms = 60000;
    const jb_procedure_result r = run(d);
    ASSERT_EQ(r.end_reason, JB_END_TIME_LIMIT);
    jb_procedure_progress g{};
    ASSERT_EQ(jb_procedure_get_progress(procedure_, &g), 0);
    EXPECT_GT(g.samples, 8u);
    // Nothing was drained during the run, so each sample beyond the eight kept counts as dropped.
    EXPECT_EQ(g.samples_dropped, g.samples - 8);
    const std::vector<jb_procedure_sample> samples = drain_all();
    ASSERT_EQ(samples.size(), 8u);
    for (std::size_t k = 1; k < samples.size(); ++k) {
        EXPECT_GT(samples[k].time_us, samples[k - 1].time_us);
        EXPECT_GE(samples[k].charge_mah, samples[k - 1].charge_mah);
    }
    // The newest sample and the result carry the same sum, so the result includes everything up to
    // the last sample and nothing after it.
    EXPECT_DOUBLE_EQ(samples.back().charge_mah, r.charge_mah);
    EXPECT_EQ(samples.back().voltage_mv, r.final_report.voltage_mv);
    // Starts at 1 so that the 0 expected below must have been written by the call: an empty ring
    // is a success with no samples, not an error.
    size_t n = 1;
    jb_procedure_sample none{};
    EXPECT_EQ(jb_procedure_drain(procedure_, &none, 1, &n), 0);
    EXPECT_EQ(n, 0u);
}

struct RefusalCase {
    const char *name;
    jb_mode mode;
    uint32_t value;
    uint32_t cutoff_mv;
    jb_error_kind kind;
    const char *text;
};

// Each case has one fault and is otherwise a valid description. The controller is connected first,
// since the current limit in the first case comes from the device.
TEST_F(SupplyDischargeTest, RefusedDescriptionSendsNothing) {
    const RefusalCase cases[] = {
        {"beyond the current limit", JB_MODE_CURRENT, 10500, 9000, JB_ERR_LIMIT,
         "current target 10.500 exceeds device limit 10.000"},
        {"a voltage mode", JB_MODE_VOLTAGE, 5000, 9000, JB_ERR_ARGUMENT,
         "a discharge runs in current, power or resistance mode, not voltage"},
        {"no cut-off", JB_MODE_CURRENT, 1000, 0, JB_ERR_ARGUMENT, "a discharge needs a cut-off voltage"},
        {"no current", JB_MODE_CURRENT, 0, 9000, JB_ERR_ARGUMENT, "the discharge current must not be 0"},
    };
    connect();
    for (const RefusalCase &c : cases) {
        SCOPED_TRACE(c.name);
        jb_procedure_description d = description(JB_PROC_DISCHARGE);
        d.discharge.mode = c.mode;
        d.discharge.value = c.value;
        d.discharge.cutoff_mv = c.cutoff_mv;
        char error[JB_ERROR_TEXT_SIZE] = "";
        jb_error_kind kind = JB_ERR_NONE;
        // A local handle, not procedure_: a refused start must leave it null, with nothing to
        // close.
        jb_procedure *p = nullptr;
        EXPECT_EQ(jb_procedure_start(&p, controller_, &d, &kind, error, sizeof error), -1);
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(kind, c.kind);
        EXPECT_STREQ(error, c.text);
    }
    // Checked once after all cases, so it covers each of the refusals.
    EXPECT_TRUE(jb::test::load_commands(sim_.received()).empty());
}

// Uses start() without waiting for a connection, since the port path does not exist and none can
// come. A null controller is told apart from one that is not connected: the first is an argument
// error.
TEST_F(SupplyDischargeTest, StartNeedsAConnectedController) {
    config_.port_path = "/nonexistent/joulebrake";
    start();
    jb_procedure_description d = at_one_amp(9000);
    char error[JB_ERROR_TEXT_SIZE] = "";
    jb_error_kind kind = JB_ERR_NONE;
    jb_procedure *p = nullptr;
    EXPECT_EQ(jb_procedure_start(&p, controller_, &d, &kind, error, sizeof error), -1);
    EXPECT_EQ(kind, JB_ERR_NOT_CONNECTED);
    EXPECT_STREQ(error, "the controller is not connected to a load");
    EXPECT_EQ(jb_procedure_start(&p, nullptr, &d, &kind, error, sizeof error), -1);
    EXPECT_EQ(kind, JB_ERR_ARGUMENT);
}

}  // namespace

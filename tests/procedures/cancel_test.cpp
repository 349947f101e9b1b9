// Cancelling any procedure from C leaves the load safe, last on the wire;
// closing a running procedure cancels it the same way. And the names.
#include <set>
#include <string>

#include "procedure_fixture.h"

namespace {

using jb::test::ends_safe;
using jb::test::ProcedureTest;

// Lives outside the function because the description keeps only a pointer to it, which is used
// after long_running has returned.
const uint32_t sweep_currents[] = {500, 1000, 1500};

// Fills the settings of several kinds at once, so one helper serves them all. The 600000 ms times
// are ten minutes, far beyond the length of a test, so the cancel comes first. Profile steps are
// left to the caller, whose array must outlive the procedure.
jb_procedure_description long_running(jb_procedure_kind kind) {
    jb_procedure_description d;
    jb_procedure_description_init(&d, kind);
    d.discharge.value = 1000;
    d.discharge.cutoff_mv = 5000;
    d.dcir.low_current_ma = 500;
    d.dcir.high_current_ma = 2000;
    d.dcir.low_ms = 600000;
    d.trip = {500, 100, 5000, 600000, 1000};
    d.sweep.currents_ma = sweep_currents;
    d.sweep.current_count = 3;
    d.sweep.dwell_ms = 600000;
    return d;
}

TEST_F(ProcedureTest, CancellingAnyProcedureEndsItWithTheLoadSafeLastOnTheWire) {
    jb_profile_step steps[] = {{}};
    steps[0].kind = JB_STEP_LOAD;
    steps[0].mode = JB_MODE_CURRENT;
    steps[0].value = 1000;
    steps[0].duration_ms = 600000;
    connect();
    // Counts through the kinds by value, so it relies on their being consecutive, with the
    // discharge first and the sweep last. A kind added after the sweep would not be covered.
    for (jb_procedure_kind kind = JB_PROC_DISCHARGE; kind <= JB_PROC_SWEEP; ++kind) {
        SCOPED_TRACE(jb_procedure_kind_name(kind));
        jb_procedure_description d = long_running(kind);
        d.profile.steps = steps;
        d.profile.step_count = 1;
        ASSERT_TRUE(begin(d));
        // Waits for evidence that the procedure is really under way; a cancel straight after the
        // start would test much less.
        ASSERT_TRUE(progress_until([](const jb_procedure_progress &g) { return g.samples > 3; }));
        // The load must be seen drawing current first. Otherwise the safe ending could simply be
        // the idle state it started from.
        ASSERT_TRUE(jb::test::wait_for(controller_, [](const jb_controller_snapshot &s) {
            return s.app_state.last_report.current_ma > 0;
        }));
        EXPECT_EQ(jb_procedure_cancel(procedure_), 0);
        // The cancel is a request, and the result is collected here, after the ending has run.
        const jb_procedure_result r = finish();
        EXPECT_EQ(r.end_reason, JB_END_CANCELLED) << jb_end_reason_name(r.end_reason);
        EXPECT_TRUE(r.load_safe);
        EXPECT_EQ(r.kind, kind);
        EXPECT_TRUE(ends_safe(sim_.received()));
        EXPECT_EQ(jb_procedure_cancel(procedure_), 0) << "cancelling an ended procedure is harmless";
        // Closed only after the second cancel, which still needs the handle, and before the next
        // round begins a new procedure.
        close_procedure();
    }
}

TEST_F(ProcedureTest, ClosingARunningProcedureCancelsItAndWaitsForTheSafeEnding) {
    connect();
    ASSERT_TRUE(begin(long_running(JB_PROC_DISCHARGE)));
    ASSERT_TRUE(progress_until([](const jb_procedure_progress &g) { return g.samples > 3; }));
    // Called without a cancel or a wait for the result, so close alone has to bring about the
    // ending that is checked next.
    close_procedure();
    // Safe before close returned: nothing more needs to happen.
    EXPECT_TRUE(ends_safe(sim_.received()));
    // Looks at the simulated device itself as well as at the bytes: the commands must also have
    // taken effect.
    EXPECT_EQ(sim_.state().target, 0u);
    EXPECT_FALSE(sim_.state().remote);
}

TEST_F(ProcedureTest, ProgressWaitsReturnOnChangeOrTimeout) {
    connect();
    ASSERT_TRUE(begin(long_running(JB_PROC_DISCHARGE)));
    jb_procedure_progress g{};
    ASSERT_EQ(jb_procedure_get_progress(procedure_, &g), 0);
    EXPECT_TRUE(g.running);
    EXPECT_EQ(g.kind, JB_PROC_DISCHARGE);
    uint64_t current = 0;
    // Blocks until the sequence number differs from the one passed in, for at most 5000 ms, and
    // stores the new number in current.
    ASSERT_EQ(jb_procedure_wait(procedure_, g.update_seq, 5000, &current), 0);
    EXPECT_GT(current, g.update_seq);
    // The number passed in is far ahead of the real one and the timeout is zero. Success shows
    // that any difference counts as a change, not only a higher number.
    EXPECT_EQ(jb_procedure_wait(procedure_, current + 1000000, 0, nullptr), 0) << "differs already";
    jb_procedure_result r{};
    // The return value has three meanings: 0 for a result, 1 for none yet and -1 for an error.
    EXPECT_EQ(jb_procedure_get_result(procedure_, &r), 1) << "no result while it runs";
    jb_procedure_point point{};
    EXPECT_EQ(jb_procedure_get_point(procedure_, 0, &point), -1);
    jb_procedure_cancel(procedure_);
    const jb_procedure_result ended = finish();
    EXPECT_EQ(ended.end_reason, JB_END_CANCELLED);
    // An ended procedure changes no more: waiting returns at once.
    ASSERT_EQ(jb_procedure_get_progress(procedure_, &g), 0);
    EXPECT_FALSE(g.running);
    EXPECT_EQ(g.end_reason, JB_END_CANCELLED);
    // The number is the latest one, so nothing differs. The call returns only because the
    // procedure has ended; a caller looping on changes therefore cannot hang.
    EXPECT_EQ(jb_procedure_wait(procedure_, g.update_seq, -1, nullptr), 0);
    EXPECT_EQ(jb_procedure_wait(nullptr, 0, 0, nullptr), -1);
    EXPECT_EQ(jb_procedure_get_progress(nullptr, &g), -1);
}

TEST(ProcedureNames, EveryEnumerationHasDistinctNamesAndUnknownOutside) {
    std::set<std::string> names, texts;
    for (jb_end_reason r = JB_END_NONE; r <= JB_END_FAILED; ++r) {
        names.insert(jb_end_reason_name(r));
        texts.insert(jb_end_reason_text(r));
    }
    // A set drops duplicates, so two reasons sharing a name would make it smaller than the number
    // of values.
    EXPECT_EQ(names.size(), JB_END_FAILED + 1u);
    EXPECT_EQ(texts.size(), JB_END_FAILED + 1u);
    // Needed besides the size check: a single reason without a name would add "unknown" as one
    // more distinct entry and go unnoticed.
    EXPECT_EQ(names.count("unknown"), 0u);
    EXPECT_STREQ(jb_end_reason_name(JB_END_CUTOFF), "cutoff");
    EXPECT_STREQ(jb_end_reason_text(JB_END_CUTOFF), "cut-off reached");
    // One past the last value is the nearest input outside the range, where a wrong bound in the
    // lookup would show.
    EXPECT_STREQ(jb_end_reason_name(JB_END_FAILED + 1), "unknown");
    EXPECT_STREQ(jb_end_reason_text(JB_END_FAILED + 1), "unknown");
    EXPECT_STREQ(jb_procedure_kind_name(JB_PROC_TRIP_SEARCH), "trip_search");
    EXPECT_STREQ(jb_procedure_kind_name(JB_PROC_SWEEP + 1), "unknown");
    EXPECT_STREQ(jb_step_kind_name(JB_STEP_LOOP_END), "loop_end");
    EXPECT_STREQ(jb_step_end_name(JB_STEP_END_VOLTAGE_BELOW), "voltage_below");
    EXPECT_STREQ(jb_step_end_name(JB_STEP_END_ENERGY + 1), "unknown");
}

}  // namespace

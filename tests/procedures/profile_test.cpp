// Step profiles: loops run their steps in order, each step ends at its own
// condition, limits of the whole run end it, and a profile that does not
// fit the device is refused with the step at fault before anything is sent.
#include <string>
#include <vector>

#include "procedure_fixture.h"

namespace {

using jb::test::ends_safe;
using jb::test::ProcedureTest;

// A load step without an end. The caller has to add one, usually through with() or timed(), or the
// check refuses the step. The line is carried along to the step runs and to the text of a refusal.
jb_profile_step load(jb_mode mode, uint32_t value, uint32_t line) {
    jb_profile_step s{};
    s.kind = JB_STEP_LOAD;
    s.mode = mode;
    s.value = value;
    s.line = line;
    return s;
}

jb_profile_step rest(uint32_t line) {
    jb_profile_step s{};
    s.kind = JB_STEP_REST;
    s.line = line;
    return s;
}

// Opens a loop that end_loop() must close. Both markers take an index in the step list, although
// they draw nothing and leave no step run.
jb_profile_step loop(uint32_t repeat, uint32_t line) {
    jb_profile_step s{};
    s.kind = JB_STEP_LOOP_BEGIN;
    s.repeat = repeat;
    s.line = line;
    return s;
}

jb_profile_step end_loop(uint32_t line) {
    jb_profile_step s{};
    s.kind = JB_STEP_LOOP_END;
    s.line = line;
    return s;
}

// Returns a changed copy of a step, so that a step and its end condition can be written as one
// expression inside a list.
template <typename F>
jb_profile_step with(jb_profile_step s, F change) {
    change(s);
    return s;
}

class ProfileTest : public ProcedureTest {
protected:
    // The description points into steps_ and does not own the steps. It is therefore valid only
    // until the next call of profile(), which replaces them, and no longer than the fixture.
    jb_procedure_description profile(const std::vector<jb_profile_step> &steps, double time_scale = 100) {
        steps_ = steps;
        jb_procedure_description d = description(JB_PROC_PROFILE, time_scale);
        d.profile.steps = steps_.data();
        d.profile.step_count = steps_.size();
        return d;
    }
    std::vector<jb_profile_step> steps_;
};

// step is the index in the list with loop markers counted in. iteration starts at 1 inside a loop
// and is 0 outside one.
struct ExpectedRun {
    uint32_t step;
    uint32_t iteration;
    jb_step_end end;
};

// Runs a profile in which each kind of end occurs, then checks the same run three ways: by the
// step runs, by the samples and by the commands on the wire.
TEST_F(ProfileTest, LoopRunsItsStepsInOrderAndEachEndsAtItsCondition) {
    // 12 V behind 100 milliohm, 10 times real time: a report every 50 ms of procedure time.
    const std::vector<jb_profile_step> steps = {
        with(load(JB_MODE_CURRENT, 1000, 3), [](auto &s) { s.duration_ms = 2000; }),
        loop(2, 6),
        with(load(JB_MODE_CURRENT, 2000, 8), [](auto &s) { s.charge_mah = 0.5; }),  // 0.9 s at 2 A
        with(rest(11), [](auto &s) { s.voltage_above_mv = 11950; }),                // at once: 12 V
        with(load(JB_MODE_CURRENT, 3000, 14),
             [](auto &s) {
                 // The step has a duration too; since 12 V less 0.3 V at 3 A is already under 11.8
                 // V, the voltage has to end it long before the 60 s.
                 s.voltage_below_mv = 11800;  // at once: 11.7 V
                 s.duration_ms = 60000;
             }),
        end_loop(17),
        with(load(JB_MODE_POWER, 5000, 19), [](auto &s) { s.energy_wh = 0.002; }),  // 1.44 s at 5 W
    };
    connect();
    const jb_procedure_result r = run(profile(steps, 10));
    ASSERT_EQ(r.end_reason, JB_END_DONE) << r.error;
    EXPECT_TRUE(r.load_safe);

    // Steps 2 to 4 appear twice, once per iteration. Indices 1 and 5 are the loop markers and do
    // not appear.
    const ExpectedRun expected[] = {
        {0, 0, JB_STEP_END_DURATION},      {2, 1, JB_STEP_END_CHARGE}, {3, 1, JB_STEP_END_VOLTAGE_ABOVE},
        {4, 1, JB_STEP_END_VOLTAGE_BELOW}, {2, 2, JB_STEP_END_CHARGE}, {3, 2, JB_STEP_END_VOLTAGE_ABOVE},
        {4, 2, JB_STEP_END_VOLTAGE_BELOW}, {6, 0, JB_STEP_END_ENERGY},
    };
    ASSERT_EQ(r.step_run_count, std::size(expected));
    // The samples follow the same order of steps: one group of them per run.
    std::vector<std::vector<jb_procedure_sample>> groups;
    // A new group starts where the step index changes. This works because no step here follows
    // itself; a loop around a single step would merge its iterations into one group.
    for (const jb_procedure_sample &s : drain_all()) {
        if (groups.empty() || groups.back().back().step != s.step) groups.emplace_back();
        groups.back().push_back(s);
    }
    std::vector<uint32_t> order;
    for (const auto &g : groups) order.push_back(g.front().step);
    // Once the order matches there are eight groups, so groups[k] belongs to step run k, as
    // before_last() needs.
    ASSERT_EQ(order, (std::vector<uint32_t>{0, 2, 3, 4, 2, 3, 4, 6}));
    // What a run had drawn by the report before its last, by the samples'
    // own sums: a late report adds more at once, so the end is judged at the
    // reports, not against a margin above the condition.
    const auto before_last = [&](size_t k, double jb_procedure_sample::*sum) {
        const std::vector<jb_procedure_sample> &g = groups[k];
        return g.size() < 2 ? 0.0 : g[g.size() - 2].*sum - g.front().*sum;
    };
    for (size_t k = 0; k < std::size(expected); ++k) {
        SCOPED_TRACE("run " + std::to_string(k));
        jb_step_run got{};
        ASSERT_EQ(jb_procedure_get_step_run(procedure_, k, &got), 0);
        EXPECT_EQ(got.step, expected[k].step);
        // The line given in the profile must come back unchanged, so that a run can be traced to
        // where its step was written.
        EXPECT_EQ(got.line, steps[expected[k].step].line);
        EXPECT_EQ(got.iteration, expected[k].iteration);
        EXPECT_EQ(got.end, expected[k].end) << jb_step_end_name(got.end);
        switch (got.end) {
        case JB_STEP_END_DURATION:
            EXPECT_GE(got.duration_ms, 2000u);
            // The 2000 ms of room is 200 ms of real time at a scale of 10, enough for a late
            // report.
            EXPECT_LT(got.duration_ms, 4000u);
            break;
        case JB_STEP_END_CHARGE:  // at the first report that reached it
            EXPECT_GE(got.charge_mah, 0.5);
            EXPECT_LT(before_last(k, &jb_procedure_sample::charge_mah), 0.5);
            break;
        case JB_STEP_END_ENERGY:
            EXPECT_GE(got.energy_wh, 0.002);
            EXPECT_LT(before_last(k, &jb_procedure_sample::energy_wh), 0.002);
            break;
        // The voltage of the final report itself must lie beyond the threshold, since that report
        // is what ended the step.
        case JB_STEP_END_VOLTAGE_ABOVE: EXPECT_GT(got.final_voltage_mv, 11950u); break;
        case JB_STEP_END_VOLTAGE_BELOW: EXPECT_LT(got.final_voltage_mv, 11800u); break;
        // No expected run ends in another way, so any other value has already failed the
        // comparison above.
        default: break;
        }
    }
    // Load on at each step in turn, then safe.
    const std::vector<jb::test::Bytes> commands = jb::test::load_commands(sim_.received());
    // An ASSERT, as the first two commands are read by index.
    ASSERT_GE(commands.size(), 3u);
    EXPECT_EQ(commands.front(), (jb::test::Bytes{0xBD, 0x01}));
    // The first step's target: 0x03E8 is 1000, its 1 A in mA.
    EXPECT_EQ(commands[1], (jb::test::Bytes{0xC0, 0x03, 0xE8}));
    EXPECT_TRUE(ends_safe(sim_.received()));
}

// A 0 switches off the time limit or the cut-off, so each case has just one way to end early.
struct RunLimitCase {
    const char *name;
    uint64_t time_limit_ms;
    uint32_t cutoff_mv;
    jb_end_reason reason;
};

// The first step ends by itself after 2 s and reads 11.9 V, so neither limit touches it. The
// second would last 600 s: the time limit stops it about 1 s in, the cut-off as soon as its 6 A
// pull the voltage down.
TEST_F(ProfileTest, LimitsOfTheWholeRunEndItInsideAStep) {
    const RunLimitCase cases[] = {
        {"time limit", 3000, 0, JB_END_TIME_LIMIT},
        {"cut-off", 0, 11500, JB_END_CUTOFF},  // the 6 A step reads 11.4 V
    };
    connect();
    for (const RunLimitCase &c : cases) {
        SCOPED_TRACE(c.name);
        jb_procedure_description d = profile({
            with(load(JB_MODE_CURRENT, 1000, 1), [](auto &s) { s.duration_ms = 2000; }),
            with(load(JB_MODE_CURRENT, 6000, 2), [](auto &s) { s.duration_ms = 600000; }),
        });
        d.profile.time_limit_ms = c.time_limit_ms;
        d.profile.cutoff_mv = c.cutoff_mv;
        const jb_procedure_result r = run(d);
        EXPECT_EQ(r.end_reason, c.reason) << jb_end_reason_name(r.end_reason);
        EXPECT_TRUE(r.load_safe);
        // The step that was cut short still counts as a run.
        ASSERT_EQ(r.step_run_count, 2u);
        jb_step_run second{};
        ASSERT_EQ(jb_procedure_get_step_run(procedure_, 1, &second), 0);
        // Its own condition was not met, so the step has no end of its own; the reason is found
        // only in the result of the whole run.
        EXPECT_EQ(second.end, JB_STEP_END_NONE);
        EXPECT_TRUE(ends_safe(sim_.received()));
        close_procedure();
    }
}

// step is the index from 0 of the step that is blamed, loop markers included. A loop that is never
// ended is blamed on its beginning, a loop without steps on its end marker.
struct CheckCase {
    const char *name;
    std::vector<jb_profile_step> steps;
    size_t step;
    jb_error_kind kind;
    const char *text;
};

// Needs no fixture or connection, because the check looks only at the description and the
// capabilities it is given.
TEST(ProfileCheck, EachFaultIsNamedWithItsStep) {
    const jb_capabilities caps = jb::test::jb150_capabilities();
    // Gives a step a valid end, so that the fault a case is about is the only one in its profile.
    const auto timed = [](jb_profile_step s) {
        s.duration_ms = 1000;
        return s;
    };
    const CheckCase cases[] = {
        {"a target beyond the limit",
         {timed(load(JB_MODE_CURRENT, 1000, 2)), loop(3, 4), timed(load(JB_MODE_CURRENT, 12000, 6)),
          end_loop(8)},
         2,
         JB_ERR_LIMIT,
         "current target 12.000 exceeds device limit 10.000"},
        {"power beyond the limit",
         {timed(load(JB_MODE_POWER, 200000, 3))},
         0,
         JB_ERR_LIMIT,
         "power target 200.000 exceeds device limit 150.000"},
        {"a step without an end",
         {load(JB_MODE_CURRENT, 1000, 2)},
         0,
         JB_ERR_ARGUMENT,
         "a step needs an end: a duration, a voltage, a charge or an energy"},
        {"a rest ended by charge",
         {with(rest(5), [](auto &s) { s.charge_mah = 1; })},
         0,
         JB_ERR_ARGUMENT,
         "a rest draws no charge: end it by a duration or a voltage"},
        {"a loop never ended",
         {timed(rest(1)), loop(2, 2), timed(rest(3))},
         1,
         JB_ERR_ARGUMENT,
         "a loop that is not ended"},
        {"an end without its loop",
         {timed(rest(1)), end_loop(2)},
         1,
         JB_ERR_ARGUMENT,
         "the end of a loop that was not begun"},
        {"a loop without steps", {loop(2, 1), end_loop(2)}, 1, JB_ERR_ARGUMENT, "a loop without steps"},
        {"a loop that never runs",
         {loop(0, 1), timed(rest(2)), end_loop(3)},
         0,
         JB_ERR_ARGUMENT,
         "a loop repeats at least once"},
        {"crossed voltages",
         {with(rest(4),
               [](auto &s) {
                   // At 2.5 V, for example, both conditions would hold at once, and the step could
                   // not say which of them ended it.
                   s.voltage_below_mv = 3000;
                   s.voltage_above_mv = 2000;
               })},
         0,
         JB_ERR_ARGUMENT,
         "a step cannot end both below 3.000 V and above 2.000 V"},
        {"no steps", {}, 0, JB_ERR_ARGUMENT, "a profile needs steps"},
    };
    for (const CheckCase &c : cases) {
        SCOPED_TRACE(c.name);
        jb_procedure_description d;
        jb_procedure_description_init(&d, JB_PROC_PROFILE);
        d.profile.steps = c.steps.data();
        d.profile.step_count = c.steps.size();
        // 99 is no index in these profiles, so a call that left step untouched would fail the
        // comparison below.
        size_t step = 99;
        jb_error_kind kind = JB_ERR_NONE;
        char error[JB_ERROR_TEXT_SIZE] = "";
        EXPECT_EQ(jb_procedure_check(&d, &caps, &step, &kind, error, sizeof error), -1);
        EXPECT_EQ(step, c.steps.empty() ? 0 : c.step);
        EXPECT_EQ(kind, c.kind);
        EXPECT_STREQ(error, c.text);
        // Without a device's capabilities only the limits go unchecked.
        const int unlimited = jb_procedure_check(&d, nullptr, &step, &kind, error, sizeof error);
        // The limit cases are valid in every other respect, so without capabilities they pass. The
        // other faults lie in the profile itself and must be found with the same step and text.
        if (c.kind == JB_ERR_LIMIT) {
            EXPECT_EQ(unlimited, 0) << error;
        } else {
            EXPECT_EQ(unlimited, -1);
            EXPECT_EQ(step, c.steps.empty() ? 0 : c.step);
            EXPECT_STREQ(error, c.text);
        }
    }
    // Nesting as deep as allowed passes; one deeper does not.
    std::vector<jb_profile_step> nested;
    // Opens all the loops, puts one rest in the innermost and closes them again, so that the
    // nesting is the only thing under test.
    for (int k = 0; k < JB_PROFILE_MAX_DEPTH; ++k) nested.push_back(loop(2, 1));
    nested.push_back(timed(rest(2)));
    for (int k = 0; k < JB_PROFILE_MAX_DEPTH; ++k) nested.push_back(end_loop(3));
    jb_procedure_description d;
    jb_procedure_description_init(&d, JB_PROC_PROFILE);
    d.profile.steps = nested.data();
    d.profile.step_count = nested.size();
    // Also shows that a caller who only wants a yes or no may pass null for all the outputs.
    EXPECT_EQ(jb_procedure_check(&d, &caps, nullptr, nullptr, nullptr, 0), 0);
    nested.insert(nested.begin(), loop(2, 1));
    nested.push_back(end_loop(3));
    // The insertions may have moved the vector's storage, so the pointer must be taken again along
    // with the count.
    d.profile.steps = nested.data();
    d.profile.step_count = nested.size();
    size_t step = 0;
    EXPECT_EQ(jb_procedure_check(&d, &caps, &step, nullptr, nullptr, 0), -1);
    // Indices start at 0, so the first loop beyond the allowed depth sits at the index equal to
    // that depth.
    EXPECT_EQ(step, static_cast<size_t>(JB_PROFILE_MAX_DEPTH));
}

// A fault of the whole description, not of a step (here the settings every
// procedure shares), names no step: *step is step_count and the text of a
// refused start has no "step N" before it, even with no steps to name.
TEST_F(ProfileTest, AFaultOfTheWholeDescriptionNamesNoStep) {
    connect();
    const struct {
        const char *name;
        // A plain function pointer is enough, because the lambdas capture nothing.
        void (*spoil)(jb_procedure_description &);
        const char *text;
    } cases[] = {
        {"no time scale", [](auto &d) { d.time_scale = 0; }, "time_scale must be a positive number"},
        {"no sample ring", [](auto &d) { d.sample_capacity = 0; }, "sample_capacity must be at least 1"},
        {"a negative charge limit", [](auto &d) { d.profile.charge_limit_mah = -1; },
         "charge and energy limits must be 0 or positive"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        jb_procedure_description d =
            profile({with(rest(3), [](auto &s) { s.duration_ms = 1000; }),
                     with(load(JB_MODE_CURRENT, 1000, 5), [](auto &s) { s.duration_ms = 1000; })});
        c.spoil(d);
        const jb_capabilities caps = jb::test::jb150_capabilities();
        size_t step = 99;
        char error[JB_ERROR_TEXT_SIZE] = "";
        EXPECT_EQ(jb_procedure_check(&d, &caps, &step, nullptr, error, sizeof error), -1);
        // The profile has two steps, indices 0 and 1, so 2 points past the last of them.
        EXPECT_EQ(step, 2u);
        EXPECT_STREQ(error, c.text);
        jb_procedure *p = nullptr;
        jb_error_kind kind = JB_ERR_NONE;
        EXPECT_EQ(jb_procedure_start(&p, controller_, &d, &kind, error, sizeof error), -1);
        EXPECT_EQ(kind, JB_ERR_ARGUMENT);
        EXPECT_STREQ(error, c.text);
        // step_count is still 2 here. The spoiled setting is still in place, so the start is
        // refused for that, and only the refusal itself is checked.
        d.profile.steps = nullptr;  // and a start that has no steps to name does not look for one
        EXPECT_EQ(jb_procedure_start(&p, controller_, &d, &kind, error, sizeof error), -1);
    }
    EXPECT_TRUE(jb::test::load_commands(sim_.received()).empty());
}

// The first step is within the limits and could have run. The whole profile is checked before the
// start, so not even that step reaches the load.
TEST_F(ProfileTest, ProfileBeyondTheLimitsIsRefusedWithItsLineAndNothingIsSent) {
    connect();
    jb_procedure_description d = profile({
        with(load(JB_MODE_CURRENT, 1000, 4), [](auto &s) { s.duration_ms = 1000; }),
        with(load(JB_MODE_CURRENT, 10500, 9), [](auto &s) { s.duration_ms = 1000; }),
    });
    char error[JB_ERROR_TEXT_SIZE] = "";
    jb_error_kind kind = JB_ERR_NONE;
    jb_procedure *p = nullptr;
    EXPECT_EQ(jb_procedure_start(&p, controller_, &d, &kind, error, sizeof error), -1);
    EXPECT_EQ(kind, JB_ERR_LIMIT);
    // The text counts steps from 1, for a reader: the step at index 1 is called step 2, followed
    // by its line.
    EXPECT_STREQ(error, "step 2 (line 9): current target 10.500 exceeds device limit 10.000");
    EXPECT_TRUE(jb::test::load_commands(sim_.received()).empty());
}

}  // namespace

// The tool's procedure commands as a separate process against the simulator:
// discharge in each mode, dcir, run, ocp and sweep with their summaries,
// tables, CSV and chart; Ctrl-C cancelling each with the load safe last on
// the wire; a profile beyond the load's limits refused with its line.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <tuple>

#include "cell.h"
#include "sim_options.h"
#include "tool_run.h"
#include "wait_until.h"
#include "xml_check.h"

namespace {

using namespace std::chrono_literals;
using jb::test::cell;
using jb::test::command;
using jb::test::expect_left_safe;
using jb::test::has;
using jb::test::Json;
using jb::test::json_lines;
using jb::test::kNoPortVariable;
using jb::test::lines_of;
using jb::test::Process;
using jb::test::TempDir;
using jb::test::tool;
using jb::test::wait_until;

// A supply that can give 2 A at most. The ocp test steps the current past this figure and expects
// the trip at the first step above it.
jb::sim::Options two_amp_supply() {
    jb::sim::Options o;
    o.source.current_limit_ma = 2000;
    return o;
}

// The stream closes on return, so the text is complete on disk before the tool is started.
void write(const std::string &path, const std::string &text) {
    std::ofstream out(path);
    out << text;
}

// Searches from the end because the summary need not be the last object: a failed run prints an
// error object after it. Without a summary the result is null, which the tests check before they
// use the figures.
Json summary_of(const std::string &out) {
    const std::vector<Json> objects = json_lines(out);
    for (auto it = objects.rbegin(); it != objects.rend(); ++it)
        if ((*it)["type"] == "summary") return *it;
    return Json();
}

// A pulse profile for a 12 V supply behind 100 milliohm.
constexpr const char *kPulses = R"(name = "two pulses"
[[step]]
current = "1A"
duration = "1s"
[[step]]
repeat = 2
  [[step.step]]
  current = "3A"
  below = "11.8V"
  [[step.step]]
  rest = true
  duration = "0.5s"
)";

TEST(ToolProcedureCommands, DischargeInEachModeAgreesWithTheModel) {
    // At 3.7 V the three settings ask for the same current: 1 A directly, 3.7 W / 3.7 V = 1 A, and
    // 3.7 V / 3.7 ohm = 1 A. The key is the field in which the summary reports the setting of that
    // mode.
    const struct {
        const char *mode;
        const char *value;
        const char *key;
    } cases[] = {{"current", "1A", "current_a"},
                 {"power", "3.7W", "power_w"},
                 {"resistance", "3.7ohm", "resistance_ohm"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        // 100 mAh at about 1 A: six minutes of the cell's time in two seconds.
        jb::sim::Simulator sim(cell(100, 180));
        // The time scale must be the factor the simulated cell was built with, 180 in both places.
        // Charge is current over time, so with two different clocks the tool's sum would not agree
        // with the model's.
        const auto r = tool({"--json", "--quiet", "discharge", sim.path(), "--mode", c.mode, "--value",
                             c.value, "--cutoff", "3V", "--time-scale", "180", "--interval", "0.01"});
        EXPECT_EQ(r.status, 0) << r.err;
        const Json s = summary_of(r.out);
        ASSERT_FALSE(s.is_null()) << r.out;
        EXPECT_EQ(s["reason"], "cutoff");
        EXPECT_EQ(s["mode"], c.mode);
        EXPECT_TRUE(s.contains(c.key)) << s.dump();
        // What the model delivered until the load was switched off: the tool
        // polls every 10 ms, 1.8 s of this cell's time, so the cut-off itself
        // is for the library's own tests to hold to 1 %.
        ASSERT_TRUE(sim.delivered_at(3000).has_value());
        const double delivered = sim.state().charge_drawn_mah;
        // The tolerance goes with the charge itself: for 100 mAh delivered, the tool may be 2 mAh
        // off.
        EXPECT_NEAR(s["charge_mah"].get<double>(), delivered, delivered * 0.02);
        EXPECT_EQ(s["safe"], true);
        expect_left_safe(sim);
    }
}

TEST(ToolProcedureCommands, DischargeOptionsThatContradictAreUsageErrors) {
    jb::sim::Simulator sim;
    // In order: a current together with another mode, a current given twice, a mode that discharge
    // does not have, a mode without its value, and a charge limit given in amperes.
    const std::vector<std::vector<std::string>> cases = {
        {"--current", "1A", "--mode", "power"},
        {"--current", "1A", "--value", "1A"},
        {"--mode", "voltage", "--value", "5V"},
        {"--mode", "power"},
        {"--value", "2W", "--mode", "power", "--max-charge", "2A"},
    };
    for (const auto &extra : cases) {
        // Element 1 labels the case in a failure message, so a case needs at least two words.
        SCOPED_TRACE(extra[1]);
        std::vector<std::string> args{"discharge", sim.path(), "--cutoff", "9V"};
        args.insert(args.end(), extra.begin(), extra.end());
        const auto r = tool(args);
        EXPECT_EQ(r.status, 2) << r.err;
        // The simulator is shared and its record is not cleared between cases, so this covers the
        // earlier cases as well. A usage error must leave the load's settings alone.
        EXPECT_TRUE(jb::test::only_queries(sim.received()));
    }
}

TEST(ToolProcedureCommands, SilentEndingsAreFailuresWithTheirReason) {
    jb::sim::Options o = cell(100, 360);
    // The cell's protection cuts off at 2.8 V, above the 2.5 V cut-off asked for. The voltage
    // vanishes before the cut-off is reached, so the run must end as a lost source with status 1
    // and not as a finished discharge.
    o.source.cell.protection_mv = 2800;
    jb::sim::Simulator sim(o);
    const auto r =
        tool({"discharge", sim.path(), "--current", "1A", "--cutoff", "2.5V", "--time-scale", "360"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.out, "discharge ended: the source has gone (no voltage)\n")) << r.out;
    expect_left_safe(sim);
}

// An ending the load or the source brings about while a discharge at 0.8 A
// (9.6 W from the 12 V supply) runs.
struct SilentEnding {
    // It also becomes part of the test's name, where googletest accepts letters, digits and
    // underscores.
    const char *name;  // the summary's reason
    // Left empty, this is the simulator's default 12 V supply.
    jb::sim::Options options;
    // Called once, when the discharge is already drawing current.
    std::function<void(jb::sim::Simulator &)> bring_about;
    const char *message;  // on stderr, after "joulebrake: "
};

// The limit lies between the two powers the test uses: 0.8 A at 12 V is 9.6 W and runs, and 0.8 A
// at 13 V is 10.4 W and makes the load switch itself off.
jb::sim::Options switching_off_above_10_w() {
    jb::sim::Options o;
    o.info.power_limit_mw = 10000;
    o.load.switch_off_on_over_power = true;
    return o;
}

const SilentEnding kSilentEndings[] = {
    {"source_gone",
     {},
     [](jb::sim::Simulator &sim) { sim.set_source_connected(false); },
     "the source has gone (no voltage): 0.000 V at the terminals"},
    {"load_stopped",
     {},
     [](jb::sim::Simulator &sim) {
         // 0 A at 12 V and no status bit, as a load that has quietly stopped reports.
         jb::sim::Fault quiet;
         quiet.kind = jb::sim::Fault::Kind::reply;
         quiet.command = 0x00;
         quiet.count = -1;
         quiet.bytes = {0x00, 0x00, 0x2E, 0xE0, 25, 1, 0};
         // The reply stays in force until the test clears it. The load has to look stopped for
         // several reports in a row, since the expected message speaks of three.
         sim.add_fault(quiet);
     },
     "the load stopped drawing current: 0.000 A drawn for 3 reports in a row"},
    {"load_protection", switching_off_above_10_w(),
     [](jb::sim::Simulator &sim) { sim.set_open_circuit_mv(13000); },  // 10.4 W
     "the load's protection switched it off: the load reports POWER_OVERLOAD and draws 0.000 A"},
};

// googletest finds this function by the type of its argument, so it has to be in the same
// namespace as SilentEnding. Without it a failure would show the struct as raw bytes.
void PrintTo(const SilentEnding &ending, std::ostream *out) {
    *out << ending.name;
}

// The second value of the tuple says whether the tool runs with --json.
class ToolSilentEnding : public ::testing::TestWithParam<std::tuple<SilentEnding, bool>> {};

TEST_P(ToolSilentEnding, ExitsWithStatus1AndItsReasonOnStderr) {
    const auto &[ending, json] = GetParam();
    jb::sim::Simulator sim(ending.options);
    std::vector<std::string> args{"discharge", sim.path(), "--current", "0.8A", "--cutoff", "5V"};
    if (json) args.insert(args.begin(), "--json");
    // tool() returns when the command has ended, but here the test must step in while it runs.
    // Process starts it and lets the test go on.
    Process p(command(args), kNoPortVariable);
    // Waits until current really flows, so the ending meets a running discharge and not its
    // preparation. The limit of ten seconds keeps a tool that never starts from hanging the test.
    ASSERT_TRUE(wait_until([&] { return sim.state().current_ma > 0; }, 10s)) << p.err();
    ending.bring_about(sim);
    const auto r = p.wait();
    // The prepared replies have done their work once the tool has ended. They are removed before
    // the load's final state is checked.
    sim.clear_faults();
    EXPECT_EQ(r.status, 1) << r.err;
    // Standard error is the same in both forms: --json adds an error object to the output but does
    // not replace this line.
    EXPECT_EQ(r.err, std::string("joulebrake: ") + ending.message + "\n");
    if (json) {
        const std::vector<Json> objects = json_lines(r.out);
        ASSERT_GE(objects.size(), 2u) << r.out;
        EXPECT_EQ(summary_of(r.out)["reason"], ending.name);
        // The error object comes last, after the summary, and repeats the message and the exit
        // status of the process, so a program reading the output needs neither of the other two.
        EXPECT_EQ(objects.back(), Json({{"type", "error"}, {"message", ending.message}, {"exit_status", 1}}))
            << r.out;
    } else {
        EXPECT_TRUE(has(r.out, "discharge ended: ")) << r.out;
    }
    expect_left_safe(sim);
}

// Three endings, each as text and as JSON, make six tests.
INSTANTIATE_TEST_SUITE_P(Endings, ToolSilentEnding,
                         ::testing::Combine(::testing::ValuesIn(kSilentEndings), ::testing::Bool()),
                         [](const auto &test) {
                             // The suffix keeps the names apart, as googletest requires:
                             // source_gone_text and source_gone_json, for example.
                             return std::string(std::get<0>(test.param).name) +
                                    (std::get<1>(test.param) ? "_json" : "_text");
                         });

TEST(ToolProcedureCommands, DcirReportsEachRepeatAndTheMeanOfTheModelsFigure) {
    jb::sim::Options o = cell(3000, 40);
    // The cell starts half full, the same 0.5 that is later given to the model's formula. The
    // resistance is worked out for that state of charge.
    o.source.cell.initial_soc = 0.5;
    jb::sim::Simulator sim(o);
    TempDir dir;
    // No currents are given, so they must follow from the capacity. For 3 Ah the readings below
    // expect a fifth of it, 0.6 A, and the whole of it, 3.0 A.
    const auto r =
        tool({"--json", "--quiet", "dcir", sim.path(), "--capacity", "3Ah", "--repeats", "2", "--rest", "40s",
              "--time-scale", "40", "--csv", dir.file("d.csv"), "--plot", dir.file("d.svg")});
    EXPECT_EQ(r.status, 0) << r.err;
    const Json s = summary_of(r.out);
    ASSERT_FALSE(s.is_null()) << r.out;
    EXPECT_EQ(s["procedure"], "dcir");
    EXPECT_EQ(s["reason"], "done");
    ASSERT_EQ(s["readings"].size(), 2u);
    EXPECT_EQ(s["readings"][0]["low_current_a"], 0.6);
    EXPECT_EQ(s["readings"][0]["high_current_a"], 3.0);
    // The expected value comes from the simulator's own cell model, with the same two currents in
    // milliamperes, and not from a number written down here. The mean of the repeats must be
    // within 2 % of it.
    const double implied = jb::sim::two_step_resistance_mohm(o.source.cell, 0.5, 600, 10, 3000, 1);
    EXPECT_NEAR(s["mean_mohm"].get<double>(), implied, implied * 0.02);
    EXPECT_EQ(s["safe"], true);
    const std::vector<std::string> rows = lines_of(jb::test::slurp(dir.file("d.csv")));
    // The header and at least two rows of data, so the last row looked at below cannot be the
    // header.
    ASSERT_GE(rows.size(), 3u);
    EXPECT_EQ(rows[0],
              "time_iso,elapsed_s,step,current_a,voltage_v,power_w,remote,status,aux,charge_mah,energy_wh");
    // Field 2 is the "step" column, counted from 0.
    EXPECT_EQ(jb::test::fields_of(rows.back())[2], "2") << "the last row is of the second repeat";
    EXPECT_EQ(jb::test::check_xml(jb::test::slurp(dir.file("d.svg"))).error, "");
    expect_left_safe(sim);
}

TEST(ToolProcedureCommands, RunReportsEachStepAsItEnded) {
    jb::sim::Simulator sim;
    TempDir dir;
    write(dir.file("pulses.toml"), kPulses);
    const auto r =
        tool({"run", sim.path(), dir.file("pulses.toml"), "--time-scale", "10", "--plot", dir.file("p.svg")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "run ended: done\n")) << r.out;
    // The single step once, then the two inner steps on each of two passes: 1 + 2 x 2 = 5.
    EXPECT_TRUE(has(r.out, "  steps run      5\n")) << r.out;
    // The 3 A pulse ends by its voltage because 12 V - 3 A x 0.1 ohm = 11.7 V, below the 11.8 V it
    // waits for. The number after the point is the pass. The step is reported at the line of its
    // current, while the rest is reported at the line that opens it.
    EXPECT_TRUE(has(r.out, "  step 3.2       line 8   voltage_below")) << r.out;
    EXPECT_TRUE(has(r.out, "  step 4.2       line 10  duration")) << r.out;
    EXPECT_EQ(jb::test::check_xml(jb::test::slurp(dir.file("p.svg"))).error, "");
    expect_left_safe(sim);

    // The second run uses the same simulator, which the first must have left with the load off.
    const auto j =
        tool({"--json", "--quiet", "run", sim.path(), dir.file("pulses.toml"), "--time-scale", "10"});
    const Json s = summary_of(j.out);
    ASSERT_FALSE(s.is_null()) << j.out;
    EXPECT_EQ(s["name"], "two pulses");
    ASSERT_EQ(s["steps"].size(), 5u);
    EXPECT_EQ(s["steps"][0]["end"], "duration");
    EXPECT_EQ(s["steps"][1]["end"], "voltage_below");
    EXPECT_EQ(s["steps"][1]["iteration"], 1);
    // Index 3 is the pulse again, on the second pass: the list has first step, pulse, rest, pulse,
    // rest.
    EXPECT_EQ(s["steps"][3]["iteration"], 2);
}

TEST(ToolProcedureCommands, ProfileBeyondTheLimitsIsRefusedWithItsLineAndNothingIsSent) {
    jb::sim::Simulator sim;
    TempDir dir;
    std::string text = kPulses;
    text.replace(text.find("\"3A\""), 4, "\"12A\"");
    write(dir.file("too_much.toml"), text);
    const auto r = tool({"run", sim.path(), dir.file("too_much.toml")});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "joulebrake: " + dir.file("too_much.toml") +
                         ":8: current target 12.000 exceeds device limit 10.000\n");
    // The limit is the device's own, so the port has been opened by the time the profile is
    // refused, and some commands may be on the wire. They are held to those that switch things
    // off.
    for (const jb::test::Bytes &c : jb::test::load_commands(sim.received()))
        EXPECT_TRUE(c == jb::test::Bytes({0xC0, 0x00, 0x00}) || c == jb::test::Bytes({0xBD, 0x00}))
            << "only the safe state, never a target or remote on";
    EXPECT_EQ(sim.state().target, 0u);

    // The key is misspelt on purpose. If it were passed over, the step would have no duration, so
    // the tool must refuse it and give its line.
    write(dir.file("typo.toml"), "[[step]]\ncurrent = \"1A\"\nduraton = \"1s\"\n");
    const auto typo = tool({"run", sim.path(), dir.file("typo.toml")});
    EXPECT_EQ(typo.status, 2);
    EXPECT_TRUE(has(typo.err, "typo.toml:3: unknown key 'duraton' in a step")) << typo.err;
}

TEST(ToolProcedureCommands, ProfileMistakesAreRefusedBeforeThePortIsOpened) {
    // The number at the start of a refusal is the line in the profile: for a step with a load the
    // line of its current or power, for a rest the line that opens the step, and for a limit or a
    // repeat the line of the key itself.
    const struct {
        const char *name;
        const char *text;
        const char *refusal;  // after "PATH:"
    } cases[] = {
        {"a step without an end", "[[step]]\ncurrent = \"1A\"\n",
         "2: a step needs an end: a duration, a voltage, a charge or an energy"},
        {"a rest ended by charge", "[[step]]\nrest = true\ncharge = \"1Ah\"\n",
         "1: a rest draws no charge: end it by a duration or a voltage"},
        {"a loop that never runs",
         "[[step]]\nrepeat = 0\n  [[step.step]]\n  rest = true\n  duration = \"1s\"\n",
         "2: repeat: a whole number from 1 to 1000000"},
        {"crossed voltages", "[[step]]\ncurrent = \"1A\"\nbelow = \"11V\"\nabove = \"10V\"\n",
         "2: a step cannot end both below 11.000 V and above 10.000 V"},
        {"a step without an end in a loop",
         "[[step]]\ncurrent = \"1A\"\nduration = \"1s\"\n[[step]]\nrepeat = 2\n  [[step.step]]\n  power = "
         "\"5W\"\n",
         "7: a step needs an end: a duration, a voltage, a charge or an energy"},
        // 0 would be no limit at all to the procedures layer.
        {"a charge limit of 0", "[limits]\ncharge = \"0mAh\"\n[[step]]\nrest = true\nduration = \"1s\"\n",
         "2: charge: must be above 0; leave it out for no limit"},
        {"a time limit of 0", "[limits]\ntime = 0\n[[step]]\nrest = true\nduration = \"1s\"\n",
         "2: time: must be above 0; leave it out for no limit"},
        {"an energy limit of 0", "[limits]\nenergy = \"0Wh\"\n[[step]]\nrest = true\nduration = \"1s\"\n",
         "2: energy: must be above 0; leave it out for no limit"},
        {"a cut-off of 0", "[limits]\ncutoff = \"0V\"\n[[step]]\nrest = true\nduration = \"1s\"\n",
         "2: cutoff: must be above 0; leave it out for no limit"},
    };
    jb::sim::Simulator sim;
    TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim.clear_received();
        write(dir.file("p.toml"), c.text);
        const auto r = tool({"run", sim.path(), dir.file("p.toml")});
        EXPECT_EQ(r.status, 2);
        // The comparison is exact, so the tool reports one mistake and adds nothing, such as a
        // usage text.
        EXPECT_EQ(r.err, "joulebrake: " + dir.file("p.toml") + ":" + c.refusal + "\n");
        EXPECT_TRUE(sim.received().empty()) << "the port is never opened, so a load left drawing goes on";
    }
}

TEST(ToolProcedureCommands, AProfileThatCannotBeReadSaysWhyBeforeThePortIsOpened) {
    TempDir dir;
    // A directory under a profile's name: the path exists, so the message must differ from the one
    // for a missing file.
    std::filesystem::create_directory(dir.file("steps.toml"));
    const struct {
        std::string path;
        std::string refusal;  // after "PATH: "
    } cases[] = {
        {dir.file("missing.toml"), "cannot read the profile: No such file or directory"},
        {dir.file("steps.toml"), "cannot read the profile: Is a directory"},
        // Endless: refused at its size, not read until memory runs out.
        {"/dev/zero", "cannot read the profile: larger than 1 MiB"},
    };
    jb::sim::Simulator sim;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        const auto r = tool({"run", sim.path(), c.path});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "joulebrake: " + c.path + ": " + c.refusal + "\n");
        // Nothing is cleared between the cases, because a single byte from one of them is already
        // a failure.
        EXPECT_TRUE(sim.received().empty());
    }
}

TEST(ToolProcedureCommands, OcpFindsTheSupplysTripWithinOneStep) {
    jb::sim::Simulator sim(two_amp_supply());
    // From 0.5 A in steps of 0.25 A the eighth point is 0.5 + 7 x 0.25 = 2.25 A, the first above
    // the supply's 2 A. That gives the eight points and the trip current expected below.
    const auto r = tool({"--json", "--quiet", "ocp", sim.path(), "--start", "0.5A", "--step", "0.25A",
                         "--stop", "5A", "--trip", "6V", "--dwell", "0.5s", "--time-scale", "10"});
    EXPECT_EQ(r.status, 0) << r.err;
    const Json s = summary_of(r.out);
    ASSERT_FALSE(s.is_null()) << r.out;
    EXPECT_EQ(s["reason"], "tripped");
    // The figure can be a whole step too high, and here it is: 2.25 A against 2.0 A. The tiny
    // addition keeps rounding in the subtraction from failing a result exactly on the edge.
    EXPECT_NEAR(s["trip_current_a"].get<double>(), 2.0, 0.25 + 1e-9);
    EXPECT_GT(s["trip_current_a"].get<double>(), 2.0);
    EXPECT_EQ(s["points"].size(), 8u);
    expect_left_safe(sim);
}

TEST(ToolProcedureCommands, OcpWithTheTripAtOrAboveThePresentVoltageIsRefusedBeforeAnythingIsSwitchedOn) {
    // One trip voltage above the supply's 12 V and one equal to it. In both cases the voltage is
    // already down to the trip before any current flows, and a run would report a trip that never
    // took place.
    for (const char *trip : {"13V", "12V"}) {
        SCOPED_TRACE(trip);
        jb::sim::Simulator sim;  // 12 V
        const auto r = tool({"ocp", sim.path(), "--start", "1A", "--step", "1A", "--stop", "3A", "--trip", trip,
                             "--dwell", "0.2s"});
        EXPECT_EQ(r.status, 1) << r.out;
        // The first two characters of the option are its whole volts, so "13V" is expected as
        // 13.000 V. A value with one digit would not fit here.
        EXPECT_EQ(r.err, "joulebrake: " + sim.path() + ": the load measures 12.000 V, already at or below the trip "
                             "voltage " + std::string(trip).substr(0, 2) + ".000 V; nothing was switched on\n");
        EXPECT_FALSE(has(r.out, "tripped")) << r.out;
        EXPECT_FALSE(jb::test::contains(sim.received(), {0xBD, 0x01})) << "remote never switched on";
        EXPECT_EQ(sim.state().target, 0u);
    }
}

TEST(ToolProcedureCommands, SweepGivesTheTableAndTheOutputResistance) {
    jb::sim::Simulator sim;
    TempDir dir;
    // The 0 needs no unit and gives the voltage without load, the starting point of the line.
    const auto r = tool({"sweep", sim.path(), "--currents", "0,1A,2A,3A", "--dwell", "0.3s", "--time-scale",
                         "10", "--plot", dir.file("s.svg")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "sweep ended: done\n")) << r.out;
    // 12 V - 2 A x 0.1 ohm = 11.8 V. The voltage falls by 0.1 V for each ampere, which is the 100
    // milliohm on the resistance line.
    EXPECT_TRUE(has(r.out, "  2.000 A        11.800 V   (2.000 A measured)\n")) << r.out;
    EXPECT_TRUE(has(r.out, "  resistance     100.000 mΩ at the output")) << r.out;
    const std::string svg = jb::test::slurp(dir.file("s.svg"));
    EXPECT_EQ(jb::test::check_xml(svg).error, "");
    EXPECT_TRUE(has(svg, "current (A)")) << "voltage against current";
    expect_left_safe(sim);
}

// The word PROFILE among the arguments stands for a file in the test's temporary directory, whose
// path is not known until the test runs.
struct CancelCase {
    const char *name;
    std::vector<std::string> args;  // after the port
};

class ToolProcedureCtrlC : public ::testing::TestWithParam<CancelCase> {};

TEST_P(ToolProcedureCtrlC, CancelsTheRunAndLeavesTheLoadSafeLastOnTheWire) {
    // So large a cell, running at normal speed, does not come near its cut-off during the test.
    // Nothing but the signal should end the run.
    jb::sim::Simulator sim(cell(100000, 1));
    TempDir dir;
    write(dir.file("long.toml"), "[[step]]\ncurrent = \"1A\"\nduration = \"1h\"\n");
    // The port belongs directly after the command's name, so the remaining arguments are added
    // from index 1 on.
    std::vector<std::string> args{GetParam().args.front(), sim.path()};
    for (std::size_t k = 1; k < GetParam().args.size(); ++k)
        args.push_back(GetParam().args[k] == "PROFILE" ? dir.file("long.toml") : GetParam().args[k]);
    Process p(command(args), kNoPortVariable);
    // The signal must not come too early: before the tool has set up its handling, SIGINT would
    // simply kill it and there would be no summary to check.
    ASSERT_TRUE(wait_until([&] { return sim.state().current_ma > 0; }, 10s)) << p.err();
    p.signal(SIGINT);
    const auto r = p.wait();
    // Stopping by hand is a normal ending with status 0, unlike a lost source, which gives 1.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "ended: interrupted (SIGINT)\n")) << r.out;
    EXPECT_TRUE(has(r.out, "  load           off, remote released\n")) << r.out;
    expect_left_safe(sim);
}

// Each case would go on for an hour or longer if left alone, so none can finish before the signal.
// The ocp trip of 1 V and the discharge cut-off of 2 V are set low, so that the voltage does not
// end those runs first.
INSTANTIATE_TEST_SUITE_P(
    Commands, ToolProcedureCtrlC,
    ::testing::Values(CancelCase{"discharge", {"discharge", "--current", "1A", "--cutoff", "2V"}},
                      CancelCase{"dcir", {"dcir", "--low", "0.5A", "--high", "2A", "--low-time", "1h"}},
                      CancelCase{"run", {"run", "PROFILE"}},
                      CancelCase{"ocp",
                                 {"ocp", "--start", "1A", "--step", "1A", "--stop", "5A", "--trip", "1V",
                                  "--dwell", "1h"}},
                      CancelCase{"sweep", {"sweep", "--currents", "1A,2A", "--dwell", "1h"}}),
    [](const auto &test) { return std::string(test.param.name); });

}  // namespace

// joulebrake, the command-line tool, run as a separate process against the
// simulator on a real pseudo-terminal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "run_process.h"
#include "simulator.h"
#include "temp_dir.h"
#include "tool_run.h"
#include "wait_until.h"
#include "wire.h"
#include "xml_check.h"

namespace {

using jb::test::Bytes;
using jb::test::contains;
using jb::test::ends_with;
using jb::test::kSafeSequence;
using jb::test::lines_of;
using jb::test::Process;
using jb::test::ProcessResult;
using jb::test::wait_until;
using Json = nlohmann::json;
using namespace std::chrono_literals;

using jb::test::command;
using jb::test::expect_left_safe;
using jb::test::fields_of;
using jb::test::json_lines;
using jb::test::kNoPortVariable;
using jb::test::long_battery;
using jb::test::only_queries;
using jb::test::summary_value;
using jb::test::TempDir;
using jb::test::tool;
using jb::test::tool_env;

// ---- one-shot commands ----

TEST(ToolInfo, PrintsIdentificationAndEveryLimitInHumanUnits) {
    // Each limit gets its own value, so two swapped fields would show up in the output. 48005 mV
    // and 99999 mW need all three decimals: 48.005 V keeps its inner zeros and 99.999 W must not
    // be rounded to 100.
    jb::sim::Options options;
    options.info.info_line_1 = "Bench load";
    options.info.info_line_2 = "fw 2.0 sn 123";
    options.info.current_limit_1_ma = 3000;
    options.info.current_limit_2_ma = 7500;
    options.info.voltage_limit_1_mv = 24000;
    options.info.voltage_limit_2_mv = 48005;
    options.info.power_limit_mw = 99999;
    options.info.resistance_limit_ohm = 750;
    options.info.aux_value = 3;
    jb::sim::Simulator sim(options);

    // The text is compared whole, so column widths, units and line order are part of what the tool
    // promises. The empty stderr check matters too: a warning there would fail the test even with
    // status 0.
    const auto r = tool({"info", sim.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "Joulebrake on " + sim.path() +
                         "\n"
                         "  info line 1       Bench load\n"
                         "  info line 2       fw 2.0 sn 123\n"
                         "  current limit 1   3.000 A\n"
                         "  current limit 2   7.500 A\n"
                         "  voltage limit 1   24.000 V\n"
                         "  voltage limit 2   48.005 V\n"
                         "  power limit       99.999 W\n"
                         "  resistance limit  750 Ω\n"
                         "  aux value         3\n");

    // Here --json follows the command and its port; the read test puts it in front of the command.
    // Between them they hold the tool to accepting it in both places.
    const auto j = tool({"info", sim.path(), "--json"});
    EXPECT_EQ(j.status, 0) << j.err;
    const auto objects = json_lines(j.out);
    ASSERT_EQ(objects.size(), 1u) << j.out;
    // The objects are compared as parsed values, so key order and trailing zeros do not count, but
    // a missing or additional key fails. The resistance limit stays in whole ohms while the other
    // limits are divided by 1000.
    EXPECT_EQ(objects[0], (Json{{"type", "info"},
                                {"port", sim.path()},
                                {"identity", "Joulebrake"},
                                {"info_line_1", "Bench load"},
                                {"info_line_2", "fw 2.0 sn 123"},
                                {"current_limit_1_a", 3.0},
                                {"current_limit_2_a", 7.5},
                                {"voltage_limit_1_v", 24.0},
                                {"voltage_limit_2_v", 48.005},
                                {"power_limit_w", 99.999},
                                {"resistance_limit_ohm", 750},
                                {"aux_value", 3}}));
    // Covers both runs, since the simulator keeps the bytes of the text call and the JSON call.
    // Asking for information must not change the load.
    EXPECT_TRUE(only_queries(sim.received()));
}

// The setup runs the tool once to give the load a target and then again to read it. This works
// because the target stays in the simulator after the first process has ended.
TEST(ToolRead, PrintsOneReportAsTextOrJson) {
    jb::sim::Simulator sim;
    ASSERT_EQ(tool({"set", sim.path(), "current", "500mA"}).status, 0);

    const auto r = tool({"read", sim.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    // 12 V behind 100 mΩ: 0.5 A leaves 11.950 V at the terminals.
    // The aux byte as the load sent it: the simulator's heat sink at 26 C.
    EXPECT_EQ(r.out, "0.500 A  11.950 V  5.975 W  remote off  READY  aux 26\n");

    // A second process reads the same unchanged load, so the JSON values must match the text line
    // above: 0.5 A times 11.95 V is 5.975 W.
    const auto j = tool({"--json", "read", sim.path()});
    EXPECT_EQ(j.status, 0) << j.err;
    const auto objects = json_lines(j.out);
    ASSERT_EQ(objects.size(), 1u) << j.out;
    // Parsed numbers cannot tell 0.5 from 0.500, which is why the raw text is searched as well
    // after this comparison.
    EXPECT_EQ(objects[0], (Json{{"type", "report"},
                                {"current_a", 0.5},
                                {"voltage_v", 11.95},
                                {"power_w", 5.975},
                                {"remote", false},
                                {"status", "READY"},
                                {"status_bits", 0},
                                {"aux", 26}}));
    // Milli-units with exactly three decimals, from the integers.
    EXPECT_NE(j.out.find("\"current_a\":0.500,\"voltage_v\":11.950,\"power_w\":5.975,"), std::string::npos)
        << j.out;
}

// One row of the set table: what is typed, what must reach the simulator and what the tool must
// print. The typed value may carry a unit, while the expected target is always a whole number of
// milli-units.
struct SetCase {
    const char *name;
    const char *mode;
    const char *value;
    // The mode number as the simulator keeps it, 0 to 4 in the order of the table rows, not the
    // word given on the command line.
    uint32_t sim_mode;
    // In thousandths of the mode's unit: 11.5 V is 11500, and 4.7 Ω is 4700.
    uint32_t target;
    const char *confirmation;
};

class ToolSet : public ::testing::TestWithParam<SetCase> {};

// Checks both ends of the command: what the tool says on stdout and what the simulator holds once
// the tool has exited. A right confirmation with a wrong target on the wire would still fail.
TEST_P(ToolSet, SendsTheTargetInMilliUnits) {
    const SetCase &c = GetParam();
    jb::sim::Simulator sim;
    const auto r = tool({"set", sim.path(), c.mode, c.value});
    EXPECT_EQ(r.status, 0) << r.err;
    const auto lines = lines_of(r.out);
    // The first line confirms the target and the second is a report from the load. ASSERT stops
    // here on a wrong count, since the lines are indexed below.
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[0], c.confirmation);
    // The readings differ from mode to mode, so the report is recognised by its volts column and
    // not compared in full.
    EXPECT_NE(lines[1].find(" V  "), std::string::npos) << lines[1];
    EXPECT_EQ(sim.state().mode, c.sim_mode);
    EXPECT_EQ(sim.state().target, c.target);
}

// A bare number is taken in the mode's base unit, so 1.5 becomes 1500 mA, while 250mA is already
// in thousandths and stays 250. The last argument turns each row's name into the test name, so
// names must be unique and hold letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(
    Modes, ToolSet,
    ::testing::Values(SetCase{"current_in_milliamps", "current", "250mA", 0, 250, "current 0.250 A set"},
                      SetCase{"current_bare_number", "current", "1.5", 0, 1500, "current 1.500 A set"},
                      SetCase{"voltage", "voltage", "11.5V", 1, 11500, "voltage 11.500 V set"},
                      SetCase{"power", "power", "10W", 2, 10000, "power 10.000 W set"},
                      SetCase{"resistance", "resistance", "4.7Ω", 3, 4700, "resistance 4.700 Ω set"},
                      SetCase{"voltage_inverted", "voltage_inverted", "500mV", 4, 500,
                              "voltage_inverted 0.500 V set"}),
    [](const auto &p) { return std::string(p.param.name); });

// With --json the confirmation and the report are merged into one object, so a script reads a
// single line. At 1 A the simulator's 100 mΩ drop 0.1 V, leaving 11.9 V of the 12 V.
TEST(ToolSetJson, ReportsTargetAndReply) {
    jb::sim::Simulator sim;
    const auto r = tool({"set", sim.path(), "current", "1A", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    const auto objects = json_lines(r.out);
    ASSERT_EQ(objects.size(), 1u) << r.out;
    EXPECT_EQ(objects[0]["type"], "report");
    EXPECT_EQ(objects[0]["mode"], "current");
    EXPECT_EQ(objects[0]["target"], 1.0);
    EXPECT_EQ(objects[0]["current_a"], 1.0);
    EXPECT_EQ(objects[0]["voltage_v"], 11.9);
}

// Each target is one thousandth above its limit, for example 10.001 A against 10.000 A, so a
// comparison that rounds or is off by one would let it through.
TEST(ToolSetRefused, TargetBeyondTheLimitIsRefusedInTheModesUnitAndSendsNothing) {
    const struct {
        std::vector<std::string> args;
        // Without the program name in front and the newline at the end; both are added where
        // stderr is compared.
        std::string message;
    } cases[] = {
        {{"current", "10.001"}, "current target 10.001 A exceeds device limit 10.000 A"},
        {{"resistance", "1000.001ohm"}, "resistance target 1000.001 Ω exceeds device limit 1000.000 Ω"},
        {{"power", "150001mW"}, "power target 150.001 W exceeds device limit 150.000 W"},
        {{"voltage", "60.001V"}, "voltage target 60.001 V exceeds device limit 60.000 V"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        // A new simulator for each case, so the bytes checked at the end of the loop belong to
        // this case alone.
        jb::sim::Simulator sim;
        const auto r = tool({"set", sim.path(), c.args[0], c.args[1]});
        // Status 1, not the 2 of a usage error: the command line is well formed, and the refusal
        // comes from comparing it with the device's limit.
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "joulebrake: " + c.message + "\n");
        EXPECT_EQ(r.out, "");
        // Queries are allowed because the limit belongs to the device. A byte with the top bit
        // set, which starts every command that changes the load, is not.
        EXPECT_TRUE(only_queries(sim.received()));
    }
}

// One wrong command line and the message it must produce. The message may be a fragment, since it
// is searched for in stderr and not compared with all of it.
struct UsageCase {
    const char *name;
    std::vector<std::string> args;  // "PORT" stands for the simulator's port
    const char *message;
};

class ToolUsage : public ::testing::TestWithParam<UsageCase> {};

// Every case must fail on the command line alone, with status 2 and nothing on stdout. A new case
// that needs an answer from the device does not belong in this table.
TEST_P(ToolUsage, IsRefusedWithStatusTwoBeforeThePortIsTouched) {
    const UsageCase &c = GetParam();
    jb::sim::Simulator sim;
    // Copied because the parameter is const, and the port's path is not known until this test's
    // simulator is running.
    std::vector<std::string> args = c.args;
    for (std::string &a : args)
        if (a == "PORT") a = sim.path();
    // The no_port row depends on tool() running here without JOULEBRAKE_PORT. If the variable were
    // set, the command would find a port and the expected message would not appear.
    const auto r = tool(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    // Stricter than only_queries: not even a question may be sent before the arguments have been
    // accepted.
    EXPECT_TRUE(sim.received().empty());
}

// Several rows sit just past a boundary. 4294968 W is 4294968000 mW, above the 32-bit maximum of
// 4294967295, whereas 4294967 W would still fit. 0.0015 A is 1.5 mA and has no whole number of
// milliamps, 65536 is one past 16 bits, and 60001 ms is one past the longest open delay. "-0" must
// count as zero and not slip past the check for values above 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToolUsage,
    ::testing::Values(
        UsageCase{"no_port", {"read"}, "joulebrake: no port: give PORT or set JOULEBRAKE_PORT\n"},
        UsageCase{"unit_of_another_quantity",
                  {"set", "PORT", "current", "12V"},
                  "joulebrake: current: '12V' is a voltage, current takes A (for example 1.5A or 250mA)\n"},
        UsageCase{
            "finer_than_a_milliamp", {"set", "PORT", "current", "0.0015"}, "'0.0015' is finer than 1 mA"},
        UsageCase{"beyond_32_bits", {"set", "PORT", "power", "4294968W"}, "'4294968W' is too large"},
        UsageCase{"unknown_mode", {"set", "PORT", "amps", "1"}, "unknown mode 'amps'"},
        UsageCase{"missing_value", {"set", "PORT", "current"}, "set needs MODE and VALUE"},
        UsageCase{"remote_state", {"remote", "PORT", "maybe"}, "remote needs on or off"},
        UsageCase{"series_beyond_16_bits", {"series", "PORT", "65536"}, "a whole number from 0 to 65535"},
        UsageCase{"extra_argument", {"read", "PORT", "more"}, "not expected: more"},
        UsageCase{"no_command", {}, "A subcommand is required"},
        UsageCase{"unknown_command", {"explode", "PORT"}, "joulebrake: unknown command 'explode'\n"},
        UsageCase{
            "discharge_without_cutoff", {"discharge", "PORT", "--current", "1A"}, "--cutoff is required"},
        UsageCase{"discharge_without_current",
                  {"discharge", "PORT", "--cutoff", "9V"},
                  "joulebrake: discharge needs --current, or --mode and --value\n"},
        UsageCase{"discharge_current_and_value",
                  {"discharge", "PORT", "--current", "1A", "--mode", "power", "--value", "1W", "--cutoff", "9V"},
                  "joulebrake: discharge takes --current or --value, not both\n"},
        UsageCase{"discharge_at_zero",
                  {"discharge", "PORT", "--current", "0", "--cutoff", "9V"},
                  "--current: must be above 0"},
        UsageCase{
            "interval_too_short", {"watch", "PORT", "--interval", "5ms"}, "--interval: at least 0.01 s"},
        UsageCase{"discharge_without_time",
                  {"discharge", "PORT", "--current", "1A", "--cutoff", "9V", "--max-time", "0"},
                  "joulebrake: --max-time: must be above 0\n"},
        UsageCase{"discharge_without_charge",
                  {"discharge", "PORT", "--current", "1A", "--cutoff", "9V", "--max-charge", "0Ah"},
                  "joulebrake: --max-charge: must be above 0\n"},
        UsageCase{"discharge_without_energy",
                  {"discharge", "PORT", "--current", "1A", "--cutoff", "9V", "--max-energy", "0"},
                  "joulebrake: --max-energy: must be above 0\n"},
        UsageCase{"time_scale_zero",
                  {"discharge", "PORT", "--current", "1A", "--cutoff", "9V", "--time-scale", "0"},
                  "joulebrake: --time-scale '0': a number above 0 (1 is real time)\n"},
        UsageCase{"time_scale_not_a_number",
                  {"discharge", "PORT", "--current", "1A", "--cutoff", "9V", "--time-scale", "fast"},
                  "joulebrake: --time-scale 'fast': a number above 0 (1 is real time)\n"},
        UsageCase{"open_delay_not_a_number",
                  {"read", "PORT", "--open-delay", "abc"},
                  "joulebrake: --open-delay 'abc': a whole number of milliseconds from 0 to 60000\n"},
        UsageCase{"open_delay_too_long",
                  {"read", "PORT", "--open-delay", "60001"},
                  "joulebrake: --open-delay '60001': a whole number of milliseconds from 0 to 60000\n"},
        UsageCase{"series_empty_value",
                  {"series", "PORT", ""},
                  "joulebrake: series resistance '': a whole number from 0 to 65535\n"},
        UsageCase{"minus_zero_current_is_zero",
                  {"discharge", "PORT", "--current", "-0", "--cutoff", "9V"},
                  "joulebrake: --current: must be above 0\n"},
        UsageCase{"watch_count_zero",
                  {"watch", "PORT", "--count", "0"},
                  "joulebrake: --count: a whole number of rows, 1 or more\n"},
        UsageCase{"watch_count_negative",
                  {"watch", "PORT", "--count", "-1"},
                  "joulebrake: --count: a whole number of rows, 1 or more\n"},
        UsageCase{"watch_count_fraction",
                  {"watch", "PORT", "--count", "1.5"},
                  "joulebrake: --count: a whole number of rows, 1 or more\n"},
        UsageCase{"watch_duration_zero",
                  {"watch", "PORT", "--duration", "0s"},
                  "joulebrake: --duration: must be above 0\n"}),
    [](const auto &p) { return std::string(p.param.name); });

// The steps build on each other: the 1 A target set first has to survive remote on and remote off,
// and the off command at the end is what brings the current down to 0.
TEST(ToolOffAndRemote, RemoteFollowsTheCommandAndOffLeavesTheLoadSafe) {
    jb::sim::Simulator sim;
    ASSERT_EQ(tool({"set", sim.path(), "current", "1A"}).status, 0);

    auto r = tool({"remote", sim.path(), "on"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_of(r.out).at(0), "remote on");
    EXPECT_TRUE(sim.state().remote);

    // Remote off alone keeps the load drawing, and says so.
    r = tool({"remote", sim.path(), "off"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(sim.state().remote);
    // Releasing remote does not touch the target, so the full 1000 mA still flow. The warning goes
    // to stderr, leaving stdout to the normal reply.
    EXPECT_EQ(sim.state().current_ma, 1000u);
    EXPECT_NE(r.err.find("the load still draws 1.000 A"), std::string::npos) << r.err;

    // Puts the load back under remote, so that the off command has both a current and remote to
    // release. With --quiet the successful command prints nothing on stdout.
    ASSERT_EQ(tool({"remote", sim.path(), "on", "--quiet"}).out, "");
    r = tool({"off", sim.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    // With no current there is no drop across the internal resistance, so the terminals show the
    // full 12.000 V.
    EXPECT_EQ(r.out, "load off, remote released\n0.000 A  12.000 V  0.000 W  remote off  READY  aux 25\n");
    expect_left_safe(sim);
}

// One command does both jobs: with a number it sets the value, without one it reads it. The 42
// read back comes from the simulator, as each call is a process of its own.
TEST(ToolSeries, ReadsAndSetsTheSeriesResistance) {
    jb::sim::Simulator sim;
    auto r = tool({"series", sim.path(), "42"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_of(r.out).at(0), "series resistance set to 42");
    EXPECT_EQ(sim.state().series_resistance, 42u);

    r = tool({"series", sim.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "series resistance 42\n");
    r = tool({"series", sim.path(), "--json"});
    EXPECT_EQ(json_lines(r.out).at(0), (Json{{"type", "series"}, {"series_resistance", 42}}));
}

// With the port left out, the first word after the command has to be told apart from a port:
// "current" is a mode and "7" is a value, and neither may be opened as a device.
TEST(ToolPort, ComesFromTheEnvironmentWhenLeftOut) {
    jb::sim::Simulator sim;
    const std::vector<std::string> env = tool_env({"JOULEBRAKE_PORT=" + sim.path()});
    auto r = tool({"set", "current", "250mA"}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sim.state().target, 250u);
    r = tool({"series", "7"}, env);  // a lone number is the value
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sim.state().series_resistance, 7u);
    r = tool({"read"}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    // rfind with position 0 matches at the start only, so this tests a prefix. The 0.250 A comes
    // from the set command at the top of the test.
    EXPECT_EQ(r.out.rfind("0.250 A  ", 0), 0u) << r.out;
    // A port on the command line wins over the environment.
    r = tool({"read", sim.path()}, tool_env({"JOULEBRAKE_PORT=/nonexistent/ttyJB9"}));
    EXPECT_EQ(r.status, 0) << r.err;
}

// No simulator is needed, as the path does not exist. A failed open ends with status 1, apart from
// the 2 for usage errors. The watch command reports the same cause with "connect failed" in front,
// so its text is checked separately.
TEST(ToolPort, OpenFailureGivesTheReasonAndStatusOne) {
    auto r = tool({"read", "/nonexistent/ttyJB9"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "joulebrake: /nonexistent/ttyJB9: open failed: No such file or directory\n");
    r = tool({"watch", "/nonexistent/ttyJB9"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "joulebrake: /nonexistent/ttyJB9: connect failed: open failed: No such file or directory\n");
}

// ---- watch ----

TEST(ToolWatch, PrintsEachReportAndAppendsOneCsvRowPerReport) {
    // Declared before the simulator, so it is destroyed after it, and the CSV file stays in place
    // for the whole test.
    TempDir dir;
    const std::string csv = dir.file("watch.csv");
    jb::sim::Simulator sim;
    ASSERT_EQ(tool({"set", sim.path(), "current", "0.5"}).status, 0);
    ASSERT_EQ(tool({"remote", sim.path(), "on"}).status, 0);

    for (int run = 0; run < 2; ++run) {  // the second run appends under the same header
        Process p(command({"watch", sim.path(), "--interval", "0.05", "--json", "--csv", csv}),
                  kNoPortVariable);
        // The process runs until it is signalled, so the test waits for output instead of
        // sleeping. Three lines in each of the two runs also guarantee the row count checked at
        // the end.
        ASSERT_TRUE(wait_until([&] { return lines_of(p.out()).size() >= 3; })) << p.err();
        // SIGINT is the normal way to end a watch, hence the expected status 0.
        p.signal(SIGINT);
        const auto r = p.wait();
        EXPECT_EQ(r.status, 0) << r.err;
        // Starts below zero so that a first row at 0 s still counts as an increase. It is reset
        // for each run because elapsed time starts again with each process.
        double last_elapsed = -1;
        // Every row must show 0.5 A with remote on. A report taken after the stop had switched the
        // load off would fail here.
        for (const Json &object : json_lines(r.out)) {
            EXPECT_EQ(object["type"], "report");
            EXPECT_EQ(object["current_a"], 0.5);
            EXPECT_EQ(object["voltage_v"], 11.95);
            EXPECT_EQ(object["remote"], true);
            EXPECT_TRUE(object["time"].get<std::string>().ends_with("Z")) << object;
            EXPECT_GT(object["elapsed_s"].get<double>(), last_elapsed);
            last_elapsed = object["elapsed_s"].get<double>();
        }
        // Stopping a watch also switches the load off, even though the watch was not what switched
        // it on.
        expect_left_safe(sim);
        // Back on for the second run.
        ASSERT_EQ(tool({"set", sim.path(), "current", "0.5"}).status, 0);
        ASSERT_EQ(tool({"remote", sim.path(), "on"}).status, 0);
    }

    const auto rows = lines_of(jb::test::slurp(csv));
    // One header and at least three rows from each of two runs: 1 + 2 × 3 = 7.
    ASSERT_GE(rows.size(), 7u);
    EXPECT_EQ(rows[0], "time_iso,elapsed_s,current_a,voltage_v,power_w,remote,status,aux");
    // Starts after the header. If the second run had written the header again, that line would
    // fail the value checks here. Remote is written as 1 in the CSV, where the JSON has true.
    for (std::size_t k = 1; k < rows.size(); ++k) {
        const auto fields = fields_of(rows[k]);
        ASSERT_EQ(fields.size(), 8u) << rows[k];
        EXPECT_EQ(fields[2], "0.500");
        EXPECT_EQ(fields[3], "11.950");
        EXPECT_EQ(fields[4], "5.975");
        EXPECT_EQ(fields[5], "1");
        EXPECT_EQ(fields[6], "READY");
        EXPECT_EQ(fields[7], "26");
    }
}

// Appending to a file with different columns would mix two layouts, so the tool has to refuse and
// leave the file exactly as it was.
TEST(ToolWatch, RefusesACsvFileWithOtherColumns) {
    TempDir dir;
    const std::string csv = dir.file("other.csv");
    // The unnamed stream closes at the end of this statement, so the content is on disk before the
    // tool starts.
    std::ofstream(csv) << "a,b\n1,2\n";
    jb::sim::Simulator sim;
    const auto r = tool({"watch", sim.path(), "--csv", csv});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("the file has other columns"), std::string::npos) << r.err;
    EXPECT_EQ(jb::test::slurp(csv), "a,b\n1,2\n");
    // No byte was received, so the file is checked before the tool says anything to the load.
    EXPECT_TRUE(sim.received().empty());
}

// ---- discharge ----

TEST(ToolDischarge, StopsAtTheCutoffHavingMeasuredTheBatterysCapacity) {
    // The battery's open-circuit voltage falls linearly from 12 V to empty_mv
    // (9 V) over its 2000 mAh. Its 10 mΩ drop 10 mV at 1 A, so the terminals
    // read the 9.000 V cut-off once the open-circuit voltage is 9.010 V, with
    // 99.7 % of the charge drawn; an empty battery reads 8.990 V under load,
    // below the cut-off, so the discharge cannot run past empty. At time scale
    // 1800 the two hours take 4 s, and a report every 20 ms is 36 s of battery
    // time (10 mAh): the stop lands within 1 % of the capacity, and a stall
    // of the tool would have to last some 90 ms to push it past 2 %.
    jb::sim::Options options;
    options.source.battery_capacity_mah = 2000;
    options.source.empty_mv = 9000;
    options.source.internal_resistance_mohm = 10;
    // Has to match the --time-scale given to the tool. Otherwise the two would count battery time
    // differently and the charges compared below would not agree.
    options.source.time_scale = 1800;
    jb::sim::Simulator sim(options);
    TempDir dir;
    const std::string csv = dir.file("discharge.csv"), plot = dir.file("discharge.svg");

    const auto r = tool({"discharge", sim.path(), "--current", "1A", "--cutoff", "9V", "--interval", "0.02",
                         "--time-scale", "1800", "--csv", csv, "--plot", plot});
    // Reaching the cut-off is the planned end of a discharge, so it counts as success.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.find('\r'), std::string::npos) << "plain progress lines when stdout is no terminal";
    const auto lines = lines_of(r.out);
    ASSERT_GE(lines.size(), 8u) << r.out;
    EXPECT_EQ(lines[0], "discharging " + sim.path() +
                            " at 1.000 A down to 9.000 V; Ctrl-C stops and switches the load off");
    // The first report comes before any charge has been counted: 12 V less the 10 mV drop at 1 A
    // gives 11.990 V. The prefix match leaves the rest of the line open.
    EXPECT_EQ(lines[1].rfind("0:00:00  11.990 V  1.000 A  0.0 mAh  0.000 Wh", 0), 0u) << lines[1];
    EXPECT_NE(std::find(lines.begin(), lines.end(), "discharge ended: cut-off reached"), lines.end())
        << r.out;
    const double charge = summary_value(r.out, "charge");
    // 40 mAh is the 2 % of 2000 mAh worked out above.
    EXPECT_NEAR(charge, 2000, 40);
    EXPECT_NEAR(charge, sim.state().charge_drawn_mah, 40) << "the tool's integral agrees with the battery";
    // 12 V falling to 9 V, linearly in charge: 10.5 V on average over 2 Ah.
    EXPECT_NEAR(summary_value(r.out, "energy"), 21.0, 0.5);
    // The run ends on a report at or below the cut-off, so the last voltage may lie slightly under
    // 9 V but not over it.
    EXPECT_LE(summary_value(r.out, "final voltage"), 9.0);
    EXPECT_EQ(lines.back(), "  load           off, remote released");
    expect_left_safe(sim);

    const auto rows = lines_of(jb::test::slurp(csv));
    // About 4 s at one report every 20 ms would give some 200 rows. Asking for 50 leaves room for
    // a slow machine.
    ASSERT_GE(rows.size(), 50u);
    EXPECT_EQ(rows[0],
              "time_iso,elapsed_s,current_a,voltage_v,power_w,remote,status,aux,charge_mah,energy_wh");
    double last_elapsed = -1, last_charge = -1;
    for (std::size_t k = 1; k < rows.size(); ++k) {
        const auto fields = fields_of(rows[k]);
        ASSERT_EQ(fields.size(), 10u) << rows[k];
        EXPECT_EQ(fields[2], "1.000") << rows[k];
        // Time must rise with each row, while the charge may repeat but not fall.
        EXPECT_GT(std::stod(fields[1]), last_elapsed) << rows[k];
        EXPECT_GE(std::stod(fields[8]), last_charge) << rows[k];
        last_elapsed = std::stod(fields[1]);
        last_charge = std::stod(fields[8]);
    }
    EXPECT_EQ(fields_of(rows[1])[1], "0.000");
    EXPECT_LE(std::stod(fields_of(rows.back())[3]), 9.0);
    // The last row and the summary must describe the same moment. The 0.1 mAh allows for rounding
    // in the printed figures.
    EXPECT_NEAR(last_charge, charge, 0.1);
    // Battery time, not the seconds it took: at 1 A, 3.6 s make 1 mAh.
    EXPECT_NEAR(last_elapsed / 3.6, last_charge, 5);

    const jb::test::XmlCheck chart = jb::test::check_xml(jb::test::slurp(plot));
    EXPECT_EQ(chart.error, "");
    // The count call asks whether the name occurs at all, so 1 means present. The number of such
    // elements is the mapped value, read with at() below.
    EXPECT_EQ(chart.elements.count("svg"), 1u);
    EXPECT_EQ(chart.elements.count("script"), 0u);
    EXPECT_EQ(chart.elements.at("polyline"), 2) << "voltage and current";
    EXPECT_GE(chart.elements.at("text"), 15) << "title, axis labels and ticks";
}

// The cut-off is set low and the battery is a long one, so the time limit is what ends the run.
TEST(ToolDischarge, StopsAtTheTimeLimitInMeasuredTime) {
    jb::sim::Options options = long_battery();
    options.source.time_scale = 1800;
    jb::sim::Simulator sim(options);
    // Half an hour of battery time at 1800 times real time: one second.
    const auto r = tool({"discharge", sim.path(), "--current", "2A", "--cutoff", "5V", "--max-time", "30min",
                         "--interval", "0.02", "--time-scale", "1800", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    const auto objects = json_lines(r.out);
    ASSERT_FALSE(objects.empty());
    const Json &summary = objects.back();
    EXPECT_EQ(summary["reason"], "time_limit");
    // The last report before the limit: within one report interval of it.
    EXPECT_NEAR(summary["duration_s"].get<double>(), 1800, 300);
    // 2 A: 1.8 s of battery time make 1 mAh.
    EXPECT_NEAR(summary["charge_mah"].get<double>(), summary["duration_s"].get<double>() / 1.8, 5);
    // The summary's own claim is checked here, and the simulator's state separately after it.
    EXPECT_EQ(summary["safe"], true);
    expect_left_safe(sim);
}

// A discharge normally takes remote and sets the target itself, so an excessive current must be
// caught before either step.
TEST(ToolDischarge, CurrentBeyondTheLimitIsRefusedBeforeRemoteOrLoadOn) {
    jb::sim::Simulator sim(long_battery());
    const auto r = tool({"discharge", sim.path(), "--current", "10.001A", "--cutoff", "9V"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "joulebrake: current target 10.001 A exceeds device limit 10.000 A\n");
    // 0xBD is the remote command and 0x01 switches it on. Other commands are not ruled out by this
    // check; the target and remote state below cover their effect.
    EXPECT_FALSE(contains(sim.received(), {0xBD, 0x01}));
    EXPECT_EQ(sim.state().target, 0u);
    EXPECT_FALSE(sim.state().remote);
}

TEST(ToolDischarge, LostLinkEndsTheRunAndTheLoadIsSwitchedOffWhenItIsBack) {
    TempDir dir;
    jb::sim::Options options = long_battery();
    // The link lies inside the scratch directory, which is declared first and therefore removed
    // after the simulator is gone.
    options.link_path = dir.file("ttyJB0");
    jb::sim::Simulator sim(options);
    Process p(command({"discharge", sim.path(), "--current", "1A", "--cutoff", "5V", "--interval", "0.05",
                       "--json"}),
              kNoPortVariable);
    // Two lines show that the discharge is under way before the link is cut. Cutting it earlier
    // would test a failed connection instead.
    ASSERT_TRUE(wait_until([&] { return lines_of(p.out()).size() >= 2; })) << p.err();
    sim.hang_up();
    // The port must not come back until the tool has noticed the loss, or the run might carry on
    // without ever reporting it.
    ASSERT_TRUE(wait_until([&] { return p.err().find("link lost") != std::string::npos; })) << p.err();
    EXPECT_EQ(sim.state().current_ma, 1000u) << "the load keeps drawing without its host";
    // The test sends no command itself after this, so it is the running tool that has to reconnect
    // and switch the load off before it exits.
    sim.replug();
    const auto r = p.wait();
    // Status 1 although the summary says the load is off: the discharge did not reach an end of
    // its own. A script can tell the two facts apart by the status and the "safe" field.
    EXPECT_EQ(r.status, 1) << r.err;
    const auto objects = json_lines(r.out);
    ASSERT_FALSE(objects.empty());
    EXPECT_EQ(objects.back()["type"], "summary");
    EXPECT_EQ(objects.back()["reason"], "link_lost");
    EXPECT_EQ(objects.back()["safe"], true);
    expect_left_safe(sim);
}

// ---- stop signals ----

struct StopCase {
    const char *name;
    const char *command;
    int signal_number;
    const char *reason;  // discharge's summary reason
};

class ToolStopSignal : public ::testing::TestWithParam<StopCase> {};

// Both long-running commands share this test, and the branches below follow what differs: how the
// load is switched on, what is printed and where.
TEST_P(ToolStopSignal, LeavesTheLoadSafe) {
    const StopCase &c = GetParam();
    jb::sim::Simulator sim(long_battery());
    const bool discharge = std::string(c.command) == "discharge";
    // A watch only observes, so the load is switched on beforehand. A discharge does this itself
    // from the current it is given.
    if (!discharge) {
        ASSERT_EQ(tool({"set", sim.path(), "current", "2A"}).status, 0);
        ASSERT_EQ(tool({"remote", sim.path(), "on"}).status, 0);
    }
    std::vector<std::string> args = {c.command, sim.path(), "--interval", "0.05"};
    if (discharge) args.insert(args.end(), {"--current", "2A", "--cutoff", "5V", "--json"});
    Process p(command(args), kNoPortVariable);
    ASSERT_TRUE(wait_until([&] { return lines_of(p.out()).size() >= 3; })) << p.err();
    // Makes sure there is a load to switch off; without current flowing, the final check would
    // prove little.
    EXPECT_EQ(sim.state().current_ma, 2000u);
    p.signal(c.signal_number);
    const auto r = p.wait();
    // Both signals count as a requested stop, so SIGTERM also ends with status 0.
    EXPECT_EQ(r.status, 0) << r.err;
    if (discharge) {
        EXPECT_EQ(r.err, "");
        const auto objects = json_lines(r.out);
        EXPECT_EQ(objects.front()["type"], "progress");
        EXPECT_EQ(objects.back()["type"], "summary");
        // The reason is what tells the signals apart: "interrupted" for SIGINT, "terminated" for
        // SIGTERM.
        EXPECT_EQ(objects.back()["reason"], c.reason);
        EXPECT_EQ(objects.back()["safe"], true);
        // The charge drawn before the signal must still be in the summary, so an early stop does
        // not lose the measurement.
        EXPECT_GT(objects.back()["charge_mah"].get<double>(), 0);
    } else {
        // The rows alone on stdout; the header and the last word on stderr.
        for (const std::string &line : lines_of(r.out)) EXPECT_NE(line.find(" A "), std::string::npos) << line;
        EXPECT_EQ(r.err, "watching " + sim.path() + " every 0.050 s; Ctrl-C stops and switches the load off\n"
                         "stopped: load off, remote released\n");
    }
    expect_left_safe(sim);
}

// Both signals for both commands, since each command could handle a stop in its own way.
INSTANTIATE_TEST_SUITE_P(Cases, ToolStopSignal,
                         ::testing::Values(StopCase{"watch_sigint", "watch", SIGINT, ""},
                                           StopCase{"watch_sigterm", "watch", SIGTERM, ""},
                                           StopCase{"discharge_sigint", "discharge", SIGINT, "interrupted"},
                                           StopCase{"discharge_sigterm", "discharge", SIGTERM, "terminated"}),
                         [](const auto &p) { return std::string(p.param.name); });

// ---- the chart check itself ----

TEST(XmlCheck, RejectsDocumentsThatAreNotWellFormed) {
    // The accepted document comes first, as a checker that rejected everything would pass the loop
    // below. It includes a declaration, an empty element and one closed in its own tag.
    EXPECT_EQ(jb::test::check_xml("<?xml version=\"1.0\"?>\n<svg><g></g><rect x=\"1\"/></svg>\n").error, "");
    // Each string breaks one rule, in order: crossed tags, tags left open, an attribute without
    // quotes, a bare ampersand, two root elements, no space between attributes, and text outside
    // the root.
    for (const char *broken :
         {"<svg><g></svg></g>", "<svg><g>", "<svg x=1></svg>", "<svg><text>a & b</text></svg>",
          "<svg></svg><svg></svg>", "<svg x=\"1\"y=\"2\"></svg>", "text<svg></svg>"})
        EXPECT_NE(jb::test::check_xml(broken).error, "") << broken;
}

}  // namespace

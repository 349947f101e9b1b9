// The joulebrake tool's commands and options as a new user meets them, run
// as a process against the simulator: `on`, watch's first row, --count and
// --duration, JSON for errors and link events, JOULEBRAKE_OPEN_DELAY, the
// help of each command and a port that came from the environment.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "tool_run.h"
#include "wait_until.h"

namespace {

using jb::test::command;
using jb::test::expect_left_safe;
using jb::test::has;
using jb::test::Json;
using jb::test::json_lines;
using jb::test::kNoPortVariable;
using jb::test::kTool;
using jb::test::lines_of;
using jb::test::Process;
using jb::test::TempDir;
using jb::test::tool;
using jb::test::tool_env;
using jb::test::wait_until;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---- on ----

TEST(ToolOn, SendsTheTargetSetLastOnThePortAgainAndLeavesRemoteAsItWas) {
    // Two modes are set on purpose. Only the later one, 1.5 A, may come back; a tool that kept the
    // first target, or one per mode, could restore 4.7 ohm instead.
    jb::sim::Simulator sim;
    ASSERT_EQ(tool({"set", sim.path(), "resistance", "4.7ohm"}).status, 0);
    ASSERT_EQ(tool({"set", sim.path(), "current", "1.5A"}).status, 0);
    ASSERT_EQ(tool({"off", sim.path()}).status, 0);
    ASSERT_EQ(sim.state().target, 0u);
    // Forgets the bytes of set and off, so that the search for 0xBD below sees only what `on`
    // sent.
    sim.clear_received();

    auto r = tool({"on", sim.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_of(r.out).at(0), "current 1.500 A restored");
    EXPECT_EQ(sim.state().mode, 0u);
    // The simulator holds the target in thousandths, so 1.5 A reads back as 1500, while the JSON
    // below gives it in amperes as 1.5.
    EXPECT_EQ(sim.state().target, 1500u);
    EXPECT_FALSE(sim.state().remote);
    EXPECT_FALSE(jb::test::contains(sim.received(), {0xBD})) << "remote untouched, as set leaves it";

    r = tool({"on", sim.path(), "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    const Json object = json_lines(r.out).at(0);
    EXPECT_EQ(object["mode"], "current");
    EXPECT_EQ(object["target"], 1.5);
}

TEST(ToolOn, WithoutATargetSetOnThatPortIsRefusedAndSendsNothing) {
    TempDir state;  // nothing remembered yet, whatever else ran in this process
    jb::sim::Simulator sim;
    // tool_env replaces the shared XDG_STATE_HOME entry and keeps the other defaults. With the
    // shared directory, a target remembered by another test in this process could be found.
    const auto r = tool({"on", sim.path()}, tool_env({"XDG_STATE_HOME=" + state.path.string()}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "joulebrake: no target remembered for " + sim.path() + ": `joulebrake set` one first\n");
    // The refusal has to come before the first byte, so a failed `on` cannot have changed anything
    // at the load.
    EXPECT_TRUE(sim.received().empty());
}

// ---- watch: the first row at once, --count, --duration ----

TEST(ToolWatchRows, TheFirstRowComesAtOnceAndCountEndsTheWatch) {
    jb::sim::Simulator sim;
    ASSERT_EQ(tool({"set", sim.path(), "current", "1A"}).status, 0);
    // Taken after `set`, so that only the watch itself counts against the limit.
    const auto started = Clock::now();
    // One row, with ten seconds between rows: it must not wait for one interval.
    const auto r = tool({"watch", sim.path(), "--interval", "10", "--count", "1", "--json"});
    // The limit lies below the 10 s interval: a watch that slept once before its first row would
    // fail, while a slow machine still has several seconds to spare.
    EXPECT_LT(Clock::now() - started, 8s);
    EXPECT_EQ(r.status, 0) << r.err;
    const auto objects = json_lines(r.out);
    ASSERT_EQ(objects.size(), 1u) << r.out;
    EXPECT_EQ(objects[0]["current_a"], 1.0);
    EXPECT_LT(objects[0]["elapsed_s"].get<double>(), 5);
    expect_left_safe(sim);
}

TEST(ToolWatchRows, DurationEndsTheWatchAndRowsFollowTheInterval) {
    jb::sim::Simulator sim;
    // Rows are due at about 0, 0.2, 0.4, 0.6 and 0.8 s, which makes five. The bounds of 3 and 6
    // leave room for scheduling delays.
    const auto r = tool({"watch", sim.path(), "--interval", "0.2", "--duration", "1s", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    const auto objects = json_lines(r.out);
    ASSERT_GE(objects.size(), 3u) << r.out;
    ASSERT_LE(objects.size(), 6u) << r.out;
    for (std::size_t k = 1; k < objects.size(); ++k) {
        const double gap = objects[k]["elapsed_s"].get<double>() - objects[k - 1]["elapsed_s"].get<double>();
        // Half the interval is enough to tell reported rows from the faster polling without
        // failing on jitter.
        EXPECT_GT(gap, 0.1) << "rows every interval, though the load is polled more often";
    }
    // The end is exclusive: a row that would fall at 1.0 s or later must not be printed.
    EXPECT_LT(objects.back()["elapsed_s"].get<double>(), 1.0);
    expect_left_safe(sim);
}

TEST(ToolWatchRows, MilliUnitValuesCarryExactlyThreeDecimals) {
    jb::sim::Simulator sim;
    ASSERT_EQ(tool({"set", sim.path(), "current", "277mA"}).status, 0);
    const auto r = tool({"watch", sim.path(), "--interval", "0.05", "--count", "3", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The raw text is matched, because a parsed number no longer shows whether it was written 12.0
    // or 12.000. The closing [,}] rejects a fourth decimal: 0.2770 does not match.
    const std::regex three_decimals("\"(current_a|voltage_v|power_w|elapsed_s)\":[0-9]+\\.[0-9]{3}[,}]");
    for (const std::string &line : lines_of(r.out)) {
        // Counts the matches up to the default-constructed end iterator. Four are needed, one for
        // each key named in the pattern.
        const auto found = std::distance(std::sregex_iterator(line.begin(), line.end(), three_decimals), {});
        EXPECT_EQ(found, 4) << line;
        EXPECT_TRUE(has(line, "\"current_a\":0.277,")) << line;
    }
}

// ---- JSON for errors and link events ----

TEST(ToolJson, ErrorsAreObjectsOnStdoutAsWellAsTextOnStderr) {
    // Exit status 1 stands for a run that failed, 2 for arguments that make no sense. Both cases
    // name a port that does not exist, so the second also shows that a wrong unit is reported
    // ahead of a port that cannot be opened.
    const struct {
        std::vector<std::string> args;
        std::string message;
        int status;
    } cases[] = {
        {{"read", "/nonexistent/ttyJB9"}, "/nonexistent/ttyJB9: open failed: No such file or directory", 1},
        {{"set", "/nonexistent/ttyJB9", "current", "12V"},
         "current: '12V' is a voltage, current takes A (for example 1.5A or 250mA)",
         2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args = c.args;
        args.push_back("--json");
        const auto r = tool(args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, "joulebrake: " + c.message + "\n");
        const auto objects = json_lines(r.out);
        ASSERT_EQ(objects.size(), 1u) << r.out;
        // The whole object is compared, so an additional key fails the test as surely as a missing
        // one.
        EXPECT_EQ(objects[0], (Json{{"type", "error"}, {"message", c.message}, {"exit_status", c.status}}));
    }
}

TEST(ToolJson, ALostLinkAndTheReconnectionAreLinkObjects) {
    TempDir dir;
    jb::sim::Options options;
    options.link_path = dir.file("ttyJB0");
    jb::sim::Simulator sim(options);
    Process p(command({"watch", sim.path(), "--interval", "0.05", "--json"}), kNoPortVariable);
    // Two lines of output show that the watch is running before the link is cut.
    ASSERT_TRUE(wait_until([&] { return lines_of(p.out()).size() >= 2; })) << p.err();
    sim.hang_up();
    // Replugging waits until the loss has been reported; a break that is over too soon might
    // otherwise go unnoticed.
    ASSERT_TRUE(wait_until([&] { return has(p.out(), "\"event\":\"lost\""); })) << p.out() << p.err();
    sim.replug();
    // The interrupt must follow the reconnection. While the load is away the tool cannot switch it
    // off, and neither status 0 nor the safe ending checked below could be expected.
    ASSERT_TRUE(wait_until([&] { return has(p.out(), "\"event\":\"connected\""); })) << p.out() << p.err();
    p.signal(SIGINT);
    const auto r = p.wait();
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<Json> links;
    // Readings and link events share stdout, so the link objects are picked out by their type, in
    // the order they were printed.
    for (const Json &object : json_lines(r.out))
        if (object["type"] == "link") links.push_back(object);
    // One loss and one reconnection give exactly two objects; attempts to reconnect in between
    // must not add more.
    ASSERT_EQ(links.size(), 2u) << r.out;
    EXPECT_EQ(links[0]["event"], "lost");
    EXPECT_EQ(links[0]["port"], sim.path());
    EXPECT_FALSE(links[0]["reason"].get<std::string>().empty());
    EXPECT_EQ(links[1], (Json{{"type", "link"}, {"event", "connected"}, {"port", sim.path()}}));
    // The text on stderr stays even with --json, for a user who sends stdout to a file.
    EXPECT_TRUE(has(r.err, "link lost")) << r.err;
    EXPECT_TRUE(has(r.err, "connected again")) << r.err;
    expect_left_safe(sim);
}

// ---- JOULEBRAKE_OPEN_DELAY ----

TEST(ToolOpenDelay, TheEnvironmentSetsTheDefaultAndTheOptionOverridesIt) {
    // The runs that test the variable call run_process directly, because tool() puts `--open-delay
    // 0` in front of the arguments and the option would hide the environment's value.
    jb::sim::Simulator sim;
    // Read before the process starts, so its start-up time can only lengthen the span measured and
    // never makes a correct pause look too short.
    const auto started = Clock::now();
    // Without --open-delay: the pause comes from the environment.
    auto r = jb::test::run_process({kTool, "read", sim.path()}, tool_env({"JOULEBRAKE_OPEN_DELAY=1500"}));
    EXPECT_EQ(r.status, 0) << r.err;
    const auto log = sim.received_log();
    ASSERT_FALSE(log.empty());
    EXPECT_GE(log.front().at - started, 1500ms) << "the first byte only after the pause";

    // The option wins, even over a value that would be refused.
    r = tool({"read", sim.path()}, tool_env({"JOULEBRAKE_OPEN_DELAY=abc"}));
    EXPECT_EQ(r.status, 0) << r.err;
    // The same bad value without the option: now it is needed, and it is refused as a usage error
    // with status 2.
    r = jb::test::run_process({kTool, "read", sim.path()}, tool_env({"JOULEBRAKE_OPEN_DELAY=abc"}));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "joulebrake: JOULEBRAKE_OPEN_DELAY 'abc': a whole number of milliseconds from 0 to 60000\n");
}

// ---- help and the port from the environment ----

TEST(ToolHelp, EveryCommandListsTheCommonOptions) {
    for (const char *name : {"info", "read", "set", "on", "off", "remote", "series", "watch", "discharge"}) {
        SCOPED_TRACE(name);
        const auto r = tool({name, "--help"});
        EXPECT_EQ(r.status, 0) << r.err;
        // The spaces around each option make the match cover a whole entry of the list, not the
        // beginning of a longer option's name.
        EXPECT_TRUE(has(r.out, "  --open-delay MS ")) << r.out;
        EXPECT_TRUE(has(r.out, "  --json ")) << r.out;
        EXPECT_TRUE(has(r.out, "  -q,--quiet ")) << r.out;
    }
}

TEST(ToolPortFromEnvironment, AUsageErrorSaysThePortCameFromTheEnvironment) {
    jb::sim::Simulator sim;
    const std::vector<std::string> env = tool_env({"JOULEBRAKE_PORT=" + sim.path()});
    // With PORT already taken from the environment, a port typed as well is read as the next
    // argument: `set /dev/ttyACM1 current` takes the path for a mode, and `remote /dev/ttyACM1`
    // takes it for on or off.
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"set", "/dev/ttyACM1", "current"}, "unknown mode '/dev/ttyACM1'"},
        {{"remote", "/dev/ttyACM1"}, "remote needs on or off"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        const auto r = tool(c.args, env);
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(has(r.err, c.message)) << r.err;
        EXPECT_TRUE(has(r.err, "(PORT came from JOULEBRAKE_PORT=" + sim.path() +
                                   ", so the arguments were read as what follows PORT)"))
            << r.err;
    }
    // Both cases share one simulator, so this single check after the loop covers them together.
    EXPECT_TRUE(sim.received().empty());
}

}  // namespace

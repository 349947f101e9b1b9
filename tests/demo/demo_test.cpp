// joulebrake-demo run as a separate process against the simulator.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "run_process.h"
#include "simulator.h"
#include "wire.h"

namespace {

using jb::sim::Fault;
using jb::test::lines_of;
using jb::test::Bytes;
using jb::test::contains;
using jb::test::ends_with;
using jb::test::kSafeSequence;
using jb::test::run_process;

// The path is also the program's argv[0], which is why the expected usage and error texts are
// built from it.
const std::string kDemo = JB_DEMO_PATH;

TEST(Demo, WithoutArgumentPrintsUsageOnly) {
    const auto r = run_process({kDemo});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "usage: " + kDemo + " /dev/ttyACM0\n");
}

TEST(Demo, HelpAndUnexpectedArgumentsNeverOpenAPort) {
    const auto help = run_process({kDemo, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    // rfind with position 0 tests only whether the text starts this way, as more help may follow
    // the usage line.
    EXPECT_EQ(help.out.rfind("usage: " + kDemo + " PORT\n", 0), 0u) << help.out;
    const struct {
        std::vector<std::string> args;
        std::string unexpected;
    } cases[] = {
        {{"/dev/ttyACM0", "extra"}, "extra"},
        {{"--verbose"}, "--verbose"},
        {{"--help", "/dev/ttyACM0"}, "/dev/ttyACM0"},
    };
    // Each case must end with status 2 and an empty stdout, even the one where --help comes first:
    // the extra argument wins over the help.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.unexpected);
        std::vector<std::string> argv = {kDemo};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = run_process(argv);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, kDemo + ": unexpected argument '" + c.unexpected + "'\nusage: " + kDemo +
                             " /dev/ttyACM0\n");
    }
}

TEST(Demo, WithoutDeviceGivesUpAfterTwentyChecks) {
    const auto r = run_process({kDemo, "/nonexistent/ttyACM9"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "device did not connect in time\n");
    const auto lines = lines_of(r.out);
    // An ASSERT, because the number of lines is also the number of checks made before the demo
    // gave up.
    ASSERT_EQ(lines.size(), 20u) << r.out;
    // The error column reads "-" until the first attempt has failed, and the
    // reason from then on; the worker may finish that attempt before check 00.
    const std::string failed = "error=connect failed: open failed: No such file or directory";
    bool seen_failure = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string prefix = (i < 10 ? "[0" : "[") + std::to_string(i) + "] ";
        EXPECT_EQ(lines[i].rfind(prefix, 0), 0u) << lines[i];
        const bool ok = lines[i].find(" connected=no pending=0 ") != std::string::npos &&
                        (lines[i].find("state=connecting") != std::string::npos ||
                         lines[i].find("state=reconnect_wait") != std::string::npos);
        EXPECT_TRUE(ok) << lines[i];
        const bool failure = lines[i].ends_with(failed);
        // The error column may change once, from "-" to the reason. After the first line with the
        // reason, each later one has to show it too, so a fall back to "-" fails here.
        if (seen_failure) {
            EXPECT_TRUE(failure) << lines[i];
        } else if (!failure) {
            EXPECT_TRUE(lines[i].ends_with("error=-")) << lines[i];
        }
        seen_failure = seen_failure || failure;
    }
    // Without this, twenty lines that all read "error=-" would pass.
    EXPECT_TRUE(seen_failure);
}

TEST(Demo, SwitchesTheLoadOnAndLeavesItSafe) {
    jb::sim::Simulator sim;
    const auto r = run_process({kDemo, sim.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto lines = lines_of(r.out);
    ASSERT_GE(lines.size(), 4u) << r.out;
    // How many status lines come before the connection depends on timing, so the lines are counted
    // from the end.
    const std::size_t n = lines.size();
    EXPECT_NE(lines[n - 4].find("state=connected connected=yes pending=0 error=-"), std::string::npos) << lines[n - 4];
    EXPECT_EQ(lines[n - 3], "queued command id=1");
    EXPECT_EQ(lines[n - 2], "command result=0 completed=1 state=connected");
    EXPECT_EQ(lines[n - 1].rfind("I=0.250 A V=", 0), 0u) << lines[n - 1];
    EXPECT_NE(lines[n - 1].find(" V remote=off status=0"), std::string::npos) << lines[n - 1];
    const Bytes wire = sim.received();
    // The last two bytes, 0x00FA, are 250, the same 0.250 A that the demo prints as its measured
    // current.
    EXPECT_TRUE(contains(wire, {0xC0, 0x00, 0xFA}));
    EXPECT_TRUE(ends_with(wire, kSafeSequence)) << "load off, then remote off";
    EXPECT_EQ(sim.state().current_ma, 0u);
}

TEST(Demo, LoadOnRefusedByTheDeviceIsReportedNotFatal) {
    jb::sim::Simulator sim;
    // One missing reply to 0xC0, the byte that starts the load-on frame in the test above. The
    // command still counts as completed, with result -1, the connection stays up and the demo
    // exits with 0.
    sim.add_fault({.kind = Fault::Kind::no_reply, .command = 0xC0, .count = 1});
    const auto r = run_process({kDemo, sim.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("command result=-1 completed=1 state=connected\n"), std::string::npos) << r.out;
}

TEST(Demo, LoadOnAboveTheCachedLimitIsRefusedAtTheQueue) {
    jb::sim::Options options;
    // The demo asks for 250 mA, which is above both of these limits, so the command is refused
    // whichever of them applies.
    options.info.current_limit_1_ma = 100;
    options.info.current_limit_2_ma = 200;
    jb::sim::Simulator sim(options);
    const auto r = run_process({kDemo, sim.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "queue load-on failed\n");
    EXPECT_EQ(r.out.find("queued command"), std::string::npos);
    // The refusal comes before anything is sent, so the simulator must not have seen the load-on
    // frame.
    EXPECT_FALSE(contains(sim.received(), {0xC0, 0x00, 0xFA}));
}

}  // namespace

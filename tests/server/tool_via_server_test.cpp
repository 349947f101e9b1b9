// The joulebrake tool while `joulebrake serve` owns the port: its commands go
// through the server, with the output and exit statuses they have on the
// port itself, and watch in one terminal no longer stops set in another.
#include <fstream>

#include "fake_sysfs.h"
#include "server_fixture.h"

namespace jb::test {
namespace {

const Bytes kCurrent1500 = {0xC0, 0x05, 0xDC};

class ToolViaServer : public ServerTest {
protected:
    // The tool with the server named in the environment, as a user would.
    ProcessResult tool(std::vector<std::string> args) const {
        args.insert(args.begin(), {kTool, "--open-delay", "0"});
        return run_process(args, {"JOULEBRAKE_SERVER=" + socket_path(), "JOULEBRAKE_PORT="});
    }
};

TEST_F(ToolViaServer, OneShotCommandsGoThroughTheServerWithTheirUsualOutput) {
    start();
    const std::string port = left().path();
    left().clear_received();
    const ProcessResult set = tool({"set", port, "current", "1.5A"});
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.out, "current 1.500 A set\n1.500 A  11.850 V  17.775 W  remote off  READY  aux 29\n");
    EXPECT_TRUE(contains(left().received(), kCurrent1500));

    const ProcessResult read = tool({"--json", "read", port});
    EXPECT_EQ(read.status, 0) << read.err;
    const Json report = Json::parse(read.out);
    EXPECT_EQ(report["type"], "report");
    EXPECT_EQ(report["current_a"], 1.5);
    EXPECT_EQ(report["voltage_v"], 11.85);
    EXPECT_NE(read.out.find("\"current_a\":1.500"), std::string::npos) << read.out;

    const ProcessResult info = tool({"info", port});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("Joulebrake on " + port + "\n  info line 1       JB-150 electronic load\n"),
              std::string::npos)
        << info.out;
    EXPECT_NE(info.out.find("  current limit 2   10.000 A\n"), std::string::npos) << info.out;

    const ProcessResult series = tool({"series", port, "12"});
    EXPECT_EQ(series.status, 0) << series.err;
    EXPECT_EQ(tool({"series", port}).out, "series resistance 12\n");

    left().clear_received();
    const ProcessResult off = tool({"off", port});
    EXPECT_EQ(off.status, 0) << off.err;
    EXPECT_EQ(off.out.substr(0, off.out.find('\n')), "load off, remote released");
    EXPECT_TRUE(contains(left().received(), kSafeSequence));  // the server polls on after it
    EXPECT_EQ(left().state().target, 0u);
}

// The server and the tool may name the same load differently: by its
// serial number or by a path to its port. Either way the tool goes through
// the server rather than finding the port taken.
TEST_F(ToolViaServer, ALoadNamedByItsSerialNumberOnOneSideIsFoundOnTheOther) {
    FakeSysfs fake;
    fake.add_usb(kAcmPort);
    fake.point_at("ttyACM0", left().slave_path());
    const std::vector<std::string> roots = {"--sysfs-root", fake.sys().string(), "--dev-root",
                                            fake.dev().string()};
    struct Case {
        const char *server_names_it;  // as --load's port; empty: the fixture's path
        std::string tool_names_it;
    };
    const Case cases[] = {{"serial:000417", left().path()}, {"", "serial:000417"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("server: ") + (*c.server_names_it ? c.server_names_it : left().path()) +
                     ", tool: " + c.tool_names_it);
        if (*c.server_names_it != '\0') loads_ = {"--load", std::string("left=") + c.server_names_it};
        start(roots);
        std::vector<std::string> args = {"--json", "read", c.tool_names_it};
        args.insert(args.end(), roots.begin(), roots.end());
        const ProcessResult read = tool(args);
        EXPECT_EQ(read.status, 0) << read.err;
        EXPECT_EQ(Json::parse(read.out.empty() ? "{}" : read.out).value("type", ""), "report") << read.out;
        server_->signal(SIGTERM);
        EXPECT_EQ(server_->wait().status, 0);
        server_.reset();
    }
}

TEST_F(ToolViaServer, RefusalsAndFailuresKeepTheirTextsAndStatuses) {
    start();
    left().clear_received();
    const ProcessResult refused = tool({"set", left().path(), "current", "10.5A"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "joulebrake: current target 10.500 exceeds device limit 10.000\n");
    const ProcessResult usage = tool({"set", left().path(), "current", "12V"});
    EXPECT_EQ(usage.status, 2);
    EXPECT_TRUE(only_queries(left().received()));

    // A server named explicitly that does not answer is an error, not a reason to open the port.
    const ProcessResult nowhere =
        run_process({kTool, "--server", dir_.file("none.sock"), "read", left().path()});
    EXPECT_EQ(nowhere.status, 1);
    EXPECT_NE(nowhere.err.find("server " + dir_.file("none.sock")), std::string::npos) << nowhere.err;
    // A port the server does not own is opened as before: here the simulator of neither load.
    sim::Options other;
    other.link_path = dir_.file("tty-other");
    sim::Simulator third(other);
    const ProcessResult direct = tool({"read", third.path()});
    EXPECT_EQ(direct.status, 0) << direct.err;
    EXPECT_FALSE(third.received().empty());
}

TEST_F(ToolViaServer, WatchAndSetInTwoTerminalsBothWork) {
    start();
    Process watch({kTool, "watch", right().path(), "--interval", "0.1", "--count", "15"},
                  {"JOULEBRAKE_SERVER=" + socket_path(), "JOULEBRAKE_PORT="});
    ASSERT_TRUE(wait_until([&] { return lines_of(watch.out()).size() >= 3; })) << watch.err();
    const ProcessResult set = tool({"set", right().path(), "current", "2A"});
    EXPECT_EQ(set.status, 0) << set.err;
    const ProcessResult result = watch.wait(30s);
    EXPECT_EQ(result.status, 0) << result.err;
    const std::vector<std::string> lines = lines_of(result.out);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(result.err.find("watching " + right().path() + " through joulebrake serve"), 0u) << result.err;
    EXPECT_NE(result.out.find("2.000 A  11.800 V"), std::string::npos) << result.out;
    EXPECT_EQ(lines.size(), 15u) << "the rows alone on stdout";
    EXPECT_NE(result.err.find("stopped: load off, remote released\n"), std::string::npos) << result.err;
    EXPECT_TRUE(contains(right().received(), kSafeSequence));
    EXPECT_EQ(right().state().target, 0u);

    const ProcessResult discharge = tool({"discharge", right().path(), "--current", "1A", "--cutoff", "9V"});
    EXPECT_EQ(discharge.status, 1);
    EXPECT_NE(discharge.err.find("belongs to joulebrake serve"), std::string::npos) << discharge.err;
}

}  // namespace
}  // namespace jb::test

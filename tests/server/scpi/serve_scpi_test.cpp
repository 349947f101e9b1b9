// SCPI in `joulebrake serve`: the program as a separate process on two
// simulated loads, PyVISA as its client. The mapping printed at start and
// listed by GET /api/loads, commands on the wire of the right load, the
// server's stop leaving the load safe, and a refused address.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "server_fixture.h"
#include "tcp_client.h"

namespace {

using jb::test::Bytes;
using jb::test::kSafeSequence;
using jb::test::ServerTest;

const std::string kClient = JB_SCPI_CLIENT;

class ServeScpi : public ServerTest {
protected:
    // The server with a SCPI listener per load on free loopback ports; the
    // ports it printed, by load.
    void start_with_scpi() {
        start({"--scpi-base-port", "0"});
        const std::regex line(R"(scpi (\w+): TCPIP::127\.0\.0\.1::(\d+)::SOCKET)");
        ASSERT_TRUE(jb::test::wait_until([&] {
            const std::string out = server_->out();
            ports_.clear();
            for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
                ports_[(*it)[1].str()] = (*it)[2].str();
            return ports_.size() == 2;
        })) << server_->out();
    }

    // PyVISA on a load's port: a query for each line with '?', else a write.
    std::vector<std::string> visa(const std::string &load, const std::vector<std::string> &lines) {
        std::vector<std::string> argv = {"/usr/bin/python3", kClient, ports_.at(load), "session"};
        argv.insert(argv.end(), lines.begin(), lines.end());
        const jb::test::ProcessResult result = jb::test::run_process(argv);
        EXPECT_EQ(result.status, 0) << result.err;
        return jb::test::lines_of(result.out);
    }

    std::map<std::string, std::string> ports_;
};

TEST_F(ServeScpi, EachLoadIsAnInstrumentAndTheApiListsItsResource) {
    start_with_scpi();
    const jb::test::Json loads = get_json("/api/loads");
    ASSERT_EQ(loads["loads"].size(), 2u);
    for (const jb::test::Json &load : loads["loads"]) {
        const std::string name = load["name"].get<std::string>();
        EXPECT_EQ(load["front_ends"]["scpi"], "TCPIP::127.0.0.1::" + ports_.at(name) + "::SOCKET");
    }
    EXPECT_EQ(visa("left", {"*IDN?", "CURR 1.5;INP ON", "MEAS:CURR?;MEAS:VOLT?"}),
              (std::vector<std::string>{"Joulebrake,JB-150,000417,1.4.2", "1.500;11.850"}));
    EXPECT_TRUE(jb::test::contains(left().received(), {0xC0, 0x05, 0xDC}));
    EXPECT_FALSE(jb::test::contains(right().received(), {0xC0, 0x05, 0xDC})) << "the other load is untouched";
    EXPECT_EQ(visa("right", {"FUNC VOLT;VOLT 12;INP ON;FUNC?"}), (std::vector<std::string>{"VOLT"}));
    EXPECT_TRUE(jb::test::contains(right().received(), {0xC1, 0x2E, 0xE0}));
}

TEST_F(ServeScpi, TheLastClientLeavesTheLoadAsItIsAndTheStopMakesItSafe) {
    start_with_scpi();
    EXPECT_EQ(visa("left", {"SYST:REM;:CURR 2;INP ON;*OPC?"}), (std::vector<std::string>{"1"}));
    EXPECT_EQ(left().state().target, 2000u) << "no client left, the load still draws";
    left().clear_received();
    server_->signal(SIGTERM);
    EXPECT_EQ(server_->wait().status, 0);
    EXPECT_TRUE(jb::test::ends_with(left().received(), kSafeSequence));
    EXPECT_EQ(left().state().target, 0u);
    EXPECT_FALSE(left().state().remote);
}

// A load that another program left drawing: the server never set its
// target, and every front-end says what the load reports, never "off".
TEST_F(ServeScpi, ALoadFoundDrawingShowsAsOnFromItsReport) {
    const jb::test::ProcessResult set =
        jb::test::run_process({jb::test::kTool, "--open-delay", "0", "set", left().path(), "current", "2"});
    ASSERT_EQ(set.status, 0) << set.err;
    ASSERT_EQ(left().state().current_ma, 2000u) << "the tool leaves the load drawing";
    start_with_scpi();
    const jb::test::Json s = get_json("/api/loads/left");
    EXPECT_EQ(s["report"]["current_a"], 2.0);
    EXPECT_EQ(s["load_on"], true) << s.dump();
    EXPECT_TRUE(s["mode"].is_null()) << "this process set no target";
    EXPECT_EQ(visa("left", {"INP?", "MEAS:CURR?"}), (std::vector<std::string>{"1", "2.000"}));
    EXPECT_EQ(get_json("/api/loads/right")["load_on"], false) << "nothing drawn, no remote control: off";
}

// A procedure owns its load: SCPI is refused as the HTTP API is, but *RST
// (safe) is taken.
TEST_F(ServeScpi, WhileAProcedureRunsOnlyResetReachesTheLoad) {
    start_with_scpi();
    // A 12 V supply never reaches 9 V: the discharge runs until it is stopped.
    const httplib::Result started =
        post("/api/loads/left/procedures", R"({"procedure":"discharge","current":"1A","cutoff":"9V"})");
    ASSERT_TRUE(started);
    ASSERT_EQ(started->status, 202) << started->body;
    ASSERT_TRUE(jb::test::wait_until([&] { return left().state().target == 1000u; }));
    const std::vector<std::string> replies = visa("left", {"CURR 2;INP ON", "SYST:ERR?"});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].rfind("-221,\"Settings conflict;busy: a capacity test is running on load left", 0),
              0u)
        << replies[0];
    EXPECT_EQ(left().state().target, 1000u) << "the procedure's target stands";
    EXPECT_FALSE(jb::test::contains(left().received(), {0xC0, 0x07, 0xD0}));

    visa("left", {"*RST", "*OPC?"});
    ASSERT_TRUE(jb::test::wait_until([&] { return left().state().target == 0u && !left().state().remote; }));
    EXPECT_TRUE(jb::test::contains(left().received(), {0xC0, 0x00, 0x00, 0xBD, 0x00}));
    // The reset ends the run as a cancel would, and nothing switches the load on again.
    ASSERT_TRUE(jb::test::wait_until([&] {
        const jb::test::Json p = get_json("/api/loads/left/procedures/current");
        return p.is_object() && p.value("running", true) == false;
    }));
    const jb::test::Json ended = get_json("/api/loads/left/procedures/current");
    EXPECT_EQ(ended["result"]["end_reason"], "cancelled") << ended.dump();
    const std::vector<Bytes> commands = jb::test::load_commands(left().received());
    ASSERT_GE(commands.size(), 2u);
    EXPECT_EQ(commands[commands.size() - 2], (Bytes{0xC0, 0x00, 0x00}))
        << "the safe pair is the last command";
    EXPECT_EQ(commands.back(), (Bytes{0xBD, 0x00}));
}

// A load whose link is down: every front-end refuses a command the same way,
// through the one admission, instead of holding it to run whenever the link
// comes back; safe alone waits for the link and runs once the load answers.
TEST_F(ServeScpi, ALoadNotConnectedRefusesEveryCommandButSafeAlike) {
    start_with_scpi();
    left().hang_up();
    ASSERT_TRUE(jb::test::wait_until([&] { return get_json("/api/loads/left")["connected"] == false; }));

    const httplib::Result http =
        post("/api/loads/left/commands", R"({"kind":"load_on","mode":"current","value":"1A"})");
    ASSERT_TRUE(http);
    EXPECT_EQ(http->status, 422) << http->body;
    const jb::test::Json refusal = jb::test::Json::parse(http->body);
    EXPECT_EQ(refusal["error_kind"], "not_connected");
    EXPECT_EQ(refusal["error"].get<std::string>().rfind("load left is not connected", 0), 0u) << http->body;

    const std::vector<std::string> replies = visa("left", {"CURR 2;INP ON", "SYST:ERR?"});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].rfind("210,\"Load not connected;load left is not connected", 0), 0u) << replies[0];

    const httplib::Result safe = post("/api/loads/left/commands", R"({"kind":"safe"})");
    ASSERT_TRUE(safe);
    EXPECT_EQ(safe->status, 202) << safe->body;
    left().clear_received();
    left().replug();
    ASSERT_TRUE(jb::test::wait_until([&] {
        return jb::test::contains(left().received(), {0xC0, 0x00, 0x00, 0xBD, 0x00});
    })) << "the safe pair once the load answers again";
    const jb::test::Bytes wire = left().received();
    EXPECT_FALSE(jb::test::contains(wire, {0xC0, 0x03, 0xE8})) << "the refused load-on never reaches it";
    EXPECT_FALSE(jb::test::contains(wire, {0xC0, 0x07, 0xD0})) << "nor SCPI's";
}

TEST_F(ServeScpi, ResetMakesTheLoadSafeWhileTheServerRuns) {
    start_with_scpi();
    visa("left", {"SYST:REM;:CURR 1;INP ON", "*RST", "*OPC?"});
    const Bytes wire = left().received();
    EXPECT_TRUE(jb::test::contains(wire, {0xC0, 0x03, 0xE8, 0xC0, 0x00, 0x00, 0xBD, 0x00}))
        << "load on, then the safe pair (polls may follow)";
}

// Clients that connect and send no line hold a slot for 10 s, not for ever:
// the limit of 16 stands meanwhile, and a client that asks now and then stays.
TEST_F(ServeScpi, SilentClientsAreClosedAfterTenSecondsAndFreeTheirSlots) {
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    using jb::test::TcpClient;
    start_with_scpi();
    const auto port = static_cast<uint16_t>(std::stoi(ports_.at("left")));
    const Clock::time_point connected = Clock::now();
    std::vector<std::unique_ptr<TcpClient>> silent;
    for (int i = 0; i < 16; ++i) {
        silent.push_back(std::make_unique<TcpClient>(port));
        ASSERT_TRUE(silent.back()->connected());
        if (i % 2 == 1) {  // a line begun and never ended counts as nothing sent
            ASSERT_TRUE(silent.back()->send("*IDN?"));
        }
    }
    TcpClient seventeenth(port);
    EXPECT_TRUE(seventeenth.closed_by_server(5s)) << "the limit holds while they are silent";

    const Clock::time_point deadline = connected + 60s;
    for (auto &client : silent)
        EXPECT_TRUE(client->closed_by_server(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())));
    EXPECT_GE(Clock::now() - connected, 10s) << "not before their 10 s";

    TcpClient late(port);
    EXPECT_EQ(late.ask("*IDN?"), "Joulebrake,JB-150,000417,1.4.2");
    for (int i = 0; i < 5; ++i) {  // 15 s, a command every 3 s
        EXPECT_FALSE(late.closed_by_server(3s));
        EXPECT_EQ(late.ask("*OPC?"), "1");
    }
}

TEST_F(ServeScpi, ANonLoopbackAddressWithoutAllowListIsRefusedBeforeAnyLoadIsTouched) {
    const jb::test::ProcessResult result = jb::test::run_process(arguments({"--scpi", "0.0.0.0:0"}));
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("SCPI on 0.0.0.0:0 needs --scpi-allow"), std::string::npos) << result.err;
    EXPECT_TRUE(left().received().empty());
    EXPECT_TRUE(right().received().empty());
}

}  // namespace

// The SCPI front-end through the clients lab users run: PyVISA with its
// pure-Python backend (resource TCPIP::127.0.0.1::PORT::SOCKET) and a
// pymeasure instrument in a pymeasure procedure, each a separate Python
// process (Debian's python3-pyvisa, python3-pyvisa-py, python3-pymeasure)
// against a listener on a controller driving the simulator. What the
// clients read comes back on their stdout; what reached the load, from the
// simulator.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "controller_fixture.h"
#include "listener.h"
#include "run_process.h"
#include "temp_dir.h"
#include "wire.h"

namespace {

using jb::scpi::Listener;
using jb::test::Bytes;
using jb::test::kSafeSequence;

const std::string kClient = JB_SCPI_CLIENT;

class ScpiVisa : public jb::test::ControllerTest {
protected:
    void SetUp() override {
        config_.poll_interval_ms = 60000;  // the wire holds the clients' commands alone
        start();
        await_connected();
        Listener::Options options;
        std::string error;
        options.address = *jb::scpi::parse_listen_address("127.0.0.1:0", error);
        listener_ = Listener::start(controller_, options, error);
        ASSERT_NE(listener_, nullptr) << error;
        sim_.clear_received();
    }

    // Runs the client with a scenario; its lines, or a failure with its stderr.
    std::vector<std::string> client(const std::vector<std::string> &arguments) {
        std::vector<std::string> argv = {"/usr/bin/python3", kClient,
                                         std::to_string(listener_->address().port)};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const jb::test::ProcessResult result = jb::test::run_process(argv);
        EXPECT_EQ(result.status, 0) << result.err;
        return jb::test::lines_of(result.out);
    }

    std::vector<std::string> session(const std::vector<std::string> &lines) {
        std::vector<std::string> arguments = {"session"};
        arguments.insert(arguments.end(), lines.begin(), lines.end());
        return client(arguments);
    }

    std::unique_ptr<Listener> listener_;
};

TEST_F(ScpiVisa, EveryFunctionAndLevelPutsItsBytesOnTheWire) {
    EXPECT_EQ(
        session({"*IDN?", "CURR 1.5", "INP ON", "CURR 250mA", "VOLT 12", "FUNC VOLT", "FUNC VINV", "POW 10",
                 "FUNC POW", "RES 4.7", "FUNC RES", "RES 5OHM", "FUNC?;RES?", "INP OFF", "INP?", "SYST:REM",
                 "SYST:LOC", "SYST:ERR?"}),
        (std::vector<std::string>{"Joulebrake,JB-150,000417,1.4.2", "RES;5.000", "0", "0,\"No error\""}));
    EXPECT_EQ(sim_.received(), (Bytes{
                                   0xC0, 0x05, 0xDC,        // INP ON at 1.5 A
                                   0xC0, 0x00, 0xFA,        // 250 mA while on
                                   0xC1, 0x2E, 0xE0,        // FUNC VOLT at 12 V
                                   0xC4, 0x2E, 0xE0,        // FUNC VINV at the same level
                                   0xE2, 0x00, 0x27, 0x10,  // FUNC POW at 10 W
                                   0xE3, 0x00, 0x12, 0x5C,  // FUNC RES at 4.7 ohm
                                   0xE3, 0x00, 0x13, 0x88,  // 5 ohm while on
                                   0xC0, 0x00, 0x00,        // INP OFF
                                   0xBD, 0x01, 0xBD, 0x00,  // remote on, off
                               }));
}

TEST_F(ScpiVisa, LimitsComeFromTheDevice) {
    EXPECT_EQ(session({"CURR? MAX;CURR? MIN;VOLT? MAX;POW? MAX;RES? MAX", "CURR MAX;CURR?", "VOLT? DEF"}),
              (std::vector<std::string>{"10.000;0.000;60.000;150.000;1000.000", "10.000", "60.000"}));
    EXPECT_TRUE(sim_.received().empty());
}

TEST_F(ScpiVisa, MeasureReadsAFreshReportAndFetchTheLatest) {
    EXPECT_EQ(
        session({"CURR 1.5;INP ON", "MEAS:CURR?", "MEAS:VOLT?", "MEASure:SCALar:POWer:DC?", "FETC:VOLT?"}),
        (std::vector<std::string>{"1.500", "11.850", "17.775", "11.850"}));
    EXPECT_EQ(sim_.received(), (Bytes{0xC0, 0x05, 0xDC, 0x00, 0x00, 0x00})) << "one report query per MEASure";
}

TEST_F(ScpiVisa, TheErrorQueueAfterEachKindOfBadInput) {
    std::vector<std::string> lines;
    const std::vector<std::string> bad = {"CURRE 1",  "CURR 10.5", "FUNC CC",  "CURR 1,2", "CURR",
                                          "CURR 12V", "INP 2",     "CURR 1;:", "*ESE 256"};
    for (const std::string &line : bad) {
        lines.push_back(line);
        lines.push_back("SYST:ERR?");
    }
    for (int i = 0; i < 20; ++i) lines.push_back("NOPE");
    lines.push_back("SYST:ERR:COUN?");
    lines.push_back("*CLS;SYST:ERR?");
    EXPECT_EQ(session(lines),
              (std::vector<std::string>{
                  "-113,\"Undefined header;CURRE\"",
                  "-222,\"Data out of range;current target 10.500 exceeds device limit 10.000\"",
                  "-224,\"Illegal parameter value;CC (CURR, VOLT, POW, RES or VINV)\"",
                  "-108,\"Parameter not allowed\"",
                  "-109,\"Missing parameter\"",
                  "-131,\"Invalid suffix;'12V' is a voltage, current takes A (for example 1.5A or 250mA)\"",
                  "-224,\"Illegal parameter value;2 (ON, OFF, 1 or 0)\"",
                  "-102,\"Syntax error;at the end of the line\"",
                  "-222,\"Data out of range;256 (the most is 255)\"",
                  "16",
                  "0,\"No error\"",
              }));
    EXPECT_TRUE(sim_.received().empty()) << "no bad input reached the load";
}

TEST_F(ScpiVisa, ResetSwitchesTheLoadOffThenReleasesRemote) {
    EXPECT_EQ(session({"SYST:REM;:CURR 1;INP ON", "*RST", "*OPC?", "INP?;FUNC?;CURR?"}),
              (std::vector<std::string>{"1", "0;CURR;0.000"}));
    EXPECT_EQ(sim_.received(), (Bytes{0xBD, 0x01, 0xC0, 0x03, 0xE8, 0xC0, 0x00, 0x00, 0xBD, 0x00}));
}

// Target frames C0 HI LO in order, from the wire.
std::vector<uint32_t> current_targets(const Bytes &wire) {
    std::vector<uint32_t> targets;
    for (std::size_t i = 0; i + 2 < wire.size(); i += 3) {
        EXPECT_EQ(wire[i], 0xC0) << "only current targets at " << i;
        targets.push_back(uint32_t{wire[i + 1]} << 8 | wire[i + 2]);
    }
    EXPECT_EQ(wire.size() % 3, 0u);
    return targets;
}

TEST_F(ScpiVisa, TwoClientsInterleaveWithoutALostOrDoubledCommand) {
    constexpr int kEach = 60;
    EXPECT_EQ(client({"interleave", std::to_string(kEach)}), (std::vector<std::string>{"0 0 0"}));
    const std::vector<uint32_t> targets = current_targets(sim_.received());
    ASSERT_EQ(targets.size(), 1u + 2 * kEach);
    EXPECT_EQ(targets.front(), 1000u) << "INP ON at 1 A";
    std::map<uint32_t, int> seen;
    std::vector<uint32_t> odd, even;
    for (std::size_t i = 1; i < targets.size(); ++i) {
        ++seen[targets[i]];
        (targets[i] % 2 != 0 ? odd : even).push_back(targets[i]);
    }
    for (int k = 0; k < kEach; ++k) {
        EXPECT_EQ(seen[1001u + 2u * static_cast<uint32_t>(k)], 1) << "odd level " << k;
        EXPECT_EQ(seen[1002u + 2u * static_cast<uint32_t>(k)], 1) << "even level " << k;
    }
    EXPECT_TRUE(std::is_sorted(odd.begin(), odd.end())) << "each client's own order kept";
    EXPECT_TRUE(std::is_sorted(even.begin(), even.end()));
}

TEST_F(ScpiVisa, APymeasureProcedureSweepsTheCurrent) {
    jb::test::TempDir dir;
    const std::string csv = dir.file("sweep.csv");
    EXPECT_EQ(client({"pymeasure", csv}),
              (std::vector<std::string>{"Joulebrake,JB-150,000417,1.4.2", "True"}));
    std::vector<std::string> rows;
    for (const std::string &line : jb::test::lines_of(jb::test::slurp(csv)))
        if (!line.empty() && line[0] != '#') rows.push_back(line);
    EXPECT_EQ(rows,
              (std::vector<std::string>{"Current (A),Voltage (V)", "0.5,11.95", "1.0,11.9", "1.5,11.85"}));
    Bytes expected = kSafeSequence;  // *RST at startup
    for (const Bytes &target : {Bytes{0xC0, 0x01, 0xF4}, Bytes{0xC0, 0x03, 0xE8}, Bytes{0xC0, 0x05, 0xDC}}) {
        if (target[2] != 0xF4)
            expected.insert(expected.end(), target.begin(), target.end());  // CURR while on
        expected.insert(expected.end(), target.begin(), target.end());      // INP 1
        expected.insert(expected.end(), {0x00, 0x00});                      // two MEASure
    }
    expected.insert(expected.end(), kSafeSequence.begin(), kSafeSequence.end());  // *RST at shutdown
    EXPECT_EQ(sim_.received(), expected);
}

}  // namespace

// joulebrake-sim as a program: its options reach the model it serves, and
// bad values are refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "run_process.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;
using jb::test::Process;

// Sends one command to the port at path and reads the 7-byte reply frame.
std::vector<uint8_t> exchange(const std::string &path, const std::vector<uint8_t> &cmd) {
    std::vector<uint8_t> frame;
    // O_NOCTTY keeps the port from becoming the test's controlling terminal.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) return frame;
    termios tio{};
    ::tcgetattr(fd, &tio);
    ::cfmakeraw(&tio);
    // A read returns what has arrived, or 0 after 0.3 s of silence, which ends the loop below
    // instead of blocking it.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 3;
    ::tcsetattr(fd, TCSANOW, &tio);
    if (::write(fd, cmd.data(), cmd.size()) == static_cast<ssize_t>(cmd.size())) {
        uint8_t buf[7];
        // A frame may come in pieces. Asking for just the missing bytes keeps buf within bounds
        // and the frame at 7 at most.
        for (ssize_t n = 0; frame.size() < 7 && (n = ::read(fd, buf, 7 - frame.size())) > 0;)
            frame.insert(frame.end(), buf, buf + n);
    }
    ::close(fd);
    // Short or empty after a failure, so the caller must check the size before it indexes.
    return frame;
}

// args go onto the command line, cmd is the raw command on the wire, and the rest is what the
// reply frame must hold.
struct OptionCase {
    const char *name;
    std::vector<std::string> args;
    std::vector<uint8_t> cmd;
    uint16_t current_ma;
    uint16_t voltage_mv;
    uint8_t status;
};

TEST(SimulatorProgram, OptionsReachTheModel) {
    // Values in cmd are big-endian: 03 E8 is 1000 mA, 09 60 is 2400 mA. Two full cells give 2 x
    // 4180 mV; 100 milliohm takes 100 mV off one at 1 A. 2400 mA passes the 2000 mA supply limit
    // and leaves 20 % of it, 400 mA. A 6 W limit on 12 V behind 0.1 ohm holds the load at 502 mA.
    const OptionCase cases[] = {
        {"two cells at rest", {"--cell-mah", "2000", "--cells", "2"}, {0x00}, 0, 8360, 0},
        {"a cell's series resistance",
         {"--cell-mah", "2000", "--cell-r0", "100"},
         {0xC0, 0x03, 0xE8},
         1000,
         4080,
         0},
        {"a cell half full", {"--cell-mah", "2000", "--cell-soc", "50"}, {0x00}, 0, 3760, 0},
        {"a supply folding back",
         {"--supply-limit", "2000", "--foldback", "20"},
         {0xC0, 0x09, 0x60},
         400,
         0,
         0},
        {"the load's power limit", {"--power-limit", "6000"}, {0xC0, 0x03, 0xE8}, 502, 11950, 0x04},
        {"switching off on over-power",
         {"--power-limit", "6000", "--switch-off-on-over-power"},
         {0xC0, 0x03, 0xE8},
         0,
         12000,
         0x04},
        {"the load's voltage limit", {"--voltage-limit", "10000"}, {0x00}, 0, 12000, 0x02},
    };
    for (const OptionCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv{JB_SIM_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Process sim(argv);
        // The first output line is the port's path; waiting for its newline makes sure the path is
        // not read half written.
        ASSERT_TRUE(jb::test::wait_until([&] { return sim.out().find('\n') != std::string::npos; }, 10s))
            << sim.err();
        const std::string path = sim.out().substr(0, sim.out().find('\n'));
        const std::vector<uint8_t> frame = exchange(path, c.cmd);
        ASSERT_EQ(frame.size(), 7u);
        EXPECT_NEAR(frame[0] << 8 | frame[1], c.current_ma, 1);
        EXPECT_NEAR(frame[2] << 8 | frame[3], c.voltage_mv, 1);
        EXPECT_EQ(frame[6], c.status);
        // A process killed by the signal's default action would not report status 0, so the
        // program has to catch SIGTERM and exit by itself.
        sim.signal(SIGTERM);
        EXPECT_EQ(sim.wait(10s).status, 0);
    }
}

TEST(SimulatorProgram, BadValuesAreRefusedWithTheOptionNamed) {
    const std::vector<std::vector<std::string>> cases = {{"--cells", "0"},
                                                         {"--cell-soc", "101"},
                                                         {"--cell-tau", "-1"},
                                                         {"--foldback", "150"},
                                                         {"--cell-mah", "x"}};
    for (const auto &args : cases) {
        SCOPED_TRACE(args[0]);
        const jb::test::ProcessResult r = jb::test::run_process({JB_SIM_PATH, args[0], args[1]});
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("bad value '" + args[1] + "' for " + args[0]), std::string::npos) << r.err;
        // Standard output carries the port's path, so a refused start must leave it empty.
        EXPECT_TRUE(r.out.empty());
    }
}

}  // namespace

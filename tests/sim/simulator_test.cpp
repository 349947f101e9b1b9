// The simulator seen from the client side of its real pseudo-terminal, with
// plain POSIX calls, as the library will see it.
#include "simulator.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "run_process.h"
#include "sim_options.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;
using jb::sim::Fault;
using jb::sim::Options;
using jb::sim::Simulator;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// A client end of the port: raw, reads return after 0.3 s of silence.
class Port {
public:
    // A failed open does not throw; tests check is_open() before they use the port.
    explicit Port(const std::string &path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY)) {
        if (fd_ < 0) return;
        termios tio{};
        ::tcgetattr(fd_, &tio);
        ::cfmakeraw(&tio);
        tio.c_cc[VMIN] = 0;
        tio.c_cc[VTIME] = 3;
        ::tcsetattr(fd_, TCSANOW, &tio);
    }
    ~Port() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Two copies would close the same descriptor twice, and the second close could hit a
    // descriptor opened since.
    Port(const Port &) = delete;
    Port &operator=(const Port &) = delete;

    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // A partial write counts as failure; nothing is retried.
    bool send(const Bytes &bytes) const {
        return ::write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }

    // Collects up to n bytes, giving up at the deadline.
    Bytes read_n(std::size_t n, std::chrono::milliseconds within = 5s) const {
        // A read that times out returns 0 and the loop goes on, so a reply with gaps longer than
        // 0.3 s is still collected whole. An error ends it early. The result may therefore be
        // short, and the last read can run up to 0.3 s past the deadline.
        Bytes got;
        const auto deadline = Clock::now() + within;
        while (got.size() < n && Clock::now() < deadline) {
            uint8_t buf[256];
            // Asking for no more than is missing leaves surplus bytes in the port, where quiet()
            // will find them.
            const ssize_t r = ::read(fd_, buf, std::min(sizeof buf, n - got.size()));
            if (r < 0) break;
            got.insert(got.end(), buf, buf + r);
        }
        return got;
    }

    // Nothing more arrives within one read timeout.
    bool quiet() const {
        // Takes the byte it finds, so a failed check also eats the start of whatever follows. A
        // read error returns -1 and does not count as quiet either.
        uint8_t byte = 0;
        return ::read(fd_, &byte, 1) == 0;
    }

private:
    int fd_;
};

// A command byte with its value in the number of data bytes the byte announces.
Bytes command(uint8_t byte, uint32_t value = 0) {
    Bytes out{byte};
    // With the top bit set, bits 5 and 6 hold the number of data bytes: 0xBD announces 1, 0xC0
    // announces 2, 0xE2 announces 3. With it clear, as in 0x1F, there are none and value is
    // ignored.
    const int data = (byte & 0x80) != 0 ? (byte >> 5) & 0x03 : 0;
    // Highest byte first: 1000 after 0xC0 goes out as 03 E8. Bits of value beyond the announced
    // bytes are dropped.
    for (int k = data - 1; k >= 0; --k) out.push_back(static_cast<uint8_t>(value >> (8 * k)));
    return out;
}

Bytes text(const std::string &s) {
    return Bytes(s.begin(), s.end());
}

// A report frame is 7 bytes: mA in bytes 0 and 1, mV in 2 and 3, both high byte first, the remote
// flag in 5 and the status bits in 6. This and voltage_of index without a check, so the size has
// to be asserted first.
uint16_t current_of(const Bytes &frame) {
    return static_cast<uint16_t>(frame[0] << 8 | frame[1]);
}
uint16_t voltage_of(const Bytes &frame) {
    return static_cast<uint16_t>(frame[2] << 8 | frame[3]);
}

// Reads exactly reply_size bytes, which means an overlong reply passes here unless the test also
// calls quiet().
Bytes exchange(const Port &port, const Bytes &cmd, std::size_t reply_size) {
    EXPECT_TRUE(port.send(cmd));
    return port.read_n(reply_size);
}

// The whole reply to 0x1E from a simulator with default options: two info lines, two current
// limits, two voltage limits, then power, resistance and the auxiliary value, each line ended by
// CR LF.
const std::string default_capabilities =
    "JB-150 electronic load\r\nfw 1.4.2 sn "
    "000417\r\n5000\r\n10000\r\n30000\r\n60000\r\n150000\r\n1000\r\n7\r\n";

// A fresh directory for link paths, removed with everything in it.
using jb::test::TempDir;

// ---- the load model through report frames ----

struct ModelCase {
    const char *name;
    Bytes cmd;
    // mode and target are compared with the simulator's own state and hold what was asked for,
    // even where a limit keeps the load from reaching it.
    uint32_t mode;
    uint32_t target;
    uint16_t current_ma;
    uint16_t voltage_mv;
    // 0x01 means held at the current limit, 0x04 at the power limit; both can be set at once.
    uint8_t status;
};

TEST(SimulatorModel, TargetsSetTheOperatingPointOfTheSource) {
    // Default source: 12 V open circuit behind 100 milliohm; limits 10 A, 60 V, 150 W.
    const ModelCase cases[] = {
        {"current", command(0xC0, 1000), 0, 1000, 1000, 11900, 0},
        {"current 0 is load off", command(0xC0, 0), 0, 0, 0, 12000, 0},
        // Asked for more than its limits, the load holds at them and says so.
        {"current above the limit", command(0xC0, 12000), 0, 12000, 10000, 11000, 0x01},
        {"voltage below what the current limit allows", command(0xC1, 500), 1, 500, 10000, 11000, 0x01},
        {"voltage", command(0xC1, 11000), 1, 11000, 10000, 11000, 0},
        {"voltage above the source", command(0xC1, 13000), 1, 13000, 0, 12000, 0},
        {"voltage inverted", command(0xC4, 11500), 4, 11500, 5000, 11500, 0},
        {"power", command(0xE2, 12000), 2, 12000, 1008, 11899, 0},
        {"power past the maximum", command(0xE2, 500000), 2, 500000, 10000, 11000, 0x05},
        {"resistance", command(0xE3, 11900), 3, 11900, 1000, 11900, 0},
    };
    // One simulator serves all the rows, so each target also has to replace the mode and status
    // bits that the row before it left behind.
    Simulator sim;
    Port port(sim.path());
    ASSERT_TRUE(port.is_open());
    for (const ModelCase &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes frame = exchange(port, c.cmd, 7);
        ASSERT_EQ(frame.size(), 7u);
        // The frame carries whole units, and one unit of slack covers rounding: 12 W settles at
        // 1008.5 mA and 11899 mV.
        EXPECT_NEAR(current_of(frame), c.current_ma, 1);
        EXPECT_NEAR(voltage_of(frame), c.voltage_mv, 1);
        EXPECT_EQ(frame[5], 0);
        EXPECT_EQ(frame[6], c.status);
        // Read after the reply has arrived, so the command has been carried out by the time the
        // state is compared.
        const jb::sim::DeviceState state = sim.state();
        EXPECT_EQ(state.mode, c.mode);
        EXPECT_EQ(state.target, c.target);
        EXPECT_NEAR(state.current_ma, c.current_ma, 1);
        EXPECT_EQ(state.status, c.status);
    }
    // Ten commands, ten frames: a surplus byte from one of the exchanges would have shifted the
    // later frames or would turn up here.
    EXPECT_TRUE(port.quiet());
}

TEST(SimulatorModel, ReportAndTextCommandsLeaveTheTargetAlone) {
    Simulator sim;
    Port port(sim.path());
    ASSERT_TRUE(port.is_open());
    ASSERT_EQ(exchange(port, command(0xC0, 2000), 7).size(), 7u);
    ASSERT_EQ(exchange(port, command(0x1F), 12), text("Joulebrake\r\n"));
    const Bytes frame = exchange(port, command(0x00), 7);
    ASSERT_EQ(frame.size(), 7u);
    EXPECT_EQ(current_of(frame), 2000);
    EXPECT_EQ(voltage_of(frame), 11800);
    // Had the text command or the report request been taken for a target, this and the 2000 mA in
    // the frame would have changed.
    EXPECT_EQ(sim.state().target, 2000u);
}

TEST(SimulatorModel, RemoteFlagAndSeriesResistanceAreStoredAndEchoed) {
    Simulator sim;
    Port port(sim.path());
    ASSERT_TRUE(port.is_open());

    Bytes frame = exchange(port, command(0xBD, 1), 7);
    ASSERT_EQ(frame.size(), 7u);
    EXPECT_EQ(frame[5], 1);
    EXPECT_TRUE(sim.state().remote);

    // 0xDC carries two data bytes and is answered with a report frame, which has no field for the
    // value; 0x1C reads it back as a text line.
    ASSERT_EQ(exchange(port, command(0xDC, 300), 7).size(), 7u);
    EXPECT_EQ(sim.state().series_resistance, 300);
    EXPECT_EQ(exchange(port, command(0x1C), 5), text("300\r\n"));

    frame = exchange(port, command(0xBD, 0), 7);
    ASSERT_EQ(frame.size(), 7u);
    EXPECT_EQ(frame[5], 0);
    EXPECT_FALSE(sim.state().remote);
}

TEST(SimulatorModel, BatteryVoltageFallsToEmptyAsChargeIsDrawn) {
    Options options;
    // 100 mAh at 1 A lasts 360 simulated seconds, which at this scale is 10 ms of real time.
    options.source.battery_capacity_mah = 100;
    options.source.empty_mv = 9000;
    options.source.time_scale = 36000;  // ten simulated hours per second
    Simulator sim(options);
    Port port(sim.path());
    ASSERT_TRUE(port.is_open());

    Bytes frame = exchange(port, command(0xC0, 1000), 7);
    ASSERT_EQ(frame.size(), 7u);
    uint16_t previous = voltage_of(frame);
    // At most 11900 mV and not exactly that, because charge may already have been drawn when the
    // frame is made up.
    EXPECT_LE(previous, 11900);
    const auto deadline = Clock::now() + 20s;
    while (sim.state().charge_drawn_mah < 100 && Clock::now() < deadline) {
        frame = exchange(port, command(0x00), 7);
        ASSERT_EQ(frame.size(), 7u);
        EXPECT_LE(voltage_of(frame), previous);
        previous = voltage_of(frame);
    }
    // Tells an emptied battery from a loop that merely ran into its deadline.
    ASSERT_GE(sim.state().charge_drawn_mah, 100);
    // Empty: the open-circuit voltage stays at empty_mv, less the 100 mV drop.
    frame = exchange(port, command(0x00), 7);
    ASSERT_EQ(frame.size(), 7u);
    EXPECT_EQ(current_of(frame), 1000);
    EXPECT_EQ(voltage_of(frame), 8900);
}

TEST(SimulatorModel, AnotherSourceMovesTheOperatingPointAtOnce) {
    Simulator sim;
    Port port(sim.path());
    ASSERT_TRUE(port.is_open());
    ASSERT_EQ(exchange(port, command(0xC0, 1000), 7).size(), 7u);
    jb::sim::SourceModel source;
    source.open_circuit_mv = 9000;
    source.internal_resistance_mohm = 500;
    // The target is not sent again: the next report must come from the stored 1000 mA on the new
    // source, 9000 mV less 1 A through 500 milliohm.
    sim.set_source(source);
    const Bytes frame = exchange(port, command(0x00), 7);
    ASSERT_EQ(frame.size(), 7u);
    EXPECT_EQ(current_of(frame), 1000);
    EXPECT_EQ(voltage_of(frame), 8500);
    EXPECT_EQ(sim.state().voltage_mv, 8500u);
}

// ---- text replies ----

TEST(SimulatorText, IdentityAndCapabilitiesComeFromTheDeviceInfo) {
    Options options;
    options.info.identity = "Joulebrake";
    options.info.info_line_1 = "bench unit";
    options.info.info_line_2 = "fw 9";
    // A different number in each field, so two limits swapped in the reply would show.
    options.info.current_limit_1_ma = 1;
    options.info.current_limit_2_ma = 2;
    options.info.voltage_limit_1_mv = 3;
    options.info.voltage_limit_2_mv = 4;
    options.info.power_limit_mw = 5;
    options.info.resistance_limit_ohm = 6;
    // Larger than a signed 32-bit integer can hold, so the reply must print the value as unsigned.
    options.info.aux_value = 4000000000u;
    Simulator sim(options);
    Port port(sim.path());
    ASSERT_TRUE(port.is_open());

    EXPECT_EQ(exchange(port, command(0x1F), 12), text("Joulebrake\r\n"));
    const Bytes expected = text("bench unit\r\nfw 9\r\n1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n4000000000\r\n");
    EXPECT_EQ(exchange(port, command(0x1E), expected.size()), expected);
    EXPECT_EQ(exchange(port, command(0x1C), 3), text("0\r\n"));
    EXPECT_TRUE(port.quiet());
}

// ---- faults ----

struct ContentFaultCase {
    const char *name;
    // Added to a fresh simulator and good for one reply, so the second exchange must already give
    // normal.
    Fault fault;
    Bytes cmd;
    Bytes faulty;      // the reply under the fault
    bool length_only;  // garbage: only its length is known
    Bytes normal;      // the same command once the fault is used up
};

// Builds a fault that is used up by one reply. A cmd of -1 matches whichever command the kind can
// apply to; length matters for the kinds that cut or make up bytes.
Fault fault(Fault::Kind kind, int cmd, std::size_t length = 0) {
    Fault f;
    f.kind = kind;
    f.command = cmd;
    f.count = 1;
    f.length = length;
    return f;
}

// Replaces the reply with exactly these bytes, whether or not the device could ever send them.
Fault exact_reply(int cmd, Bytes bytes) {
    Fault f = fault(Fault::Kind::reply, cmd);
    f.bytes = std::move(bytes);
    return f;
}

TEST(SimulatorFaults, EachKindChangesOneReplyThenTheDeviceIsNormalAgain) {
    using K = Fault::Kind;
    const Bytes idle_frame{0x00, 0x00, 0x2E, 0xE0, 25, 0, 0};  // 0 mA, 12000 mV
    // The default reply with its fifth line, 30000, turned into something that is not a whole
    // number; the other lines are as usual.
    const std::string bad_caps =
        "JB-150 electronic load\r\nfw 1.4.2 sn "
        "000417\r\n5000\r\n10000\r\n12.5V\r\n60000\r\n150000\r\n1000\r\n7\r\n";
    const ContentFaultCase cases[] = {
        {"no reply", fault(K::no_reply, 0x00), command(0x00), {}, false, idle_frame},
        {"frame cut short",
         fault(K::cut_short, 0x00, 3),
         command(0x00),
         {0x00, 0x00, 0x2E},
         false,
         idle_frame},
        {"text cut short", fault(K::cut_short, 0x1E, 5), command(0x1E), text("JB-15"), false,
         text(default_capabilities)},
        {"garbage", fault(K::garbage, -1, 20), command(0x1F), Bytes(20), true, text("Joulebrake\r\n")},
        {"overlong line", fault(K::overlong_line, -1, 300), command(0x1F),
         text(std::string(300, 'x') + "\r\n"), false, text("Joulebrake\r\n")},
        {"bad number", fault(K::bad_number, -1), command(0x1E), text(bad_caps), false,
         text(default_capabilities)},
        {"wrong identity", fault(K::wrong_identity, -1), command(0x1F), text("joulebrake?\r\n"), false,
         text("Joulebrake\r\n")},
        {"exact reply", exact_reply(0x1C, text("65536\r\n")), command(0x1C), text("65536\r\n"), false,
         text("0\r\n")},
    };
    for (const ContentFaultCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A new simulator for each row, so the command count starts at 0 and no unused fault is
        // carried over.
        Simulator sim;
        Port port(sim.path());
        ASSERT_TRUE(port.is_open());
        sim.add_fault(c.fault);
        // For a swallowed command the size is 0 and this returns at once; the silence is then
        // proved by quiet() below.
        const Bytes got = exchange(port, c.cmd, c.faulty.size());
        if (c.length_only)
            EXPECT_EQ(got.size(), c.faulty.size());
        else
            EXPECT_EQ(got, c.faulty);
        // Also shows that the rest of a cut reply is dropped and not merely late.
        EXPECT_TRUE(port.quiet());
        EXPECT_EQ(exchange(port, c.cmd, c.normal.size()), c.normal);
        // A command counts as seen even when its reply was swallowed or spoilt.
        EXPECT_EQ(sim.commands_seen(), 2u);
    }
}

TEST(SimulatorFaults, SwallowedCommandChangesNothing) {
    Simulator sim;
    Port port(sim.path());
    ASSERT_TRUE(port.is_open());
    sim.add_fault(fault(Fault::Kind::no_reply, 0xC0));
    ASSERT_TRUE(port.send(command(0xC0, 1500)));
    // Besides showing that no reply comes, this gives the simulator 0.3 s to take the command in
    // before its state is read.
    EXPECT_TRUE(port.quiet());
    // The swallowed target was not applied, so a client that sees no reply finds the load still
    // off.
    EXPECT_EQ(sim.state().current_ma, 0u);
    EXPECT_EQ(sim.commands_seen(), 1u);
}

TEST(SimulatorFaults, GarbageIsTheSameForEveryFreshSimulator) {
    Bytes first;
    for (int run = 0; run < 2; ++run) {
        Simulator sim;
        Port port(sim.path());
        ASSERT_TRUE(port.is_open());
        // Compares two runs instead of fixed bytes: the garbage must be repeatable, but its
        // content is not laid down here.
        sim.add_fault(fault(Fault::Kind::garbage, 0x00, 64));
        const Bytes got = exchange(port, command(0x00), 64);
        ASSERT_EQ(got.size(), 64u);
        if (run == 0)
            first = got;
        else
            EXPECT_EQ(got, first);
    }
}

TEST(SimulatorFaults, FirstMatchingFaultDecidesUntilItsCountIsUsed) {
    using K = Fault::Kind;
    Simulator sim;
    Port port(sim.path());
    ASSERT_TRUE(port.is_open());

    Fault swallow_series = fault(K::no_reply, 0x1C);
    // Two replies are swallowed, not one; the other faults added here are for one reply each.
    swallow_series.count = 2;
    sim.add_fault(swallow_series);
    sim.add_fault(fault(K::cut_short, 0x00, 2));
    sim.add_fault(fault(K::garbage, -1, 30));
    sim.add_fault(fault(K::wrong_identity, -1));  // waits for an identification

    EXPECT_EQ(exchange(port, command(0x00), 2).size(), 2u);  // cut_short, added before garbage
    EXPECT_TRUE(port.quiet());
    // The garbage fault would match this command too, but the swallowing one was added earlier and
    // still has a use left.
    EXPECT_TRUE(port.send(command(0x1C)));  // swallowed
    EXPECT_TRUE(port.quiet());
    EXPECT_EQ(exchange(port, command(0x00), 30).size(), 30u);  // garbage takes any command
    EXPECT_TRUE(port.send(command(0x1C)));                     // swallowed again
    EXPECT_TRUE(port.quiet());
    // The swallowing and garbage faults are used up, and the wrong identity does not apply to this
    // command, so it stays pending and the reply is normal.
    EXPECT_EQ(exchange(port, command(0x1C), 3), text("0\r\n"));
    EXPECT_EQ(exchange(port, command(0x1F), 13), text("joulebrake?\r\n"));
    EXPECT_EQ(exchange(port, command(0x1F), 12), text("Joulebrake\r\n"));

    Fault forever = fault(K::cut_short, -1, 1);
    // A negative count is never used up; the fault lasts until clear_faults().
    forever.count = -1;
    sim.add_fault(forever);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(exchange(port, command(0x00), 1).size(), 1u);
        EXPECT_TRUE(port.quiet());
    }
    sim.clear_faults();
    EXPECT_EQ(exchange(port, command(0x00), 7).size(), 7u);
    // Seven commands before the endless fault, three under it and one after it, the swallowed ones
    // included.
    EXPECT_EQ(sim.commands_seen(), 11u);
}

struct DelayCase {
    const char *name;
    Fault::Kind kind;
    // The pause before the whole reply, or before each byte for slow_bytes.
    std::chrono::milliseconds gap;
    std::chrono::milliseconds at_least;  // before the whole reply is in
};

TEST(SimulatorFaults, DelayedRepliesArriveWholeAndInOrder) {
    // Identification answers 12 bytes: slow_bytes pauses before each.
    const DelayCase cases[] = {
        {"late reply", Fault::Kind::late_reply, 500ms, 500ms},
        {"slow bytes", Fault::Kind::slow_bytes, 40ms, 12 * 40ms},
        {"exact reply after a gap", Fault::Kind::reply, 500ms, 500ms},
    };
    for (const DelayCase &c : cases) {
        SCOPED_TRACE(c.name);
        Simulator sim;
        Port port(sim.path());
        ASSERT_TRUE(port.is_open());
        Fault f = fault(c.kind, 0x1F);
        f.gap = c.gap;
        f.bytes = text("Joulebrake\r\n");  // used by reply only
        sim.add_fault(f);
        // Started before the command is sent, so the measured time covers the whole delay. There
        // is no upper bound on it, so a busy machine cannot fail the test.
        const auto start = Clock::now();
        // A report asked for while the delayed reply is pending comes after it.
        ASSERT_TRUE(port.send(command(0x1F)));
        // Makes sure the identification has been taken in before the report is requested;
        // otherwise both could arrive together and the overlap would not be tested.
        ASSERT_TRUE(sim.wait_for_received(1, 5s));
        ASSERT_TRUE(port.send(command(0x00)));
        Bytes expected = text("Joulebrake\r\n");
        expected.insert(expected.end(), {0x00, 0x00, 0x2E, 0xE0, 25, 0, 0});
        // Counts both replies: 12 bytes of text and the 7 of the frame.
        EXPECT_TRUE(sim.wait_for_sent(expected.size(), 20s));
        EXPECT_EQ(port.read_n(expected.size(), 20s), expected);
        EXPECT_GE(Clock::now() - start, c.at_least);
        EXPECT_TRUE(port.quiet());
    }
}

// ---- the port ----

TEST(SimulatorPort, HangUpEndsTheSessionAndReplugServesTheLinkAgain) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    Options options;
    options.link_path = (dir.path / "load").string();
    Simulator sim(options);
    EXPECT_EQ(sim.path(), options.link_path);
    // path() is the stable name that clients use; slave_path() is the pseudo-terminal that the
    // link leads to.
    EXPECT_EQ(std::filesystem::read_symlink(options.link_path).string(), sim.slave_path());

    // Kept open through the hang-up and the replug, as by a client that has not noticed either.
    Port old_port(sim.path());
    ASSERT_TRUE(old_port.is_open());
    ASSERT_EQ(exchange(old_port, command(0x00), 7).size(), 7u);

    sim.hang_up();
    struct stat st {};
    // lstat looks at the link itself. stat would fail on a dangling link too and could not show
    // that it was removed.
    EXPECT_NE(::lstat(options.link_path.c_str(), &st), 0);
    uint8_t byte = 0;
    EXPECT_LE(::read(old_port.fd(), &byte, 1), 0);  // EIO at first, then end of file
    EXPECT_EQ(::write(old_port.fd(), &byte, 1), -1);
    EXPECT_EQ(errno, EIO);

    sim.replug();
    // The link must lead to the port that is being served now, whatever that one is called.
    EXPECT_EQ(std::filesystem::read_symlink(options.link_path).string(), sim.slave_path());
    // Reconnects open the link again and again.
    for (int k = 0; k < 3; ++k) {
        Port port(options.link_path);
        ASSERT_TRUE(port.is_open());
        EXPECT_EQ(exchange(port, command(0x1F), 12), text("Joulebrake\r\n"));
    }
    // The replug brings the link back, not the old descriptor; a client has to open the port
    // again.
    EXPECT_LE(::read(old_port.fd(), &byte, 1), 0);
    // One command before the hang-up and three after it: the count goes on across a replug.
    EXPECT_EQ(sim.commands_seen(), 4u);
}

TEST(SimulatorPort, DestructionRemovesTheLink) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    Options options;
    options.link_path = (dir.path / "load").string();
    {
        Simulator sim(options);
        // Checked while the simulator lives, so that the check after the scope proves a removal
        // and not a link that was never made.
        ASSERT_TRUE(std::filesystem::is_symlink(options.link_path));
    }
    EXPECT_FALSE(std::filesystem::is_symlink(options.link_path));
    EXPECT_TRUE(std::filesystem::is_empty(dir.path));  // no temporary link left over
}

TEST(SimulatorPort, LinkReplacesOnlyADanglingLinkAndRefusesAnythingElse) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    Options options;
    options.link_path = (dir.path / "load").string();
    // True if the constructor throws with exactly this reason after the option and path. A
    // constructor that succeeds gives false, and its simulator is gone again by then.
    const auto refused = [&](const std::string &reason) {
        try {
            Simulator sim(options);
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()), "--link " + options.link_path + ": " + reason);
            return true;
        }
        return false;
    };

    // A regular file stays as it was.
    std::ofstream(options.link_path) << "notes\n";
    EXPECT_TRUE(refused("exists and is not a symlink; refusing to replace it"));
    // The refusal must come before the path is touched, or the user's file would be lost.
    EXPECT_EQ(jb::test::slurp(options.link_path), "notes\n");
    std::filesystem::remove(options.link_path);

    // A dangling link, left by a simulator that was killed, is replaced.
    std::filesystem::create_symlink(dir.path / "gone", options.link_path);
    {
        // The scope ends this simulator and with it the link, so the one below starts with the
        // path free.
        Simulator sim(options);
        EXPECT_EQ(std::filesystem::read_symlink(options.link_path).string(), sim.slave_path());
    }

    // A second simulator on the link of a running one neither takes it over
    // nor removes it.
    Simulator first(options);
    // What tells this link from the dangling one above is that its target exists.
    EXPECT_TRUE(refused("already points at " + first.slave_path() +
                        ", a port that exists (another simulator's?); refusing to replace it"));
    // The failed constructor must not tidy up a link it did not make.
    EXPECT_EQ(std::filesystem::read_symlink(options.link_path).string(), first.slave_path());
    Port port(options.link_path);
    ASSERT_TRUE(port.is_open());
    EXPECT_EQ(exchange(port, command(0x1F), 12), text("Joulebrake\r\n"));
}

TEST(SimulatorPort, LastCloseReleasesExclusiveUseAsARealPortDoes) {
    Simulator sim;
    {
        Port port(sim.path());
        ASSERT_TRUE(port.is_open());
        // Marks the terminal exclusive, after which further opens by unprivileged processes are
        // refused until the mark is cleared.
        ASSERT_EQ(::ioctl(port.fd(), TIOCEXCL), 0);
    }
    // The simulator learns of the close asynchronously; reopen until it has.
    int exclusive = 1;
    const auto deadline = Clock::now() + 10s;
    // exclusive starts at 1, so the port is opened and asked at least once. Closing it at the end
    // of each round is another last close.
    while (exclusive != 0 && Clock::now() < deadline) {
        Port port(sim.path());  // root may open an exclusive tty; others could not
        ASSERT_TRUE(port.is_open());
        ASSERT_EQ(::ioctl(port.fd(), TIOCGEXCL, &exclusive), 0);
    }
    EXPECT_EQ(exclusive, 0);
}

TEST(SimulatorPort, ReceivedBytesAreLoggedAndCommandsAssembledAcrossWrites) {
    Simulator sim;
    Port port(sim.path());
    ASSERT_TRUE(port.is_open());
    const auto before = Clock::now();

    // A command byte outside the table is ignored with its data bytes, even
    // when those look like commands; 0x7F has none.
    ASSERT_TRUE(port.send({0xFF, 0x00, 0x1F, 0x00, 0x7F}));
    // 0xFF announces three data bytes, so 00 1F 00 go with it and neither the report nor the
    // identification is answered. All five bytes still count as received.
    ASSERT_TRUE(sim.wait_for_received(5, 5s));
    EXPECT_TRUE(port.quiet());

    // A target arriving a byte at a time is answered once it is complete.
    ASSERT_TRUE(port.send({0xC0}));
    ASSERT_TRUE(sim.wait_for_received(6, 5s));
    ASSERT_TRUE(port.send({0x03}));
    ASSERT_TRUE(sim.wait_for_received(7, 5s));
    // Two of the three bytes are in; a reply now would mean that the target was taken as 3 or as
    // 0x0300.
    EXPECT_TRUE(port.quiet());
    ASSERT_TRUE(port.send({0xE8}));
    const Bytes frame = port.read_n(7);
    ASSERT_EQ(frame.size(), 7u);
    EXPECT_EQ(current_of(frame), 1000);
    // The two unknown command bytes are not counted, in contrast to a known command swallowed by a
    // fault.
    EXPECT_EQ(sim.commands_seen(), 1u);

    const Bytes all{0xFF, 0x00, 0x1F, 0x00, 0x7F, 0xC0, 0x03, 0xE8};
    // The log holds the raw wire, ignored bytes included.
    EXPECT_EQ(sim.received(), all);
    const std::vector<jb::sim::Received> log = sim.received_log();
    ASSERT_EQ(log.size(), all.size());
    for (std::size_t k = 0; k < log.size(); ++k) {
        EXPECT_EQ(log[k].byte, all[k]);
        // Bytes that arrive together may share a time, so the order is checked as not going
        // backwards.
        EXPECT_GE(log[k].at, k == 0 ? before : log[k - 1].at);
    }
    EXPECT_LE(log.back().at, Clock::now());

    sim.clear_received();
    EXPECT_TRUE(sim.received().empty());
    // Counting starts again from the cleared log; with nothing sent, the wait runs out and returns
    // false.
    EXPECT_FALSE(sim.wait_for_received(1, 50ms));
}

// ---- the cell, the supply and the load's protection, through the port ----

using jb::test::cell;

TEST(SimulatorCell, LoadStepDropsTheSeriesResistanceAtOnceAndTheRcPairAsItSettles) {
    Options options = cell(100000, 1000);  // large: the charge drawn barely moves the voltage
    options.source.cell.cells_in_series = 2;
    Simulator sim(options);
    Port port(sim.path());
    ASSERT_TRUE(port.is_open());
    Bytes frame = exchange(port, command(0x00), 7);
    ASSERT_EQ(frame.size(), 7u);
    EXPECT_EQ(voltage_of(frame), 8360);  // two full cells at rest

    frame = exchange(port, command(0xC0, 1000), 7);
    ASSERT_EQ(frame.size(), 7u);
    EXPECT_EQ(current_of(frame), 1000);
    // The RC pair would add about 2 mV in the first simulated second, so this frame has to show
    // the moment the target takes effect.
    EXPECT_NEAR(voltage_of(frame), 8360 - 100, 2);  // 1 A through 2 x 50 milliohm
    // Ten time constants later the RC pair carries its full 2 x 20 mV too.
    ASSERT_TRUE(jb::test::wait_until([&] { return sim.state().simulated_s > 200; }));
    frame = exchange(port, command(0x00), 7);
    ASSERT_EQ(frame.size(), 7u);
    // Recomputed from the charge left now, because some has been drawn since the 8360 mV at rest.
    const double ocv = jb::sim::cell_open_circuit_mv(options.source.cell, sim.state().state_of_charge);
    EXPECT_NEAR(voltage_of(frame), ocv - 140, 2);
}

TEST(SimulatorCell, DischargeUnderTimeAccelerationRecordsWhatTheModelDelivered) {
    // 100 mAh at 1 A: six simulated minutes in about a third of a second.
    Simulator sim(cell(100, 1000));
    Port port(sim.path());
    ASSERT_TRUE(port.is_open());
    EXPECT_FALSE(sim.delivered_at(4000).has_value());  // nothing flows yet
    // The simulated clock runs a thousand times faster than the wall's: the
    // load-on came between these two readings of it, however late each is.
    const double before_on_s = sim.state().simulated_s;
    ASSERT_EQ(exchange(port, command(0xC0, 1000), 7).size(), 7u);
    const double after_on_s = sim.state().simulated_s;
    // The highest possible reading, so the first comparison in the loop cannot fail.
    uint16_t previous = 0xFFFF;
    // The lowest frame read while current still flowed: a late read (1 ms of
    // wall time is a simulated second) may find the emptied cell drawing
    // nothing, and such a frame is no report of what was delivered.
    uint16_t drawing_mv = 0xFFFF;
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
        const Bytes frame = exchange(port, command(0x00), 7);
        ASSERT_EQ(frame.size(), 7u);
        EXPECT_LE(voltage_of(frame), previous) << "a constant current only ever lowers the voltage";
        previous = voltage_of(frame);
        if (current_of(frame) > 0) drawing_mv = previous;
        // Stops well below 3000 mV, so both voltages asked for afterwards have certainly been
        // crossed.
        if (previous < 2900) break;
    }
    ASSERT_LT(previous, 2900);
    ASSERT_LT(drawing_mv, 0xFFFF) << "no frame read while the load drew";
    // What had been delivered when the voltage under load fell to this level, taken from the model
    // itself, so it does not depend on when a frame happened to be read.
    const std::optional<jb::sim::Delivered> at_3v = sim.delivered_at(3000);
    const std::optional<jb::sim::Delivered> at_3v6 = sim.delivered_at(3600);
    ASSERT_TRUE(at_3v.has_value());
    ASSERT_TRUE(at_3v6.has_value());
    // 1 A through 70 milliohm: 3.0 V under load is an open-circuit 3.07 V,
    // just above empty; 3.6 V is past the plateau.
    EXPECT_GT(at_3v->charge_mah, 98);
    EXPECT_LT(at_3v->charge_mah, 100);
    EXPECT_LT(at_3v6->charge_mah, at_3v->charge_mah);
    // 1 A: 3.6 s per mAh, counted on the clock from the load-on.
    EXPECT_LE(at_3v->simulated_s - after_on_s, at_3v->charge_mah * 3.6 + 5);
    // Around 99 mAh this is some 356 simulated seconds. The two clock readings bracket the
    // load-on, so one serves the upper bound and the other the lower.
    EXPECT_GE(at_3v->simulated_s - before_on_s, at_3v->charge_mah * 3.6 - 5);
    // drawing_s runs inside the model, free of the uncertainty of those readings, which allows a
    // tolerance of 0.01 s in place of 5.
    EXPECT_NEAR(at_3v->drawing_s, at_3v->charge_mah * 3.6, 0.01) << "counted from the load-on itself";
    // The last frame read while drawing, as the model stood when it was sent.
    const std::optional<jb::sim::Delivered> at_frame = sim.reported_at(drawing_mv);
    ASSERT_TRUE(at_frame.has_value());
    // A frame at exactly 3000 mV may lie on either side of the crossing, so that case is left
    // unchecked.
    if (drawing_mv < 3000) {
        EXPECT_GT(at_frame->charge_mah, at_3v->charge_mah) << "sent after the 3 V crossing";
    } else if (drawing_mv > 3000) {
        EXPECT_LT(at_frame->charge_mah, at_3v->charge_mah) << "sent before it";
    }
    EXPECT_NEAR(at_frame->drawing_s, at_frame->charge_mah * 3.6, 0.01);
    EXPECT_FALSE(sim.reported_at(drawing_mv - 1).has_value()) << "no frame read lower yet";
    // mWh over mAh is volts: the mean voltage under load down to 3 V, which has to lie around the
    // plateau.
    const double mean_v = at_3v->energy_mwh / at_3v->charge_mah;
    EXPECT_GT(mean_v, 3.6);
    EXPECT_LT(mean_v, 3.9);
    EXPECT_LT(sim.state().state_of_charge, 0.01);
}

TEST(SimulatorCell, ProtectionDisconnectsTheCellBelowItsVoltage) {
    Options options = cell(100, 1000);
    options.source.cell.protection_mv = 2800;
    Simulator sim(options);
    Port port(sim.path());
    ASSERT_TRUE(port.is_open());
    ASSERT_EQ(exchange(port, command(0xC0, 1000), 7).size(), 7u);
    // The cell disconnects by itself once the loaded voltage gets low enough, so the test waits
    // for that state and sends nothing.
    ASSERT_TRUE(jb::test::wait_until([&] { return !sim.state().source_connected; }));
    const Bytes frame = exchange(port, command(0x00), 7);
    ASSERT_EQ(frame.size(), 7u);
    EXPECT_EQ(current_of(frame), 0);
    EXPECT_EQ(voltage_of(frame), 0);
    // The crossing that set off the protection is on record although the voltage then went
    // straight to 0.
    ASSERT_TRUE(sim.delivered_at(2800).has_value());
}

TEST(SimulatorSource, GoneSourceReadsZeroAndComesBack) {
    Simulator sim;
    Port port(sim.path());
    ASSERT_TRUE(port.is_open());
    ASSERT_EQ(exchange(port, command(0xC0, 1000), 7).size(), 7u);
    sim.set_source_connected(false);
    Bytes frame = exchange(port, command(0x00), 7);
    ASSERT_EQ(frame.size(), 7u);
    EXPECT_EQ(current_of(frame), 0);
    EXPECT_EQ(voltage_of(frame), 0);
    EXPECT_FALSE(sim.state().source_connected);
    sim.set_source_connected(true);
    // The 1000 mA target outlasts the disconnection, so 1 A flows again at once: 10000 mV less
    // 100.
    sim.set_open_circuit_mv(10000);
    frame = exchange(port, command(0x00), 7);
    ASSERT_EQ(frame.size(), 7u);
    EXPECT_EQ(current_of(frame), 1000);
    EXPECT_EQ(voltage_of(frame), 9900);
}

TEST(SimulatorSource, SupplyCurrentLimitFoldsBackWhenPassed) {
    Options options;
    options.source.current_limit_ma = 2000;
    options.source.foldback_percent = 10;
    Simulator sim(options);
    Port port(sim.path());
    ASSERT_TRUE(port.is_open());
    Bytes frame = exchange(port, command(0xC0, 1900), 7);
    ASSERT_EQ(frame.size(), 7u);
    EXPECT_EQ(current_of(frame), 1900);
    EXPECT_EQ(voltage_of(frame), 11810);
    frame = exchange(port, command(0xC0, 2100), 7);
    ASSERT_EQ(frame.size(), 7u);
    // 10 % of the 2000 mA limit. The load still asks for 2100 mA, which the supply no longer
    // gives, so the voltage breaks down to 0.
    EXPECT_EQ(current_of(frame), 200);
    EXPECT_EQ(voltage_of(frame), 0);
    EXPECT_EQ(frame[6], 0) << "the load itself is within its limits";
    frame = exchange(port, command(0xC0, 1000), 7);
    ASSERT_EQ(frame.size(), 7u);
    // The fold-back does not latch; a target the supply can carry is enough to end it, with no
    // reset.
    EXPECT_EQ(voltage_of(frame), 11900) << "below the limit the supply recovers";
}

TEST(SimulatorLoad, OverPowerSwitchOffLatchesUntilTheNextTarget) {
    Options options;
    options.info.power_limit_mw = 10000;
    options.load.switch_off_on_over_power = true;
    Simulator sim(options);
    Port port(sim.path());
    ASSERT_TRUE(port.is_open());
    // 1 A from 12 V is 11.9 W, past the 10 W limit.
    Bytes frame = exchange(port, command(0xC0, 1000), 7);
    ASSERT_EQ(frame.size(), 7u);
    EXPECT_EQ(current_of(frame), 0);
    // With the input off nothing flows, so the full open-circuit voltage shows without the 100 mV
    // drop.
    EXPECT_EQ(voltage_of(frame), 12000);
    EXPECT_EQ(frame[6], 0x04);
    frame = exchange(port, command(0x00), 7);
    ASSERT_EQ(frame.size(), 7u);
    EXPECT_EQ(current_of(frame), 0);
    EXPECT_EQ(frame[6], 0x04) << "the bit stays while the input is off";
    EXPECT_TRUE(sim.state().switched_off);
    // The target that tripped the load is kept in the state, but it does not switch the input back
    // on.
    EXPECT_EQ(sim.state().target, 1000u);
    frame = exchange(port, command(0xC0, 500), 7);
    ASSERT_EQ(frame.size(), 7u);
    // 500 mA at 11.95 V is just under 6 W, within the limit, so the new target clears the latch
    // and the load draws.
    EXPECT_EQ(current_of(frame), 500);
    EXPECT_EQ(frame[6], 0);
    EXPECT_FALSE(sim.state().switched_off);
}

TEST(SimulatorPort, RecordFileHoldsEveryReceivedByteForAnotherProcess) {
    TempDir dir;
    const std::string record = dir.file("wire.bin");
    {
        // A file from an earlier run: the simulator must empty it at the start, or its text would
        // come before the first byte.
        std::FILE *stale = std::fopen(record.c_str(), "w");
        ASSERT_NE(stale, nullptr);
        std::fputs("left over", stale);
        std::fclose(stale);
    }
    Options options;
    options.record_path = record;
    Simulator sim(options);
    Port port(sim.path());
    ASSERT_TRUE(port.is_open());
    EXPECT_EQ(exchange(port, command(0xC0, 1500), 7).size(), 7u);
    EXPECT_EQ(exchange(port, command(0x00), 7).size(), 7u);
    sim.clear_received();  // the record keeps what the log forgets
    EXPECT_EQ(exchange(port, command(0xBD, 0), 7).size(), 7u);

    // Read while the simulator is still running, so the bytes must reach the file as they arrive
    // and not at its end.
    const std::string text = jb::test::slurp(record);
    EXPECT_EQ(Bytes(text.begin(), text.end()), (Bytes{0xC0, 0x05, 0xDC, 0x00, 0xBD, 0x00}));
}

TEST(SimulatorPort, UnwritableRecordFileFailsTheStart) {
    Options options;
    options.record_path = "/nonexistent-directory/wire.bin";
    // Braces are needed: as a statement, Simulator(options) would declare a new simulator called
    // options, without the record path.
    EXPECT_THROW(Simulator{options}, std::runtime_error);
}

}  // namespace

// A load named by its serial number: the controller finds it through a fake
// sysfs whose node leads to the simulator, and finds it again after a replug
// into another socket, where another node leads to another simulator.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "controller_fixture.h"
#include "fake_sysfs.h"
#include "joulebrake/controller.h"
#include "simulator.h"

namespace {

using namespace std::chrono_literals;
using jb::test::FakeSysfs;
using jb::test::FakeUsbPort;
using jb::test::wait_for;

// Runs a controller that is given a serial number in place of a path, against a fake sysfs and
// device directory. A test plugs simulators into that tree, before or after the start, and follows
// the controller through its snapshots.
class SerialName : public ::testing::Test {
protected:
    SerialName() {
        // Has to come first: it fills in the defaults that the lines below replace.
        jb_controller_config_init(&config_);
        config_.port_path = "serial:000417";
        config_.sysfs_root = sys_.c_str();
        config_.dev_root = dev_.c_str();
        config_.open_delay_ms = 0;
        config_.poll_interval_ms = 50;
        config_.reconnect_delay_ms = 100;
    }
    // Runs before the members are destroyed, so the fake tree and the path strings are still there
    // while the worker ends. The simulators are locals of the test body and are already gone. The
    // pointer is still null if no start succeeded.
    ~SerialName() override { jb_controller_stop(controller_); }

    // Creates the port's entry, then leads its tty to the simulator's pty. Two ports may lead to
    // the same simulator.
    void plug(const FakeUsbPort &port, const jb::sim::Simulator &sim) {
        fake_.add_usb(port);
        fake_.point_at(port.tty, sim.slave_path());
    }
    void start() { ASSERT_EQ(jb_controller_start(&controller_, &config_), 0); }

    FakeSysfs fake_;
    // Declared after fake_, because members are initialised in that order and these read from it.
    // The config holds pointers into both strings, so they must stay unchanged for as long as it
    // is used.
    const std::string sys_ = fake_.sys().string(), dev_ = fake_.dev().string();
    jb_controller_config config_{};
    jb_controller *controller_ = nullptr;
};

FakeUsbPort in_socket(const char *tty, const char *location, const char *by_id) {
    FakeUsbPort port = jb::test::kAcmPort;
    port.tty = tty;
    port.location = location;
    port.by_id = by_id;
    return port;
}

TEST_F(SerialName, TheLoadIsFoundAgainAfterAReplugIntoAnotherSocket) {
    jb::sim::Simulator first;
    const FakeUsbPort socket_1 = in_socket("ttyACM0", "1-2", "usb-Joulebrake_JB-150_000417-if00");
    plug(socket_1, first);
    start();
    jb_controller_snapshot s;
    ASSERT_TRUE(wait_for(
        controller_, [](const auto &x) { return x.connected; }, &s))
        << s.last_error;
    // The snapshot keeps the name as configured, not the node it was resolved to, so it stays
    // right after a replug.
    EXPECT_STREQ(s.port_path, "serial:000417");

    // The cable is pulled and plugged into another socket: another tty, another pty.
    first.hang_up();
    fake_.unplug(socket_1);
    jb::sim::Simulator second;
    plug(in_socket("ttyACM1", "1-4", "usb-Joulebrake_JB-150_000417-if00"), second);
    // Being connected is not enough: until the worker notices the hang-up, the first connection
    // still counts as up. One disconnect together with a connection can only be the second one.
    ASSERT_TRUE(wait_for(
        controller_, [](const auto &x) { return x.disconnects == 1 && x.connected; }, &s, 30s))
        << s.last_error;
    EXPECT_GT(second.commands_seen(), 0u) << "the reconnection went to the load's new socket";
}

TEST_F(SerialName, ANameThatMatchesNoLoadOrTwoIsAFailedAttemptThatSaysSo) {
    jb::sim::Simulator sim;
    start();
    jb_controller_snapshot s;
    ASSERT_TRUE(wait_for(
        controller_, [](const auto &x) { return x.connect_attempts >= 1; }, &s));
    EXPECT_FALSE(s.connected);
    EXPECT_EQ(s.last_error_kind, JB_ERR_NOT_FOUND);
    EXPECT_EQ(std::string(s.last_error),
              "connect failed: serial:000417: no load with this serial number on any of the 0 serial ports "
              "(`joulebrake ports --probe` lists what answers)");

    // Both ports lead to one simulator and so answer with the same serial number. The ambiguity is
    // counted in ports.
    plug(in_socket("ttyACM0", "1-2", ""), sim);
    plug(in_socket("ttyACM1", "1-4", ""), sim);
    // The error from the empty tree stays in the snapshot until an attempt has met both ports, so
    // the wait is for the new kind. Attempts follow each other after 100 ms.
    ASSERT_TRUE(wait_for(
        controller_, [](const auto &x) { return x.last_error_kind == JB_ERR_ARGUMENT; }, &s));
    EXPECT_FALSE(s.connected);
    EXPECT_EQ(std::string(s.last_error), "connect failed: serial:000417 is ambiguous: it matches 2 ports, " +
                                             fake_.node("ttyACM0").string() + " and " +
                                             fake_.node("ttyACM1").string() +
                                             "; name one of them by its path");
}

// A watch that saw a port appear cuts the wait before the next attempt short.
TEST_F(SerialName, ReconnectNowEndsTheWaitBeforeTheNextAttempt) {
    // Ten minutes, far longer than the test waits, so a second attempt in time can only come from
    // the call below.
    config_.reconnect_delay_ms = 600000;
    start();
    jb_controller_snapshot s;
    // The first attempt must have failed before the load is plugged in, or it could connect by
    // itself and prove nothing about the call.
    ASSERT_TRUE(wait_for(
        controller_, [](const auto &x) { return x.state == JB_CONN_RECONNECT_WAIT; }, &s));
    jb::sim::Simulator sim;
    plug(in_socket("ttyACM0", "1-2", "usb-Joulebrake_JB-150_000417-if00"), sim);
    EXPECT_EQ(jb_controller_reconnect_now(controller_), 0);
    ASSERT_TRUE(wait_for(
        controller_, [](const auto &x) { return x.connected; }, &s))
        << s.last_error;
    // One failed attempt and the one that was called for; the wait was cut short without extra
    // tries.
    EXPECT_EQ(s.connect_attempts, 2u);
    EXPECT_EQ(jb_controller_reconnect_now(nullptr), -1);
}

}  // namespace

// Hot-plug in the server as a process: a load named by serial number, in a
// fake sysfs whose nodes lead to simulators, plugged in after the start,
// pulled out and plugged into another socket. The reconnect delay is an hour,
// so only the watch of dev/serial/by-id can bring the load back in time.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fake_sysfs.h"
#include "server_fixture.h"

namespace jb::test {
namespace {

class PortWatch : public ServerTest {
protected:
    PortWatch() {
        loads_ = {"--load", "bench=serial:000417"};
        // As on a machine with no USB serial port yet: udev makes serial/by-id with the first.
        std::filesystem::remove_all(fake_.dev() / "serial");
    }
    void start_watching() {
        start({"--reconnect-delay", "1h", "--sysfs-root", fake_.sys().string(), "--dev-root",
               fake_.dev().string()},
              false);
    }
    Json bench() const { return get_json("/api/loads/bench"); }
    bool connected() const {
        const Json s = bench();
        return s.is_object() && s["connected"].get<bool>();
    }
    // The kernel's part (the USB device, its tty and node) comes before udev's link.
    void plug(const FakeUsbPort &port, const sim::Simulator &sim) {
        FakeUsbPort without_link = port;
        without_link.by_id.clear();
        fake_.add_usb(without_link);
        fake_.point_at(port.tty, sim.slave_path());
        std::filesystem::create_directories(fake_.dev() / "serial/by-id");
        fake_.by_id(port.by_id, port.tty);
    }

    FakeSysfs fake_;
};

FakeUsbPort in_socket(const char *tty, const char *location) {
    FakeUsbPort port = kAcmPort;
    port.tty = tty;
    port.location = location;
    return port;
}

TEST_F(PortWatch, ALoadPluggedInLaterConnectsAndComesBackAfterAReplug) {
    start_watching();
    ASSERT_TRUE(wait_until([&] { return bench().value("/counters/connect_attempts"_json_pointer, 0) >= 1; }))
        << bench().dump();
    EXPECT_FALSE(connected());
    EXPECT_NE(bench()["last_error"].get<std::string>().find("serial:000417: no load with this serial number"),
              std::string::npos)
        << bench().dump();

    sim::Simulator first;
    const FakeUsbPort socket_1 = in_socket("ttyACM0", "1-2");
    plug(socket_1, first);
    ASSERT_TRUE(wait_until([&] { return connected(); }, 30s)) << bench().dump() << server_->err();

    // Pulled out: every front-end's snapshot shows it disconnected.
    first.hang_up();
    fake_.unplug(socket_1);
    std::filesystem::remove_all(fake_.dev() / "serial");  // udev's, with its last port
    ASSERT_TRUE(wait_until([&] { return !connected(); }, 30s)) << bench().dump();
    const Json loads = get_json("/api/loads");
    EXPECT_FALSE(loads["loads"][0]["connected"].get<bool>()) << loads.dump();

    // Plugged into another socket: another tty, another simulator, the same serial number.
    sim::Simulator second;
    plug(in_socket("ttyACM1", "1-4"), second);
    ASSERT_TRUE(wait_until([&] { return connected(); }, 30s)) << bench().dump() << server_->err();
    EXPECT_GT(second.commands_seen(), 0u);
}

}  // namespace
}  // namespace jb::test

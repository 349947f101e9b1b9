// Finding the ports: a fake sysfs with a CDC-ACM device, an FTDI and a CH340
// bridge and a motherboard UART, read as the real one would be; and finding a
// load by its serial number among them, with the simulator behind a node.
#include "joulebrake/ports.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fake_sysfs.h"
#include "joulebrake/link.h"
#include "simulator.h"

namespace {

using jb::test::FakeSysfs;

// Lists the fake's ports with room for 16. The count is the number found and not the number filled
// in, so a fake has to stay within 16 ports: beyond that, resize would add blank entries to the
// result.
std::vector<jb_port_info> list(const FakeSysfs &fake) {
    std::vector<jb_port_info> ports(16);
    size_t count = 0;
    char error[JB_ERROR_TEXT_SIZE] = "";
    EXPECT_EQ(jb_ports_list(fake.sys().c_str(), fake.dev().c_str(), ports.data(), ports.size(), &count,
                            nullptr, error, sizeof error),
              0)
        << error;
    ports.resize(count);
    return ports;
}

// by_id is the bare name of the link, which the test completes with its directory; an empty one
// stands for a port without a link.
struct Expected {
    const char *name;
    const char *driver;
    bool usb;
    uint16_t vendor_id, product_id;
    const char *manufacturer, *product, *serial, *location, *by_id;
};

// One of each kind, in the order the list gives them.
const Expected kExpected[] = {
    {"ttyACM0", "cdc_acm", true, 0x0483, 0x5740, "Joulebrake", "JB-150", "000417", "1-2",
     "usb-Joulebrake_JB-150_000417-if00"},
    {"ttyS0", "serial8250", false, 0, 0, "", "", "", "", ""},
    {"ttyUSB0", "ftdi_sio", true, 0x0403, 0x6001, "FTDI", "FT232R USB UART", "A50285BI", "1-3.1",
     "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"},
    {"ttyUSB1", "ch341", true, 0x1a86, 0x7523, "", "USB Serial", "", "1-4", "usb-1a86_USB_Serial-if00-port0"},
};

class PortsList : public ::testing::Test {
protected:
    void SetUp() override {
        fake_.add_usb(jb::test::kFtdiPort);
        fake_.add_usb(jb::test::kCh340Port);
        fake_.add_usb(jb::test::kAcmPort);
        // The two UARTs differ in name and second argument: ttyS0 with "4" is listed, while ttyS1
        // with "0" is the empty slot that the list leaves out.
        fake_.add_uart("ttyS0", "4");
        fake_.add_uart("ttyS1", "0");
        fake_.add_console("tty0");
    }
    FakeSysfs fake_;
};

TEST_F(PortsList, DescribesEachKindOfPortFromItsDeviceAndTheUsbDeviceAboveIt) {
    const std::vector<jb_port_info> ports = list(fake_);
    // An assertion that stops the test, since the loop uses the position of a port as an index
    // into kExpected and could run past its end.
    ASSERT_EQ(ports.size(), std::size(kExpected)) << "the console and the empty UART slot are left out";
    for (size_t i = 0; i < ports.size(); ++i) {
        const jb_port_info &port = ports[i];
        const Expected &want = kExpected[i];
        SCOPED_TRACE(want.name);
        EXPECT_STREQ(port.name, want.name);
        EXPECT_EQ(port.device_path, (fake_.dev() / want.name).string());
        EXPECT_STREQ(port.driver, want.driver);
        EXPECT_EQ(port.usb, want.usb);
        EXPECT_EQ(port.vendor_id, want.vendor_id);
        EXPECT_EQ(port.product_id, want.product_id);
        EXPECT_STREQ(port.manufacturer, want.manufacturer);
        EXPECT_STREQ(port.product, want.product);
        EXPECT_STREQ(port.serial, want.serial);
        EXPECT_STREQ(port.location, want.location);
        // An empty name has to stay an empty path; joined to the directory it would give the
        // directory itself.
        const std::string by_id =
            want.by_id[0] != '\0' ? (fake_.dev() / "serial/by-id" / want.by_id).string() : "";
        EXPECT_EQ(port.by_id_path, by_id);
        EXPECT_TRUE(port.accessible);
        EXPECT_EQ(port.access_error, 0);
        // -1 marks that no group is given. 0 could not serve for that, as it is the id of root's
        // group.
        EXPECT_EQ(port.group_id, -1);
    }
}

// Compared as text, ttyACM10 would come before ttyACM2, because '1' sorts before '2'. Compared as
// numbers, 2 precedes 10, and the letters in front still decide first. The tenth port is added
// before the second, so the order of adding cannot give the expected list.
TEST_F(PortsList, NumbersInNamesCompareAsNumbers) {
    jb::test::FakeUsbPort tenth = jb::test::kAcmPort;
    tenth.tty = "ttyACM10";
    tenth.location = "2-1";
    // The copy would otherwise claim the link name of kAcmPort. second is copied after this and so
    // has no link either.
    tenth.by_id.clear();
    jb::test::FakeUsbPort second = tenth;
    second.tty = "ttyACM2";
    second.location = "2-2";
    fake_.add_usb(tenth);
    fake_.add_usb(second);
    std::vector<std::string> names;
    for (const jb_port_info &port : list(fake_)) names.emplace_back(port.name);
    EXPECT_EQ(names,
              (std::vector<std::string>{"ttyACM0", "ttyACM2", "ttyACM10", "ttyS0", "ttyUSB0", "ttyUSB1"}));
}

// An attribute that cannot be read (here a link that leads to itself, which
// stat refuses with ELOOP) reads as absent, as an unreadable one does: the
// list is the same, not a failure.
TEST_F(PortsList, AnAttributeThatCannotBeReadReadsAsAbsent) {
    const std::vector<jb_port_info> before = list(fake_);
    const std::filesystem::path usb = fake_.sys() / "devices/pci0000:00/0000:00:14.0/usb1/1-2";
    const std::filesystem::path places[] = {
        fake_.sys() / "class/tty/ttyACM0/type",  // the tty's own
        usb / "1-2:1.0/idVendor",                // on the way up to the USB device
    };
    for (const std::filesystem::path &place : places) {
        SCOPED_TRACE(place);
        // The target is the link's own file name, resolved in the link's directory, so it leads
        // back to itself.
        std::filesystem::create_symlink(place.filename(), place);
        const std::vector<jb_port_info> ports = list(fake_);
        ASSERT_EQ(ports.size(), before.size());
        for (size_t i = 0; i < ports.size(); ++i) {
            EXPECT_STREQ(ports[i].name, before[i].name);
            EXPECT_STREQ(ports[i].driver, before[i].driver);
            EXPECT_EQ(ports[i].usb, before[i].usb);
            EXPECT_EQ(ports[i].vendor_id, before[i].vendor_id);
            EXPECT_STREQ(ports[i].serial, before[i].serial);
        }
        std::filesystem::remove(place);
    }
}

// The port stays in the list at index 2, after ttyACM0 and ttyS0, because a missing node does not
// remove its sysfs entry. What changes is its access and its by-id path.
TEST_F(PortsList, AMissingNodeIsNotAccessibleWithItsReason) {
    std::filesystem::remove(fake_.node("ttyUSB0"));
    const std::vector<jb_port_info> ports = list(fake_);
    ASSERT_EQ(ports.size(), 4u);
    EXPECT_FALSE(ports[2].accessible);
    EXPECT_EQ(ports[2].access_error, ENOENT);
    EXPECT_STREQ(ports[2].by_id_path, "") << "a dangling link names nothing";
}

// The count tells how many ports there are, not how many were written, so a caller can ask without
// an array, allocate, and ask again. Ports may come and go between the two calls, so the second
// count needs checking too.
TEST_F(PortsList, TooLittleRoomGivesTheCountAndFillsWhatFits) {
    jb_port_info ports[2]{};
    size_t count = 0;
    ASSERT_EQ(jb_ports_list(fake_.sys().c_str(), fake_.dev().c_str(), ports, 2, &count, nullptr, nullptr, 0),
              0);
    EXPECT_EQ(count, 4u);
    EXPECT_STREQ(ports[0].name, "ttyACM0");
    EXPECT_STREQ(ports[1].name, "ttyS0");
    // Reset so that the check below cannot pass on the 4 left by the first call.
    count = 0;
    ASSERT_EQ(
        jb_ports_list(fake_.sys().c_str(), fake_.dev().c_str(), nullptr, 0, &count, nullptr, nullptr, 0), 0);
    EXPECT_EQ(count, 4u);
}

// A failed listing leaves count as it was, here 99. The last call passes no count and gets
// JB_ERR_ARGUMENT although the directory is still missing, so the arguments are judged before the
// directory is.
TEST(PortsListFailure, NoTtyClassIsRefusedWithTheDirectoryNamed) {
    jb::test::TempDir empty;
    size_t count = 99;
    jb_error_kind kind = JB_ERR_NONE;
    char error[JB_ERROR_TEXT_SIZE] = "";
    jb_port_info port{};
    EXPECT_EQ(jb_ports_list(empty.path.c_str(), nullptr, &port, 1, &count, &kind, error, sizeof error), -1);
    EXPECT_EQ(count, 99u);
    EXPECT_EQ(kind, JB_ERR_NOT_FOUND);
    EXPECT_EQ(std::string(error), "cannot read " + empty.file("class/tty") + ": No such file or directory");
    EXPECT_EQ(jb_ports_list(empty.path.c_str(), nullptr, &port, 1, nullptr, &kind, error, sizeof error), -1);
    EXPECT_EQ(kind, JB_ERR_ARGUMENT);
}

TEST(PortsListFailure, TheDefaultRootsAreTheMachinesOwn) {
    size_t count = 0;
    char error[JB_ERROR_TEXT_SIZE] = "";
    // Whatever this machine has, maybe nothing; /sys/class/tty is there on every Linux.
    EXPECT_EQ(jb_ports_list(nullptr, nullptr, nullptr, 0, &count, nullptr, error, sizeof error), 0) << error;
}

// What jb_ports_find_serial gave: the path, or the refusal's kind and text.
struct Found {
    int result;
    std::string path;
    jb_error_kind kind;
    std::string error;
};

Found find_serial(const FakeSysfs &fake, const char *serial) {
    char path[JB_PORT_PATH_SIZE] = "";
    char error[JB_ERROR_TEXT_SIZE] = "";
    jb_error_kind kind = JB_ERR_NONE;
    const int result = jb_ports_find_serial(fake.sys().c_str(), fake.dev().c_str(), serial, 0, path,
                                            sizeof path, &kind, error, sizeof error);
    return {result, path, kind, error};
}

// The answer is the by-id path and not the ttyACM0 or ttyUSB0 node, whose number can change when
// devices are plugged in again in another order.
TEST_F(PortsList, ASerialNumberFindsTheUsbDeviceWithThatSerialString) {
    const struct {
        const char *serial;
        const char *by_id;
    } cases[] = {{"000417", "usb-Joulebrake_JB-150_000417-if00"},
                 {"A50285BI", "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"}};
    for (const auto &c : cases) {
        const Found found = find_serial(fake_, c.serial);
        EXPECT_EQ(found.result, 0) << c.serial << ": " << found.error;
        EXPECT_EQ(found.path, (fake_.dev() / "serial/by-id" / c.by_id).string()) << c.serial;
    }
}

// The 4 in the message is the number of ports the list gives, so it follows what the fixture adds.
// An empty serial number is a bad argument and not a search without a match.
TEST_F(PortsList, ASerialNumberOfNoPortIsNotFound) {
    const Found found = find_serial(fake_, "999999");
    EXPECT_EQ(found.result, -1);
    EXPECT_EQ(found.kind, JB_ERR_NOT_FOUND);
    EXPECT_EQ(found.error,
              "serial:999999: no load with this serial number on any of the 4 serial ports "
              "(`joulebrake ports --probe` lists what answers)");
    EXPECT_EQ(find_serial(fake_, "").kind, JB_ERR_ARGUMENT);
}

// Two ports with one serial string leave nothing to choose by, so the search refuses instead of
// taking the first. The message names both by their nodes, although ttyACM0 also has a by-id link.
TEST_F(PortsList, ASerialNumberOfTwoPortsIsRefusedWithBothNamed) {
    jb::test::FakeUsbPort twin = jb::test::kAcmPort;
    twin.tty = "ttyACM1";
    twin.location = "1-5";
    twin.by_id = "";
    fake_.add_usb(twin);
    const Found found = find_serial(fake_, "000417");
    EXPECT_EQ(found.result, -1);
    EXPECT_EQ(found.kind, JB_ERR_ARGUMENT);
    EXPECT_EQ(found.error, "serial:000417 is ambiguous: it matches 2 ports, " +
                               fake_.node("ttyACM0").string() + " and " + fake_.node("ttyACM1").string() +
                               "; name one of them by its path");
}

// The CH340 has no serial string: the load behind it is asked for the serial
// number in its information lines.
TEST_F(PortsList, ADeviceWithoutASerialStringIsProbedForTheLoadsOwn) {
    jb::sim::Options options;
    options.info.info_line_2 = "fw 1.4.2 sn 000999";
    jb::sim::Simulator sim(options);
    fake_.point_at("ttyUSB1", sim.slave_path());
    const Found found = find_serial(fake_, "000999");
    EXPECT_EQ(found.result, 0) << found.error;
    EXPECT_EQ(found.path, (fake_.dev() / "serial/by-id/usb-1a86_USB_Serial-if00-port0").string());
    // The same load is there to answer again, but its number is 000999: an answer alone does not
    // make a match.
    EXPECT_EQ(find_serial(fake_, "000998").kind, JB_ERR_NOT_FOUND) << "a load with another serial number";
}

// The holder opens the terminal by its own path and the search arrives through the fake node. Both
// lead to the same terminal, so the hold applies whichever path is used.
TEST_F(PortsList, APortAnotherHandleHoldsIsNeverProbed) {
    jb::sim::Options options;
    options.info.info_line_2 = "fw 1.4.2 sn 000999";
    jb::sim::Simulator sim(options);
    fake_.point_at("ttyUSB1", sim.slave_path());
    jb_device *holder = nullptr;
    ASSERT_EQ(jb_open(&holder, sim.slave_path().c_str(), 0), 0);
    sim.clear_received();
    // The number would match, but the search cannot learn it without asking, so a load in use is
    // reported as not found.
    EXPECT_EQ(find_serial(fake_, "000999").kind, JB_ERR_NOT_FOUND);
    EXPECT_TRUE(sim.received().empty()) << "nothing is sent to a port in use";
    jb_close(holder);
}

// The mark counts in capitals or small letters, and the number is the word after it, so "SN 12-AB"
// gives 12-AB. In the first row the mark is in the second line. A mark with nothing after it gives
// the same empty text as no mark at all.
TEST(CapabilitiesSerial, IsTheWordAfterSnInEitherLine) {
    const struct {
        const char *line_1, *line_2, *serial;
    } cases[] = {{"JB-150 electronic load", "fw 1.4.2 sn 000417", "000417"},
                 {"JB-150 SN 12-AB", "fw 2", "12-AB"},
                 {"JB-150 electronic load", "fw 1.4.2", ""},
                 {"JB-150", "fw 1.4.2 sn", ""}};
    for (const auto &c : cases) {
        jb_capabilities caps{};
        std::snprintf(caps.info_line_1, sizeof caps.info_line_1, "%s", c.line_1);
        std::snprintf(caps.info_line_2, sizeof caps.info_line_2, "%s", c.line_2);
        // The "x" shows in the rows without a number that the function does write an empty text.
        char serial[JB_PORT_TEXT_SIZE] = "x";
        jb_capabilities_serial(&caps, serial, sizeof serial);
        EXPECT_STREQ(serial, c.serial) << c.line_1 << " / " << c.line_2;
    }
}

}  // namespace

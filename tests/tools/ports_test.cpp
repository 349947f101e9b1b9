// joulebrake ports as a process: the list from a fake sysfs, --json, an
// empty machine, and --probe with the simulator behind one of the ports; and
// the other commands on a load named by its serial number.
#include <gtest/gtest.h>
#include <grp.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fake_sysfs.h"
#include "joulebrake/link.h"
#include "tool_run.h"

namespace {

using jb::test::FakeSysfs;
using jb::test::has;
using jb::test::Json;
using jb::test::json_lines;
using jb::test::tool;

// Both roots point into the fake tree, so the ports of the machine running the test cannot get
// into the result. The extra options go last; with none given the command is the plain listing.
std::vector<std::string> ports_command(const FakeSysfs &fake, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"ports", "--sysfs-root", fake.sys().string(), "--dev-root",
                                     fake.dev().string()};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Five ports stand in the fake tree: three USB ones and two UARTs. googletest builds a new fixture
// object for each test, so a test may replace a node or add a port without the next one seeing it.
class ToolPorts : public ::testing::Test {
protected:
    void SetUp() override {
        fake_.add_usb(jb::test::kAcmPort);
        fake_.add_usb(jb::test::kFtdiPort);
        fake_.add_usb(jb::test::kCh340Port);
        fake_.add_uart("ttyS0", "4");
        // The listing tests expect four ports out of the five added. This one, added with "0"
        // where ttyS0 has "4", must stay out of the list.
        fake_.add_uart("ttyS1", "0");
    }
    // Gives the path the tool should print as a port's stable name. It needs a port whose by_id is
    // filled in: with an empty one the result is just the directory with a slash at its end.
    std::string by_id(const jb::test::FakeUsbPort &port) const {
        return (fake_.dev() / "serial/by-id" / port.by_id).string();
    }
    FakeSysfs fake_;
};

// The whole output is compared, so a changed space or one port too many fails the test. The ports
// come in the order of their names, ttyS0 between ttyACM0 and ttyUSB0, although the fixture adds
// ttyS0 after the USB ports.
TEST_F(ToolPorts, ListsEachPortByItsStableNameWithItsUsbDeviceAndDriver) {
    const auto r = tool(ports_command(fake_));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string acm = by_id(jb::test::kAcmPort), ftdi = by_id(jb::test::kFtdiPort),
                      ch340 = by_id(jb::test::kCh340Port);
    // A port with a by-id link is headed by that link and has its node on a "port" line. ttyS0 has
    // no link, so its node is the heading and the "port" and "usb" lines drop out. A device
    // without a serial string loses the word "serial" too, as ttyUSB1 shows.
    const std::string expected = acm + "\n  port     " + fake_.node("ttyACM0").string() +
                                 "\n"
                                 "  usb      0483:5740  Joulebrake  JB-150  serial 000417  at 1-2\n"
                                 "  driver   cdc_acm\n"
                                 "  access   yes\n" +
                                 fake_.node("ttyS0").string() +
                                 "\n"
                                 "  driver   serial8250\n"
                                 "  access   yes\n" +
                                 ftdi + "\n  port     " + fake_.node("ttyUSB0").string() +
                                 "\n"
                                 "  usb      0403:6001  FTDI  FT232R USB UART  serial A50285BI  at 1-3.1\n"
                                 "  driver   ftdi_sio\n"
                                 "  access   yes\n" +
                                 ch340 + "\n  port     " + fake_.node("ttyUSB1").string() +
                                 "\n"
                                 "  usb      1a86:7523  USB Serial  at 1-4\n"
                                 "  driver   ch341\n"
                                 "  access   yes\n";
    EXPECT_EQ(r.out, expected);
}

TEST_F(ToolPorts, JsonHoldsEveryPortInOneObject) {
    const auto r = tool(ports_command(fake_, {"--json"}));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<Json> objects = json_lines(r.out);
    // This stops the test before the indexing below if the tool printed nothing or one object per
    // port.
    ASSERT_EQ(objects.size(), 1u) << r.out;
    EXPECT_EQ(objects[0]["type"], "ports");
    const Json &ports = objects[0]["ports"];
    ASSERT_EQ(ports.size(), 4u);
    // The first port is compared as a whole object, so a key that is added, lost or renamed shows
    // up here. The other ports are checked just where they differ.
    EXPECT_EQ(ports[0],
              Json::parse(R"({"name":"ttyACM0","device_path":")" + fake_.node("ttyACM0").string() +
                          R"(","by_id_path":")" + by_id(jb::test::kAcmPort) +
                          R"(","driver":"cdc_acm","usb":true,"vendor_id":"0483","product_id":"5740",)"
                          R"("manufacturer":"Joulebrake","product":"JB-150","serial":"000417",)"
                          R"("location":"1-2","accessible":true})"));
    EXPECT_EQ(ports[1]["name"], "ttyS0");
    EXPECT_EQ(ports[1]["usb"], false);
    // Absence has two forms for a port that is not USB: by_id_path is there and null, while the
    // USB keys such as vendor_id are not there at all.
    EXPECT_TRUE(ports[1]["by_id_path"].is_null());
    EXPECT_FALSE(ports[1].contains("vendor_id"));
    EXPECT_EQ(ports[2]["driver"], "ftdi_sio");
    EXPECT_EQ(ports[3]["driver"], "ch341");
    // A USB device without a serial string keeps the key with an empty text. That sets it apart
    // from a port that is not USB.
    EXPECT_EQ(ports[3]["serial"], "");
}

// Finding no ports is a result and not a failure: the status is 0 in both forms, and the JSON
// still has its "ports" array, so a reader can loop over it without a special case.
TEST(ToolPortsNone, SaysThereAreNone) {
    const FakeSysfs empty;
    auto r = tool(ports_command(empty));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "no serial ports found\n");
    r = tool(ports_command(empty, {"--json"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"type\":\"ports\",\"ports\":[]}\n");
}

// The temporary directory exists but nothing makes "sys" inside it. A wrong root must end with
// status 1 and name the directory that could not be read, and not pass for a machine without
// ports.
TEST(ToolPortsNone, ANonexistentSysfsIsAFailureThatNamesIt) {
    const jb::test::TempDir nothing;
    const auto r = tool({"ports", "--sysfs-root", nothing.file("sys")});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "cannot read " + nothing.file("sys") + "/class/tty")) << r.err;
}

TEST_F(ToolPorts, ProbeIdentifiesTheLoadAndTellsWhyTheOthersAreNone) {
    jb::sim::Simulator sim;
    // create_symlink throws if the name is taken, so the node has to go first. The USB attributes
    // in the fake sysfs stay as they were: the tool lists the same device, but opening its node
    // reaches the simulator.
    std::filesystem::remove(fake_.node("ttyACM0"));
    std::filesystem::create_symlink(sim.path(), fake_.node("ttyACM0"));

    auto r = tool(ports_command(fake_, {"--probe"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "  probe    Joulebrake: JB-150 electronic load / fw 1.4.2 sn 000417\n")) << r.out;
    // The other nodes are not terminals, so tcgetattr fails with ENOTTY, whose text this is. Such
    // a port gets its reason on the probe line, and the command as a whole still succeeds.
    EXPECT_TRUE(has(r.out, "  probe    no load (tcgetattr failed: Inappropriate ioctl for device)\n"))
        << r.out;
    // The serial number 000417 is also among the port's USB attributes, so the text alone would
    // not prove that the load was asked. Bytes received by the simulator do.
    EXPECT_FALSE(sim.received().empty());

    r = tool(ports_command(fake_, {"--probe", "--json"}));
    ASSERT_EQ(r.status, 0) << r.err;
    // Held by value: the list json_lines returns is gone at the end of this statement, and a
    // reference into it would dangle. The at(0) throws on empty output, which fails the test
    // cleanly.
    const Json ports = json_lines(r.out).at(0)["ports"];
    // The second info line is expected both as it came and taken apart: "fw 1.4.2 sn 000417" gives
    // firmware 1.4.2 and serial 000417.
    EXPECT_EQ(ports[0]["probe"], Json::parse(R"({"load":true,"info_line_1":"JB-150 electronic load",)"
                                             R"("info_line_2":"fw 1.4.2 sn 000417","model":"JB-150",)"
                                             R"("serial":"000417","firmware":"1.4.2"})"));
    // Index 2 is ttyUSB0, since ttyS0 comes before it. Its kind is "io", while a port held by
    // another program has the kind "busy".
    EXPECT_EQ(ports[2]["probe"]["load"], false);
    EXPECT_EQ(ports[2]["probe"]["error_kind"], "io");
}

// A one-shot command (info) opens the port itself; watch goes through the controller.
TEST_F(ToolPorts, ASerialNumberNamesTheLoadForEveryKindOfCommand) {
    jb::sim::Simulator sim;
    // The serial number to be looked up belongs to ttyACM0 in the fake tree, so pointing this node
    // at the simulator makes the name lead to a load that answers.
    fake_.point_at("ttyACM0", sim.slave_path());
    const std::vector<std::string> roots = {"--sysfs-root", fake_.sys().string(), "--dev-root",
                                            fake_.dev().string()};
    // The count makes watch end by itself after one reading, so the call to the tool returns.
    const std::vector<std::string> commands[] = {{"info", "serial:000417"},
                                                 {"watch", "serial:000417", "--count", "1"}};
    // Each command is taken as a copy because the two roots are appended to it.
    for (std::vector<std::string> args : commands) {
        args.insert(args.end(), roots.begin(), roots.end());
        const auto r = tool(args);
        EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
        // For info the firmware line must have come from the load. The reading that watch prints
        // is not fixed here, so the test just looks for the unit of a voltage.
        EXPECT_TRUE(has(r.out, args[0] == "info" ? "fw 1.4.2 sn 000417" : "V")) << args[0] << ": " << r.out;
    }
    EXPECT_FALSE(sim.received().empty());

    // No port in the tree has this serial number. The failure has status 1 and repeats the name as
    // the user typed it.
    auto r = tool(
        {"info", "serial:999999", "--sysfs-root", fake_.sys().string(), "--dev-root", fake_.dev().string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "serial:999999: no load with this serial number")) << r.err;

    // A second device with the same serial number on another port and at another USB location. Its
    // by_id is emptied because a directory can hold a link name once, and the first device has it.
    jb::test::FakeUsbPort twin = jb::test::kAcmPort;
    twin.tty = "ttyACM1";
    twin.location = "1-5";
    twin.by_id = "";
    fake_.add_usb(twin);
    r = tool({"watch", "serial:000417", "--count", "1", "--sysfs-root", fake_.sys().string(), "--dev-root",
              fake_.dev().string()});
    // With two matches the tool must not pick one, since it could then drive the wrong load. It
    // names both nodes, so the user can choose by path.
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "serial:000417 is ambiguous: it matches 2 ports, " +
                               fake_.node("ttyACM0").string() + " and " + fake_.node("ttyACM1").string()))
        << r.err;
}

// The test process itself plays the other program: it keeps the simulator's port open while the
// tool probes the same port through the fake tree.
TEST_F(ToolPorts, ProbeLeavesAPortAnotherProgramHoldsAlone) {
    jb::sim::Simulator sim;
    std::filesystem::remove(fake_.node("ttyACM0"));
    std::filesystem::create_symlink(sim.path(), fake_.node("ttyACM0"));
    jb_device *holder = nullptr;
    ASSERT_EQ(jb_open(&holder, sim.path().c_str(), 0), 0);
    // Whatever the holder's own opening put on the wire is dropped here, so the check for silence
    // at the end speaks of the time after it.
    sim.clear_received();

    const auto r = tool(ports_command(fake_, {"--probe", "--json"}));
    // The holder has to stay open until the tool has finished, or the port would be free. It is
    // closed before the first ASSERT, which would return from the test and leave the handle open.
    jb_close(holder);
    ASSERT_EQ(r.status, 0) << r.err;
    const Json probe = json_lines(r.out).at(0)["ports"][0]["probe"];
    EXPECT_EQ(probe["load"], false);
    EXPECT_EQ(probe["error_kind"], "busy");
    // This is read after jb_close, so it also expects closing the holder to send nothing.
    EXPECT_TRUE(sim.received().empty()) << "nothing was sent to a port another program holds";
}

// ---- --udev-rule ----

TEST_F(ToolPorts, UdevRuleComesFromTheDevicesOwnAttributes) {
    // The three cases also cover the three ways to name a port: the by-id link, the bare tty name
    // and the path of the node. With a serial string the rule matches on it and uses it for the
    // link name; without one the match is left out and the link takes udev's %k, the kernel's name
    // for the device.
    const struct {
        std::string port;  // as the user names it
        std::string rule;  // the rule's last line
    } cases[] = {
        {by_id(jb::test::kAcmPort),
         R"(SUBSYSTEM=="tty", ATTRS{idVendor}=="0483", ATTRS{idProduct}=="5740", ATTRS{serial}=="000417", )"
         R"(GROUP="dialout", MODE="0660", TAG+="uaccess", SYMLINK+="joulebrake/000417", ENV{ID_MM_DEVICE_IGNORE}="1")"},
        {"ttyUSB0",
         R"(SUBSYSTEM=="tty", ATTRS{idVendor}=="0403", ATTRS{idProduct}=="6001", ATTRS{serial}=="A50285BI", )"
         R"(GROUP="dialout", MODE="0660", TAG+="uaccess", SYMLINK+="joulebrake/A50285BI", )"
         R"(ENV{ID_MM_DEVICE_IGNORE}="1")"},
        {fake_.node("ttyUSB1").string(),
         R"(SUBSYSTEM=="tty", ATTRS{idVendor}=="1a86", ATTRS{idProduct}=="7523", )"
         R"(GROUP="dialout", MODE="0660", TAG+="uaccess", SYMLINK+="joulebrake/%k", ENV{ID_MM_DEVICE_IGNORE}="1")"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.port);
        const auto r = tool(ports_command(fake_, {"--udev-rule", c.port}));
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> lines = jb::test::lines_of(r.out);
        ASSERT_FALSE(lines.empty());
        // The rule is the last line of the output; the advice on where to put it and how to load
        // it comes before it.
        EXPECT_EQ(lines.back(), c.rule);
        EXPECT_TRUE(has(r.out, "/etc/udev/rules.d/")) << r.out;
        EXPECT_TRUE(has(r.out, "udevadm control --reload && sudo udevadm trigger")) << r.out;
    }
    // Vendor and product id alone fit each device of the same model, so two of them plugged in
    // would both match. The output has to say so next to the rule.
    const auto r = tool(ports_command(fake_, {"--udev-rule", "ttyUSB1"}));
    EXPECT_TRUE(
        has(r.out, "# USB Serial, found on " + fake_.node("ttyUSB1").string() +
                       "\n# It has no serial string: the rule matches every device with these ids.\n"))
        << r.out;
}

// The rules above match on USB ids, and a built-in UART has none. The tool has to refuse instead
// of printing a rule that matches nothing or too much.
TEST_F(ToolPorts, UdevRuleRefusesAPortNoRuleCanRecognise) {
    auto r = tool(ports_command(fake_, {"--udev-rule", "ttyS0"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "joulebrake: " + fake_.node("ttyS0").string() +
                         ": not a USB device, so no rule can recognise it\n");
    // Standard output stays empty on a refusal, so a user who redirects it into a rules file does
    // not install half a rule.
    EXPECT_EQ(r.out, "");
    // No such port is in the tree, so there is no node to name and the message repeats the user's
    // own word.
    r = tool(ports_command(fake_, {"--udev-rule", "ttyACM7"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "joulebrake: ttyACM7: no such serial port (`joulebrake ports` lists them)\n");
}

// systemd 253 and later check a rules file with `udevadm verify`.
TEST_F(ToolPorts, UdevRulePassesUdevadmVerify) {
    const char *udevadm = nullptr;
    // The loop does not stop at the first hit, so the last of the four paths that can be executed
    // is the one used.
    for (const char *path : {"/usr/bin/udevadm", "/bin/udevadm", "/usr/sbin/udevadm", "/sbin/udevadm"})
        if (access(path, X_OK) == 0) udevadm = path;
    if (udevadm == nullptr) GTEST_SKIP() << "no udevadm on this machine: the rule is not checked by udev";
    // Asking for the help of "verify" shows whether this udevadm knows the command. An older one
    // fails on it, and the test is then skipped, because its failure would say nothing about the
    // rule.
    if (jb::test::run_process({udevadm, "verify", "--help"}).status != 0)
        GTEST_SKIP() << udevadm
                     << " has no verify command (systemd before 253): the rule is not checked by udev";
    const auto r = tool(ports_command(fake_, {"--udev-rule", "ttyACM0"}));
    ASSERT_EQ(r.status, 0) << r.err;
    const jb::test::TempDir dir;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before udevadm reads it. The whole output is written, so the lines around the rule must also
    // be valid in a rules file.
    std::ofstream(dir.file("70-joulebrake.rules")) << r.out;
    const auto verified = jb::test::run_process({udevadm, "verify", dir.file("70-joulebrake.rules")});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
}

// ---- why a port cannot be opened ----

std::string own_process_name() {
    std::string name;
    // Linux cuts this name to 15 characters, so a test binary with a longer name is expected in
    // its cut form. getline also takes off the newline that ends the file.
    std::getline(std::ifstream("/proc/self/comm"), name);
    return name;
}

// The port is held by the test process, so the PID and the name in the message must be its own.
TEST(ToolOpenRefused, APortInUseNamesTheProcessThatHoldsIt) {
    jb::sim::Simulator sim;
    jb_device *holder = nullptr;
    ASSERT_EQ(jb_open(&holder, sim.path().c_str(), 0), 0);
    const std::string held = "port already in use; held by PID " + std::to_string(getpid()) + " (" +
                             own_process_name() + ")\n";
    // Both commands run while the holder is open. read must print just this message; for watch it
    // is enough that the message is in its error output.
    const auto read = tool({"read", sim.path()});
    const auto watch = tool({"watch", sim.path(), "--count", "1"});
    jb_close(holder);
    EXPECT_EQ(read.status, 1);
    EXPECT_EQ(read.err, "joulebrake: " + sim.path() + ": " + held);
    EXPECT_EQ(watch.status, 1);
    EXPECT_TRUE(has(watch.err, held)) << watch.err;
}

// A port of group dialout, mode 0660, and the tool run by a user outside the
// group: as root, nobody through setpriv; as anyone else, the user itself
// with a port of mode 0.
struct Unprivileged {
    // Empty when the tests do not run as root; the command then runs as it is.
    std::vector<std::string> prefix;  // what runs the tool
    // The number of the group, as text, if the system has no name for it.
    std::string group;                // what the message must name
};

// Takes away the right to open the port and returns how to run the tool so that this counts. Mode
// 0 shuts out an ordinary user even from a file of their own, but root passes over mode bits and
// must first become another user.
Unprivileged unprivileged(const std::filesystem::path &port) {
    namespace fs = std::filesystem;
    if (geteuid() != 0) {
        fs::permissions(port, fs::perms::none);
        // A new file normally gets the effective group of the process that made it, so this is the
        // group the tool should find on the port.
        const group *own = getgrgid(getegid());
        return {{}, own != nullptr ? own->gr_name : std::to_string(getegid())};
    }
    const group *dialout = getgrnam("dialout");
    // On a system without a dialout group the port gets the number 20, and the message is then
    // expected to name "20".
    const gid_t gid = dialout != nullptr ? dialout->gr_gid : 20;
    // The ASSERT macros return without a value and so cannot be used in this function. The failure
    // is recorded and the function goes on.
    if (chown(port.c_str(), 0, gid) != 0) ADD_FAILURE() << "chown " << port;
    // User 65534 is neither the owner nor in the group, so the bits for others apply, and those
    // are all off.
    fs::permissions(port, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::group_write);
    // Walks from the port's directory up to the root and opens up those directories whose name
    // begins with "jb-test.". Others on the way, such as /tmp, keep their rights.
    for (fs::path dir = port.parent_path(); dir != dir.root_path(); dir = dir.parent_path()) {
        std::error_code ignored;  // nobody must reach the port and the fake tree
        if (dir.filename().string().rfind("jb-test.", 0) == 0) fs::permissions(dir, fs::perms::all, ignored);
    }
    // Without --clear-groups the tool would keep root's supplementary groups, and if dialout were
    // among them the port would open after all.
    return {{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"},
            dialout != nullptr ? "dialout" : "20"};
}

TEST(ToolOpenRefused, NoRightToThePortSaysWhichGroupToJoinAndHow) {
    // An ordinary user needs no setpriv, so the test is skipped just for root without it.
    if (geteuid() == 0 && access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "running as root, which may open any port, and no setpriv to drop the rights with";
    FakeSysfs fake;
    fake.add_usb(jb::test::kAcmPort);
    const std::filesystem::path port = fake.node("ttyACM0");
    // The node must exist by now, and its rights must be changed before the tool is first run.
    const Unprivileged as = unprivileged(port);
    const std::string hint = "(the port belongs to group " + as.group + ": join it with `sudo usermod -aG " +
                             as.group + " $USER`, then log in again)";

    // The prefix has to come before the tool's own command line, so the command is put together
    // here and handed to run_process instead of using tool().
    std::vector<std::string> read = as.prefix;
    for (const std::string &arg : jb::test::command({"read", port.string()})) read.push_back(arg);
    const auto r = jb::test::run_process(read, jb::test::kNoPortVariable);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "joulebrake: " + port.string() + ": open failed: Permission denied " + hint + "\n");

    // Listing does not need the right to open a port: the command ends with status 0 and gives the
    // reason on the port's access line, worded as part of a list and not as an error.
    std::vector<std::string> list = as.prefix;
    for (const std::string &arg : jb::test::command(ports_command(fake))) list.push_back(arg);
    const auto listed = jb::test::run_process(list, jb::test::kNoPortVariable);
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_TRUE(has(listed.out, "  access   no: the port belongs to group " + as.group +
                                    "; join it with `sudo usermod -aG " + as.group + " $USER`, then log in again\n"))
        << listed.out;
}

}  // namespace

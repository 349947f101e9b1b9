// A small /sys and /dev in a scratch directory, laid out as the kernel and
// udev lay out the real ones: class/tty entries linking into a device tree,
// USB devices with their attributes, interfaces with driver links, nodes
// under dev/ and udev's serial/by-id links to them.
#ifndef JOULEBRAKE_TESTS_SUPPORT_FAKE_SYSFS_H
#define JOULEBRAKE_TESTS_SUPPORT_FAKE_SYSFS_H

#include <filesystem>
#include <fstream>
#include <string>

#include "temp_dir.h"

namespace jb::test {

struct FakeUsbPort {
    std::string tty;                 // "ttyACM0"
    std::string driver;              // "cdc_acm"
    bool bridge = false;             // a usb-serial bridge: the tty sits below a port device of its own
    std::string location;            // "1-2"
    std::string vendor, product_id;  // "0483", "5740"
    std::string manufacturer, product, serial;  // empty: the attribute is absent
    std::string by_id;                          // the link's name under dev/serial/by-id, empty for none
};

// The CDC-ACM device, the FTDI and CH340 bridges and the motherboard UART
// that the tests describe.
inline const FakeUsbPort kAcmPort{
    "ttyACM0", "cdc_acm",    false,    "1-2",    "0483",
    "5740",    "Joulebrake", "JB-150", "000417", "usb-Joulebrake_JB-150_000417-if00"};
inline const FakeUsbPort kFtdiPort{"ttyUSB0",  "ftdi_sio",
                                   true,       "1-3.1",
                                   "0403",     "6001",
                                   "FTDI",     "FT232R USB UART",
                                   "A50285BI", "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"};
inline const FakeUsbPort kCh340Port{
    "ttyUSB1", "ch341", true, "1-4", "1a86", "7523", "", "USB Serial", "", "usb-1a86_USB_Serial-if00-port0"};

class FakeSysfs {
public:
    FakeSysfs() {
        std::filesystem::create_directories(sys() / "class" / "tty");
        std::filesystem::create_directories(dev() / "serial" / "by-id");
    }

    std::filesystem::path sys() const { return dir_.path / "sys"; }
    std::filesystem::path dev() const { return dir_.path / "dev"; }

    void add_usb(const FakeUsbPort &port) {
        namespace fs = std::filesystem;
        const fs::path usb = sys() / "devices/pci0000:00/0000:00:14.0/usb1" / port.location;
        const fs::path interface = usb / (port.location + ":1.0");
        fs::create_directories(interface);
        write(usb / "idVendor", port.vendor);
        write(usb / "idProduct", port.product_id);
        if (!port.manufacturer.empty()) write(usb / "manufacturer", port.manufacturer);
        if (!port.product.empty()) write(usb / "product", port.product);
        if (!port.serial.empty()) write(usb / "serial", port.serial);
        bind(interface, "usb", port.driver);
        fs::path device = interface;
        if (port.bridge) {
            device = interface / port.tty;
            fs::create_directories(device);
            bind(device, "usb-serial", port.driver);
        }
        add_tty(port.tty, device);
        if (!port.by_id.empty()) by_id(port.by_id, port.tty);
    }

    // A UART of the platform's serial8250 driver, below the serial core's
    // controller and port devices as Linux 6.5 and later have them; type
    // "0" is a slot the kernel found no chip in.
    void add_uart(const std::string &tty, const std::string &type) {
        namespace fs = std::filesystem;
        const fs::path chip = sys() / "devices/platform/serial8250";
        const std::string number = tty.substr(tty.find_first_of("0123456789"));
        const fs::path controller = chip / ("serial8250:" + number);
        const fs::path port = controller / ("serial8250:" + number + ".0");
        fs::create_directories(port);
        bind(chip, "platform", "serial8250");
        bind(controller, "serial-base", "ctrl");
        bind(port, "serial-base", "port");
        for (const fs::path &device : {controller, port})
            fs::create_directory_symlink(sys() / "bus/serial-base", device / "subsystem");
        add_tty(tty, port);
        write(port / "tty" / tty / "type", type);
    }

    // A tty with no device behind it, as a virtual console.
    void add_console(const std::string &tty) {
        const std::filesystem::path entry = sys() / "devices/virtual/tty" / tty;
        std::filesystem::create_directories(entry);
        std::filesystem::create_directory_symlink(entry, sys() / "class/tty" / tty);
    }

    void by_id(const std::string &link, const std::string &tty) const {
        std::filesystem::create_symlink("../../" + tty, dev() / "serial/by-id" / link);
    }

    // The node is a plain file (permissions are what a test sets) unless
    // the test points it at a pty.
    std::filesystem::path node(const std::string &tty) const { return dev() / tty; }

    // The node becomes a link to a pty, as if the device were the load behind it.
    void point_at(const std::string &tty, const std::string &pty) const {
        std::filesystem::remove(node(tty));
        std::filesystem::create_symlink(pty, node(tty));
    }

    // The cable is pulled: the USB device, its tty, the node and the by-id link go.
    void unplug(const FakeUsbPort &port) const {
        namespace fs = std::filesystem;
        if (!port.by_id.empty()) fs::remove(dev() / "serial/by-id" / port.by_id);
        fs::remove(node(port.tty));
        fs::remove(sys() / "class/tty" / port.tty);
        fs::remove_all(sys() / "devices/pci0000:00/0000:00:14.0/usb1" / port.location);
    }

private:
    static void write(const std::filesystem::path &file, const std::string &text) {
        std::ofstream(file) << text << "\n";
    }

    void bind(const std::filesystem::path &device, const std::string &bus, const std::string &driver) const {
        const std::filesystem::path target = sys() / "bus" / bus / "drivers" / driver;
        std::filesystem::create_directories(target);
        if (!std::filesystem::is_symlink(device / "driver"))
            std::filesystem::create_directory_symlink(target, device / "driver");
    }

    void add_tty(const std::string &tty, const std::filesystem::path &device) const {
        const std::filesystem::path entry = device / "tty" / tty;
        std::filesystem::create_directories(entry);
        std::filesystem::create_directory_symlink(device, entry / "device");
        write(entry / "dev", "166:0");
        std::filesystem::create_directory_symlink(entry, sys() / "class/tty" / tty);
        std::ofstream(node(tty)).flush();
    }

    TempDir dir_;
};

}  // namespace jb::test

#endif

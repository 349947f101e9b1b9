// The serial ports of the machine, read from sysfs: each tty with a device
// behind it, the USB device above that device when there is one, the udev
// link that names it, and whether this process may open it.
#include "joulebrake/ports.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "../common/text.h"
#include "link_internal.h"

namespace fs = std::filesystem;

namespace {

using jb::detail::copy_text;

// The first line of a sysfs attribute, trailing white space dropped; "" when unreadable.
std::string attribute(const fs::path &file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    return line;
}

uint16_t hex_attribute(const fs::path &file) {
    const std::string text = attribute(file);
    uint16_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value, 16);
    return value;
}

// The last part of the path a link points at ("cdc_acm"), "" without one.
std::string link_name(const fs::path &link) {
    std::error_code error;
    const fs::path target = fs::read_symlink(link, error);
    return error ? std::string() : target.filename().string();
}

std::string driver_of(const fs::path &device) {
    return link_name(device / "driver");
}

// The driver of a port that is not USB. Since Linux 6.5 a UART's tty hangs
// from two devices of the serial core's own bus ("serial-base": the
// controller and the port, bound to drivers "ctrl" and "port"); the chip's
// driver (serial8250, pl011, ...) is that of the device above them.
std::string uart_driver_of(const fs::path &sysfs_root, fs::path device) {
    while (link_name(device / "subsystem") == "serial-base" && device.parent_path() != sysfs_root)
        device = device.parent_path();
    return driver_of(device);
}

// ttyACM2 before ttyACM10: the name's trailing number compared as a number.
bool name_order(const std::string &a, const std::string &b) {
    const auto split = [](const std::string &name) {
        std::size_t digits = name.size();
        while (digits > 0 && name[digits - 1] >= '0' && name[digits - 1] <= '9') --digits;
        unsigned long number = 0;
        std::from_chars(name.data() + digits, name.data() + name.size(), number);
        return std::make_pair(name.substr(0, digits), number);
    };
    const auto left = split(a), right = split(b);
    return left != right ? left < right : a < b;
}

// Where the udev links under DEV_ROOT/serial/by-id lead: the node's real
// path to the link's own path, the first in name order where two lead to one.
std::map<fs::path, std::string> by_id_links(const fs::path &dev_root) {
    std::map<fs::path, std::string> links;
    std::error_code error;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(dev_root / "serial" / "by-id", error), end; !error && it != end;
         it.increment(error))
        entries.push_back(it->path());
    std::sort(entries.begin(), entries.end());
    for (const fs::path &link : entries) {
        const fs::path node = fs::canonical(link, error);
        if (!error) links.emplace(node, link.string());
    }
    return links;
}

// The USB fields, from the first directory above the tty's device that has
// an idVendor; the driver is the one bound to the interface just below it.
void describe_usb(const fs::path &sysfs_root, const fs::path &device, jb_port_info &port) {
    for (fs::path below = device, at = device; at != sysfs_root && at.has_relative_path();
         below = at, at = at.parent_path()) {
        if (!fs::exists(at / "idVendor")) continue;
        port.usb = true;
        port.vendor_id = hex_attribute(at / "idVendor");
        port.product_id = hex_attribute(at / "idProduct");
        copy_text(port.manufacturer, attribute(at / "manufacturer").c_str());
        copy_text(port.product, attribute(at / "product").c_str());
        copy_text(port.serial, attribute(at / "serial").c_str());
        copy_text(port.location, at.filename().c_str());
        if (const std::string driver = driver_of(below); !driver.empty())
            copy_text(port.driver, driver.c_str());
        return;
    }
}

void describe_access(jb_port_info &port) {
    port.accessible = access(port.device_path, R_OK | W_OK) == 0;
    if (port.accessible) return;
    port.access_error = errno;
    // The group's number: its name is the caller's to look up (the group
    // database is a file no call here names).
    struct stat node {};
    if ((port.access_error == EACCES || port.access_error == EPERM) && stat(port.device_path, &node) == 0)
        port.group_id = node.st_gid;
}

// The port behind the class/tty entry, or false when it is not a port: no
// device (a virtual console, ptmx), or a UART slot with no chip (type 0).
bool describe(const fs::path &sysfs_root, const fs::path &dev_root, const fs::path &entry,
              const std::map<fs::path, std::string> &links, jb_port_info &port) {
    std::error_code error;
    const fs::path device = fs::canonical(entry / "device", error);
    if (error) return false;
    if (fs::exists(entry / "type") && attribute(entry / "type") == "0") return false;
    port = jb_port_info{};
    port.group_id = -1;
    const std::string name = entry.filename().string();
    copy_text(port.name, name.c_str());
    const fs::path node = dev_root / name;
    copy_text(port.device_path, node.c_str());
    const fs::path real_node = fs::canonical(node, error);
    if (const auto link = links.find(error ? node : real_node); link != links.end())
        copy_text(port.by_id_path, link->second.c_str());
    copy_text(port.driver, uart_driver_of(sysfs_root, device).c_str());
    describe_usb(sysfs_root, device, port);
    describe_access(port);
    return true;
}

int list_ports(const char *sysfs_root, const char *dev_root, jb_port_info *ports, std::size_t capacity,
               std::size_t *count, jb_error_kind *kind, char *error, std::size_t error_size) {
    std::error_code failure;
    const fs::path given_root = sysfs_root != nullptr ? sysfs_root : "/sys";
    const fs::path sys = fs::canonical(given_root, failure);
    const fs::path class_tty = sys / "class" / "tty";
    std::vector<std::string> names;
    if (!failure) {
        for (fs::directory_iterator it(class_tty, failure), end; !failure && it != end; it.increment(failure))
            names.push_back(it->path().filename().string());
    }
    if (failure) {
        const std::string text =
            "cannot read " + (given_root / "class" / "tty").string() + ": " + failure.message();
        jb::detail::hand_out_failure(jb_errno_kind(failure.value()), text.c_str(), kind, error, error_size);
        return -1;
    }
    std::sort(names.begin(), names.end(), name_order);
    const fs::path dev = dev_root != nullptr ? dev_root : "/dev";
    const std::map<fs::path, std::string> links = by_id_links(dev);
    std::size_t found = 0;
    for (const std::string &name : names) {
        jb_port_info port;
        if (!describe(sys, dev, class_tty / name, links, port)) continue;
        if (found < capacity) ports[found] = port;
        ++found;
    }
    *count = found;
    return 0;
}

}  // namespace

extern "C" {

int jb_ports_list(const char *sysfs_root, const char *dev_root, jb_port_info *ports, std::size_t capacity,
                  std::size_t *count, jb_error_kind *kind, char *error, std::size_t error_size) {
    if (count == nullptr || (ports == nullptr && capacity > 0)) {
        jb::detail::hand_out_failure(JB_ERR_ARGUMENT, "no room for the count or the ports", kind, error,
                                     error_size);
        return -1;
    }
    try {
        return list_ports(sysfs_root, dev_root, ports, capacity, count, kind, error, error_size);
    } catch (const std::exception &) {  // std::bad_alloc, from a path or a name
        jb::detail::hand_out_failure(JB_ERR_RESOURCE, "out of memory", kind, error, error_size);
        return -1;
    }
}

}  // extern "C"

// The serial ports of the machine, read from sysfs: each tty with a device
// behind it, the USB device above that device when there is one, the udev
// link that names it, and whether this process may open it; and the port of
// a load named by its serial number.
#include "joulebrake/ports.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "../common/text.h"
#include "link_internal.h"
#include "serial_name.h"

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

// Whether an attribute is there; one that cannot be looked at (a link loop,
// no right to the directory) is as absent as attribute() finds it unreadable.
// The throwing fs::exists would turn it into a failure of the whole list.
bool has_attribute(const fs::path &file) {
    std::error_code error;
    return fs::exists(file, error);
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
        if (!has_attribute(at / "idVendor")) continue;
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
    if (has_attribute(entry / "type") && attribute(entry / "type") == "0") return false;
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

// Every port, however many there are (one may come between two calls).
int all_ports(const char *sysfs_root, const char *dev_root, std::vector<jb_port_info> &ports,
              jb_error_kind *kind, char *error, std::size_t error_size) {
    for (;;) {
        std::size_t count = 0;
        if (list_ports(sysfs_root, dev_root, ports.data(), ports.size(), &count, kind, error, error_size) !=
            0)
            return -1;
        const bool complete = count <= ports.size();
        ports.resize(count + (complete ? 0 : 4));
        if (complete) return 0;
    }
}

struct DeviceCloser {
    void operator()(jb_device *device) const noexcept { jb_close(device); }
};

// The serial number the load on port states; "" when no load answers there
// (a port another process holds is refused by the lock before anything is
// sent). stopped: the pause was cut short.
std::string probed_serial(const jb_port_info &port, int pause_ms, const jb_open_pause *pause, bool &stopped) {
    jb_device *opened = nullptr;
    jb_error_kind kind = JB_ERR_NONE;
    if (jb_open_paused(&opened, port.device_path, pause_ms, pause, &kind, nullptr, 0) != 0) {
        stopped = kind == JB_ERR_STOPPING;
        return {};
    }
    const std::unique_ptr<jb_device, DeviceCloser> device(opened);
    jb_capabilities caps;
    if (jb_identify(device.get()) != 0 || jb_query_capabilities(device.get(), &caps) != 0) return {};
    char serial[JB_PORT_TEXT_SIZE];
    jb_capabilities_serial(&caps, serial, sizeof serial);
    return serial;
}

int find_serial(const char *sysfs_root, const char *dev_root, const std::string &serial, int pause_ms,
                const jb_open_pause *pause, char *path, std::size_t path_size, jb_error_kind *kind,
                char *error, std::size_t error_size) {
    const std::string name = JB_SERIAL_NAME_PREFIX + serial;
    const auto refuse = [&](jb_error_kind failure, const std::string &text) {
        jb::detail::hand_out_failure(failure, text.c_str(), kind, error, error_size);
        return -1;
    };
    if (serial.empty()) return refuse(JB_ERR_ARGUMENT, name + ": no serial number after the prefix");
    std::vector<jb_port_info> ports;
    if (all_ports(sysfs_root, dev_root, ports, kind, error, error_size) != 0) return -1;
    std::vector<const jb_port_info *> matches;
    for (const jb_port_info &port : ports)
        if (port.usb && serial == port.serial) matches.push_back(&port);
    // The USB serial string is the device's own name for itself; only a
    // device without one is asked, since asking costs an open and its delay.
    if (matches.empty()) {
        for (const jb_port_info &port : ports) {
            if (!port.usb || port.serial[0] != '\0' || !port.accessible) continue;
            bool stopped = false;
            if (probed_serial(port, pause_ms, pause, stopped) == serial) matches.push_back(&port);
            if (stopped) return refuse(JB_ERR_STOPPING, kOpenAbandonedText);
        }
    }
    if (matches.empty())
        return refuse(JB_ERR_NOT_FOUND, name + ": no load with this serial number on any of the " +
                                            std::to_string(ports.size()) +
                                            " serial ports (`joulebrake ports --probe` lists what answers)");
    if (matches.size() > 1) {
        std::string text = name + " is ambiguous: it matches " + std::to_string(matches.size()) + " ports, ";
        for (std::size_t i = 0; i < matches.size(); ++i) {
            if (i > 0) text += i + 1 == matches.size() ? " and " : ", ";
            text += matches[i]->device_path;
        }
        return refuse(JB_ERR_ARGUMENT, text + "; name one of them by its path");
    }
    const char *found =
        matches.front()->by_id_path[0] != '\0' ? matches.front()->by_id_path : matches.front()->device_path;
    if (std::strlen(found) >= path_size)
        return refuse(JB_ERR_ARGUMENT, "no room for the path " + std::string(found));
    copy_text(path, path_size, found);
    return 0;
}

std::vector<std::string_view> words_of(const char (&field)[32]) {
    const std::string_view line(field, strnlen(field, sizeof field));
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    while (pos < line.size()) {
        while (pos < line.size() && line[pos] == ' ') ++pos;
        const std::size_t begin = pos;
        while (pos < line.size() && line[pos] != ' ') ++pos;
        if (pos > begin) words.push_back(line.substr(begin, pos - begin));
    }
    return words;
}

}  // namespace

const char *jb_serial_in_name(const char *name) {
    constexpr std::size_t prefix = sizeof JB_SERIAL_NAME_PREFIX - 1;
    return name != nullptr && std::strncmp(name, JB_SERIAL_NAME_PREFIX, prefix) == 0 ? name + prefix
                                                                                     : nullptr;
}

int jb_find_serial_port(const char *sysfs_root, const char *dev_root, const char *serial, int pause_ms,
                        const jb_open_pause *pause, char *path, std::size_t path_size, jb_error_kind *kind,
                        char *error, std::size_t error_size) {
    if (serial == nullptr || path == nullptr || path_size == 0) {
        jb::detail::hand_out_failure(JB_ERR_ARGUMENT, "no serial number or no room for the path", kind, error,
                                     error_size);
        return -1;
    }
    try {
        return find_serial(sysfs_root, dev_root, serial, pause_ms, pause, path, path_size, kind, error,
                           error_size);
    } catch (const std::exception &) {  // std::bad_alloc, from a path or a name
        jb::detail::hand_out_failure(JB_ERR_RESOURCE, "out of memory", kind, error, error_size);
        return -1;
    }
}

extern "C" {

int jb_ports_find_serial(const char *sysfs_root, const char *dev_root, const char *serial,
                         int32_t open_delay_ms, char *path, std::size_t path_size, jb_error_kind *kind,
                         char *error, std::size_t error_size) {
    return jb_find_serial_port(sysfs_root, dev_root, serial, open_delay_ms, nullptr, path, path_size, kind,
                               error, error_size);
}

void jb_capabilities_serial(const jb_capabilities *caps, char *serial, std::size_t size) {
    copy_text(serial, size, "");
    if (caps == nullptr) return;
    for (const auto *field : {&caps->info_line_1, &caps->info_line_2}) {
        const std::vector<std::string_view> words = words_of(*field);
        for (std::size_t i = 0; i + 1 < words.size(); ++i)
            if (words[i].size() == 2 && strncasecmp(words[i].data(), "sn", 2) == 0) {
                copy_text(serial, size, std::string(words[i + 1]).c_str());
                return;
            }
    }
}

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

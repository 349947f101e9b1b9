// joulebrake ports: the serial ports that may be loads, from the library's
// list; with --probe, what answers on each, one port at a time; with
// --udev-rule, the rule that gives one of them to its users.
#include "joulebrake/ports.h"
#include "port_advice.h"
#include "port_holders.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "device_identity.h"
#include "failure.h"
#include "joulebrake/app.h"
#include "report_format.h"

namespace jb::cli {
namespace {

// Four lowercase digits with leading zeros, the way sysfs writes the ids: 0x403 becomes "0403".
// The udev rule compares text, so the zeros matter.
std::string hex4(uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", value);
    return text;
}

// The path to open: udev's stable name when there is one.
std::string stable_path(const jb_port_info &port) {
    return port.by_id_path[0] != '\0' ? port.by_id_path : port.device_path;
}

// With a known group the answer is something the user can do; without one (a negative group_id) it
// is the system's error text.
std::string access_text(const jb_port_info &port) {
    if (port.accessible) return "yes";
    if (port.group_id >= 0) {
        const std::string group = group_name(port.group_id);
        return "no: the port belongs to group " + group + "; join it with `sudo usermod -aG " + group +
               " $USER`, then log in again";
    }
    return std::string("no: ") + std::strerror(port.access_error);
}

// What answered on a port: the load's identification, or why nothing did.
struct Probe {
    // Decides which other fields count: caps when true, kind and error when false.
    bool load = false;
    jb_error_kind kind = JB_ERR_NONE;
    std::string error;
    jb_capabilities caps{};
};

// Opens the port as every command does, with the open delay and the
// library's lock: a port another process holds is refused before anything is sent.
Probe probe(const CommonOptions &options, const jb_port_info &port) {
    Probe result;
    jb_app *app = nullptr;
    char error[JB_ERROR_TEXT_SIZE] = "";
    // The real device path is opened, not the by-id link. On failure there is no app to close, and
    // the refusal's text gains the port's holders or the group to join.
    if (jb_app_open_with_reason(&app, port.device_path, options.open_delay_ms, &result.kind, error,
                                sizeof error) != 0) {
        result.error = explain_refusal(error, result.kind, port.device_path);
        return result;
    }
    // The state is copied out before the close, so the result does not depend on the app, and the
    // port is free again before the next one is probed.
    jb_app_state state{};
    jb_app_get_state(app, &state);
    jb_app_close(app);
    result.load = true;
    result.caps = state.capabilities;
    return result;
}

// A busy port is worded apart from "no load", because nothing was asked of it: a load may well be
// there.
std::string probe_text(const Probe &probe) {
    if (probe.load)
        return "Joulebrake: " + text_field(probe.caps.info_line_1) + " / " +
               text_field(probe.caps.info_line_2);
    if (probe.kind == JB_ERR_BUSY) return "not probed, in use: " + probe.error;
    return "no load (" + probe.error + ")";
}

JsonObject probe_json(const Probe &probe) {
    JsonObject object;
    object.add_bool("load", probe.load);
    // Returns early, as caps is still all zeros here and would yield an empty identity.
    if (!probe.load)
        return object.add_text("error_kind", jb_error_kind_name(probe.kind)).add_text("error", probe.error);
    const DeviceIdentity identity = device_identity(probe.caps);
    return object.add_text("info_line_1", text_field(probe.caps.info_line_1))
        .add_text("info_line_2", text_field(probe.caps.info_line_2))
        .add_text("model", identity.model)
        .add_text("serial", identity.serial)
        .add_text("firmware", identity.firmware);
}

// A missing by-id link is written as null, so the key is there for every port. The USB keys are
// left out for a port that is not USB, and the access keys for one that can be opened; a script
// should test "usb" and "accessible" first.
JsonObject port_json(const jb_port_info &port) {
    JsonObject object;
    object.add_text("name", port.name).add_text("device_path", port.device_path);
    if (port.by_id_path[0] != '\0')
        object.add_text("by_id_path", port.by_id_path);
    else
        object.add_null("by_id_path");
    object.add_text("driver", port.driver).add_bool("usb", port.usb);
    if (port.usb)
        object.add_text("vendor_id", hex4(port.vendor_id))
            .add_text("product_id", hex4(port.product_id))
            .add_text("manufacturer", port.manufacturer)
            .add_text("product", port.product)
            .add_text("serial", port.serial)
            .add_text("location", port.location);
    object.add_bool("accessible", port.accessible);
    if (!port.accessible) {
        object.add_text("access_error", std::strerror(port.access_error));
        if (port.group_id >= 0)
            object.add_text("group", group_name(port.group_id));
        else
            object.add_null("group");
    }
    return object;
}

// `probe` is null when no probing was asked for, and the row is then left out.
void print_port(const jb_port_info &port, const Probe *probe) {
    const auto row = [](const char *name, const std::string &value) {
        // Pads the name to nine columns, so "usb" gets six spaces. A name must not be longer than
        // nine characters: the subtraction is unsigned and would wrap to a huge count.
        print_line("  " + std::string(name) + std::string(9 - std::strlen(name), ' ') + value);
    };
    print_line(stable_path(port));
    // Without a by-id link the heading already is the device path, so the row would only repeat
    // it.
    if (port.by_id_path[0] != '\0') row("port", port.device_path);
    if (port.usb) {
        std::string usb = hex4(port.vendor_id) + ":" + hex4(port.product_id);
        for (const char *text : {port.manufacturer, port.product})
            if (text[0] != '\0') usb += std::string("  ") + text;
        if (port.serial[0] != '\0') usb += std::string("  serial ") + port.serial;
        row("usb", usb + "  at " + port.location);
    }
    row("driver", port.driver[0] != '\0' ? port.driver : "unknown");
    row("access", access_text(port));
    if (probe != nullptr) row("probe", probe_text(*probe));
}

// The port PORT names: its kernel name, its node or by-id link, or any
// other path that leads to the same node.
const jb_port_info &find_port(const std::vector<jb_port_info> &ports, const std::string &wanted) {
    // Failing to resolve is no error yet: a bare kernel name such as ttyUSB0 is usually not a path
    // from the current directory. The loop then goes by the text comparisons alone.
    std::error_code error;
    const std::filesystem::path real = std::filesystem::canonical(wanted, error);
    for (const jb_port_info &port : ports) {
        // The result refers into the caller's vector, which must outlive it and not be resized
        // meanwhile.
        if (wanted == port.name || wanted == port.device_path || wanted == port.by_id_path) return port;
        std::error_code other;
        if (!error && std::filesystem::canonical(port.device_path, other) == real && !other) return port;
    }
    fail(wanted + ": no such serial port (`joulebrake ports` lists them)");
}

// A value inside a rule's quotes: udev has no escape for a quote, so one
// matches any character there.
std::string rule_value(const std::string &text) {
    // A serial of AB"12 becomes AB?12, which still matches the device, as ? stands for any one
    // character in a udev match.
    std::string value = text;
    for (char &c : value)
        if (c == '"') c = '?';
    return value;
}

// The link's name under /dev/joulebrake: the serial string, to characters
// that need no quoting in a path; the kernel's name where the device has none.
std::string link_name(const jb_port_info &port) {
    // udev itself replaces %k when it applies the rule.
    if (port.serial[0] == '\0') return "%k";
    std::string name = port.serial;
    // SN 12/3 becomes SN_12_3; a slash left in would make a further directory level. The cast is
    // needed because isalnum is undefined for a negative char.
    for (char &c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') c = '_';
    return name;
}

// Builds the whole text of a rules file: comment lines that say which device it is for and how to
// install it, then the rule on one line. It changes nothing on the system.
std::string udev_rule(const jb_port_info &port) {
    if (!port.usb) fail(std::string(port.device_path) + ": not a USB device, so no rule can recognise it");
    std::string description;
    // Joins whichever of the two strings the device has; with neither, the ids stand in so that
    // the comment still names something.
    for (const char *text : {port.manufacturer, port.product})
        if (text[0] != '\0') description += std::string(description.empty() ? "" : " ") + text;
    if (description.empty()) description = "USB device " + hex4(port.vendor_id) + ":" + hex4(port.product_id);
    std::string rule = "# " + description +
                       (port.serial[0] != '\0' ? std::string(", serial ") + port.serial : "") +
                       ", found on " + port.device_path + "\n";
    if (port.serial[0] == '\0')
        rule += "# It has no serial string: the rule matches every device with these ids.\n";
    rule +=
        "# Put it in /etc/udev/rules.d/70-joulebrake.rules (before 73-seat-late.rules, for uaccess),\n"
        "# then: sudo udevadm control --reload && sudo udevadm trigger\n";
    // ATTRS also looks at the parents of the tty, which is where the USB ids are. All ATTRS of a
    // rule have to match on the same parent, and the ids and the serial string all belong to the
    // USB device.
    rule += "SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"" + hex4(port.vendor_id) + "\", ATTRS{idProduct}==\"" +
            hex4(port.product_id) + "\", ";
    if (port.serial[0] != '\0') rule += "ATTRS{serial}==\"" + rule_value(port.serial) + "\", ";
    // The += entries add to what other rules set, so udev's own by-id link stays beside this one.
    rule += "GROUP=\"dialout\", MODE=\"0660\", TAG+=\"uaccess\", SYMLINK+=\"joulebrake/" + link_name(port) +
            "\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"\n";
    return rule;
}

}  // namespace

// Asks with no room first, which yields just the count. With three ports the first call gives 3,
// the vector grows to 7, and the second call fits and is cut back to 3. With no ports the first
// call already suffices.
std::vector<jb_port_info> list_ports(const CommonOptions &args) {
    std::vector<jb_port_info> ports;
    // A port may come between two calls: ask again until the room suffices.
    for (;;) {
        std::size_t count = 0;
        char error[JB_ERROR_TEXT_SIZE] = "";
        if (jb_ports_list(root_or_default(args.sysfs_root), root_or_default(args.dev_root), ports.data(),
                          ports.size(), &count, nullptr, error, sizeof error) != 0)
            fail(error);
        if (count <= ports.size()) {
            ports.resize(count);
            return ports;
        }
        // Four spare places, so that a few ports plugged in between the calls do not cost another
        // round.
        ports.resize(count + 4);
    }
}

// The rule takes precedence: with --udev-rule nothing is listed or probed, even if --probe was
// given too. Finding no ports still counts as success; real failures leave by fail.
int run_ports(const CommonOptions &options, const PortsArgs &args) {
    const std::vector<jb_port_info> ports = list_ports(options);
    if (!args.udev_rule_port.empty()) {
        const std::string rule = udev_rule(find_port(ports, args.udev_rule_port));
        if (options.json)
            print_json_line(JsonObject("udev_rule").add_text("rule", rule));
        else
            print_text(rule);
        return 0;
    }
    // With --json the ports are gathered and printed as one object after the loop, so a script
    // gets a single line, with an empty list when there are none. As text each port is printed in
    // its turn.
    std::vector<JsonObject> objects;
    for (const jb_port_info &port : ports) {
        std::optional<Probe> probed;
        // Probing runs one port after the other, so the open delays add up over the ports.
        if (args.probe) probed = probe(options, port);
        if (options.json) {
            objects.push_back(port_json(port));
            if (probed) objects.back().add_object("probe", probe_json(*probed));
        } else {
            print_port(port, probed ? &*probed : nullptr);
        }
    }
    if (options.json)
        print_json_line(JsonObject("ports").add_objects("ports", objects));
    else if (ports.empty())
        print_line("no serial ports found");
    return 0;
}

}  // namespace jb::cli

// Home Assistant discovery documents.
#include "discovery.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>

#include "device_identity.h"
#include "joulebrake/values.h"

namespace jb::serve::mqtt {
namespace {

using Json = nlohmann::ordered_json;

// '_' is left out on purpose. id_part() gives the same result either way, but node_id() uses this
// test to choose names whose join by one '_' can be split in one way only. Letting '_' through
// here would make "lab_pc" with "cell" skip the hash.
bool plain(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// Discovery ids allow letters, digits, '_' and '-' only.
std::string id_part(const std::string &name) {
    std::string id = name;
    // Replacement goes byte by byte, so the length stays the same and a character of two UTF-8
    // bytes becomes "__". Different names can end up equal here; node_id() tells them apart.
    for (char &c : id)
        if (!plain(c)) c = '_';
    return id;
}

// NODE_LOAD, the two names joined by the one '_', when both are plain (as
// ever, so their entities keep their ids). Any other pair could meet
// another ("lab" with "pc_cell", "lab_pc" with "cell", "lab.pc" with "cell"):
// it gets a hash of the exact names too, and so more than one '_'.
std::string node_id(const std::string &node, const std::string &load) {
    const auto all_plain = [](const std::string &name) {
        return std::all_of(name.begin(), name.end(), plain);
    };
    std::string id = id_part(node) + "_" + id_part(load);
    if (all_plain(node) && all_plain(load)) return id;
    uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a over node, a zero byte, load
    const auto mix = [&hash](unsigned char byte) { hash = (hash ^ byte) * 0x100000001b3ull; };
    for (const char c : node) mix(static_cast<unsigned char>(c));
    // The separator keeps the boundary between the names in the hash: without it, "ab" with "c"
    // and "a" with "bc" would mix the same bytes.
    mix(0);
    for (const char c : load) mix(static_cast<unsigned char>(c));
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    // Keeps the first 10 of the 16 hex digits, the hash's top 40 bits. The %016llx padding keeps
    // leading zeros, so the suffix has a fixed length. Changing the hash or this cut would give
    // the affected loads new ids in Home Assistant.
    return id + "_" + std::string(hex, 10);
}

// object goes into both the entity's ids and its discovery topic, so changing it makes a new
// entity, while name is only the label shown.
struct Reading {
    const char *object;
    const char *name;
    const char *field;  // in the snapshot's report
    const char *unit;
    const char *device_class;
};

constexpr std::array<Reading, 3> kReadings = {{
    {"current", "Current", "current_a", "A", "current"},
    {"voltage", "Voltage", "voltage_v", "V", "voltage"},
    {"power", "Power", "power_w", "W", "power"},
}};

struct Target {
    const char *object;
    const char *name;
    const char *set;  // the plain set topic's last level
    jb_mode mode;
    const char *unit;
    const char *device_class;  // null: Home Assistant has none for it
};

constexpr std::array<Target, 4> kTargets = {{
    {"target_current", "Target current", "current", JB_MODE_CURRENT, "A", "current"},
    {"target_voltage", "Target voltage", "voltage", JB_MODE_VOLTAGE, "V", "voltage"},
    {"target_power", "Target power", "power", JB_MODE_POWER, "W", "power"},
    {"target_resistance", "Target resistance", "resistance", JB_MODE_RESISTANCE, "Ω", nullptr},
}};

// Holds what the documents of one load have in common. It keeps a reference to the input, which
// must outlive it.
class Builder {
public:
    explicit Builder(const DiscoveryInput &in) : in_(in), node_id_(node_id(in.node, in.load)) {
        // Each entity carries this same identifier, by which Home Assistant groups them under one
        // device.
        device_ = {{"identifiers", Json::array({"joulebrake_" + node_id_})},
                   {"name", in.load + " on " + in.node},
                   {"manufacturer", "Joulebrake"}};
        if (!in.configuration_url.empty()) device_["configuration_url"] = in.configuration_url;
        // Without capabilities the device still gets its identifier, name and URL; only the model,
        // firmware and serial number are left out.
        if (!in.capabilities) return;
        const host::DeviceIdentity id = host::device_identity(*in.capabilities);
        device_["model"] = std::string(in.capabilities->info_line_1);
        if (!id.firmware.empty()) device_["sw_version"] = id.firmware;
        if (!id.serial.empty()) device_["serial_number"] = id.serial;
    }

    // The will is always the bare "offline"; "online" may come as JSON.
    Json node_status() const {
        if (!in_.status_is_json) return {{"topic", in_.status_topic}};
        return {{"topic", in_.status_topic},
                {"value_template", "{{ value_json.status if value.startswith('{') else value }}"}};
    }

    // The fields every entity of the load shares, then its own.
    Json entity(const char *object, const char *name) const {
        // With availability_mode "all", both the node's status and the load's own availability
        // must read "online". A running node whose load is "offline" therefore shows its entities
        // as unavailable.
        return {{"name", name},
                {"unique_id", "joulebrake_" + node_id_ + "_" + object},
                {"object_id", "joulebrake_" + node_id_ + "_" + object},
                {"availability", Json::array({node_status(), Json{{"topic", in_.topics.availability}}})},
                {"availability_mode", "all"},
                {"payload_available", "online"},
                {"payload_not_available", "offline"},
                {"device", device_}};
    }

    // For node "lab", load "cell" and object "current", a sensor's topic is the prefix followed by
    // "/sensor/joulebrake_lab_cell/current/config".
    void add(std::vector<DiscoveryDocument> &out, const char *component, const char *object,
             Json config) const {
        out.push_back({in_.ha_prefix + "/" + component + "/joulebrake_" + node_id_ + "/" + object + "/config",
                       std::move(config)});
    }

private:
    const DiscoveryInput &in_;
    std::string node_id_;
    Json device_;
};

}  // namespace

// Five poll intervals, rounded up to whole seconds and at least 10. 2500 ms gives (12500 + 999) /
// 1000 = 13 s; 500 ms gives 3 and so 10. A negative interval counts as 0.
int expire_after_for(int32_t poll_interval_ms) {
    return std::max(10, (std::max(poll_interval_ms, 0) * 5 + 999) / 1000);
}

// Readings, totals, the input switch and the safe button are made for any load; the target numbers
// only when its capabilities are known.
std::vector<DiscoveryDocument> discovery_documents(const DiscoveryInput &in) {
    const Builder b(in);
    std::vector<DiscoveryDocument> out;
    for (const Reading &r : kReadings) {
        Json c = b.entity(r.object, r.name);
        c["state_topic"] = in.topics.state;
        // The check on report makes the value None, rather than a template error, while the state
        // has no report.
        c["value_template"] =
            std::string("{{ value_json.report.") + r.field + " if value_json.report else None }}";
        c["unit_of_measurement"] = r.unit;
        c["device_class"] = r.device_class;
        c["state_class"] = "measurement";
        c["suggested_display_precision"] = 3;
        c["expire_after"] = in.expire_after_s;
        b.add(out, "sensor", r.object, std::move(c));
    }
    // A running procedure's totals; a new run starts again from 0.
    const std::string progress = in.topics.procedure + "/progress";
    {
        Json c = b.entity("charge", "Charge");
        c["state_topic"] = progress;
        c["value_template"] = "{{ value_json.charge_mah }}";
        c["unit_of_measurement"] = "mAh";
        // Home Assistant takes a fall in a total_increasing value as a new cycle: 1200, then 0,
        // then 300 adds up to 1500, not to a loss.
        c["state_class"] = "total_increasing";
        c["suggested_display_precision"] = 1;
        b.add(out, "sensor", "charge", std::move(c));
    }
    {
        Json c = b.entity("energy", "Energy");
        c["state_topic"] = progress;
        c["value_template"] = "{{ value_json.energy_wh }}";
        c["unit_of_measurement"] = "Wh";
        c["device_class"] = "energy";
        c["state_class"] = "total_increasing";
        c["suggested_display_precision"] = 3;
        b.add(out, "sensor", "energy", std::move(c));
    }
    for (const Target &t : kTargets) {
        if (!in.capabilities) break;  // their limits come with the load
        Json c = b.entity(t.object, t.name);
        c["command_topic"] = in.topics.base + "/set/" + t.set;
        c["state_topic"] = in.topics.state;
        // The four targets share one state topic with a single target value, so each shows it only
        // when the mode is its own. With mode current and target 1.5, the current entity reads 1.5
        // and the other three read 0.
        c["value_template"] = std::string("{{ value_json.target if value_json.mode == '") +
                              jb_mode_name(t.mode) + "' else 0 }}";
        c["min"] = 0;
        // The limit comes in thousandths of the displayed unit: 30000 becomes 30.0. The step of
        // 0.001 below is one such thousandth.
        c["max"] = static_cast<double>(jb_capability_limit_for_mode(&*in.capabilities, t.mode)) / 1000.0;
        c["step"] = 0.001;
        c["mode"] = "box";
        c["unit_of_measurement"] = t.unit;
        if (t.device_class != nullptr) c["device_class"] = t.device_class;
        c["qos"] = 1;
        // A broker hands a retained message to later subscribers, so a retained command could be
        // carried out again long after it was given.
        c["retain"] = false;
        b.add(out, "number", t.object, std::move(c));
    }
    {
        Json c = b.entity("input", "Input");
        c["command_topic"] = in.topics.base + "/set/input";
        c["state_topic"] = in.topics.state;
        // None: Home Assistant's unknown, for a load whose input cannot be told.
        c["value_template"] =
            "{{ 'None' if value_json.load_on is none else ('ON' if value_json.load_on else 'OFF') }}";
        // The payloads are what Home Assistant sends; the state_on and state_off values must match
        // the template's output above, or the switch would not follow the load.
        c["payload_on"] = "ON";
        c["payload_off"] = "OFF";
        c["state_on"] = "ON";
        c["state_off"] = "OFF";
        c["qos"] = 1;
        c["retain"] = false;
        b.add(out, "switch", "input", std::move(c));
    }
    {
        // A button has no state to show, so there is no state_topic; its command topic lies beside
        // the "/set/" ones, not under them.
        Json c = b.entity("safe", "Safe");
        c["command_topic"] = in.topics.base + "/safe";
        c["payload_press"] = "SAFE";
        c["qos"] = 1;
        c["retain"] = false;
        b.add(out, "button", "safe", std::move(c));
    }
    return out;
}

}  // namespace jb::serve::mqtt

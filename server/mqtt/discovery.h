// Home Assistant's MQTT discovery documents for one load: a device with
// sensors for current, voltage and power, the charge and energy of a running
// procedure, numbers for the targets, a switch for the input and a Safe
// button, each available only while both the server and the load are.
#ifndef JOULEBRAKE_SERVE_MQTT_DISCOVERY_H
#define JOULEBRAKE_SERVE_MQTT_DISCOVERY_H

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "joulebrake/link.h"
#include "topics.h"

namespace jb::serve::mqtt {

struct DiscoveryInput {
    std::string ha_prefix;
    std::string node;
    std::string load;
    std::string status_topic;  // PREFIX/NODE/status
    LoadTopics topics;
    // The device's model, serial number and firmware, and the number
    // entities' limits; none before the load first connected: the device is
    // announced (unavailable) with its sensors, input and Safe button, and
    // the numbers follow with the capabilities.
    std::optional<jb_capabilities> capabilities;
    int expire_after_s = 10;        // readings older than this show unavailable
    std::string configuration_url;  // the device's link (the dashboard); empty: none
    // The node's status is JSON with its dashboard's address, not the bare word.
    bool status_is_json = false;
};

struct DiscoveryDocument {
    std::string topic;              // HA_PREFIX/COMPONENT/NODE_ID/OBJECT_ID/config
    nlohmann::ordered_json config;  // its keys in the order written, as people read them
};

std::vector<DiscoveryDocument> discovery_documents(const DiscoveryInput &input);

// How long a reading stays valid for Home Assistant at a poll interval: a few
// polls, never under 10 s.
int expire_after_for(int32_t poll_interval_ms);

}  // namespace jb::serve::mqtt

#endif

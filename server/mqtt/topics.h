// The topic tree of one server: PREFIX/NODE/status, and under
// PREFIX/NODE/LOAD/ the load's own topics. Built once, looked up for every
// message that comes in.
#ifndef JOULEBRAKE_SERVE_MQTT_TOPICS_H
#define JOULEBRAKE_SERVE_MQTT_TOPICS_H

#include <optional>
#include <string>
#include <string_view>

#include "joulebrake/values.h"

namespace jb::serve::mqtt {

// The topics a server publishes or listens to for one load.
struct LoadTopics {
    std::string base;          // PREFIX/NODE/LOAD
    std::string availability;  // online / offline, retained
    std::string state;         // the snapshot, retained
    std::string report;        // every report, QoS 0
    std::string command;       // JSON commands, QoS 1
    std::string outcome;       // outcomes of commands without a response topic
    std::string procedure;     // PREFIX/NODE/LOAD/procedure, above progress and result
};

// What a message that came in on one of the subscribed topics asks for.
struct Inbound {
    enum class Kind { command, set_target, set_input, safe };
    std::string load;
    Kind kind = Kind::command;
    jb_mode mode = JB_MODE_CURRENT;  // for set_target
};

class Topics {
public:
    Topics(std::string prefix, std::string node, std::string ha_prefix);

    const std::string &status() const { return status_; }
    LoadTopics load(const std::string &name) const;

    // The filters to subscribe to: every load's commands and plain set topics.
    std::string command_filter() const { return node_base_ + "+/cmd"; }
    std::string set_filter() const { return node_base_ + "+/set/+"; }
    std::string safe_filter() const { return node_base_ + "+/safe"; }
    // Home Assistant's own status, whose "online" asks for discovery again.
    std::string ha_status() const { return ha_prefix_ + "/status"; }
    const std::string &ha_prefix() const { return ha_prefix_; }

    // Which load and which action an incoming topic names; nullopt for any
    // topic the filters above do not produce (or an unknown set/ quantity).
    std::optional<Inbound> parse(std::string_view topic) const;

    // True when a requester's response topic lies inside what this server
    // publishes itself (its node's tree or the discovery tree): such replies
    // could overwrite the server's own topics, so they are refused.
    bool is_own(std::string_view topic) const;

private:
    std::string node_base_;  // PREFIX/NODE/
    std::string status_;
    std::string ha_prefix_;
};

}  // namespace jb::serve::mqtt

#endif

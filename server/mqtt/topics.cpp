// Naming and recognising the server's topics.
#include "topics.h"

#include <array>
#include <utility>

namespace jb::serve::mqtt {
namespace {

struct SetTopic {
    std::string_view name;
    Inbound::Kind kind;
    jb_mode mode;
};

// The names are the last level of a set/ topic. The mode of "input" is only a filler, as mode
// counts for set_target alone.
constexpr std::array<SetTopic, 5> kSetTopics = {{
    {"current", Inbound::Kind::set_target, JB_MODE_CURRENT},
    {"voltage", Inbound::Kind::set_target, JB_MODE_VOLTAGE},
    {"power", Inbound::Kind::set_target, JB_MODE_POWER},
    {"resistance", Inbound::Kind::set_target, JB_MODE_RESISTANCE},
    {"input", Inbound::Kind::set_input, JB_MODE_CURRENT},
}};

}  // namespace

// status_ is built from node_base_, so node_base_ must stay declared before it in the class.
Topics::Topics(std::string prefix, std::string node, std::string ha_prefix)
    : node_base_(prefix + "/" + node + "/"),
      status_(node_base_ + "status"),
      ha_prefix_(std::move(ha_prefix)) {}

LoadTopics Topics::load(const std::string &name) const {
    LoadTopics t;
    t.base = node_base_ + name;
    t.availability = t.base + "/availability";
    t.state = t.base + "/state";
    t.report = t.base + "/report";
    t.command = t.base + "/cmd";
    t.outcome = t.base + "/outcome";
    t.procedure = t.base + "/procedure";
    return t;
}

// Reads PREFIX/NODE/psu/set/current as load "psu", set_target, current mode. Whether such a load
// exists is left to the caller.
std::optional<Inbound> Topics::parse(std::string_view topic) const {
    if (!topic.starts_with(node_base_)) return std::nullopt;
    topic.remove_prefix(node_base_.size());
    const std::size_t slash = topic.find('/');
    // Refuses an empty load name and topics directly under the node, such as its status.
    if (slash == 0 || slash == std::string_view::npos) return std::nullopt;
    Inbound in;
    in.load = topic.substr(0, slash);
    const std::string_view action = topic.substr(slash + 1);
    if (action == "cmd") {
        in.kind = Inbound::Kind::command;
        return in;
    }
    if (action == "safe") {
        in.kind = Inbound::Kind::safe;
        return in;
    }
    if (!action.starts_with("set/")) return std::nullopt;
    for (const SetTopic &set : kSetTopics) {
        // Skips the four characters of "set/" and compares all that remains, so "set/current/x"
        // matches nothing.
        if (action.substr(4) != set.name) continue;
        in.kind = set.kind;
        in.mode = set.mode;
        return in;
    }
    return std::nullopt;
}

bool Topics::is_own(std::string_view topic) const {
    const auto under = [topic](std::string_view base) {
        // The slash test keeps "lab/bench2" from counting as under "lab/bench". The index is in
        // range: a topic that starts with base but differs from it is longer.
        return topic == base || (topic.starts_with(base) && topic[base.size()] == '/');
    };
    // Leaves off the final slash so that the bare PREFIX/NODE counts as the server's own too.
    const std::string_view node(node_base_.data(), node_base_.size() - 1);
    return under(node) || under(ha_prefix_);
}

}  // namespace jb::serve::mqtt

// The JSON this front-end sends of its own, as text ready to publish:
// reports with their host time, refusals, and the node's status (outcomes
// and snapshots are the server core's shapes, Load::outcome_json and the
// event's own).
#ifndef JOULEBRAKE_SERVE_MQTT_JSON_SHAPES_H
#define JOULEBRAKE_SERVE_MQTT_JSON_SHAPES_H

#include <cstdint>
#include <string>
#include <string_view>

#include "joulebrake/controller.h"

namespace jb::serve::mqtt {

// A command that never reached the controller's queue, or that the queue
// refused; kind is null when the command could not be read.
std::string refusal_text(const std::string &name, const char *kind, std::string_view error,
                         jb_error_kind error_kind);
// {"name", "seq", "time" (UTC text), "time_us" (Unix microseconds), then the
// report's fields}.
std::string report_text(const std::string &name, uint64_t seq, int64_t unix_us, const jb_report &report);

// The node's status payload: "online", or with a dashboard's address
// {"status":"online","dashboard":"http://..."}. The will stays "offline".
std::string online_status(const std::string &dashboard_url);

// What a status payload says: "online" or "offline" (either form above;
// anything else is "offline"), and the dashboard's address when it gives one.
struct NodeStatus {
    bool online = false;
    std::string dashboard;
};
NodeStatus parse_status(std::string_view payload);

}  // namespace jb::serve::mqtt

#endif

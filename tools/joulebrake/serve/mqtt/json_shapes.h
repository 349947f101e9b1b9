// The JSON this front-end sends and takes, in the shapes of the HTTP API:
// snapshots, reports, command outcomes and refusals out (as text, ready to
// publish), command bodies and plain target values in.
#ifndef JOULEBRAKE_SERVE_MQTT_JSON_SHAPES_H
#define JOULEBRAKE_SERVE_MQTT_JSON_SHAPES_H

#include <cstdint>
#include <string>
#include <string_view>

#include "joulebrake/controller.h"

namespace jb::serve::mqtt {

struct ParsedCommand {
    jb_command_request request{};
    std::string error;  // empty when request is valid
};

// {"name": ..., then the snapshot's fields}.
std::string snapshot_text(const std::string &name, const jb_controller_snapshot &snapshot);
// {"name": ..., then the outcome's fields}.
std::string outcome_text(const std::string &name, const jb_command_outcome &outcome);
// A command that never reached the controller's queue, or that the queue
// refused; kind is null when the command could not be read.
std::string refusal_text(const std::string &name, const char *kind, std::string_view error,
                         jb_error_kind error_kind);
// {"name", "seq", "time" (UTC text), "time_us" (Unix microseconds), then the
// report's fields}.
std::string report_text(const std::string &name, uint64_t seq, int64_t unix_us, const jb_report &report);

ParsedCommand command_from_text(std::string_view body);
ParsedCommand target_command(jb_command_kind kind, jb_mode mode, std::string_view value);

}  // namespace jb::serve::mqtt

#endif

// The JSON this front-end sends and takes, in the shapes of the HTTP API:
// snapshots, command outcomes and refusals out, command bodies and plain
// target values in.
#ifndef JOULEBRAKE_SERVE_MQTT_JSON_SHAPES_H
#define JOULEBRAKE_SERVE_MQTT_JSON_SHAPES_H

#include <string>
#include <string_view>

#include "joulebrake/controller.h"
#include "report_format.h"

namespace jb::serve::mqtt {

struct ParsedCommand {
    jb_command_request request{};
    std::string error;  // empty when request is valid
};

// {"name": ..., then the snapshot's fields}.
cli::Json snapshot_json(const std::string &name, const jb_controller_snapshot &snapshot);
// {"name": ..., then the outcome's fields}.
cli::Json outcome_json(const std::string &name, const jb_command_outcome &outcome);
// A command that never reached the controller's queue, or that the queue
// refused; kind is null when the command could not be read.
cli::Json refusal_json(const std::string &name, const char *kind, std::string_view error,
                       jb_error_kind error_kind);

ParsedCommand command_from_text(std::string_view body);
ParsedCommand target_command(jb_command_kind kind, jb_mode mode, std::string_view value);

}  // namespace jb::serve::mqtt

#endif

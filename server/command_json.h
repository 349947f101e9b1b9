// A command as it arrives over the network, {"kind": "load_on", "mode":
// "current", "value": "1.5A"}, turned into the controller's request. Every
// front-end that takes JSON (HTTP, MQTT) parses it here, so they accept and
// refuse the same bodies with the same messages.
#ifndef JOULEBRAKE_SERVE_COMMAND_JSON_H
#define JOULEBRAKE_SERVE_COMMAND_JSON_H

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "joulebrake/controller.h"
#include "units.h"

namespace jb::serve {

// The longest body a front-end reads, an HTTP request's or an MQTT
// command's: anything longer is refused before it is parsed.
inline constexpr std::size_t kLargestBody = 64 * 1024;

// "WHAT is larger than 64 KiB": the refusal of a longer one.
std::string too_large(std::string_view what);

struct ParsedCommand {
    jb_command_request request{};
    std::string error;  // empty when request is valid; else why the body was refused,
                        // request.kind then JB_CMD_NONE unless the kind was read
};

// Fields: kind (a controller command kind name: set_target, load_on, load_off,
// restore_target, safe, set_remote, set_series_resistance,
// refresh_capabilities, get_series_resistance, get_report); mode and value for set_target
// and load_on, the value in milli-units as a whole number or a string with a
// unit ("1.5A", "250mA"), read by the tool's unit rules; remote (true or
// false) for set_remote; value (0 to 65535) for set_series_resistance. An
// unknown or misspelled field is refused, not ignored.
ParsedCommand command_from_json(const nlohmann::json &body);

// The same from a body's text, read by parse_json_body (json_body.h).
// A refusal echoes at most an excerpt of any value in the body.
ParsedCommand command_from_text(std::string_view body);

// A value of quantity in milli-units: a whole number, or a string read by
// the unit rules. "" with out set, else the refusal beginning with field.
std::string read_milli(const nlohmann::json &value, host::Quantity quantity, std::string_view field,
                       uint32_t &out);

// A target for mode from text, a bare number being in the mode's base unit
// ("1.5" is 1.5 A): what the MQTT set topics send.
ParsedCommand target_command(jb_command_kind kind, jb_mode mode, std::string_view value);

}  // namespace jb::serve

#endif

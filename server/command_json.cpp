// Parsing of command bodies.
#include "command_json.h"

#include <array>
#include <limits>

#include "json_body.h"
#include "units.h"

namespace jb::serve {
namespace {

using Json = nlohmann::json;

// Turns a command body, as JSON text or parsed JSON, into a controller request or a refusal
// message. command_from_text parses the text and hands it to command_from_json, which checks the
// field names, then the kind, then the fields that kind takes; target_command builds the same
// result from a plain string without JSON. A refusal carries its message in error and the request
// beside it holds no more than the kind, so a caller has to test error before using the request.
constexpr std::array kAllowedFields = {"kind", "mode", "value", "remote"};

ParsedCommand refused(std::string message, jb_command_kind kind = JB_CMD_NONE) {
    ParsedCommand parsed;
    parsed.request.kind = kind;
    parsed.error = std::move(message);
    return parsed;
}

std::optional<jb_command_kind> kind_from_name(std::string_view name) {
    // Relies on the kind values being contiguous from JB_CMD_SET_TARGET to JB_CMD_GET_REPORT. A
    // kind added after the last one is not matched until this bound moves.
    for (jb_command_kind kind = JB_CMD_SET_TARGET; kind <= JB_CMD_GET_REPORT; ++kind)
        if (name == jb_controller_command_kind_name(kind)) return kind;
    return std::nullopt;
}

bool takes_target(jb_command_kind kind) {
    return kind == JB_CMD_SET_TARGET || kind == JB_CMD_LOAD_ON;
}

std::string in_quotes(std::string_view text) {
    // The excerpt keeps a long key or value from being echoed in full in the refusal.
    return "\"" + host::excerpt(text) + "\"";
}

}  // namespace

std::string too_large(std::string_view what) {
    return std::string(what) + " is larger than " + std::to_string(kLargestBody / 1024) + " KiB";
}

std::string read_milli(const Json &value, host::Quantity quantity, std::string_view field, uint32_t &out) {
    const std::string name(field);
    // Strings and numbers differ in scale: a bare number in a string counts in the base unit, a
    // JSON number in milli-units. For a current, "2" gives 2000 and 2 gives 2.
    if (value.is_string()) {
        const host::ParsedValue parsed = host::parse_milli(value.get_ref<const std::string &>(), quantity);
        if (!parsed.error.empty()) return name + ": " + parsed.error;
        out = parsed.milli;
        return {};
    }
    // Compared as 64 bits before narrowing: 4294967295 is taken, while 4294967296 falls through to
    // the range message instead of wrapping to 0.
    if (value.is_number_unsigned() && value.get<uint64_t>() <= std::numeric_limits<uint32_t>::max()) {
        out = value.get<uint32_t>();
        return {};
    }
    if (value.is_number_integer() && value.get<int64_t>() < 0) return name + ": a value is never negative";
    if (value.is_number())
        return name +
               ": a number is a whole count of milli-units up to 4294967295; give a string with a "
               "unit for anything else, such as \"1.5A\"";
    return name + ": a whole number of milli-units or a string with a unit, such as \"1.5A\"";
}

ParsedCommand command_from_json(const Json &body) {
    if (!body.is_object()) return refused("the body must be a JSON object with a \"kind\"");
    // Runs before the kind is looked up, so a misspelled "kind" is reported as an unknown field,
    // not as a missing one.
    for (const auto &[key, ignored] : body.items()) {
        bool known = false;
        for (const char *field : kAllowedFields) known = known || key == field;
        if (!known) return refused("unknown field " + in_quotes(key));
    }
    const auto kind_field = body.find("kind");
    if (kind_field == body.end() || !kind_field->is_string()) return refused("missing field \"kind\"");
    const std::optional<jb_command_kind> kind = kind_from_name(kind_field->get_ref<const std::string &>());
    if (!kind)
        return refused("unknown kind " + in_quotes(kind_field->get_ref<const std::string &>()) +
                       ": set_target, load_on, load_off, restore_target, safe, set_remote, "
                       "set_series_resistance, refresh_capabilities, get_series_resistance or get_report");

    // From here on a refusal names the command it refuses.
    const auto refuse = [&](std::string message) { return refused(std::move(message), *kind); };
    ParsedCommand parsed;
    parsed.request.kind = *kind;
    const auto mode_field = body.find("mode"), value_field = body.find("value"),
               remote_field = body.find("remote");
    if (takes_target(*kind)) {
        if (mode_field == body.end() || !mode_field->is_string()) return refuse("missing field \"mode\"");
        const std::optional<jb_mode> mode = host::mode_from_name(mode_field->get_ref<const std::string &>());
        if (!mode)
            return refuse("unknown mode " + in_quotes(mode_field->get_ref<const std::string &>()) +
                           ": current, voltage, power, resistance or voltage_inverted");
        if (value_field == body.end()) return refuse("missing field \"value\"");
        parsed.request.mode = *mode;
        // read_milli sets the value only on success, and refuse builds a fresh result, so the mode
        // stored just before does not reach the caller with an error.
        if (std::string e = read_milli(*value_field, host::quantity_of(*mode), "value", parsed.request.value);
            !e.empty())
            return refuse(std::move(e));
    } else if (mode_field != body.end()) {
        return refuse(std::string("field \"mode\" does not belong to ") +
                       jb_controller_command_kind_name(*kind));
    }
    if (*kind == JB_CMD_SET_REMOTE) {
        if (remote_field == body.end() || !remote_field->is_boolean())
            return refuse("missing field \"remote\" (true or false)");
        parsed.request.remote = remote_field->get<bool>();
    } else if (remote_field != body.end()) {
        return refuse(std::string("field \"remote\" does not belong to ") +
                       jb_controller_command_kind_name(*kind));
    }
    if (*kind == JB_CMD_SET_SERIES_RESISTANCE) {
        // Takes a JSON number only, unlike a target's value: "100" in quotes is refused. The range
        // test has to precede the 16-bit narrowing, which would turn 65536 into 0.
        if (value_field == body.end() || !value_field->is_number_unsigned() ||
            value_field->get<uint64_t>() > std::numeric_limits<uint16_t>::max())
            return refuse("field \"value\": a whole number from 0 to 65535");
        parsed.request.series_resistance = value_field->get<uint16_t>();
    } else if (!takes_target(*kind) && value_field != body.end()) {
        // Target kinds are excluded from this branch because they have already used the value
        // above.
        return refuse(std::string("field \"value\" does not belong to ") +
                       jb_controller_command_kind_name(*kind));
    }
    return parsed;
}

ParsedCommand command_from_text(std::string_view body) {
    std::string error;
    const Json parsed = parse_json_body(body, error);
    if (parsed.is_discarded()) return refused(std::move(error));
    return command_from_json(parsed);
}

ParsedCommand target_command(jb_command_kind kind, jb_mode mode, std::string_view value) {
    const host::ParsedValue parsed = host::parse_milli(value, host::quantity_of(mode));
    // The caller has already settled the kind, so the refusal can name it.
    if (!parsed.error.empty()) return refused(parsed.error, kind);
    ParsedCommand command;
    command.request.kind = kind;
    command.request.mode = mode;
    command.request.value = parsed.milli;
    return command;
}

}  // namespace jb::serve

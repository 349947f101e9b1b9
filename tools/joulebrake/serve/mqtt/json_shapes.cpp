// Snapshot, outcome and command JSON. A stand-in with the HTTP API's field
// names until the server core's serializer and parser are shared with it.
#include "json_shapes.h"

#include "units.h"

namespace jb::serve::mqtt {

using cli::Json;

Json snapshot_json(const std::string &name, const jb_controller_snapshot &s) {
    const jb_app_state &app = s.app_state;
    const bool has_target = s.has_app_state && app.has_target;
    Json object = {
        {"name", name},
        {"state", jb_controller_connection_state_name(s.state)},
        {"connected", s.connected},
        {"port", std::string(s.port_path)},
        {"report", s.has_app_state && app.has_report ? cli::report_json(app.last_report) : Json(nullptr)},
        {"mode", has_target ? Json(jb_mode_name(app.target_mode)) : Json(nullptr)},
        {"target", has_target ? Json(cli::to_units(app.target_value)) : Json(nullptr)},
        {"load_on", has_target && app.target_value != 0},
        {"last_error", std::string(s.last_error)},
        {"report_seq", s.report_seq},
        {"counters", {{"update_seq", s.update_seq}, {"polls_ok", s.polls_ok}}}};
    return object;
}

Json outcome_json(const std::string &name, const jb_command_outcome &o) {
    Json object = {{"name", name},
                   {"id", o.id},
                   {"kind", jb_controller_command_kind_name(o.kind)},
                   {"status", o.status == JB_COMMAND_DROPPED ? "dropped" : "done"},
                   {"ok", o.status != JB_COMMAND_DROPPED && o.result == 0},
                   {"result", o.result},
                   {"error", std::string(o.error)},
                   {"error_kind", jb_error_kind_name(o.error_kind)}};
    if (o.has_report) object["report"] = cli::report_json(o.report);
    return object;
}

Json refusal_json(const std::string &name, const char *kind, std::string_view error,
                  jb_error_kind error_kind) {
    return {{"name", name},        {"kind", kind != nullptr ? Json(kind) : Json(nullptr)},
            {"status", "refused"}, {"ok", false},
            {"error", error},      {"error_kind", jb_error_kind_name(error_kind)}};
}

ParsedCommand command_from_text(std::string_view body) {
    ParsedCommand parsed;
    const Json json = Json::parse(body, nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        parsed.error = "malformed JSON";
        return parsed;
    }
    const std::string kind = json.value("kind", "");
    static constexpr jb_command_kind kKinds[] = {JB_CMD_SET_TARGET, JB_CMD_LOAD_ON, JB_CMD_LOAD_OFF,
                                                 JB_CMD_RESTORE_TARGET, JB_CMD_SAFE};
    for (const jb_command_kind k : kKinds)
        if (kind == jb_controller_command_kind_name(k)) parsed.request.kind = k;
    if (parsed.request.kind == JB_CMD_NONE) {
        parsed.error = "unknown kind '" + kind + "'";
        return parsed;
    }
    if (parsed.request.kind != JB_CMD_SET_TARGET && parsed.request.kind != JB_CMD_LOAD_ON) return parsed;
    const std::optional<jb_mode> mode = cli::mode_from_name(json.value("mode", ""));
    if (!mode) {
        parsed.error = "unknown mode";
        return parsed;
    }
    if (json.contains("value") && json["value"].is_number_unsigned()) {
        parsed.request.mode = *mode;
        parsed.request.value = json["value"].get<uint32_t>();
        return parsed;
    }
    return target_command(parsed.request.kind, *mode, json.value("value", ""));
}

ParsedCommand target_command(jb_command_kind kind, jb_mode mode, std::string_view value) {
    ParsedCommand parsed;
    const cli::ParsedValue v = cli::parse_milli(value, cli::quantity_of(mode));
    if (!v.error.empty()) {
        parsed.error = std::string(jb_mode_name(mode)) + ": " + v.error;
        return parsed;
    }
    parsed.request.kind = kind;
    parsed.request.mode = mode;
    parsed.request.value = v.milli;
    return parsed;
}

}  // namespace jb::serve::mqtt

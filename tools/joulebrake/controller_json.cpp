// The controller's snapshot and command outcomes as JSON.
#include "controller_json.h"

namespace jb::cli {
namespace {

// Gives null in place of a report that has not arrived, so the key stays in the snapshot and a
// reader tests its value. The report's fields are not touched when has is false.
Json nullable_report(bool has, const jb_report &report) {
    return has ? report_json(report) : Json(nullptr);
}

}  // namespace

// The pair that names a target: the value alone says nothing, since its unit follows from the
// mode.
Json target_json(jb_mode mode, uint32_t value) {
    return {{"mode", jb_mode_name(mode)}, {"target", to_units(value)}};
}

// Builds the whole snapshot with a fixed set of top-level keys: whatever is not known yet is null,
// not left out. The app reference is taken at once, but its fields count only while has_app_state
// is true, so each use below tests that flag first.
Json snapshot_json(const jb_controller_snapshot &s) {
    const jb_app_state &app = s.app_state;
    Json object = {{"state", jb_controller_connection_state_name(s.state)},
                   {"connected", s.connected},
                   {"port", text_field(s.port_path)},
                   {"report", nullable_report(s.has_app_state && app.has_report, app.last_report)},
                   {"capabilities", s.has_app_state && app.has_capabilities ? capabilities_json(app.capabilities)
                                                                            : Json(nullptr)}};
    // Mode, target and load_on share this one condition, so they cannot disagree about whether a
    // target is known.
    const bool has_target = s.has_app_state && app.has_target;
    object["mode"] = has_target ? Json(jb_mode_name(app.target_mode)) : Json(nullptr);
    object["target"] = has_target ? Json(to_units(app.target_value)) : Json(nullptr);
    // A target of 0 counts as off. After a target of 0 in current mode the object still shows that
    // mode and a target of 0, with load_on false. An unknown target gives false too, not null.
    object["load_on"] = has_target && app.target_value != 0;
    object["restorable"] = s.has_app_state && app.has_restorable_target
                               ? target_json(app.restorable_mode, app.restorable_value)
                               : Json(nullptr);
    // Each mode's limit by the library's rule, for controls that show it.
    Json limits = nullptr;
    if (s.has_app_state && app.has_capabilities) {
        limits = Json::object();
        // The loop walks the enum values and includes both ends, so the modes must stay
        // contiguous, with JB_MODE_VOLTAGE_INVERTED last; a mode added after it would get no limit
        // here.
        for (jb_mode mode = JB_MODE_CURRENT; mode <= JB_MODE_VOLTAGE_INVERTED; ++mode)
            limits[jb_mode_name(mode)] = to_units(jb_capability_limit_for_mode(&app.capabilities, mode));
    }
    // Null here means the capabilities are not known yet, which a reader can tell from an object
    // of limits.
    object["limits"] = limits;
    // Passed on as the number the library holds, without to_units, as in outcome_json.
    object["series_resistance"] = s.has_series_resistance ? Json(s.series_resistance) : Json(nullptr);
    object["last_error"] = text_field(s.last_error);
    object["last_error_kind"] = jb_error_kind_name(s.last_error_kind);
    object["report_seq"] = s.report_seq;
    // Describes the command that finished last, not the one queued last. Its id is the same number
    // as last_completed_id among the counters, and comparing that with last_queued_id shows
    // whether newer commands are outstanding.
    object["last_command"] = {{"id", s.last_completed_id},
                              {"kind", jb_controller_command_kind_name(s.last_command_kind)},
                              {"result", s.last_command_result},
                              {"error", text_field(s.last_command_error)},
                              {"error_kind", jb_error_kind_name(s.last_command_error_kind)}};
    object["counters"] = {{"update_seq", s.update_seq},           {"connect_attempts", s.connect_attempts},
                          {"disconnects", s.disconnects},         {"polls_ok", s.polls_ok},
                          {"polls_failed", s.polls_failed},       {"commands_ok", s.commands_ok},
                          {"commands_failed", s.commands_failed}, {"last_queued_id", s.last_queued_id},
                          {"last_completed_id", s.last_completed_id}, {"pending_commands", s.pending_commands}};
    return object;
}

// One command's end as an object, using the same names for kind, result and error as last_command
// in the snapshot.
Json outcome_json(const jb_command_outcome &o) {
    // The ok field needs both conditions: a dropped command may carry a result of 0, and that must
    // not read as success.
    Json object = {{"id", o.id},
                   {"kind", jb_controller_command_kind_name(o.kind)},
                   {"status", jb_controller_command_status_name(o.status)},
                   {"ok", o.status != JB_COMMAND_DROPPED && o.result == 0},
                   {"result", o.result},
                   {"error", text_field(o.error)},
                   {"error_kind", jb_error_kind_name(o.error_kind)}};
    // Unlike the snapshot, an outcome leaves out what it does not have, so a reader must test for
    // the key and not for null.
    if (o.has_report) object["report"] = report_json(o.report);
    if (o.has_series_resistance) object["series_resistance"] = o.series_resistance;
    return object;
}

}  // namespace jb::cli

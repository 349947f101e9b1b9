// The controller's snapshot and command outcomes as JSON.
#include "controller_json.h"

#include "joulebrake/values.h"

namespace jb::host {

// Used both flat in the snapshot and nested under "restorable"; value is in thousandths of the
// mode's unit.
JsonObject target_json(jb_mode mode, uint32_t value) {
    return JsonObject().add_text("mode", jb_mode_name(mode)).add_milli("target", value);
}

// The tests go from the strongest evidence to the weakest, and their order matters. nullopt
// reaches clients as a JSON null, so they must handle three states.
std::optional<bool> load_on(const jb_controller_snapshot &s) {
    if (!s.has_app_state) return std::nullopt;
    const jb_app_state &app = s.app_state;
    // Only a zero current counts as off; a target of 0 in another mode, such as voltage, is still
    // reported as on.
    if (app.has_target) return !(app.target_mode == JB_MODE_CURRENT && app.target_value == 0);
    if (!app.has_report) return std::nullopt;
    // Tested before the remote flag, so a load drawing current without remote control is on, not
    // off.
    if (app.last_report.current_ma > 0) return true;
    if (!app.last_report.remote) return false;
    return std::nullopt;
}

// Writes the same top-level keys in every snapshot, with null for what is not known yet, so a
// client need not test whether a key exists. app is bound before has_app_state is tested, so each
// use of it below has to be guarded by that flag, as a new field from it must be.
JsonObject snapshot_json(const jb_controller_snapshot &s) {
    const jb_app_state &app = s.app_state;
    JsonObject object;
    object.add_text("state", jb_controller_connection_state_name(s.state))
        .add_bool("connected", s.connected)
        .add_text("port", text_field(s.port_path));
    if (s.has_app_state && app.has_report)
        object.add_object("report", report_json(app.last_report));
    else
        object.add_null("report");
    if (s.has_app_state && app.has_capabilities) {
        object.add_object("capabilities", capabilities_json(app.capabilities));
        // Each mode's limit by the library's rule, for controls that show it.
        JsonObject limits;
        // Relies on the modes being consecutive numbers; a mode added after the last one here gets
        // no limit until the bound moves.
        for (jb_mode mode = JB_MODE_CURRENT; mode <= JB_MODE_VOLTAGE_INVERTED; ++mode)
            limits.add_milli(jb_mode_name(mode), jb_capability_limit_for_mode(&app.capabilities, mode));
        object.add_object("limits", limits);
    } else {
        object.add_null("capabilities").add_null("limits");
    }
    // The target's two keys go straight into the snapshot. The null branch spells them out itself,
    // so a key renamed in target_json must be renamed here too.
    if (s.has_app_state && app.has_target)
        object.append(target_json(app.target_mode, app.target_value));
    else
        object.add_null("mode").add_null("target");
    // Tests whether there is an answer, not the answer: a known off must be written as false, not
    // as null.
    if (const std::optional<bool> on = load_on(s))
        object.add_bool("load_on", *on);
    else
        object.add_null("load_on");
    // Nested, because its "mode" and "target" would otherwise collide with those of the current
    // target.
    if (s.has_app_state && app.has_restorable_target)
        object.add_object("restorable", target_json(app.restorable_mode, app.restorable_value));
    else
        object.add_null("restorable");
    if (s.has_series_resistance)
        object.add_int("series_resistance", s.series_resistance);
    else
        object.add_null("series_resistance");
    // last_error and the error inside last_command are separate fields of the snapshot and can
    // differ. last_command is written even when no command has completed, with whatever the
    // snapshot holds then.
    object.add_text("last_error", text_field(s.last_error))
        .add_text("last_error_kind", jb_error_kind_name(s.last_error_kind))
        .add_object("last_command",
                    JsonObject()
                        .add_int("id", static_cast<int64_t>(s.last_completed_id))
                        .add_text("kind", jb_controller_command_kind_name(s.last_command_kind))
                        .add_int("result", s.last_command_result)
                        .add_text("error", text_field(s.last_command_error))
                        .add_text("error_kind", jb_error_kind_name(s.last_command_error_kind)))
        .add_int("report_seq", static_cast<int64_t>(s.report_seq))
        .add_int("report_time_us", static_cast<int64_t>(s.report_time_us));
    // The counters are unsigned 64-bit but are written as signed numbers, so one above 2^63 - 1
    // would come out negative.
    const auto count = [](uint64_t n) { return static_cast<int64_t>(n); };
    object.add_object("counters", JsonObject()
                                      .add_int("update_seq", count(s.update_seq))
                                      .add_int("connect_attempts", count(s.connect_attempts))
                                      .add_int("disconnects", count(s.disconnects))
                                      .add_int("polls_ok", count(s.polls_ok))
                                      .add_int("polls_failed", count(s.polls_failed))
                                      .add_int("commands_ok", count(s.commands_ok))
                                      .add_int("commands_failed", count(s.commands_failed))
                                      .add_int("last_queued_id", count(s.last_queued_id))
                                      .add_int("last_completed_id", count(s.last_completed_id))
                                      .add_int("pending_commands", count(s.pending_commands)));
    return object;
}

// Unlike the snapshot, leaves out a report or series resistance the command did not return, so
// here clients must test for the key.
JsonObject outcome_json(const jb_command_outcome &o) {
    JsonObject object;
    object.add_int("id", static_cast<int64_t>(o.id))
        .add_text("kind", jb_controller_command_kind_name(o.kind))
        .add_text("status", jb_controller_command_status_name(o.status))
        .add_bool("ok", o.status == JB_COMMAND_DONE && o.result == 0)
        .add_int("result", o.result)
        .add_text("error", text_field(o.error))
        .add_text("error_kind", jb_error_kind_name(o.error_kind));
    if (o.has_report) object.add_object("report", report_json(o.report));
    if (o.has_series_resistance) object.add_int("series_resistance", o.series_resistance);
    return object;
}

}  // namespace jb::host

// Snapshot, report, outcome and command JSON. A stand-in with the HTTP API's
// field names until the server core's serializer and parser are shared here.
#include "json_shapes.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "report_format.h"
#include "units.h"

namespace jb::serve::mqtt {

using cli::JsonObject;

namespace {

// A nested value, until JsonObject writes them itself.
std::string with_field(const JsonObject &object, std::string_view key, const std::string &json) {
    // Splices the field in before the closing brace. An object of two characters is "{}" and gets
    // no comma; {"a":1} with the key report and the value null becomes {"a":1,"report":null}. The
    // key and the value are inserted as they are, so the value must already be valid JSON.
    std::string text = object.text();
    text.insert(text.size() - 1, (text.size() > 2 ? ",\"" : "\"") + std::string(key) + "\":" + json);
    return text;
}

}  // namespace

std::string snapshot_text(const std::string &name, const jb_controller_snapshot &s) {
    const jb_app_state &app = s.app_state;
    // The target is looked at only when the snapshot carries an app state; the mode, target and
    // load_on fields all depend on this one test.
    const bool has_target = s.has_app_state && app.has_target;
    JsonObject object;
    object.add_text("name", name)
        .add_text("state", jb_controller_connection_state_name(s.state))
        .add_bool("connected", s.connected)
        .add_text("port", s.port_path);
    // Without a target both keys are left out rather than sent as null, so a reader must allow for
    // their absence.
    if (has_target)
        object.add_text("mode", jb_mode_name(app.target_mode)).add_milli("target", app.target_value);
    // Derived from the target, not from a measured current: a target of 0 counts as off even
    // though a mode is set.
    object.add_bool("load_on", has_target && app.target_value != 0)
        .add_text("last_error", s.last_error)
        .add_int("report_seq", static_cast<int64_t>(s.report_seq))
        .add_int("update_seq", static_cast<int64_t>(s.update_seq));
    // The report key is present in each snapshot, with null when there is no report yet.
    return with_field(object, "report",
                      s.has_app_state && app.has_report ? cli::report_json(app.last_report).text() : "null");
}

std::string outcome_text(const std::string &name, const jb_command_outcome &o) {
    JsonObject object;
    object.add_text("name", name)
        .add_int("id", static_cast<int64_t>(o.id))
        .add_text("kind", jb_controller_command_kind_name(o.kind))
        .add_text("status", o.status == JB_COMMAND_DROPPED ? "dropped" : "done")
        .add_bool("ok", o.status != JB_COMMAND_DROPPED && o.result == 0)
        .add_int("result", o.result)
        .add_text("error", o.error)
        .add_text("error_kind", jb_error_kind_name(o.error_kind));
    // Unlike a snapshot, an outcome without a report has no report key at all.
    return o.has_report ? with_field(object, "report", cli::report_json(o.report).text()) : object.text();
}

std::string refusal_text(const std::string &name, const char *kind, std::string_view error,
                         jb_error_kind error_kind) {
    JsonObject object;
    object.add_text("name", name);
    if (kind != nullptr) object.add_text("kind", kind);
    object.add_text("status", "refused")
        .add_bool("ok", false)
        .add_text("error", error)
        .add_text("error_kind", jb_error_kind_name(error_kind));
    // The kind is there in both cases, but a null one is spliced in at the end, so its position
    // among the keys differs.
    return kind != nullptr ? object.text() : with_field(object, "kind", "null");
}

std::string report_text(const std::string &name, uint64_t seq, int64_t unix_us, const jb_report &report) {
    using namespace std::chrono;
    JsonObject object;
    object.add_text("name", name)
        .add_int("seq", static_cast<int64_t>(seq))
        .add_text("time", cli::iso_time(system_clock::time_point(microseconds(unix_us))))
        .add_int("time_us", unix_us)
        .append(cli::report_json(report));
    return object.text();
}

ParsedCommand command_from_text(std::string_view body) {
    ParsedCommand parsed;
    // Parsing with exceptions switched off yields a discarded value for bad input, which the next
    // line turns into an error text.
    const nlohmann::json json = nlohmann::json::parse(body, nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        parsed.error = "malformed JSON";
        return parsed;
    }
    const std::string kind = json.value("kind", "");
    static constexpr jb_command_kind kKinds[] = {JB_CMD_SET_TARGET, JB_CMD_LOAD_ON, JB_CMD_LOAD_OFF,
                                                 JB_CMD_RESTORE_TARGET, JB_CMD_SAFE};
    // The names come from the library, so the accepted spellings are those that outcome_text()
    // sends back. Without a match the kind keeps its zero-initialized value, which the test below
    // takes as JB_CMD_NONE.
    for (const jb_command_kind k : kKinds)
        if (kind == jb_controller_command_kind_name(k)) parsed.request.kind = k;
    if (parsed.request.kind == JB_CMD_NONE) {
        parsed.error = "unknown kind '" + kind + "'";
        return parsed;
    }
    // The other kinds carry no value, so a mode or value sent with them is ignored.
    if (parsed.request.kind != JB_CMD_SET_TARGET && parsed.request.kind != JB_CMD_LOAD_ON) return parsed;
    const std::optional<jb_mode> mode = cli::mode_from_name(json.value("mode", ""));
    if (!mode) {
        parsed.error = "unknown mode";
        return parsed;
    }
    // A bare unsigned number is taken as thousandths of the mode's unit, so 1500 with mode current
    // means 1.5 A. A string goes through target_command() and its parsing of units instead.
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
    // On an error the request is left untouched, with no kind set, and the message names the mode
    // so the sender sees which quantity was expected.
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

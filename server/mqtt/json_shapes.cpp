// Snapshot, outcome, report and refusal JSON.
#include "json_shapes.h"

#include <chrono>

#include "controller_json.h"
#include "loads.h"
#include "report_format.h"

namespace jb::serve::mqtt {

using host::JsonObject;

std::string snapshot_text(const std::string &name, const jb_controller_snapshot &s) {
    return Load::snapshot_json(name, s).text();
}

std::string outcome_text(const std::string &name, const jb_command_outcome &o) {
    return JsonObject().add_text("name", name).append(host::outcome_json(o)).text();
}

std::string refusal_text(const std::string &name, const char *kind, std::string_view error,
                         jb_error_kind error_kind) {
    JsonObject object;
    object.add_text("name", name);
    if (kind != nullptr)
        object.add_text("kind", kind);
    else
        object.add_null("kind");
    return object.add_text("status", "refused")
        .add_bool("ok", false)
        .add_text("error", error)
        .add_text("error_kind", jb_error_kind_name(error_kind))
        .text();
}

std::string report_text(const std::string &name, uint64_t seq, int64_t unix_us, const jb_report &report) {
    using namespace std::chrono;
    return JsonObject()
        .add_text("name", name)
        .add_int("seq", static_cast<int64_t>(seq))
        .add_text("time", host::iso_time(system_clock::time_point(microseconds(unix_us))))
        .add_int("time_us", unix_us)
        .append(host::report_json(report))
        .text();
}

}  // namespace jb::serve::mqtt

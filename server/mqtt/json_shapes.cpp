// Snapshot, outcome, report and refusal JSON.
#include "json_shapes.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "controller_json.h"
#include "report_format.h"

namespace jb::serve::mqtt {

using host::JsonObject;

std::string refusal_text(const std::string &name, const char *kind, std::string_view error,
                         jb_error_kind error_kind) {
    JsonObject object;
    object.add_text("name", name);
    // The key stays present as JSON null when there is no kind, as when a load no longer knows a
    // command's outcome.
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
    // Both times come from the same unix_us, so the text and the number cannot disagree.
    return JsonObject()
        .add_text("name", name)
        .add_int("seq", static_cast<int64_t>(seq))
        .add_text("time", host::iso_time(system_clock::time_point(microseconds(unix_us))))
        .add_int("time_us", unix_us)
        .append(host::report_json(report))
        .text();
}

std::string online_status(const std::string &dashboard_url) {
    // Discovery sets status_is_json by this same emptiness test; change both together, or Home
    // Assistant is told the wrong payload form.
    if (dashboard_url.empty()) return "online";
    return JsonObject().add_text("status", "online").add_text("dashboard", dashboard_url).text();
}

NodeStatus parse_status(std::string_view payload) {
    if (payload == "online") return {true, {}};
    // The bare will "offline" ends here, as does an empty payload or JSON with leading white
    // space.
    if (!payload.starts_with('{')) return {};
    // With exceptions off, malformed text yields a discarded value, which the object check below
    // turns into offline.
    const nlohmann::json status = nlohmann::json::parse(payload, nullptr, false);
    if (!status.is_object()) return {};
    NodeStatus out;
    if (const auto s = status.find("status"); s != status.end() && s->is_string())
        out.online = *s == "online";
    // Read whatever the status says: {"status":"offline","dashboard":"x"} gives online false and
    // dashboard "x".
    if (const auto d = status.find("dashboard"); d != status.end() && d->is_string()) out.dashboard = *d;
    return out;
}

}  // namespace jb::serve::mqtt

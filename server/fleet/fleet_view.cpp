// The fleet's latest of every node and load, from their topics.
#include "fleet_view.h"

#include <array>

#include "mqtt/json_shapes.h"
#include "report_format.h"

namespace jb::serve::fleet {
namespace {

using host::JsonObject;

// Keeps the last payload of each node's and load's topics and turns each accepted message into a
// ready-made server-sent event. A message goes through take, which splits the topic, finds or
// creates the entry, stores the payload and returns an event built from that entry's prepared JSON
// header. snapshot_json writes the same stored state as one object, for a page that has seen no
// events yet. Payloads other than status and availability are passed on as raw JSON without
// parsing. Nothing here locks, so the caller must keep take and snapshot_json from overlapping;
// the fleet holds its view mutex around both.
enum Kind : std::size_t { kNode = 1, kAvailability, kState, kReport, kProgress, kResult, kAccess };
// Names of the events, by kind.
constexpr std::array<std::string_view, 8> kEventNames = {"",       "node",     "availability", "state",
                                                         "report", "progress", "result",       "access"};

// A payload larger than the HTTP API's largest body is no server's.
constexpr std::size_t kLargestPayload = 64 * 1024;
// A publisher with write access could invent loads without end; the page
// could not list more anyway.
constexpr std::size_t kMostLoads = 10000;

// A server's JSON is one line; a line end inside would end the event early.
void append_one_line(std::string &out, std::string_view json) {
    // Starts at the old end, so the line breaks that frame the event earlier in out survive. In
    // valid JSON a raw line break can only stand between tokens, so a space there changes no
    // value.
    const std::size_t start = out.size();
    out.append(json);
    for (std::size_t i = start; i < out.size(); ++i)
        if (out[i] == '\n' || out[i] == '\r') out[i] = ' ';
}

// The header arrives as an object left open after a comma; this adds the last field and the
// closing brace. With node n1, load l1 and the state {"on":true}, the data line reads
// {"node":"n1","load":"l1","state":{"on":true}}.
FleetEvent event(const void *subject, std::size_t kind, const std::string &header, std::string_view field,
                 std::string_view json) {
    std::string text;
    text.reserve(header.size() + json.size() + 40);
    text.append("event: ").append(kEventNames[kind]).append("\ndata: ").append(header);
    text.append("\"").append(field).append("\":");
    append_one_line(text, json);
    text.append("}\n\n");
    return {subject, static_cast<int>(kind), std::make_shared<const std::string>(std::move(text))};
}

// An empty load leaves that field out, which gives the header for a node's own events.
std::string header_of(std::string_view node, std::string_view load) {
    JsonObject o;
    o.add_text("node", node);
    if (!load.empty()) o.add_text("load", load);
    std::string text = o.text();
    text.back() = ',';  // open for the event's own field
    return text;
}

// A JSON string of text: "...".
std::string quoted(std::string_view text) {
    const std::string object = JsonObject().add_text("t", text).text();  // {"t":"..."}
    // Skips the 5 characters before the value's opening quote and drops the final brace, 6 in all.
    // For ab the object has 10 characters, and the 4 from offset 5 are "ab" with its quotes.
    return object.substr(5, object.size() - 6);
}

// The view points into the argument, so the string must outlive it; don't pass a temporary.
std::string_view or_null(const std::string &json) {
    return json.empty() ? std::string_view("null") : std::string_view(json);
}

}  // namespace

FleetEvent access_event(std::optional<bool> controls, std::string_view reason) {
    JsonObject o;
    if (controls)
        o.add_bool("controls", *controls);
    else
        o.add_null("controls");
    o.add_text("reason", reason);
    // The null subject marks an event that belongs to no node or load.
    return {nullptr, kAccess,
            std::make_shared<const std::string>("event: access\ndata: " + o.text() + "\n\n")};
}

// The trailing slash makes the prefix match whole levels: with prefix a, the topic ab/n1/status is
// not taken.
FleetView::FleetView(std::string prefix) : prefix_(std::move(prefix) + "/") {}

std::vector<std::string> FleetView::filters() const {
    return {prefix_ + "+/status",   prefix_ + "+/+/availability",       prefix_ + "+/+/state",
            prefix_ + "+/+/report", prefix_ + "+/+/procedure/progress", prefix_ + "+/+/procedure/result"};
}

FleetView::Load *FleetView::load(std::string_view node_name, std::string_view name) {
    auto node = nodes_.find(node_name);
    if (node == nodes_.end()) {
        // Checked before the node is created, so a load turned away at the limit leaves no empty
        // node behind. Loads already known are still found and updated.
        if (loads_ >= kMostLoads) return nullptr;
        node = nodes_.emplace(std::string(node_name), Node{}).first;
        node->second.header = header_of(node_name, "");
    }
    auto found = node->second.loads.find(name);
    if (found != node->second.loads.end()) return &found->second;
    if (loads_ >= kMostLoads) return nullptr;
    ++loads_;
    Load &created = node->second.loads.emplace(std::string(name), Load{}).first->second;
    created.header = header_of(node_name, name);
    return &created;
}

std::optional<FleetEvent> FleetView::take(std::string_view topic, std::string_view payload) {
    if (!topic.starts_with(prefix_) || payload.size() > kLargestPayload) return std::nullopt;
    // NODE/status, NODE/LOAD/KIND or NODE/LOAD/procedure/KIND
    std::array<std::string_view, 4> levels;
    std::size_t count = 0;
    std::string_view rest = topic.substr(prefix_.size());
    for (;;) {
        // A fifth level is refused here, before it could be written past the array.
        if (count == levels.size()) return std::nullopt;
        const std::size_t slash = rest.find('/');
        levels[count++] = rest.substr(0, slash);
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    if (count == 2 && levels[1] == "status") {
        auto node = nodes_.find(levels[0]);
        if (node == nodes_.end()) {
            node = nodes_.emplace(std::string(levels[0]), Node{}).first;
            node->second.header = header_of(levels[0], "");
        }
        Node &n = node->second;
        const mqtt::NodeStatus status = mqtt::parse_status(payload);
        n.online = status.online;
        n.dashboard = status.dashboard;
        // Tells a node that has sent a status from one known only through its loads' topics.
        n.status_seen = true;
        JsonObject o;
        o.add_bool("online", n.online);
        if (n.dashboard.empty())
            o.add_null("dashboard");
        else
            o.add_text("dashboard", n.dashboard);
        return event(&n, kNode, n.header, "status", o.text());
    }
    std::size_t kind = 0;
    if (count == 3 && levels[2] == "availability")
        kind = kAvailability;
    else if (count == 3 && levels[2] == "state")
        kind = kState;
    else if (count == 3 && levels[2] == "report")
        kind = kReport;
    else if (count == 4 && levels[2] == "procedure" && levels[3] == "progress")
        kind = kProgress;
    else if (count == 4 && levels[2] == "procedure" && levels[3] == "result")
        kind = kResult;
    else
        return std::nullopt;
    // Looked up only once the kind is known, so an unrecognised topic creates no entry.
    Load *l = load(levels[0], levels[1]);
    if (l == nullptr) return std::nullopt;
    switch (kind) {
    case kAvailability: {
        // Only the exact payload online counts; anything else, an empty payload included, reads as
        // offline.
        l->availability = payload == "online" ? "\"online\"" : "\"offline\"";
        return event(l, kind, l->header, "availability", l->availability);
    }
    // An empty payload clears the stored value, and the page is sent null.
    case kState: l->state.assign(payload); return event(l, kind, l->header, "state", or_null(l->state));
    case kReport: l->report.assign(payload); return event(l, kind, l->header, "report", or_null(l->report));
    case kProgress:
        l->progress.assign(payload);
        return event(l, kind, l->header, "progress", or_null(l->progress));
    default: l->result.assign(payload); return event(l, kind, l->header, "result", or_null(l->result));
    }
}

// Values not received yet appear as null. The text must begin with the object's brace, because the
// fleet cuts off that first character to join its own fields in front.
std::string FleetView::snapshot_json() const {
    std::string out = "{\"nodes\":[";
    bool first_node = true;
    for (const auto &[name, node] : nodes_) {
        if (!first_node) out += ',';
        first_node = false;
        out += "{\"name\":" + quoted(name) + ",\"online\":" + (node.online ? "true" : "false") +
               ",\"status_seen\":" + (node.status_seen ? "true" : "false") +
               ",\"dashboard\":" + (node.dashboard.empty() ? "null" : quoted(node.dashboard)) +
               ",\"loads\":[";
        bool first_load = true;
        for (const auto &[load_name, load] : node.loads) {
            if (!first_load) out += ',';
            first_load = false;
            out += "{\"name\":" + quoted(load_name) + ",\"availability\":";
            out += or_null(load.availability);
            for (const auto &[field, json] :
                 {std::pair{"state", &load.state}, std::pair{"report", &load.report},
                  std::pair{"progress", &load.progress}, std::pair{"result", &load.result}}) {
                out.append(",\"").append(field).append("\":");
                // The fleet sends this snapshot as a single data line too, so stored payloads need
                // their line ends replaced here as well.
                append_one_line(out, or_null(*json));
            }
            out += '}';
        }
        out += "]}";
    }
    return out + "]}";
}

std::size_t FleetView::load_count() const {
    return loads_;
}

}  // namespace jb::serve::fleet

// What the fleet has seen under the prefix: every node (its status and the
// dashboard it names) and every load (availability, state, latest report,
// procedure progress and result), each kept as the JSON its server
// published, and the page's events made from each message. No history: a
// load's latest of each kind only.
#ifndef JOULEBRAKE_SERVE_FLEET_FLEET_VIEW_H
#define JOULEBRAKE_SERVE_FLEET_FLEET_VIEW_H

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jb::serve::fleet {

// One event of the page's stream, ready to send. Events with the same key
// replace each other while they wait for a slow page (the latest report of
// a load, its latest state, ...).
struct FleetEvent {
    const void *subject = nullptr;  // the node or load it is about; null for the fleet's own
    int kind = 0;
    std::shared_ptr<const std::string> text;  // "event: ...\ndata: ...\n\n"
};

// An event of the fleet's own: whether this page may command, and why not.
FleetEvent access_event(std::optional<bool> controls, std::string_view reason);

class FleetView {
public:
    explicit FleetView(std::string prefix);

    // The subscriptions that bring every node's and load's topics.
    std::vector<std::string> filters() const;

    // Takes one message; the page's event for it, or nullopt for a topic or
    // payload it does not follow. Not thread-safe: one caller at a time.
    std::optional<FleetEvent> take(std::string_view topic, std::string_view payload);

    // Everything seen: {"nodes":[{"name","online","dashboard","loads":[{"name",
    // "availability","state","report","progress","result"}]}]} (null for what
    // has not come).
    std::string snapshot_json() const;

    std::size_t load_count() const;

private:
    struct Load {
        std::string header;  // {"node":"...","load":"...",  shared by its events
        std::string availability, state, report, progress, result;
    };
    struct Node {
        std::string header;
        bool online = false;
        bool status_seen = false;
        std::string dashboard;
        std::map<std::string, Load, std::less<>> loads;
    };

    Load *load(std::string_view node, std::string_view name);

    std::string prefix_;  // with its trailing '/'
    std::map<std::string, Node, std::less<>> nodes_;
    std::size_t loads_ = 0;
};

}  // namespace jb::serve::fleet

#endif

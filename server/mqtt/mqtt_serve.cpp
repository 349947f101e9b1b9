// The MQTT front-end started by the server over its loads.
#include "mqtt_serve.h"

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "mqtt_front_end.h"

namespace jb::serve::mqtt {
namespace {

// Snapshots reach MQTT through the front-end's own watchers; from the load's
// events it takes only the procedures', so it asks for snapshots rarely.
constexpr std::chrono::hours kNoSnapshots{24};

// The front-end with the load events that feed its procedure topics, which
// go first when it stops.
struct Running {
    std::shared_ptr<MqttFrontEnd> front_end;
    std::vector<LoadEvents::Subscription> procedures;
};

}  // namespace

void check(const ServeOptions &options) {
    if (!options.mqtt.url.empty()) settle(options.mqtt);
}

RunningFrontEnd start(ServeContext &context) {
    if (context.options.mqtt.url.empty()) return nullptr;
    const Settings settings = settle(context.options.mqtt);
    Hooks hooks;
    hooks.log = [](const std::string &line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    hooks.fatal = context.fail;
    auto running = std::make_shared<Running>();
    running->front_end = std::make_shared<MqttFrontEnd>(settings, context.loads.all(), std::move(hooks));
    for (const auto &load : context.loads.all())
        running->procedures.push_back(load->events().subscribe(
            [front_end = running->front_end.get(), name = load->name()](const LoadEvent &event) {
                if (event.kind != LoadEvent::Kind::procedure) return;
                front_end->publish_procedure(name, "progress", *event.json);
                // The ending also as the retained result, for who looks later.
                const nlohmann::json progress = nlohmann::json::parse(*event.json, nullptr, false);
                if (progress.is_object() && progress.contains("result") && !progress["result"].is_null())
                    front_end->publish_procedure(name, "result", *event.json);
            },
            kNoSnapshots));
    std::printf("MQTT: %s as %s/%s\n", context.options.mqtt.url.c_str(), settings.prefix.c_str(),
                settings.node.c_str());
    return running;
}

}  // namespace jb::serve::mqtt

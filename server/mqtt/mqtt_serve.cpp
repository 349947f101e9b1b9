// The MQTT front-end started by the server over its loads.
#include "mqtt_serve.h"

#include <cstdio>

#include "mqtt_front_end.h"

namespace jb::serve::mqtt {
// Calls settle() only for the Failure it throws and drops the Settings; start() settles again, so
// the files are checked and the password read a second time there.
void check(const ServeOptions &options) {
    if (!options.mqtt.url.empty()) settle(options.mqtt);
}

RunningFrontEnd start(ServeContext &context) {
    if (context.options.mqtt.url.empty()) return nullptr;
    Settings settings = settle(context.options.mqtt);
    if (settings.dashboard_url.empty()) settings.dashboard_url = context.dashboard_url;
    Hooks hooks;
    hooks.log = [](const std::string &line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    hooks.fatal = context.fail;
    // Runs on the connection's thread and holds the counters by reference, so they must outlive
    // the front-end.
    hooks.connection = [&counters = context.counters](bool connected) {
        counters.set_mqtt_connected(connected);
    };
    // Comes before the front-end is built: its constructor starts connecting, and the hook above
    // may run before make_shared returns.
    context.counters.mqtt_configured();
    auto running = std::make_shared<MqttFrontEnd>(settings, context.loads.all(), context.loads.loop(),
                                                  std::move(hooks));
    std::printf("MQTT: %s as %s/%s\n", context.options.mqtt.url.c_str(), settings.prefix.c_str(),
                settings.node.c_str());
    return running;
}

}  // namespace jb::serve::mqtt

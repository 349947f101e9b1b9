// What `joulebrake fleet` is told: the broker (the MQTT front-end's own
// options and checks), where its page listens and who may open it.
#ifndef JOULEBRAKE_SERVE_FLEET_FLEET_OPTIONS_H
#define JOULEBRAKE_SERVE_FLEET_FLEET_OPTIONS_H

#include <string>
#include <vector>

#include "mqtt/options.h"

namespace jb::serve::fleet {

struct FleetOptions {
    mqtt::MqttArguments mqtt;               // url, TLS, user, password file, prefix
    std::string listen = "127.0.0.1:8090";  // the page and its API
    std::vector<std::string> allow_hosts;   // Host names accepted besides the loopback ones
    std::string token_file;                 // empty: a fresh token per start
    bool read_only = false;                 // the page never offers controls
};

// Runs until SIGINT or SIGTERM. Throws host::Failure for a bad setting
// before anything connects; 1 when the broker turned us away for good.
int run_fleet(const FleetOptions &options);

}  // namespace jb::serve::fleet

#endif

// The MQTT front-end of a server: each load's availability, state and
// reports published under PREFIX/NODE/LOAD/, its commands taken from there
// and answered (MQTT 5 request and response), Home Assistant discovery, and
// the node's status with its will. Losing the broker never touches a load.
#ifndef JOULEBRAKE_SERVE_MQTT_MQTT_FRONT_END_H
#define JOULEBRAKE_SERVE_MQTT_MQTT_FRONT_END_H

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "loads.h"
#include "options.h"

namespace jb::serve::mqtt {

struct Hooks {
    // A line for the server's log (stderr): connection changes, refusals by
    // the broker. Any thread.
    std::function<void(const std::string &line)> log;
    // The broker refused us for good (credentials, certificate): the server
    // should stop, with this reason. Called once, from the front-end's thread.
    std::function<void(const std::string &reason)> fatal;
    // The connection to the broker came (true) or went (false), on the
    // connection's thread.
    std::function<void(bool connected)> connection;
};

class MqttFrontEnd {
public:
    // Starts the connection (its first attempt at once) and follows every
    // load's events: its availability, state, reports, outcomes and
    // procedures (progress at QoS 0, the result retained). Throws host::Failure for a load name that cannot
    // be a topic level. The loads stay the caller's and must outlive the
    // front-end; loop is the one their events come from.
    MqttFrontEnd(const Settings &settings, const std::vector<std::unique_ptr<Load>> &loads, EventLoop &loop,
                 Hooks hooks);
    // stop().
    ~MqttFrontEnd();
    MqttFrontEnd(const MqttFrontEnd &) = delete;
    MqttFrontEnd &operator=(const MqttFrontEnd &) = delete;

    // Publishes offline for every load and for the node, waits a little for
    // the broker to take it, and disconnects. The loads are left as they are:
    // the server makes them safe when it stops them. Idempotent.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace jb::serve::mqtt

#endif

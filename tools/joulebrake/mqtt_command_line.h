// The MQTT options of `joulebrake serve` and `joulebrake fleet`.
#ifndef JOULEBRAKE_TOOLS_MQTT_COMMAND_LINE_H
#define JOULEBRAKE_TOOLS_MQTT_COMMAND_LINE_H

#include <CLI/CLI.hpp>

#include "mqtt/options.h"

namespace jb::cli {

// Adds --mqtt, --mqtt-ca, --mqtt-cert, --mqtt-key, --mqtt-user,
// --mqtt-password-file, --mqtt-prefix, --node, --ha-prefix, --dashboard-url, --no-ha and
// --mqtt-safe-after to a command, filling arguments with what was given.
void add_mqtt_options(CLI::App &command, serve::mqtt::MqttArguments &arguments);

// Only the broker's: --mqtt, --mqtt-ca, --mqtt-cert, --mqtt-key, --mqtt-user,
// --mqtt-password-file and --mqtt-prefix (for joulebrake fleet).
void add_mqtt_broker_options(CLI::App &command, serve::mqtt::MqttArguments &arguments);

}  // namespace jb::cli

#endif

// The MQTT options on the command line.
#include "mqtt_command_line.h"

namespace jb::serve::mqtt {

void add_mqtt_options(CLI::App &command, Options &o) {
    const char *group = "MQTT";
    command.add_option("--mqtt", o.url, "the broker: mqtt://HOST[:PORT] or mqtts://HOST[:PORT]")
        ->type_name("URL")
        ->group(group);
    command.add_option("--mqtt-ca", o.ca_file, "mqtts: the certificate authority to trust")
        ->type_name("FILE")
        ->group(group);
    command.add_option("--mqtt-cert", o.cert_file, "mqtts: this client's certificate (with --mqtt-key)")
        ->type_name("FILE")
        ->group(group);
    command.add_option("--mqtt-key", o.key_file, "mqtts: this client's private key")
        ->type_name("FILE")
        ->group(group);
    command.add_option("--mqtt-user", o.user, "user name at the broker")->type_name("NAME")->group(group);
    command
        .add_option("--mqtt-password-file", o.password_file,
                    "read the broker password from the first line of FILE (never on the command line)")
        ->type_name("FILE")
        ->group(group);
    command.add_option("--mqtt-prefix", o.prefix, "the topics' first levels")
        ->type_name("PREFIX")
        ->capture_default_str()
        ->group(group);
    command.add_option("--node", o.node, "this server's name in the topics (default: the host name)")
        ->type_name("NAME")
        ->group(group);
    command.add_option("--ha-prefix", o.ha_prefix, "Home Assistant's discovery prefix")
        ->type_name("PREFIX")
        ->capture_default_str()
        ->group(group);
    command
        .add_flag(
            "--no-ha", [&o](std::int64_t) { o.home_assistant = false; }, "no Home Assistant discovery")
        ->group(group);
    command
        .add_option_function<double>(
            "--mqtt-safe-after", [&o](double seconds) { o.safe_after_s = seconds; },
            "make every load safe once the broker has been out of reach this long")
        ->type_name("SECONDS")
        ->group(group);
}

}  // namespace jb::serve::mqtt

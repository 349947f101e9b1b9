// The MQTT options on the command line.
#include "mqtt_command_line.h"

#include <array>

namespace jb::cli {
namespace {

// One row of the table below. The pointer to member names a field without an object, so one table
// serves any MqttArguments instance. The field is optional, so an option that was not given stays
// distinct from one given with a value.
struct TextOption {
    const char *name;
    std::optional<std::string> serve::mqtt::MqttArguments::*field;
    const char *type;
    const char *help;
};

// The order of the rows matters, since add_text_options picks them by index. A new broker option
// belongs among the first rows, with kBrokerOptions raised to match; a server's goes after them.
// The array size is spelled out: one row too many does not compile, but one too few leaves a last
// row of null pointers.
constexpr std::array<TextOption, 10> kTextOptions = {{
    {"--mqtt", &serve::mqtt::MqttArguments::url, "URL",
     "the broker: mqtt://HOST[:PORT] or mqtts://HOST[:PORT]"},
    {"--mqtt-ca", &serve::mqtt::MqttArguments::ca_file, "FILE", "mqtts: the certificate authority to trust"},
    {"--mqtt-cert", &serve::mqtt::MqttArguments::cert_file, "FILE",
     "mqtts: this client's certificate (with --mqtt-key)"},
    {"--mqtt-key", &serve::mqtt::MqttArguments::key_file, "FILE", "mqtts: this client's private key"},
    {"--mqtt-user", &serve::mqtt::MqttArguments::user, "NAME", "user name at the broker"},
    {"--mqtt-password-file", &serve::mqtt::MqttArguments::password_file, "FILE",
     "read the broker password from the first line of FILE (never on the command line)"},
    {"--mqtt-prefix", &serve::mqtt::MqttArguments::prefix, "PREFIX",
     "the topics' first levels (default joulebrake)"},
    {"--node", &serve::mqtt::MqttArguments::node, "NAME",
     "this server's name in the topics (default: the host name)"},
    {"--ha-prefix", &serve::mqtt::MqttArguments::ha_prefix, "PREFIX",
     "Home Assistant's discovery prefix (default homeassistant)"},
    {"--dashboard-url", &serve::mqtt::MqttArguments::dashboard_url, "URL",
     "the dashboard's address for other hosts: each device's link in Home Assistant and the node's status, "
     "for fleet pages (default: the dashboard's, when it listens beyond loopback)"},
}};

// The first ones: the broker, the account and the prefix; the rest are a server's.
constexpr std::size_t kBrokerOptions = 7;
constexpr const char *kGroup = "MQTT";

// Registers the rows from `from` up to, but not including, `to`.
void add_text_options(CLI::App &command, serve::mqtt::MqttArguments &a, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
        const TextOption &t = kTextOptions[i];
        // CLI11 keeps a reference to the field and writes it during the parse, so the arguments
        // must outlive the parse.
        command.add_option(t.name, a.*t.field, t.help)->type_name(t.type)->group(kGroup);
    }
}

}  // namespace

// Rows 0 to 6, so the last one added is --mqtt-prefix.
void add_mqtt_broker_options(CLI::App &command, serve::mqtt::MqttArguments &a) {
    add_text_options(command, a, 0, kBrokerOptions);
}

// This includes the broker's rows, so a command takes this or add_mqtt_broker_options, not both:
// CLI11 throws when an option name is added twice.
void add_mqtt_options(CLI::App &command, serve::mqtt::MqttArguments &a) {
    const char *group = kGroup;
    add_text_options(command, a, 0, kTextOptions.size());
    command.add_flag("--no-ha", a.no_ha, "no Home Assistant discovery")->group(group);
    command
        .add_option("--mqtt-safe-after", a.safe_after_s,
                    "make every load safe once the broker has been out of reach this long")
        ->type_name("SECONDS")
        ->group(group);
}

}  // namespace jb::cli

// What the MQTT front-end is told on the command line or in the config file:
// the broker, the credentials, the names its topics are built from, and the
// checks that refuse a bad setting before anything connects.
#ifndef JOULEBRAKE_SERVE_MQTT_OPTIONS_H
#define JOULEBRAKE_SERVE_MQTT_OPTIONS_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace jb::serve::mqtt {

struct BrokerAddress {
    std::string host;
    int port = 1883;
    bool tls = false;
};

struct Options {
    std::string url;        // mqtt://HOST[:PORT] or mqtts://HOST[:PORT]; empty: no MQTT
    std::string ca_file;    // mqtts: the certificate authority to trust
    std::string cert_file;  // mqtts: the client's certificate, with key_file
    std::string key_file;
    std::string user;
    std::string password_file;  // the password is read from here, never given itself
    std::string prefix = "joulebrake";
    std::string node;  // empty: the host name
    std::string ha_prefix = "homeassistant";
    bool home_assistant = true;
    std::optional<double> safe_after_s;  // every load safe once the broker is gone this long
    // The dashboard's address for other hosts: each device's link in Home
    // Assistant and the node's status (a fleet page links to it); empty: the
    // dashboard's own, when it listens beyond loopback.
    std::string dashboard_url;
};

// The same as given on the command line: only what was given, which wins
// over the configuration file.
struct MqttArguments {
    std::optional<std::string> url, ca_file, cert_file, key_file, user, password_file, prefix, node,
        ha_prefix, dashboard_url;
    bool no_ha = false;
    std::optional<double> safe_after_s;
};

// Lays what the command line gave over options (the file's, or the defaults).
void apply(const MqttArguments &arguments, Options &options);

// What start() works from: Options checked and completed.
struct Settings {
    BrokerAddress broker;
    std::string ca_file, cert_file, key_file;
    std::string user;
    std::string password;  // read from password_file; never printed
    bool has_password = false;
    std::string prefix, node, ha_prefix;
    bool home_assistant = true;
    std::optional<int64_t> safe_after_ms;
    std::string client_id;
    // As given (http:// or https://); empty: start() fills in the dashboard's
    // own address, or none is known.
    std::string dashboard_url;
    // How long the connection lets incoming messages gather before it reads
    // them, for a client that follows many topics and shows them in batches
    // (the fleet page); 0 reads each at once, as a server's commands need.
    int read_gather_ms = 0;
};

// "mqtt://broker.lab:1884" -> {broker.lab, 1884, false}. Throws Failure with
// a message that names the URL on anything else.
BrokerAddress parse_broker_url(std::string_view url);

// Empty when the name can stand as one level of a topic (no '/', '+', '#',
// no control characters, not empty); else why not, for a message.
std::string topic_level_problem(std::string_view name);

// The password file's first line, without its line end. Throws Failure with
// the file's name (never its content) when it cannot be read or is empty.
std::string read_password_file(const std::string &path);

// The node's name: the one given, else the host name (empty when it has none).
std::string node_name(const Options &options);

// Checks everything and fills the defaults (node from the host name). Throws
// Failure (usage) for a bad setting.
Settings settle(const Options &options);

}  // namespace jb::serve::mqtt

#endif

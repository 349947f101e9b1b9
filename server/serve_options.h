// What `joulebrake serve` was asked for, from its command line and its
// configuration file: the loads, and the settings of each front-end.
#ifndef JOULEBRAKE_SERVE_SERVE_OPTIONS_H
#define JOULEBRAKE_SERVE_SERVE_OPTIONS_H

#include <optional>
#include <string>
#include <vector>

#include "loads.h"
#include "mqtt/options.h"

namespace jb::serve {

struct HttpSettings {
    std::string listen = "127.0.0.1:8080";
    bool listen_given = false;             // an explicit --listen (or listen in the file)
    std::vector<std::string> allow_hosts;  // Host names accepted besides the loopback ones
    std::string token_file;                // empty: a fresh token per start
    std::string socket_path;               // the local socket for the tool; empty: none
};

struct ScpiSettings {
    std::vector<std::string> listen;  // "[NAME=]ADDR:PORT", as given
    std::optional<int> base_port;     // --scpi-base-port: loopback, one port per load from here
    std::vector<std::string> allow;   // lists of peer addresses and networks
};

struct HistorySettings {
    std::string db_path;  // empty: $XDG_DATA_HOME/joulebrake/history.db
};

struct ServeOptions {
    std::vector<LoadSettings> loads;
    PortRoots roots;
    HttpSettings http;
    ScpiSettings scpi;
    HistorySettings history;
    mqtt::Options mqtt;  // url empty: no MQTT
};

// The command line of `serve` before the file is read: loads as given, and
// the settings given explicitly, which win over the file's.
struct ServeArguments {
    std::string port;                     // a lone PORT, the load called "load"
    std::vector<std::string> load_arguments;  // NAME=PATH
    std::string config_path;
    std::string poll_interval;  // text with a unit; empty: not given
    std::string reconnect_delay;  // the same
    std::optional<int32_t> open_delay_ms;
    std::optional<std::string> listen;
    std::vector<std::string> allow_hosts;
    std::optional<std::string> token_file;
    std::optional<std::string> db_path;
    std::optional<std::string> socket_path;  // "" turns the local socket off
    std::vector<std::string> scpi;           // [NAME=]ADDR:PORT
    std::optional<int> scpi_base_port;
    std::vector<std::string> scpi_allow;
    mqtt::MqttArguments mqtt;
    PortRoots roots;  // hidden options, for tests and a system image mounted elsewhere
};

// Reads the file (when given) and applies the command line over it. Throws
// host::Failure (usage) with the file's name, line and column for a bad file.
// default_open_delay_ms is the tool's --open-delay default.
ServeOptions resolve_options(const ServeArguments &arguments, int32_t default_open_delay_ms);

}  // namespace jb::serve

#endif

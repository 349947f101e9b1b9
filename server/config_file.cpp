// The configuration file of `joulebrake serve`, TOML:
//
//   listen = "127.0.0.1:8080"
//   allow_hosts = ["bench.lab"]
//   token_file = "/etc/joulebrake/token"
//   db = "/var/lib/joulebrake/history.db"
//   socket = "/run/joulebrake/serve.sock"   # "" for none
//   poll_interval = "500ms"          # default for every load
//   open_delay = "2.2s"
//   reconnect_delay = "2s"
//   scpi_base_port = 5025            # SCPI: one loopback port per load from here
//   scpi_allow = ["192.168.1.0/24"]  # peers for a non-loopback SCPI address
//
//   [mqtt]                           # the MQTT front-end, see docs/mqtt.md
//   url = "mqtt://broker.lab:1883"
//   user = "bench-host"
//   password_file = "/etc/joulebrake/mqtt-password"
//   safe_after = "30s"
//
//   [[load]]
//   name = "bench1"
//   port = "/dev/serial/by-id/usb-Joulebrake_JB-150_000417-if00"   # or "serial:000417"
//   poll_interval = "100ms"          # this load's own
//   scpi = "127.0.0.1:5025"          # this load's SCPI listener
//
// Durations are strings with a unit or whole milliseconds. The command line
// adds loads and overrides the other settings.
#include <toml++/toml.h>

#include <sstream>
#include <utility>

#include "failure.h"
#include "serve_options.h"
#include "server_socket.h"
#include "units.h"

namespace jb::serve {
namespace {

// Builds the server's settings from three layers: built-in defaults, then the TOML file if one is
// given, then the command line. resolve_options drives this; ConfigReader fetches typed values
// from the file's tables, and the checked_ functions hold durations to their limits. A bad setting
// ends in host::usage_fail with a message saying where it came from, so no partly filled result is
// returned. Single settings from a later layer replace earlier ones, while lists and loads are
// appended. Load timings are the exception, being settled per load, where a load's own value in
// the file wins.
constexpr uint32_t kShortestPollMs = 10;
// 60000 ms is the 60 s that checked_delay spells out in its message, so the two have to change
// together.
constexpr uint32_t kLongestOpenDelayMs = 60000;
// 3600000 ms is the 1 h named in checked_reconnect's message.
constexpr uint32_t kLongestReconnectDelayMs = 3600000;

class ConfigReader {
public:
    explicit ConfigReader(std::string path) : path_(std::move(path)) {}

    // Must not return: the readers below dereference their node or array straight after a failed
    // check, counting on this call to have left.
    [[noreturn]] void fail(const toml::node *node, const std::string &message) const {
        std::ostringstream where;
        where << path_;
        // The line number is added only when the node has a position in the source; otherwise the
        // message names just the path.
        if (node != nullptr && node->source().begin) where << ":" << node->source().begin.line;
        host::usage_fail(where.str() + ": " + message);
    }

    // An absent key gives nullopt, which lets the caller keep its default, while a key of the
    // wrong type is an error.
    std::optional<std::string> string(const toml::table &table, const char *key) const {
        const toml::node *node = table.get(key);
        if (node == nullptr) return std::nullopt;
        if (!node->is_string()) fail(node, std::string(key) + " must be a string");
        return node->value<std::string>();
    }

    std::optional<uint32_t> duration_ms(const toml::table &table, const char *key) const {
        const toml::node *node = table.get(key);
        if (node == nullptr) return std::nullopt;
        // A TOML integer is taken as whole milliseconds, so 500 means the same as "500ms". A float
        // such as 1.5 is neither integer nor string and is refused below.
        if (const auto *number = node->as_integer()) {
            // The upper bound is what a signed 32-bit field holds, since the load timings are
            // stored as int32_t.
            if (number->get() < 0 || number->get() > INT32_MAX)
                fail(node, std::string(key) + " out of range");
            return static_cast<uint32_t>(number->get());
        }
        if (!node->is_string()) fail(node, std::string(key) + " must be a duration such as \"500ms\"");
        // Thousandths of a second are milliseconds, so the parsed number needs no conversion:
        // "2.2s" gives 2200.
        const host::ParsedValue parsed = host::parse_milli(*node->value<std::string>(), host::Quantity::time);
        if (!parsed.error.empty()) fail(node, std::string(key) + ": " + parsed.error);
        return parsed.milli;
    }

    std::vector<std::string> strings(const toml::table &table, const char *key) const {
        std::vector<std::string> out;
        const toml::node *node = table.get(key);
        if (node == nullptr) return out;
        const toml::array *array = node->as_array();
        if (array == nullptr) fail(node, std::string(key) + " must be a list of strings");
        for (const toml::node &item : *array) {
            // Fails on the item and not on the list, so in a list spread over several lines the
            // message points at the wrong entry.
            if (!item.is_string()) fail(&item, std::string(key) + " must be a list of strings");
            out.push_back(*item.value<std::string>());
        }
        return out;
    }

    // Looks at one table level only. Nested tables need their own call, as read_mqtt and the loop
    // over the loads make.
    void only_keys(const toml::table &table, std::initializer_list<std::string_view> keys) const {
        for (const auto &[key, node] : table) {
            bool known = false;
            for (std::string_view k : keys) known = known || key.str() == k;
            if (!known) fail(&node, "unknown setting '" + std::string(key.str()) + "'");
        }
    }

private:
    std::string path_;
};

// [mqtt]: the MQTT front-end's settings under the names of its options.
void read_mqtt(const ConfigReader &r, const toml::table &table, mqtt::Options &o) {
    // A new setting has to be added to this list as well as to the code that reads it, or it is
    // refused as unknown.
    r.only_keys(table, {"url", "ca", "cert", "key", "user", "password_file", "prefix", "node", "ha_prefix",
                        "dashboard_url", "home_assistant", "safe_after"});
    // Pairs each key with the field it fills. The pointers lead into o, so a key absent from the
    // table leaves that field as the caller passed it.
    const std::pair<const char *, std::string *> texts[] = {{"url", &o.url},
                                                            {"ca", &o.ca_file},
                                                            {"cert", &o.cert_file},
                                                            {"key", &o.key_file},
                                                            {"user", &o.user},
                                                            {"password_file", &o.password_file},
                                                            {"prefix", &o.prefix},
                                                            {"node", &o.node},
                                                            {"ha_prefix", &o.ha_prefix},
                                                            {"dashboard_url", &o.dashboard_url}};
    for (const auto &[key, field] : texts)
        if (auto value = r.string(table, key)) *field = *value;
    if (const toml::node *node = table.get("home_assistant")) {
        if (!node->is_boolean()) r.fail(node, "home_assistant must be true or false");
        o.home_assistant = *node->value<bool>();
    }
    // Dividing by 1000.0 keeps fractions of a second: "30s" arrives as 30000 and gives 30.0, and
    // "1500ms" gives 1.5.
    if (const auto ms = r.duration_ms(table, "safe_after")) o.safe_after_s = *ms / 1000.0;
}

// The limit is inclusive: 10 passes and 9 fails. The text in what opens the message, so it has to
// name the option or the file setting being checked.
int32_t checked_poll(uint32_t ms, const std::string &what) {
    if (ms < kShortestPollMs) host::usage_fail(what + ": at least 10 ms");
    return static_cast<int32_t>(ms);
}

// Has no lower limit, so a delay of 0 is accepted, and 60000 is the largest that passes.
int32_t checked_delay(uint32_t ms, const std::string &what) {
    if (ms > kLongestOpenDelayMs) host::usage_fail(what + ": at most 60 s");
    return static_cast<int32_t>(ms);
}

int32_t checked_reconnect(uint32_t ms, const std::string &what) {
    // Shares the poll's minimum, so changing kShortestPollMs moves this limit too.
    if (ms < kShortestPollMs) host::usage_fail(what + ": at least 10 ms");
    if (ms > kLongestReconnectDelayMs) host::usage_fail(what + ": at most 1 h");
    return static_cast<int32_t>(ms);
}

LoadSettings load_from_argument(const std::string &argument) {
    // Splits at the first equals sign, so a path may contain more of them: "a=/dev/x=y" gives the
    // name "a" and the port "/dev/x=y". An argument with either side empty is refused.
    const std::size_t eq = argument.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == argument.size())
        host::usage_fail("--load '" + argument + "': NAME=PATH");
    LoadSettings load;
    load.name = argument.substr(0, eq);
    load.port = argument.substr(eq + 1);
    return load;
}

}  // namespace

ServeOptions resolve_options(const ServeArguments &a, int32_t default_open_delay_ms) {
    ServeOptions options;
    options.http.socket_path = host::default_server_socket();
    jb_controller_config defaults;
    // Takes the poll and reconnect defaults from the controller itself, so they are not repeated
    // here.
    jb_controller_config_init(&defaults);
    int32_t poll_ms = defaults.poll_interval_ms;
    // Command-line timings are settled before the file is read, because they serve both as the
    // starting point for the file's loads and as the values for loads given on the command line.
    if (!a.poll_interval.empty()) {
        const host::ParsedValue parsed = host::parse_milli(a.poll_interval, host::Quantity::time);
        if (!parsed.error.empty()) host::usage_fail("--poll-interval: " + parsed.error);
        poll_ms = checked_poll(parsed.milli, "--poll-interval");
    }
    const int32_t open_delay_ms = a.open_delay_ms.value_or(default_open_delay_ms);
    int32_t reconnect_ms = defaults.reconnect_delay_ms;
    if (!a.reconnect_delay.empty()) {
        const host::ParsedValue parsed = host::parse_milli(a.reconnect_delay, host::Quantity::time);
        if (!parsed.error.empty()) host::usage_fail("--reconnect-delay: " + parsed.error);
        reconnect_ms = checked_reconnect(parsed.milli, "--reconnect-delay");
    }
    options.roots = a.roots;

    if (!a.config_path.empty()) {
        toml::table file;
        try {
            // A syntax error surfaces as an exception and is turned into the same kind of usage
            // failure as a bad value, with line and column.
            file = toml::parse_file(a.config_path);
        } catch (const toml::parse_error &e) {
            std::ostringstream message;
            message << a.config_path << ":" << e.source().begin.line << ":" << e.source().begin.column << ": "
                    << e.description();
            host::usage_fail(message.str());
        }
        const ConfigReader r(a.config_path);
        // Runs before any setting is read, so a misspelled key stops the start instead of silently
        // leaving a default in place.
        r.only_keys(file, {"listen", "allow_hosts", "token_file", "db", "socket", "poll_interval",
                           "open_delay", "reconnect_delay", "load", "mqtt", "scpi_base_port", "scpi_allow"});
        if (const toml::node *base = file.get("scpi_base_port")) {
            const auto *number = base->as_integer();
            // The null test has to come first, as as_integer gives null for a string or a float.
            if (number == nullptr || number->get() < 0 || number->get() > 65535)
                r.fail(base, "scpi_base_port must be a port number");
            options.scpi.base_port = static_cast<int>(number->get());
        }
        options.scpi.allow = r.strings(file, "scpi_allow");
        if (const toml::node *node = file.get("mqtt")) {
            if (!node->is_table()) r.fail(node, "mqtt is a table: [mqtt]");
            read_mqtt(r, *node->as_table(), options.mqtt);
        }
        if (auto listen = r.string(file, "listen")) {
            options.http.listen = *listen;
            // Records that the address was set explicitly, which the address alone could not show.
            options.http.listen_given = true;
        }
        options.http.allow_hosts = r.strings(file, "allow_hosts");
        options.http.token_file = r.string(file, "token_file").value_or("");
        options.history.db_path = r.string(file, "db").value_or("");
        // Replaces the default socket path whenever the key is present, so "" also takes effect;
        // an absent key keeps the default.
        if (auto socket = r.string(file, "socket")) options.http.socket_path = *socket;
        const std::string file_name = a.config_path + ": ";
        // The file's defaults for its loads, unless the command line gave them.
        int32_t file_poll = poll_ms, file_delay = open_delay_ms, file_reconnect = reconnect_ms;
        // duration_ms runs even when the command line has the final say, so a malformed duration
        // in the file is still refused. Only the limit check is skipped for a value that goes
        // unused.
        if (const auto poll = r.duration_ms(file, "poll_interval"); poll && a.poll_interval.empty())
            file_poll = checked_poll(*poll, file_name + "poll_interval");
        if (const auto delay = r.duration_ms(file, "open_delay"); delay && !a.open_delay_ms)
            file_delay = checked_delay(*delay, file_name + "open_delay");
        if (const auto delay = r.duration_ms(file, "reconnect_delay"); delay && a.reconnect_delay.empty())
            file_reconnect = checked_reconnect(*delay, file_name + "reconnect_delay");
        if (const toml::node *loads = file.get("load")) {
            const toml::array *array = loads->as_array();
            // A single [load] table is not an array and is refused here. The check also guarantees
            // that as_table below gives a table for each element.
            if (array == nullptr || !array->is_array_of_tables())
                r.fail(loads, "loads are [[load]] tables with a name and a port");
            for (const toml::node &node : *array) {
                const toml::table &table = *node.as_table();
                r.only_keys(table,
                            {"name", "port", "poll_interval", "open_delay", "reconnect_delay", "scpi"});
                LoadSettings load;
                // A missing name or port becomes an empty string, so one test below covers both
                // missing and empty.
                load.name = r.string(table, "name").value_or("");
                load.port = r.string(table, "port").value_or("");
                if (load.name.empty() || load.port.empty())
                    r.fail(&node, "a [[load]] needs a name and a port");
                const std::string what = file_name + "load " + load.name + ": ";
                const auto poll = r.duration_ms(table, "poll_interval");
                const auto delay = r.duration_ms(table, "open_delay");
                // The load's own value wins even over the command line: with --poll-interval
                // 200ms, a load that sets "100ms" polls at 100 and one that sets nothing at 200.
                load.poll_interval_ms = poll ? checked_poll(*poll, what + "poll_interval") : file_poll;
                load.open_delay_ms = delay ? checked_delay(*delay, what + "open_delay") : file_delay;
                const auto reconnect = r.duration_ms(table, "reconnect_delay");
                load.reconnect_delay_ms =
                    reconnect ? checked_reconnect(*reconnect, what + "reconnect_delay") : file_reconnect;
                if (const auto scpi = r.string(table, "scpi"))
                    options.scpi.listen.push_back(load.name + "=" + *scpi);
                options.loads.push_back(std::move(load));
            }
        }
    }

    // Uses the command-line or built-in timings, not file_poll and its companions: a poll_interval
    // in the file does not reach a load given on the command line.
    const auto from_command_line = [&](LoadSettings load) {
        load.poll_interval_ms = poll_ms;
        load.open_delay_ms = open_delay_ms;
        load.reconnect_delay_ms = reconnect_ms;
        options.loads.push_back(std::move(load));
    };
    // The lone port gets the fixed name "load". It follows the file's loads and precedes the named
    // ones, which fixes the order of options.loads.
    if (!a.port.empty()) from_command_line({"load", a.port});
    for (const std::string &argument : a.load_arguments) from_command_line(load_from_argument(argument));

    if (a.listen) {
        options.http.listen = *a.listen;
        options.http.listen_given = true;
    }
    // Hosts add up instead of replacing: those from the file stay allowed beside those from the
    // command line. The two SCPI lists below work the same way.
    options.http.allow_hosts.insert(options.http.allow_hosts.end(), a.allow_hosts.begin(),
                                    a.allow_hosts.end());
    if (a.token_file) options.http.token_file = *a.token_file;
    if (a.db_path) options.history.db_path = *a.db_path;
    if (a.socket_path) options.http.socket_path = *a.socket_path;
    options.scpi.listen.insert(options.scpi.listen.end(), a.scpi.begin(), a.scpi.end());
    if (a.scpi_base_port) options.scpi.base_port = *a.scpi_base_port;
    options.scpi.allow.insert(options.scpi.allow.end(), a.scpi_allow.begin(), a.scpi_allow.end());
    // Comes after read_mqtt, so the command line's MQTT arguments meet options that already hold
    // the file's settings.
    mqtt::apply(a.mqtt, options.mqtt);
    return options;
}

}  // namespace jb::serve

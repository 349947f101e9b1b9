// The MQTT options on the command line.
#include "mqtt_command_line.h"

#include <array>

namespace jb::serve::mqtt {
namespace {

// Binds the MQTT command-line options to the fields of an Options object. The text options are
// rows of a table that one loop registers, each row naming its target through a member pointer;
// the flag and the number that need code of their own follow as callbacks. Values arrive in the
// object when the command line is parsed, so it must outlive the parse.
struct TextOption {
    const char *name;
    std::string Options::*field;
    const char *type;
    const char *help;
    bool shows_default;
};

// The array size is part of the type, so a new row needs the count raised as well.
constexpr std::array<TextOption, 9> kTextOptions = {{
    {"--mqtt", &Options::url, "URL", "the broker: mqtt://HOST[:PORT] or mqtts://HOST[:PORT]", false},
    {"--mqtt-ca", &Options::ca_file, "FILE", "mqtts: the certificate authority to trust", false},
    {"--mqtt-cert", &Options::cert_file, "FILE", "mqtts: this client's certificate (with --mqtt-key)", false},
    {"--mqtt-key", &Options::key_file, "FILE", "mqtts: this client's private key", false},
    {"--mqtt-user", &Options::user, "NAME", "user name at the broker", false},
    {"--mqtt-password-file", &Options::password_file, "FILE",
     "read the broker password from the first line of FILE (never on the command line)", false},
    {"--mqtt-prefix", &Options::prefix, "PREFIX", "the topics' first levels", true},
    {"--node", &Options::node, "NAME", "this server's name in the topics (default: the host name)", false},
    {"--ha-prefix", &Options::ha_prefix, "PREFIX", "Home Assistant's discovery prefix", true},
}};

}  // namespace

void add_mqtt_options(CLI::App &command, Options &o) {
    const char *group = "MQTT";
    for (const TextOption &t : kTextOptions) {
        CLI::Option *option = command.add_option(t.name, o.*t.field, t.help)->type_name(t.type)->group(group);
        // Captures the value the field holds at this moment for the help text, so defaults must be
        // in place before this function is called.
        if (t.shows_default) option->capture_default_str();
    }
    command
        .add_flag(
            "--no-ha", [&o](std::int64_t) { o.home_assistant = false; }, "no Home Assistant discovery")
        ->group(group);
    // The callback runs only when the option is given; otherwise safe_after_s keeps what it had.
    command
        .add_option_function<double>(
            "--mqtt-safe-after", [&o](double seconds) { o.safe_after_s = seconds; },
            "make every load safe once the broker has been out of reach this long")
        ->type_name("SECONDS")
        ->group(group);
}

}  // namespace jb::serve::mqtt

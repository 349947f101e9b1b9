// The serve subcommand's options, handed to the server.
#include "serve_command.h"

#include <memory>

#include "mqtt_command_line.h"
#include "serve.h"
#include "serve_options.h"

namespace jb::cli {

// Declares the options of the serve subcommand and returns it with a function that starts the
// server. Parsing writes into one shared arguments object; the returned function, called after
// parsing, turns that object into the server's options and runs it until it stops. The function
// holds the object's shared pointer, so the caller must keep it until parsing is over, or the
// options would write into freed memory.
ServeCommand add_serve_command(CLI::App &tool) {
    auto arguments = std::make_shared<serve::ServeArguments>();
    // CLI11 keeps references to the fields bound below, which is why they belong to the shared
    // object and not to a local one.
    serve::ServeArguments &a = *arguments;
    CLI::App *serve = tool.add_subcommand(
        "serve", "own the loads and offer them to a browser dashboard and an HTTP API until Ctrl-C");
    serve->add_option("PORT", a.port, "serial port of one load, called 'load'")->type_name("");
    serve->add_option("--load", a.load_arguments, "a load by name (PATH may be serial:SERIAL), repeatable")
        ->type_name("NAME=PATH");
    serve->add_option("--config", a.config_path, "TOML file with the loads and settings")->type_name("FILE");
    // The default named in the help is plain text, not set by this call. Whoever changes the real
    // default must change the text by hand; the same goes for the other options here.
    serve
        ->add_option("--poll-interval", a.poll_interval, "seconds between reports of each load (default 0.5)")
        ->type_name("S");
    serve
        ->add_option("--reconnect-delay", a.reconnect_delay,
                     "seconds between connection attempts of a load that does not answer (default 2)")
        ->type_name("S");
    // For tests and for a system image mounted elsewhere: where serial: names are looked for.
    serve->add_option("--sysfs-root", a.roots.sysfs)->group("");
    // An empty group hides the option from the help, while it still parses.
    serve->add_option("--dev-root", a.roots.dev)->group("");
    serve
        ->add_option("--listen", a.listen,
                     "address of the dashboard and API (default 127.0.0.1:8080; port 0 takes any free one)")
        ->type_name("ADDR:PORT");
    serve->add_option("--allow-host", a.allow_hosts, "a Host name to accept besides the loopback names")
        ->type_name("NAME");
    serve->add_option("--token-file", a.token_file, "read the access token from FILE instead of making one")
        ->type_name("FILE");
    serve
        ->add_option("--socket", a.socket_path,
                     "local socket for the joulebrake tool on this host (default "
                     "$XDG_RUNTIME_DIR/joulebrake/serve.sock; '' for none)")
        ->type_name("PATH");
    serve->add_option("--db", a.db_path, "run history (default $XDG_DATA_HOME/joulebrake/history.db)")
        ->type_name("FILE");
    serve
        ->add_option("--scpi", a.scpi,
                     "SCPI over TCP: NAME=ADDR:PORT for one load (repeatable), or ADDR:PORT for the others, "
                     "on consecutive ports")
        ->type_name("[NAME=]ADDR:PORT");
    // The range is checked while the command line is parsed, so 65536 is refused before the server
    // starts; 0 is let through because it asks for free ports.
    serve
        ->add_option("--scpi-base-port", a.scpi_base_port,
                     "SCPI on loopback, one port per load from PORT (0: any free port each)")
        ->type_name("PORT")
        ->check(CLI::Range(0, 65535));
    serve
        ->add_option("--scpi-allow", a.scpi_allow,
                     "peers that may reach a SCPI listener: addresses and networks, comma-separated; "
                     "needed for a non-loopback address")
        ->type_name("LIST");
    add_mqtt_options(*serve, a.mqtt);
    // A raw string: its line breaks are part of the text, so it is wrapped by hand.
    serve->footer(
        R"(The loads are given as PORT, as --load NAME=PATH (repeatable), or in the --config
file, one [[load]] table each with name, port and optionally poll_interval,
open_delay and reconnect_delay. A port may be serial:SERIAL, the load with that
serial number in whichever socket it is (docs/ports.md): plugged in later or
replugged, it is connected as soon as its /dev/serial/by-id link appears.
--open-delay, --poll-interval and --reconnect-delay apply to the loads given on
the command line and are the file's defaults. Every /api request needs the access
token: a fresh one per start, written with the address to open into
dashboard.url beside the local socket (never printed), or the first line of
--token-file, a file its owner alone may read, with at least 32 hex digits or
22 base64 characters (openssl rand -base64 32). With --mqtt the server is
also a client of an MQTT broker (docs/mqtt.md); the [mqtt] table of the file
takes the same settings. SCPI sockets (VISA resource TCPIP::HOST::PORT::SOCKET,
docs/scpi.md) carry no authentication: they listen on loopback unless an
address is given, and any other address needs --scpi-allow. SIGINT, SIGTERM,
SIGHUP and SIGQUIT stop the server with every load off and remote control
released.)");
    // The open delay is no option of this subcommand; it comes in as an argument. A given 200
    // replaces open_delay_ms, nullopt leaves the field as it was, and the default goes to
    // resolve_options separately.
    auto run = [arguments](std::optional<int32_t> given_delay_ms, int32_t default_delay_ms) {
        if (given_delay_ms) arguments->open_delay_ms = *given_delay_ms;
        return serve::run_serve(serve::resolve_options(*arguments, default_delay_ms));
    };
    // The App belongs to tool, so the pointer is good only as long as tool lives.
    return {serve, run};
}

}  // namespace jb::cli

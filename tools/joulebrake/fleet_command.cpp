// The fleet subcommand's options, handed to the fleet page.
#include <memory>

#include "fleet_options.h"
#include "mqtt_command_line.h"
#include "serve_command.h"

namespace jb::cli {

// Registers the subcommand and returns it with the function that runs it. Nothing is served here:
// the options have their final values only after the tool has parsed its command line.
FleetCommand add_fleet_command(CLI::App &tool) {
    // CLI11 keeps references to these fields and writes to them while parsing, after this function
    // has returned, so the options live on the heap.
    auto options = std::make_shared<serve::fleet::FleetOptions>();
    serve::fleet::FleetOptions &o = *options;
    CLI::App *fleet = tool.add_subcommand(
        "fleet", "serve one page of every node and load on an MQTT broker until Ctrl-C (docs/fleet.md)");
    fleet
        ->add_option("--listen", o.listen,
                     "address of the page (default 127.0.0.1:8090; port 0 takes any free one)")
        ->type_name("ADDR:PORT");
    fleet->add_option("--allow-host", o.allow_hosts, "a Host name to accept besides the loopback names")
        ->type_name("NAME");
    fleet->add_option("--token-file", o.token_file, "read the access token from FILE instead of making one")
        ->type_name("FILE");
    fleet->add_flag("--read-only", o.read_only, "offer no controls, whatever the broker would allow");
    add_mqtt_broker_options(*fleet, o.mqtt);
    fleet->footer(
        R"(The page follows every node and load under the prefix, and sends commands as
MQTT 5 requests to the nodes' command topics: the broker's access rules
decide who may act, and an account that may not command gets a page without
controls. Every /api request needs the access token: a fresh one per start,
written with the address to open into fleet.url in $XDG_RUNTIME_DIR/joulebrake
(never printed), or the first line of --token-file.)");
    // The lambda's copy of the pointer is the owner that remains, so the returned FleetCommand
    // must be kept until parsing and the run are over.
    return {fleet, [options] { return serve::fleet::run_fleet(*options); }};
}

}  // namespace jb::cli

// `joulebrake serve` and `joulebrake fleet` on the tool's command line: the
// server's options, or, in a tool built without the server, commands that say
// how to get it.
#ifndef JOULEBRAKE_TOOLS_SERVE_COMMAND_H
#define JOULEBRAKE_TOOLS_SERVE_COMMAND_H

#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <optional>

namespace jb::cli {

struct ServeCommand {
    CLI::App *command = nullptr;
    // Runs what the command line asked for. given_delay_ms: the open delay
    // given by option or environment, every load's; nullopt leaves each
    // load the configuration file's, with default_delay_ms as its default.
    // Throws Failure when the server cannot start.
    std::function<int(std::optional<int32_t> given_delay_ms, int32_t default_delay_ms)> run;
};

ServeCommand add_serve_command(CLI::App &tool);

// `joulebrake fleet`: the page of every load on an MQTT broker.
struct FleetCommand {
    CLI::App *command = nullptr;
    std::function<int()> run;  // throws Failure when the page cannot start
};

FleetCommand add_fleet_command(CLI::App &tool);

}  // namespace jb::cli

#endif

// `joulebrake serve` and `fleet` in a tool built without the server: the
// commands take anything and say what the build lacked.
#include "failure.h"
#include "serve_command.h"

namespace jb::cli {
namespace {

[[noreturn]] void not_built(const std::string &command) {
    host::fail("joulebrake " + command +
               " is not in this build: it needs libmicrohttpd, SQLite, npm and libmosquitto "
               "(Debian: apt install libmicrohttpd-dev libsqlite3-dev npm libmosquitto-dev), then "
               "configure and build again");
}

}  // namespace

ServeCommand add_serve_command(CLI::App &tool) {
    CLI::App *serve = tool.add_subcommand("serve", "not built: this joulebrake was built without its server");
    // Its arguments stay with it, not with the tool's common options.
    serve->fallthrough(false);
    serve->allow_extras();
    auto run = [](std::optional<int32_t>, int32_t) -> int { not_built("serve"); };
    return {serve, run};
}

FleetCommand add_fleet_command(CLI::App &tool) {
    CLI::App *fleet = tool.add_subcommand("fleet", "not built: this joulebrake was built without its server");
    fleet->fallthrough(false);
    fleet->allow_extras();
    return {fleet, []() -> int { not_built("fleet"); }};
}

}  // namespace jb::cli

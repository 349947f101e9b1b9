// `joulebrake serve` in a tool built without the server: the command takes
// anything and says what the build lacked.
#include "failure.h"
#include "serve_command.h"

namespace jb::cli {

ServeCommand add_serve_command(CLI::App &tool) {
    CLI::App *serve = tool.add_subcommand("serve", "not built: this joulebrake was built without its server");
    // Its arguments stay with it, not with the tool's common options.
    serve->fallthrough(false);
    serve->allow_extras();
    auto run = [](std::optional<int32_t>, int32_t) -> int {
        host::fail(
            "joulebrake serve is not in this build: it needs cpp-httplib, SQLite, npm and libmosquitto "
            "(Debian: apt install libcpp-httplib-dev libsqlite3-dev npm libmosquitto-dev), then "
            "configure and build again");
    };
    return {serve, run};
}

}  // namespace jb::cli

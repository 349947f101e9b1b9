// The route through a server in a tool built without an HTTP client
// (cpp-httplib): the tool opens ports itself, and a server named on the
// command line or in the environment is refused with the reason.
#include <cstdlib>

#include "failure.h"
#include "server_route.h"

namespace httplib {
class Client {};  // never made: find() hands out no ServerLoad in this build
}  // namespace httplib

namespace jb::cli {
namespace {

[[noreturn]] void unavailable() {
    fail(
        "this joulebrake was built without cpp-httplib, so it cannot reach a joulebrake serve "
        "(Debian: apt install libcpp-httplib-dev, then configure and build again)");
}

}  // namespace

ServerLoad::ServerLoad(std::unique_ptr<httplib::Client> client, std::string name, std::string where)
    : client_(std::move(client)), name_(std::move(name)), where_(std::move(where)) {}
ServerLoad::ServerLoad(ServerLoad &&) noexcept = default;
ServerLoad &ServerLoad::operator=(ServerLoad &&) noexcept = default;
ServerLoad::~ServerLoad() = default;

std::optional<ServerLoad> ServerLoad::find(const CommonOptions &options) {
    const char *env = std::getenv(kServerVariable);
    if (!options.server.empty() || (env != nullptr && env[0] != '\0')) unavailable();
    return std::nullopt;
}

jb_capabilities ServerLoad::capabilities() {
    unavailable();
}
jb_command_outcome ServerLoad::run(const jb_command_request &) {
    unavailable();
}
jb_command_outcome ServerLoad::run_ok(const jb_command_request &) {
    unavailable();
}
void ServerLoad::follow(const ReportHandler &) {
    unavailable();
}
void ServerLoad::stop() {}

}  // namespace jb::cli

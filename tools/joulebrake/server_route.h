// The tool through `joulebrake serve`: the port is exclusive, so while a
// server owns it the tool's commands reach the load through the server's
// API instead, with the same output and exit statuses. The server is found
// through --server or $JOULEBRAKE_SERVER (a socket path, or http://HOST:PORT
// with the token in the file $JOULEBRAKE_TOKEN_FILE), else through the local
// socket when a server answers there.
#ifndef JOULEBRAKE_TOOLS_SERVER_ROUTE_H
#define JOULEBRAKE_TOOLS_SERVER_ROUTE_H

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "joulebrake/controller.h"
#include "options.h"

namespace httplib {
class Client;
}

namespace jb::cli {

// Where the server is, when --server does not say.
inline constexpr const char *kServerVariable = "JOULEBRAKE_SERVER";

class ServerLoad {
public:
    // The server's load on options.port; nullopt when no server owns the
    // port (the tool then opens it itself). Throws Failure when a server
    // named explicitly does not answer.
    static std::optional<ServerLoad> find(const CommonOptions &options);

    ServerLoad(ServerLoad &&) noexcept;
    ServerLoad &operator=(ServerLoad &&) noexcept;
    ~ServerLoad();

    const std::string &name() const { return name_; }
    const std::string &where() const { return where_; }

    // The load's limits and information lines; Failure while it is not connected.
    jb_capabilities capabilities();

    // Runs one command and waits for its own outcome, which says whether it
    // failed. Throws Failure with the library's text when the server refuses
    // it (nothing was sent), and when no outcome comes.
    jb_command_outcome run(const jb_command_request &request);
    // run, and Failure with the outcome's text when the command failed.
    jb_command_outcome run_ok(const jb_command_request &request);

    // Calls on_report with every new report of the load (and connected
    // false while the link is down) until it returns false or the stream ends.
    using ReportHandler =
        std::function<bool(bool connected, const jb_report *report, const std::string &error)>;
    void follow(const ReportHandler &on_report);
    // From another thread: ends follow.
    void stop();

private:
    ServerLoad(std::unique_ptr<httplib::Client> client, std::string name, std::string where);
    std::unique_ptr<httplib::Client> client_;
    std::string name_;
    std::string where_;  // the server, for messages
};

}  // namespace jb::cli

#endif

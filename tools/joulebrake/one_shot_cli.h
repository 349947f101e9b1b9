// The command line of the one-shot commands: ports, info, read, set, on,
// off, remote and series. Each opens the port (or a server's load), does
// one or two exchanges and ends.
#ifndef JOULEBRAKE_TOOLS_ONE_SHOT_CLI_H
#define JOULEBRAKE_TOOLS_ONE_SHOT_CLI_H

#include <CLI/CLI.hpp>
#include <functional>
#include <optional>
#include <string>

#include "options.h"

namespace jb::cli {

// The positionals of the commands that take a PORT, in the order given.
struct Positionals {
    std::string first, second, third;
};

class OneShotCommands {
public:
    // add_port adds the PORT positional into positionals.first.
    OneShotCommands(CLI::App &app, Positionals &positionals, const std::function<void(CLI::App *)> &add_port);

    // ports was given: it takes no PORT.
    bool ports_parsed() const { return ports_->parsed(); }
    // With the port in the environment, the positionals given are the ones
    // after PORT (set MODE VALUE, remote STATE, series VALUE).
    bool follows_environment_port() const;
    // The positionals were moved past PORT: series' lone one is its VALUE.
    void took_environment_port() { series_given_ = series_given_ || series_->parsed(); }

    // Runs the command that was parsed: its exit status, or nothing when it
    // was none of these. Throws Failure for a usage error, and for an answer
    // that stdout did not take (a full disk; not a reader gone, `| head -1`).
    std::optional<int> run(const CommonOptions &options) const;

private:
    std::optional<int> run_parsed(const CommonOptions &options) const;

    Positionals &positionals_;
    PortsArgs ports_args_;
    CLI::App *ports_, *info_, *read_, *set_, *on_, *off_, *remote_, *series_;
    CLI::Option *series_value_;
    bool series_given_ = false;
};

}  // namespace jb::cli

#endif

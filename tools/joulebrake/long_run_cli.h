// The command line of watch and discharge, the long-running commands on the
// controller: their options, parsed into their arguments.
#ifndef JOULEBRAKE_TOOLS_LONG_RUN_CLI_H
#define JOULEBRAKE_TOOLS_LONG_RUN_CLI_H

#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "options.h"

namespace jb::cli {

class LongRunCommands {
public:
    // add_port adds the PORT positional.
    LongRunCommands(CLI::App &app, const std::function<void(CLI::App *)> &add_port);

    // Runs the command that was parsed: its exit status, or nothing when it
    // was neither. Throws Failure for a usage error.
    std::optional<int> run(const CommonOptions &options) const;

private:
    int run_discharge_command(const CommonOptions &options) const;

    CLI::App *watch_, *discharge_;
    std::string interval_ = "1", csv_path_, plot_path_, duration_;
    std::optional<uint64_t> count_;
    std::string current_, mode_ = "current", value_, cutoff_, hold_ = "0", max_charge_, max_energy_,
                          max_time_;
    std::string time_scale_ = "1";
};

}  // namespace jb::cli

#endif

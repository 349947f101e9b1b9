// The command line of the procedure commands dcir, run, ocp and sweep: their
// options, parsed into their arguments, and the command that runs.
#ifndef JOULEBRAKE_TOOLS_PROCEDURE_CLI_H
#define JOULEBRAKE_TOOLS_PROCEDURE_CLI_H

#include <CLI/CLI.hpp>
#include <functional>
#include <optional>
#include <string>

#include "options.h"

namespace jb::cli {

class ProcedureCommands {
public:
    // Adds the four commands to app. add_port adds the PORT positional;
    // profile receives run's PROFILE, the positional after PORT.
    ProcedureCommands(CLI::App &app, const std::function<void(CLI::App *)> &add_port, std::string &profile,
                      const std::string &footer);

    // run was given, and with it its PROFILE (for a PORT from the environment).
    bool run_parsed() const { return run_->parsed(); }

    // Runs the command that was parsed: its exit status, or nothing when it
    // was none of these. Throws Failure for a usage error.
    std::optional<int> run(const CommonOptions &options) const;

private:
    struct Shared {
        std::string interval = "1", time_scale = "1", csv_path, plot_path;
    };
    void add_shared(CLI::App *command, Shared &shared);

    CLI::App *dcir_, *run_, *ocp_, *sweep_;
    Shared dcir_shared_, run_shared_, ocp_shared_, sweep_shared_;
    std::string &profile_;
    std::string capacity_, low_, high_, low_time_ = "10s", high_time_ = "1s", rest_ = "30s";
    uint32_t repeats_ = 3;
    std::string start_, step_, stop_, trip_, ocp_dwell_ = "1s";
    std::string currents_, from_, to_, sweep_step_, sweep_dwell_ = "1s";
};

}  // namespace jb::cli

#endif

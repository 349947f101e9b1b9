// What the command line asked of the procedure commands dcir, run, ocp and
// sweep, once parsed.
#ifndef JOULEBRAKE_TOOLS_PROCEDURE_OPTIONS_H
#define JOULEBRAKE_TOOLS_PROCEDURE_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

#include "options.h"

namespace jb::cli {

// The outputs and the clock every procedure command shares.
struct ProcedureArgs {
    uint32_t interval_ms = 1000;  // between rows
    double time_scale = 1.0;
    std::string csv_path;
    std::string plot_path;
};

struct DcirArgs {
    ProcedureArgs common;
    uint32_t capacity_mah = 0;  // with it the currents default to 0.2 C and 1 C
    uint32_t low_ma = 0;
    uint32_t high_ma = 0;
    uint32_t low_ms = 10000;
    uint32_t high_ms = 1000;
    uint32_t repeats = 3;
    uint32_t rest_ms = 30000;
};

struct ProfileArgs {
    ProcedureArgs common;
    std::string path;
};

struct OcpArgs {
    ProcedureArgs common;
    uint32_t start_ma = 0;
    uint32_t step_ma = 0;
    uint32_t stop_ma = 0;
    uint32_t dwell_ms = 1000;
    uint32_t trip_mv = 0;
};

struct SweepArgs {
    ProcedureArgs common;
    std::vector<uint32_t> currents_ma;
    uint32_t dwell_ms = 1000;
};

int run_dcir(const CommonOptions &options, const DcirArgs &args);
int run_profile(const CommonOptions &options, const ProfileArgs &args);
int run_ocp(const CommonOptions &options, const OcpArgs &args);
int run_sweep(const CommonOptions &options, const SweepArgs &args);

}  // namespace jb::cli

#endif

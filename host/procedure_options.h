// The parameters of each procedure, as the tool's commands and the server's
// API take them.
#ifndef JOULEBRAKE_HOST_PROCEDURE_OPTIONS_H
#define JOULEBRAKE_HOST_PROCEDURE_OPTIONS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "joulebrake/values.h"

namespace jb::host {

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

struct DischargeArgs {
    jb_mode mode = JB_MODE_CURRENT;  // current, power or resistance
    uint32_t value = 0;              // in the mode's milli-unit
    uint32_t cutoff_mv = 0;
    uint32_t cutoff_hold_ms = 0;  // the voltage stays at or below the cut-off this long
    double max_charge_mah = 0;    // 0: no limit
    double max_energy_wh = 0;
    std::optional<uint32_t> max_time_ms;  // in measured time, after --time-scale
    uint32_t interval_ms = 1000;
    double time_scale = 1.0;
    std::string csv_path;
    std::string plot_path;
};

struct SweepArgs {
    ProcedureArgs common;
    std::vector<uint32_t> currents_ma;
    uint32_t dwell_ms = 1000;
};


}  // namespace jb::host

#endif

// What the command line asked for, once parsed: the options every command
// shares and the arguments of each command.
#ifndef JOULEBRAKE_TOOLS_OPTIONS_H
#define JOULEBRAKE_TOOLS_OPTIONS_H

#include <cstdint>
#include <optional>
#include <string>

#include "joulebrake/values.h"

namespace jb::cli {

struct CommonOptions {
    std::string port;
    std::string server;  // --server: a socket path or http://HOST:PORT; empty: look for the local one
    int32_t open_delay_ms = 0;  // main fills the library's default
    bool json = false;
    bool quiet = false;
};

struct SetArgs {
    jb_mode mode = JB_MODE_CURRENT;
    uint32_t value = 0;  // milli-units of the mode
};

struct WatchArgs {
    uint32_t interval_ms = 1000;
    std::string csv_path;                 // empty: no file
    std::optional<uint64_t> count;        // stop after this many rows
    std::optional<uint32_t> duration_ms;  // stop after this much time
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

}  // namespace jb::cli

#endif

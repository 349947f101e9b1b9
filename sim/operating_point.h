// Where the simulated load settles on its source: the regulation mode's
// target against a voltage behind a resistance, then the load's own limits
// (current, power, voltage) as a real load applies them, then a supply's
// current limit that folds back. A pure function, tested on its own.
#ifndef JOULEBRAKE_SIM_OPERATING_POINT_H
#define JOULEBRAKE_SIM_OPERATING_POINT_H

#include <cstdint>

namespace jb::sim {

struct Thevenin {
    double voc_mv = 0;  // the voltage behind the resistance
    double r_ohm = 0.001;
};

// A bench supply's current limit. Past limit_ma it cannot hold its voltage:
// the output folds back to foldback_ma and the voltage collapses to what the
// load makes of that current. limit_ma 0: no limit.
struct SupplyLimit {
    double limit_ma = 0;
    double foldback_ma = 0;
};

// The load's own limits. Asked for more current or power than these, it
// holds at the limit with the overload bit set; with switch_off_on_over_power
// it switches its input off instead (and stays off until the next target).
// A terminal voltage above voltage_mv sets the voltage bit and switches the
// input off while it lasts.
struct LoadLimits {
    double current_ma = 10000;
    double voltage_mv = 60000;
    double power_mw = 150000;
    bool switch_off_on_over_power = false;
};

struct OperatingPoint {
    double current_ma = 0;
    double voltage_mv = 0;
    uint8_t status = 0;         // the device's overload bits
    bool switched_off = false;  // the load switched itself off on over-power
};

// mode is the jb_mode number (0 current, 1 voltage, 2 power, 3 resistance,
// 4 voltage inverted); target in its milli-unit. Unknown modes draw nothing.
OperatingPoint operating_point(const Thevenin &source, const SupplyLimit &supply, const LoadLimits &load,
                               uint32_t mode, double target);

// The same terminals with the input off.
OperatingPoint open_terminals(const Thevenin &source, const LoadLimits &load);

}  // namespace jb::sim

#endif  // JOULEBRAKE_SIM_OPERATING_POINT_H

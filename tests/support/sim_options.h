// Simulator settings that several test groups use: a lithium-ion cell, and
// the capabilities the default simulated load reports.
#ifndef JOULEBRAKE_TESTS_SUPPORT_SIM_OPTIONS_H
#define JOULEBRAKE_TESTS_SUPPORT_SIM_OPTIONS_H

#include <cstdint>

#include "joulebrake/link.h"
#include "simulator.h"

namespace jb::test {

// A lithium-ion cell of the given capacity: 50 milliohm in series, an RC
// pair of 20 milliohm and 20 s.
inline sim::Options cell(uint32_t capacity_mah, double time_scale) {
    sim::Options o;
    o.source.cell.capacity_mah = capacity_mah;
    o.source.cell.series_resistance_mohm = 50;
    o.source.cell.rc_resistance_mohm = 20;
    o.source.cell.rc_time_constant_s = 20;
    o.source.time_scale = time_scale;
    return o;
}

// What the default simulated load reports as its limits.
inline jb_capabilities jb150_capabilities() {
    const sim::DeviceInfo info;
    jb_capabilities caps{};
    caps.current_limit_1_ma = info.current_limit_1_ma;
    caps.current_limit_2_ma = info.current_limit_2_ma;
    caps.voltage_limit_1_mv = info.voltage_limit_1_mv;
    caps.voltage_limit_2_mv = info.voltage_limit_2_mv;
    caps.power_limit_mw = info.power_limit_mw;
    caps.resistance_limit_ohm = info.resistance_limit_ohm;
    return caps;
}

}  // namespace jb::test

#endif

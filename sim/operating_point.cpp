#include "operating_point.h"

#include <algorithm>
#include <cmath>

namespace jb::sim {
namespace {

constexpr uint8_t current_bit = 0x01;
constexpr uint8_t voltage_bit = 0x02;
constexpr uint8_t power_bit = 0x04;

// The current the target asks of the source, before any limit. mA times
// ohm is mV.
double demanded_ma(const Thevenin &s, uint32_t mode, double target) {
    const double voc = std::max(s.voc_mv, 0.0);
    const double r = s.r_ohm;
    switch (mode) {
    case 0: return std::min(target, voc / r);
    case 1:
    case 4: return target < voc ? (voc - target) / r : 0;
    case 2: {
        // (voc - i r) i = 1000 P, the smaller root; past the source's
        // maximum power the load draws that maximum.
        const double disc = voc * voc - 4 * r * 1000 * target;
        return disc >= 0 ? (voc - std::sqrt(disc)) / (2 * r) : voc / (2 * r);
    }
    case 3: return voc / (r + target / 1000.0);
    default: return 0;
    }
}

// The largest current at which the source delivers no more than power_mw,
// or infinity when it never delivers that much.
double power_limited_ma(const Thevenin &s, double power_mw) {
    const double voc = std::max(s.voc_mv, 0.0);
    const double disc = voc * voc - 4 * s.r_ohm * 1000 * power_mw;
    return disc >= 0 ? (voc - std::sqrt(disc)) / (2 * s.r_ohm) : HUGE_VAL;
}

// A supply that has folded back delivers foldback_ma; the voltage is what
// the load's mode makes of that current, never above the limit's knee.
double folded_back_mv(uint32_t mode, double target, double current_ma, double knee_mv) {
    double v = 0;  // constant current asks for more than there is: a short
    switch (mode) {
    case 1:
    case 4: v = target; break;
    case 2: v = current_ma > 0 ? 1000 * target / current_ma : 0; break;
    case 3: v = current_ma * target / 1000.0; break;
    default: break;
    }
    return std::clamp(v, 0.0, std::max(knee_mv, 0.0));
}

}  // namespace

OperatingPoint open_terminals(const Thevenin &source, const LoadLimits &load) {
    OperatingPoint p;
    p.voltage_mv = std::max(source.voc_mv, 0.0);
    if (p.voltage_mv > load.voltage_mv) p.status |= voltage_bit;
    return p;
}

OperatingPoint operating_point(const Thevenin &source, const SupplyLimit &supply, const LoadLimits &load,
                               uint32_t mode, double target) {
    const double voc = std::max(source.voc_mv, 0.0);
    const double wanted = std::max(demanded_ma(source, mode, target), 0.0);
    // A supply's limit comes before the load's own when it is lower: the
    // load never gets to draw more.
    const double reach = supply.limit_ma > 0 ? std::min(wanted, supply.limit_ma) : wanted;
    const double reach_mw = std::max(voc - reach * source.r_ohm, 0.0) * reach / 1000;

    // Half a milli-unit of slack: a target exactly at a limit is within it.
    uint8_t status = 0;
    if (reach > load.current_ma + 0.5) status |= current_bit;
    if (reach_mw > load.power_mw + 0.5) status |= power_bit;
    if ((status & power_bit) != 0 && load.switch_off_on_over_power) {
        OperatingPoint off = open_terminals(source, load);
        off.status |= status;
        off.switched_off = true;
        return off;
    }

    OperatingPoint p;
    p.current_ma = std::min({wanted, load.current_ma, power_limited_ma(source, load.power_mw)});
    p.voltage_mv = std::max(voc - p.current_ma * source.r_ohm, 0.0);
    if (supply.limit_ma > 0 && p.current_ma > supply.limit_ma) {
        const double knee_mv = voc - supply.limit_ma * source.r_ohm;
        p.current_ma = std::min(supply.foldback_ma, p.current_ma);
        p.voltage_mv = folded_back_mv(mode, target, p.current_ma, knee_mv);
    }
    if (p.voltage_mv > load.voltage_mv) {
        p = open_terminals(source, load);
        p.status |= status;
        return p;
    }
    p.status = status;
    return p;
}

}  // namespace jb::sim

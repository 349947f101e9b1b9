// Charge and energy delivered during a discharge, integrated over the
// reports: each interval counts the mean of the readings at its two ends.
#ifndef JOULEBRAKE_TOOLS_METER_H
#define JOULEBRAKE_TOOLS_METER_H

#include <cstdint>

namespace jb::cli {

class Meter {
public:
    // One report taken at elapsed_s seconds of measured time.
    void add(double elapsed_s, uint32_t current_ma, uint32_t voltage_mv) {
        const double power_mw = static_cast<double>(current_ma) * voltage_mv / 1000.0;
        if (started_) {
            const double hours = (elapsed_s - last_s_) / 3600.0;
            charge_mah_ += (last_current_ma_ + current_ma) / 2.0 * hours;
            energy_mwh_ += (last_power_mw_ + power_mw) / 2.0 * hours;
        }
        started_ = true;
        last_s_ = elapsed_s;
        last_current_ma_ = current_ma;
        last_power_mw_ = power_mw;
    }

    double charge_mah() const { return charge_mah_; }
    double energy_wh() const { return energy_mwh_ / 1000.0; }

private:
    bool started_ = false;
    double last_s_ = 0;
    double last_current_ma_ = 0;
    double last_power_mw_ = 0;
    double charge_mah_ = 0;
    double energy_mwh_ = 0;
};

}  // namespace jb::cli

#endif

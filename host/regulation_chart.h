// The load-regulation chart: the supply's voltage (vertical) against the
// current drawn (horizontal), one marker per point of the sweep.
#ifndef JOULEBRAKE_HOST_REGULATION_CHART_H
#define JOULEBRAKE_HOST_REGULATION_CHART_H

#include <cstdint>
#include <string>
#include <vector>

#include "discharge_chart.h"

namespace jb::host {

struct RegulationPoint {
    uint32_t current_ma;
    uint32_t voltage_mv;
};

// text.cutoff_mv is not drawn.
std::string regulation_chart_svg(const std::vector<RegulationPoint> &points, const ChartText &text);

}  // namespace jb::host

#endif

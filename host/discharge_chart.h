// The discharge chart: voltage (left axis) and current (right axis) against
// time, as a self-contained SVG document that any browser shows; no scripts,
// no external fonts or styles.
#ifndef JOULEBRAKE_HOST_DISCHARGE_CHART_H
#define JOULEBRAKE_HOST_DISCHARGE_CHART_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace jb::host {

struct ChartPoint {
    double elapsed_s;  // measured time
    uint32_t voltage_mv;
    uint32_t current_ma;
};

struct ChartText {
    std::string title;
    std::string subtitle;
    std::optional<uint32_t> cutoff_mv;  // drawn as a dashed line
    std::string cutoff_label = "cut-off";
};

std::string discharge_chart_svg(const std::vector<ChartPoint> &points, const ChartText &text);

}  // namespace jb::host

#endif

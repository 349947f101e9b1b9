// Drawing the discharge chart.
#include "discharge_chart.h"

#include <algorithm>

#include "chart_svg.h"

namespace jb::host {
namespace {

using namespace svg;

// Turns a list of measurements into the text of one SVG document. A first pass over the points
// finds the ranges, which become three axes; a second pass scales the points to pixels and builds
// two polylines. The time and voltage axes are handed to plot_start, while the current's labels on
// the right are added here. Elements are appended in drawing order, later ones lying over earlier
// ones, and the closing tag has to come last.
constexpr double kWidth = 900, kHeight = 600;
constexpr double kLeft = 80, kRight = 820, kTop = 70, kBottom = 500;
constexpr Plot kPlot{kWidth, kHeight, kLeft, kRight, kTop, kBottom};
constexpr const char *kVoltageColour = "#1f5fbf";
constexpr const char *kCurrentColour = "#d9541e";
// More points than pixels across only make the file bigger.
constexpr std::size_t kMaxPoints = 2000;

struct TimeUnit {
    double seconds;
    const char *name;
};

// The longest elapsed time decides: 180 s is still shown in seconds, 5400 s becomes 90 min, and
// anything past 3 h (10800 s) is shown in hours.
TimeUnit time_unit(double span_s) {
    if (span_s <= 180) return {1, "s"};
    if (span_s <= 3 * 3600) return {60, "min"};
    return {3600, "h"};
}

}  // namespace

std::string discharge_chart_svg(const std::vector<ChartPoint> &points, const ChartText &text) {
    // The minimum starts far above any voltage so that the first point replaces it.
    double span_s = 0, v_min = 1e300, v_max = 0, i_max = 0;
    for (const ChartPoint &p : points) {
        span_s = std::max(span_s, p.elapsed_s);
        v_min = std::min(v_min, p.voltage_mv / 1000.0);
        v_max = std::max(v_max, p.voltage_mv / 1000.0);
        i_max = std::max(i_max, p.current_ma / 1000.0);
    }
    // Without points the minimum is still 1e300, useless as the end of an axis. This must come
    // before the cut-off is taken in: with a cut-off of 3000 mV the range is then 0 to 3 V.
    if (points.empty()) v_min = 0;
    // The cut-off widens the voltage range, so its dashed line has a place on the axis even when
    // no measurement came near it.
    if (text.cutoff_mv) {
        v_min = std::min(v_min, *text.cutoff_mv / 1000.0);
        v_max = std::max(v_max, *text.cutoff_mv / 1000.0);
    }
    const TimeUnit unit = time_unit(span_s);
    // The floor of 1e-3 keeps the axis from having no length when there are no points or the only
    // one is at time 0.
    const Axis t_axis = nice_axis(0, std::max(span_s / unit.seconds, 1e-3), 8);
    const Axis v_axis = nice_axis(v_min, v_max, 6);
    // Headroom above the current line keeps it clear of the frame.
    const Axis i_axis = nice_axis(0, std::max(i_max * 1.25, 0.1), 6);

    std::string svg =
        plot_start(kPlot, text.title, text.subtitle, t_axis, std::string("time (") + unit.name + ")", v_axis,
                   "voltage (V)", kVoltageColour);
    // The current's axis on the right.
    for (const double i : ticks(i_axis))
        svg += text_element(kRight + 8, scale(i, i_axis, kBottom, kTop) + 4,
                            std::string("text-anchor=\"start\" fill=\"") + kCurrentColour + "\"",
                            number(i, i_axis.decimals));
    const double middle = (kTop + kBottom) / 2;
    svg += text_element(kWidth - 24, middle,
                        "text-anchor=\"middle\" transform=\"rotate(90 " + number(kWidth - 24, 1) + " " +
                            number(middle, 1) + ")\" fill=\"" + kCurrentColour + "\"",
                        "current (A)");

    if (text.cutoff_mv) {
        // SVG's y grows downwards, so the bottom is passed first: the axis's low end lands at 500
        // and its high end at 70.
        const double y = scale(*text.cutoff_mv / 1000.0, v_axis, kBottom, kTop);
        svg += line_element(
            kLeft, y, kRight, y,
            std::string("stroke=\"") + kVoltageColour + "\" stroke-dasharray=\"6 4\" stroke-opacity=\"0.7\"");
        // At the left, where a discharge starts well above its cut-off and
        // the label stays clear of the voltage line.
        svg += text_element(kLeft + 6, y - 6,
                            std::string("text-anchor=\"start\" fill=\"") + kVoltageColour + "\"",
                            text.cutoff_label + " " + number(*text.cutoff_mv / 1000.0, 3) + " V");
    }

    // Adding 1 keeps the stride above zero for short lists and the count within bounds: 1999
    // points give 1 and all are drawn, 2000 give 2, 5000 give 3.
    const std::size_t stride = points.size() / kMaxPoints + 1;
    std::string voltage_points, current_points;
    for (std::size_t k = 0; k < points.size(); ++k) {
        // The last point is kept whatever the stride, so that both lines reach the end of the
        // measurement.
        if (k % stride != 0 && k + 1 != points.size()) continue;
        const ChartPoint &p = points[k];
        const std::string x = number(scale(p.elapsed_s / unit.seconds, t_axis, kLeft, kRight), 1);
        voltage_points += x + "," + number(scale(p.voltage_mv / 1000.0, v_axis, kBottom, kTop), 1) + " ";
        current_points += x + "," + number(scale(p.current_ma / 1000.0, i_axis, kBottom, kTop), 1) + " ";
    }
    // Without fill none, SVG would fill the area enclosed by each polyline.
    svg += "<g clip-path=\"url(#plot)\" fill=\"none\" stroke-width=\"2\" stroke-linejoin=\"round\">\n";
    svg += std::string("<polyline class=\"voltage\" stroke=\"") + kVoltageColour + "\" points=\"" +
           voltage_points + "\"/>\n";
    svg += std::string("<polyline class=\"current\" stroke=\"") + kCurrentColour + "\" points=\"" +
           current_points + "\"/>\n";
    svg += "</g>\n";

    // Legend below the time axis label.
    const double legend_y = kHeight - 22;
    svg += line_element(kWidth / 2 - 150, legend_y, kWidth / 2 - 120, legend_y,
                        std::string("stroke=\"") + kVoltageColour + "\" stroke-width=\"3\"");
    svg += text_element(kWidth / 2 - 112, legend_y + 4, "", "voltage");
    svg += line_element(kWidth / 2 + 20, legend_y, kWidth / 2 + 50, legend_y,
                        std::string("stroke=\"") + kCurrentColour + "\" stroke-width=\"3\"");
    svg += text_element(kWidth / 2 + 58, legend_y + 4, "", "current");
    if (points.empty())
        svg += text_element(kWidth / 2, middle, "text-anchor=\"middle\" fill=\"#888\"", "no measurements");
    svg += "</svg>\n";
    return svg;
}

}  // namespace jb::host

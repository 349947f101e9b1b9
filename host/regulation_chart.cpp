// Drawing the load-regulation chart.
#include "regulation_chart.h"

#include <algorithm>

#include "chart_svg.h"

namespace jb::host {
namespace {

using namespace svg;

// Builds the whole SVG document as one string. A first pass over the points finds the extremes,
// which set the two axes; a second pass, over a copy sorted by current, turns each point into
// pixels and collects the line and its markers side by side. The caller's vector keeps its order.
constexpr double kWidth = 900, kHeight = 600;
constexpr double kLeft = 90, kRight = 850, kTop = 70, kBottom = 500;
constexpr Plot kPlot{kWidth, kHeight, kLeft, kRight, kTop, kBottom};
constexpr const char *kVoltageColour = "#1f5fbf";

}  // namespace

std::string regulation_chart_svg(const std::vector<RegulationPoint> &points, const ChartText &text) {
    // v_min starts far above what a 32-bit millivolt count can reach, so the first point replaces
    // it.
    double i_max = 0, v_min = 1e300, v_max = 0;
    for (const RegulationPoint &p : points) {
        i_max = std::max(i_max, p.current_ma / 1000.0);
        v_min = std::min(v_min, p.voltage_mv / 1000.0);
        v_max = std::max(v_max, p.voltage_mv / 1000.0);
    }
    // Without points v_min would still be 1e300 and the voltage axis would start there.
    if (points.empty()) v_min = 0;
    // The 0.1 A floor keeps the axis from having no width when no current was drawn.
    const Axis i_axis = nice_axis(0, std::max(i_max, 0.1), 8);
    // A little room below and above, so that a flat line does not sit on the frame.
    const double margin = std::max((v_max - v_min) * 0.1, 0.01);
    // Readings from 11.5 to 12.0 V give a margin of 0.05 V, so the axis is asked to cover 11.45 to
    // 12.05 V.
    const Axis v_axis = nice_axis(std::max(v_min - margin, 0.0), v_max + margin, 6);

    std::string svg = plot_start(kPlot, text.title, text.subtitle, i_axis, "current (A)", v_axis,
                                 "voltage (V)", kVoltageColour);
    const double middle = (kTop + kBottom) / 2;

    // A polyline joins its points in the order given, so an unsorted sweep would make the line
    // double back.
    std::vector<RegulationPoint> sorted = points;
    std::sort(sorted.begin(), sorted.end(),
              [](const RegulationPoint &a, const RegulationPoint &b) { return a.current_ma < b.current_ma; });
    std::string line_points, markers;
    for (const RegulationPoint &p : sorted) {
        const std::string x = number(scale(p.current_ma / 1000.0, i_axis, kLeft, kRight), 1);
        // Bottom and top are swapped against the x call's order because SVG's y grows downwards.
        const std::string y = number(scale(p.voltage_mv / 1000.0, v_axis, kBottom, kTop), 1);
        line_points += x + "," + y + " ";
        markers += "<circle class=\"point\" cx=\"" + x + "\" cy=\"" + y + "\" r=\"4\"/>\n";
    }
    svg += std::string("<g clip-path=\"url(#plot)\" stroke=\"") + kVoltageColour + "\" fill=\"" +
           kVoltageColour + "\">\n";
    svg += "<polyline class=\"voltage\" fill=\"none\" stroke-width=\"2\" points=\"" + line_points + "\"/>\n";
    svg += markers + "</g>\n";
    if (points.empty())
        svg += text_element(kWidth / 2, middle, "text-anchor=\"middle\" fill=\"#888\"", "no measurements");
    svg += "</svg>\n";
    return svg;
}

}  // namespace jb::host

// Pieces of the tool's SVG charts: round axes, numbers and escaped text,
// and the elements every chart draws. Self-contained documents, no scripts,
// no external fonts or styles.
#ifndef JOULEBRAKE_HOST_CHART_SVG_H
#define JOULEBRAKE_HOST_CHART_SVG_H

#include <string>
#include <vector>

namespace jb::host::svg {

struct Axis {
    double lo, hi, step;
    int decimals;
};

// Round ticks (1, 2 or 5 times a power of ten) covering [lo, hi] in about
// `ticks` steps.
Axis nice_axis(double lo, double hi, int ticks);

// Each tick of the axis, from lo to hi.
std::vector<double> ticks(const Axis &axis);

// Where value lies on the axis drawn from `from` to `to`.
double scale(double value, const Axis &axis, double from, double to);

std::string number(double value, int decimals);
std::string escaped(const std::string &text);
std::string text_element(double x, double y, const std::string &attributes, const std::string &content);
std::string line_element(double x1, double y1, double x2, double y2, const std::string &attributes);

// The size of a chart and of its plot area inside it.
struct Plot {
    double width, height;
    double left, right, top, bottom;
};

// The start of a chart with a bottom axis x and a left axis y: the XML
// declaration, the <svg> element with its size and font, a white
// background, a clip path "plot" for the plot area, the title and subtitle,
// the grid, the tick labels of both axes, the frame and the axes' names.
std::string plot_start(const Plot &plot, const std::string &title, const std::string &subtitle, const Axis &x,
                       const std::string &x_name, const Axis &y, const std::string &y_name,
                       const char *y_colour);

}  // namespace jb::host::svg

#endif

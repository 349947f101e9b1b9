/*
 * Builds a chart as SVG text returned in strings, with no state kept between calls. An Axis from
 * nice_axis comes first; ticks and scale turn it into values and pixel positions, and plot_start
 * draws the grid and labels from them. plot_start leaves the svg element open, so its caller
 * appends the curves and then the closing tag.
 */
#include "chart_svg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace jb::host::svg {

// Rounds the raw step up to 1, 2, 5 or 10 times its power of ten, then moves both ends out to
// multiples of it. For 0 to 7.3 in 5 ticks, raw is 1.46, the step 2 and the axis 0 to 8 without
// decimals. ticks must be positive, as it divides the range.
Axis nice_axis(double lo, double hi, int ticks) {
    // The negated test also catches NaN and a reversed range, which would break the logarithm
    // below. A constant 5 is drawn from 4.5 to 5.5, a constant 0.2 from 0 to 1.
    if (!(hi - lo > 1e-9)) {
        lo = std::max(0.0, lo - 0.5);
        hi = lo + 1;
    }
    const double raw = (hi - lo) / ticks;
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    const double n = raw / magnitude;
    const double step = (n <= 1 ? 1 : n <= 2 ? 2 : n <= 5 ? 5 : 10) * magnitude;
    // The small addition keeps a step of 0.1 at one decimal even if its logarithm lands just below
    // -1.
    const int decimals = std::max(0, -static_cast<int>(std::floor(std::log10(step) + 1e-9)));
    // A range ending a hair past a tick (a last sample at 120.01 min) stops at
    // that tick; the clip path trims the hair.
    return {std::floor(lo / step + 1e-9) * step, std::ceil(hi / step - 1e-2) * step, step, decimals};
}

// The decimal point follows the C numeric locale, and SVG needs a dot there, so that locale must
// use one.
std::string number(double value, int decimals) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Apostrophes pass unchanged, so an attribute holding this text must be in double quotes.
std::string escaped(const std::string &text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// Each tick computed from the start, so no rounding error accumulates.
std::vector<double> ticks(const Axis &axis) {
    std::vector<double> values;
    // Rounded, not truncated: a quotient of 3.9999999 would otherwise lose the last tick.
    const long n = std::lround((axis.hi - axis.lo) / axis.step);
    for (long k = 0; k <= n; ++k) values.push_back(axis.lo + static_cast<double>(k) * axis.step);
    return values;
}

// Linear and unclamped; hi must differ from lo. Passing from greater than to flips the axis: 2 on
// an axis 0 to 8, drawn from 400 to 0, lies at 300.
double scale(double value, const Axis &axis, double from, double to) {
    return from + (value - axis.lo) / (axis.hi - axis.lo) * (to - from);
}

// Only the content is escaped; attributes go in as they are and must already be valid markup.
std::string text_element(double x, double y, const std::string &attributes, const std::string &content) {
    return "<text x=\"" + number(x, 1) + "\" y=\"" + number(y, 1) + "\" " + attributes + ">" +
           escaped(content) + "</text>\n";
}

std::string line_element(double x1, double y1, double x2, double y2, const std::string &attributes) {
    return "<line x1=\"" + number(x1, 1) + "\" y1=\"" + number(y1, 1) + "\" x2=\"" + number(x2, 1) +
           "\" y2=\"" + number(y2, 1) + "\" " + attributes + "/>\n";
}

std::string plot_start(const Plot &p, const std::string &title, const std::string &subtitle, const Axis &x,
                       const std::string &x_name, const Axis &y, const std::string &y_name,
                       const char *y_colour) {
    std::string svg;
    svg += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + number(p.width, 0) + "\" height=\"" +
           number(p.height, 0) + "\" viewBox=\"0 0 " + number(p.width, 0) + " " + number(p.height, 0) +
           "\" font-family=\"DejaVu Sans, Helvetica, Arial, sans-serif\" font-size=\"13\">\n";
    svg += "<title>" + escaped(title) + "</title>\n";
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    // Shared by the clip path and the frame, so that curves are cut exactly at the frame.
    const std::string area = "x=\"" + number(p.left, 0) + "\" y=\"" + number(p.top, 0) + "\" width=\"" +
                             number(p.right - p.left, 0) + "\" height=\"" + number(p.bottom - p.top, 0) +
                             "\"";
    svg += "<defs><clipPath id=\"plot\"><rect " + area + "/></clipPath></defs>\n";
    svg +=
        text_element(p.width / 2, 30, "text-anchor=\"middle\" font-size=\"18\" font-weight=\"bold\"", title);
    svg += text_element(p.width / 2, 52, "text-anchor=\"middle\" fill=\"#555\"", subtitle);

    // SVG paints in document order, so the grid comes before anything the caller appends and stays
    // beneath it.
    svg += "<g stroke=\"#e0e0e0\" stroke-width=\"1\">\n";
    for (const double t : ticks(x)) {
        const double at = scale(t, x, p.left, p.right);
        svg += line_element(at, p.top, at, p.bottom, "");
    }
    for (const double t : ticks(y)) {
        // Bottom goes first because SVG's y grows downwards; larger values must end up higher.
        const double at = scale(t, y, p.bottom, p.top);
        svg += line_element(p.left, at, p.right, at, "");
    }
    svg += "</g>\n";
    for (const double t : ticks(x))
        svg += text_element(scale(t, x, p.left, p.right), p.bottom + 20, "text-anchor=\"middle\"",
                            number(t, x.decimals));
    // A text's y is its baseline, so the 4 pixels down centre the label on its grid line.
    for (const double t : ticks(y))
        svg +=
            text_element(p.left - 8, scale(t, y, p.bottom, p.top) + 4,
                         std::string("text-anchor=\"end\" fill=\"") + y_colour + "\"", number(t, y.decimals));
    svg += "<rect " + area + " fill=\"none\" stroke=\"#888\"/>\n";
    svg += text_element(p.width / 2, p.bottom + 45, "text-anchor=\"middle\"", x_name);
    const double middle = (p.top + p.bottom) / 2;
    // Turned about its own anchor point; a rotation about the origin would carry the name away
    // from the left edge.
    svg += text_element(24, middle,
                        "text-anchor=\"middle\" transform=\"rotate(-90 24 " + number(middle, 1) +
                            ")\" fill=\"" + y_colour + "\"",
                        y_name);
    return svg;
}

}  // namespace jb::host::svg

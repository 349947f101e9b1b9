/*
 * Builds the pieces of an SVG chart as strings. A data range first becomes an axis with round ends
 * and step; that axis then drives both the tick values and the mapping of data to pixels, so marks
 * and curve agree. The element helpers format coordinates and escape visible text, and the caller
 * joins their output after the document start. Nothing is kept between calls.
 */
#include "chart_svg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace jb::cli::svg {

// Rounds the raw step up to 1, 2, 5 or 10 times a power of ten. For 0 to 47 with 5 ticks the raw
// step is 9.4, so the step is 10 and the axis runs from 0 to 50. `ticks` must be above 0, and is a
// wish, not an exact count.
Axis nice_axis(double lo, double hi, int ticks) {
    // Written as a negation so that NaN and a reversed range land here too. A constant 3 becomes
    // 2.5 to 3.5, which keeps the logarithm and later divisions away from zero.
    if (!(hi - lo > 1e-9)) {
        lo = std::max(0.0, lo - 0.5);
        hi = lo + 1;
    }
    const double raw = (hi - lo) / ticks;
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    const double n = raw / magnitude;
    const double step = (n <= 1 ? 1 : n <= 2 ? 2 : n <= 5 ? 5 : 10) * magnitude;
    // The small addition keeps a step such as 0.1, whose logarithm may come out just under -1,
    // from getting a second decimal.
    const int decimals = std::max(0, -static_cast<int>(std::floor(std::log10(step) + 1e-9)));
    // A range ending a hair past a tick (a last sample at 120.01 min) stops at
    // that tick; the clip path trims the hair.
    return {std::floor(lo / step + 1e-9) * step, std::ceil(hi / step - 1e-2) * step, step, decimals};
}

std::string number(double value, int decimals) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Works on one input character at a time, so the ampersands it adds are not escaped again; text
// that is already escaped would be.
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
    // Rounded, since a quotient such as 4.9999999 cut to an integer would lose the last tick.
    const long n = std::lround((axis.hi - axis.lo) / axis.step);
    for (long k = 0; k <= n; ++k) values.push_back(axis.lo + static_cast<double>(k) * axis.step);
    return values;
}

// Values outside the axis are extrapolated, not clamped. With `from` greater than `to` the
// direction flips, as SVG's downward y needs.
double scale(double value, const Axis &axis, double from, double to) {
    return from + (value - axis.lo) / (axis.hi - axis.lo) * (to - from);
}

// Only `content` is escaped; `attributes` goes in as finished markup.
std::string text_element(double x, double y, const std::string &attributes, const std::string &content) {
    return "<text x=\"" + number(x, 1) + "\" y=\"" + number(y, 1) + "\" " + attributes + ">" +
           escaped(content) + "</text>\n";
}

std::string line_element(double x1, double y1, double x2, double y2, const std::string &attributes) {
    return "<line x1=\"" + number(x1, 1) + "\" y1=\"" + number(y1, 1) + "\" x2=\"" + number(x2, 1) +
           "\" y2=\"" + number(y2, 1) + "\" " + attributes + "/>\n";
}

// Leaves the root element open for the caller to fill and close. Curves refer to the clip path by
// its id, plot.
std::string document_start(double width, double height, const std::string &title, double left, double top,
                           double right, double bottom) {
    std::string svg;
    svg += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + number(width, 0) + "\" height=\"" +
           number(height, 0) + "\" viewBox=\"0 0 " + number(width, 0) + " " + number(height, 0) +
           "\" font-family=\"DejaVu Sans, Helvetica, Arial, sans-serif\" font-size=\"13\">\n";
    svg += "<title>" + escaped(title) + "</title>\n";
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    svg += "<defs><clipPath id=\"plot\"><rect x=\"" + number(left, 0) + "\" y=\"" + number(top, 0) +
           "\" width=\"" + number(right - left, 0) + "\" height=\"" + number(bottom - top, 0) +
           "\"/></clipPath></defs>\n";
    return svg;
}

}  // namespace jb::cli::svg

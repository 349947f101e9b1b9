/*
 * Turns option texts into checked numbers, or ends in a usage error naming the option. The
 * quantity parsers build on one another, each adding its own lower bound.
 */
#include "cli_values.h"

#include <cmath>
#include <cstdlib>

#include "failure.h"

namespace jb::cli {
namespace {

constexpr uint32_t kShortestIntervalMs = 10;

}  // namespace

double parse_time_scale(const std::string &text) {
    char *end = nullptr;
    const double scale = std::strtod(text.c_str(), &end);
    // Empty text needs its own test, because strtod then stops at the terminator just as after a
    // full parse. A trailing letter, as in 2x, fails the second test, and inf or nan the third.
    if (text.empty() || *end != '\0' || !std::isfinite(scale) || !(scale > 0))
        usage_fail("--time-scale '" + text + "': a number above 0 (1 is real time)");
    return scale;
}

uint32_t parse_or_usage(const std::string &text, Quantity quantity, const char *what) {
    const ParsedValue parsed = parse_milli(text, quantity);
    if (!parsed.error.empty()) usage_fail(std::string(what) + ": " + parsed.error);
    return parsed.milli;
}

uint32_t positive(const std::string &text, Quantity quantity, const char *what) {
    const uint32_t value = parse_or_usage(text, quantity, what);
    if (value == 0) usage_fail(std::string(what) + ": must be above 0");
    return value;
}

uint32_t parse_interval(const std::string &text) {
    const uint32_t ms = parse_or_usage(text, Quantity::time, "--interval");
    // Compared in milliseconds, so 0.01 s is exactly 10 and passes.
    if (ms < kShortestIntervalMs) usage_fail("--interval: at least 0.01 s");
    return ms;
}

}  // namespace jb::cli

// Values from the command line, parsed or refused as a usage error (exit
// status 2) with the option named: the ones several commands share.
#ifndef JOULEBRAKE_TOOLS_CLI_VALUES_H
#define JOULEBRAKE_TOOLS_CLI_VALUES_H

#include <cstdint>
#include <string>

#include "options.h"
#include "units.h"

namespace jb::cli {

// A value of the quantity in milli-units; `what` names the option.
uint32_t parse_or_usage(const std::string &text, Quantity quantity, const char *what);
// parse_or_usage, and 0 refused too.
uint32_t positive(const std::string &text, Quantity quantity, const char *what);

// --interval: a time of at least 0.01 s, in ms.
uint32_t parse_interval(const std::string &text);

// --time-scale: a finite number above 0.
double parse_time_scale(const std::string &text);

}  // namespace jb::cli

#endif

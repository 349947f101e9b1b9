// The parameters the instrument's commands take, read from program data:
// levels with units and MIN/MAX/DEF, booleans, small integers, function
// names. Each refusal is the SCPI error a client reads back.
#ifndef JOULEBRAKE_SERVE_SCPI_PARAMETERS_H
#define JOULEBRAKE_SERVE_SCPI_PARAMETERS_H

#include <cstddef>
#include <cstdint>
#include <optional>

#include "errors.h"
#include "joulebrake/values.h"
#include "syntax.h"
#include "units.h"

namespace jb::scpi {

template <typename T>
struct Parsed {
    T value{};
    std::optional<Error> error;  // set: value means nothing
};

// A level as written: a value in milli-units, or a keyword that the
// instrument turns into one from the load's limits.
struct Level {
    enum class Kind { value, minimum, maximum, preset } kind = Kind::value;
    uint32_t milli = 0;
};

// -109 when fewer than min parameters came, -108 when more than max.
std::optional<Error> check_count(const ProgramUnit &unit, std::size_t min, std::size_t max);

// A number with an optional unit of the quantity (SCPI notation of the
// unit rule), or MINimum, MAXimum, DEFault.
Parsed<Level> level_parameter(const Parameter &parameter, host::Quantity quantity);

// The optional parameter of a level query: MINimum, MAXimum or DEFault.
Parsed<Level::Kind> level_keyword(const Parameter &parameter);

// ON, OFF, 1 or 0. Other numbers are refused rather than read as ON: a load
// is not switched on by a typing error.
Parsed<bool> boolean_parameter(const Parameter &parameter);

// A whole number from 0 to max, as IEEE 488.2 reads one: decimal rounded to
// the nearest integer, or #H, #Q, #B; no suffix.
Parsed<uint32_t> integer_parameter(const Parameter &parameter, uint32_t max);

// CURRent, VOLTage, POWer, RESistance or VINVerted (the inverted voltage
// mode), as character data or a string.
Parsed<jb_mode> function_parameter(const Parameter &parameter);

// The short form the FUNCtion? query answers: CURR, VOLT, POW, RES, VINV.
const char *function_name(jb_mode mode);

}  // namespace jb::scpi

#endif

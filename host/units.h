// Values as people type them ("1.5A", "250mA", "4.7kohm", "2h") and as the
// library counts them: unsigned milli-units. Parsing reads the decimal digits
// as integers, so "1.5" is exactly 1500 and never 1499. The same rule serves
// the command line, the server's HTTP API and SCPI, which writes the same
// values in IEEE 488.2 notation ("+1.5E-3 A", "1500MA").
#ifndef JOULEBRAKE_HOST_UNITS_H
#define JOULEBRAKE_HOST_UNITS_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "joulebrake/values.h"

namespace jb::host {

// What a value measures, which decides the units it may carry.
enum class Quantity { current, voltage, power, resistance, time, charge, energy };

// How the text is written.
//  tool: a decimal number, then optionally one space and a unit of the
//    quantity: A, V, W, ohm (or Ω), s, Ah (charge), Wh (energy), each with
//    an optional prefix m or k, and for time also min and h.
//  scpi: IEEE 488.2 decimal numeric data: an optional sign, the number, an
//    optional exponent (E-3), then optionally white space and a suffix in any
//    letter case: A, V, W, OHM, S with a prefix U (micro), M (milli) or K
//    (kilo); MOHM is the megohm, as IEEE 488.2 has it.
enum class Notation { tool, scpi };

// Why a value was refused, for callers that answer with codes.
enum class ValueProblem { none, not_a_number, unknown_unit, wrong_quantity, negative, too_large, too_fine };

struct ParsedValue {
    uint32_t milli = 0;  // mA, mV, mW, milliohm or ms
    std::string error;   // empty on success
    ValueProblem problem = ValueProblem::none;
};

// The value of text in milli-units, written in the notation above. No unit
// means the base unit (A, V, W, ohm, s). Negative values, steps finer than
// one milli-unit and values beyond 32 bits are refused with a message that
// says so.
ParsedValue parse_milli(std::string_view text, Quantity quantity, Notation notation = Notation::tool);

// The quantity a mode's target measures.
Quantity quantity_of(jb_mode mode);

// The mode with the library's name for it ("current", "voltage_inverted", ...).
std::optional<jb_mode> mode_from_name(std::string_view name);

// "A", "V", "W", "Ω" or "s".
const char *unit_symbol(Quantity quantity);

// A target in its mode's unit: "1.000 A", "10.000 W", "4.700 Ω".
std::string mode_value_text(jb_mode mode, uint32_t value);

// Why the load would refuse the target, in the mode's unit ("current target
// 10.500 A exceeds device limit 10.000 A"); empty when it is within the
// limits. The check is the library's.
std::string target_refusal(const jb_capabilities &caps, jb_mode mode, uint32_t value);

// Milli-units as a decimal with three places, exactly: 1500 -> "1.500".
std::string format_milli(uint64_t milli);

// What a refusal may echo of a value someone sent: the text itself up to 40
// bytes, else its first 32 bytes (never half a UTF-8 character) and "…", so
// that a refusal stays short however long the value.
std::string excerpt(std::string_view text);

}  // namespace jb::host

#endif

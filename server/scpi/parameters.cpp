// Program data to values. Decimal data goes through the one unit rule, in
// its SCPI notation, so "1.5", "1500MA" and "1.5E0 A" are the same 1500 mA.
#include "parameters.h"

#include <array>
#include <string>

#include "commands.h"

namespace jb::scpi {
namespace {

// Turns a parameter of a type its caller does not take into the SCPI error for the type that did
// arrive. Callers test for the types they accept first, so this function makes no such check.
// Except for strings, the offending text goes along as detail.
Error wrong_type(const Parameter &parameter) {
    switch (parameter.type) {
    case DataType::string: return {kStringDataNotAllowed, {}};
    case DataType::character: return {kCharacterDataNotAllowed, parameter.text};
    case DataType::non_decimal: return {kDataTypeError, parameter.text};
    case DataType::decimal: return {kNumericDataNotAllowed, parameter.text};
    }
    // Reached only if type holds a value outside the enumerators above.
    return {kDataTypeError, {}};
}

// Maps a failure of the unit rule to an SCPI code. A unit that is unknown and a unit of another
// quantity both become an invalid suffix; a problem not listed here, including one added later,
// falls to out of range.
int code_for_problem(host::ValueProblem problem) {
    switch (problem) {
    case host::ValueProblem::none: return kNoError;
    case host::ValueProblem::not_a_number: return kNumericDataError;
    case host::ValueProblem::unknown_unit:
    case host::ValueProblem::wrong_quantity: return kInvalidSuffix;
    default: return kDataOutOfRange;
    }
}

// Names are in SCPI notation: the capitals are the short form, the whole word the long form.
struct Keyword {
    std::string_view name;
    Level::Kind kind;
};
constexpr std::array<Keyword, 3> kKeywords = {
    {{"MINimum", Level::Kind::minimum}, {"MAXimum", Level::Kind::maximum}, {"DEFault", Level::Kind::preset}}};

struct FunctionName {
    std::string_view name;
    jb_mode mode;
};
constexpr std::array<FunctionName, 5> kFunctions = {{{"CURRent", JB_MODE_CURRENT},
                                                     {"VOLTage", JB_MODE_VOLTAGE},
                                                     {"POWer", JB_MODE_POWER},
                                                     {"RESistance", JB_MODE_RESISTANCE},
                                                     {"VINVerted", JB_MODE_VOLTAGE_INVERTED}}};
// Indexed by the numeric value of jb_mode in function_name, so the order here must follow the mode
// constants, unlike kFunctions, which is searched by name.
constexpr std::array<const char *, 5> kFunctionShortNames = {"CURR", "VOLT", "POW", "RES", "VINV"};

bool is_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

// Checks the number of parameters alone; their types are left to the readers below.
std::optional<Error> check_count(const ProgramUnit &unit, std::size_t min, std::size_t max) {
    if (unit.parameters.size() < min) return Error{kMissingParameter, {}};
    if (unit.parameters.size() > max) return Error{kParameterNotAllowed, {}};
    return std::nullopt;
}

// Also serves level_parameter for its character data. Used directly for a query, it refuses a
// number through wrong_type.
Parsed<Level::Kind> level_keyword(const Parameter &parameter) {
    if (parameter.type != DataType::character) return {{}, wrong_type(parameter)};
    for (const Keyword &k : kKeywords)
        if (mnemonic_matches(k.name, parameter.text)) return {k.kind, std::nullopt};
    return {{}, Error{kIllegalParameterValue, parameter.text}};
}

Parsed<Level> level_parameter(const Parameter &parameter, host::Quantity quantity) {
    if (parameter.type == DataType::character) {
        const Parsed<Level::Kind> keyword = level_keyword(parameter);
        // The 0 is a filler: for a keyword the instrument supplies the value.
        return {{keyword.value, 0}, keyword.error};
    }
    if (parameter.type != DataType::decimal) return {{}, wrong_type(parameter)};
    const host::ParsedValue parsed = host::parse_milli(parameter.text, quantity, host::Notation::scpi);
    if (!parsed.error.empty()) return {{}, Error{code_for_problem(parsed.problem), parsed.error}};
    return {{Level::Kind::value, parsed.milli}, std::nullopt};
}

// Both notations end in one 64-bit value, so a single range check covers them.
Parsed<uint32_t> integer_parameter(const Parameter &parameter, uint32_t max) {
    uint64_t value = 0;
    if (parameter.type == DataType::non_decimal) {
        value = parameter.value;
    } else if (parameter.type == DataType::decimal) {
        // A number ends in a digit or a point; a letter at the end is a suffix.
        if (!parameter.text.empty() && is_letter(parameter.text.back()))
            return {0, Error{kSuffixNotAllowed, parameter.text}};
        // Read in thousandths through the unit rule, which is exact.
        const host::ParsedValue parsed =
            host::parse_milli(parameter.text, host::Quantity::current, host::Notation::scpi);
        if (parsed.problem == host::ValueProblem::not_a_number)
            return {0, Error{kNumericDataError, parameter.text}};
        if (!parsed.error.empty()) return {0, Error{kDataOutOfRange, parameter.text}};
        // Adding half a unit before the division rounds to nearest: 2.4 is 2400, then 2900 / 1000
        // = 2, while 2.5 is 2500, then 3000 / 1000 = 3. Widening first keeps the addition from
        // wrapping near the top of 32 bits.
        value = (uint64_t{parsed.milli} + 500) / 1000;
    } else {
        return {0, wrong_type(parameter)};
    }
    // Compared before the cast below, which would otherwise cut a larger value down to its low 32
    // bits.
    if (value > max)
        return {0, Error{kDataOutOfRange, parameter.text + " (the most is " + std::to_string(max) + ")"}};
    return {static_cast<uint32_t>(value), std::nullopt};
}

Parsed<bool> boolean_parameter(const Parameter &parameter) {
    if (parameter.type == DataType::character) {
        if (equal_ignoring_case(parameter.text, "ON")) return {true, std::nullopt};
        if (equal_ignoring_case(parameter.text, "OFF")) return {false, std::nullopt};
        return {false, Error{kIllegalParameterValue, parameter.text + " (ON, OFF, 1 or 0)"}};
    }
    // Passes the widest limit so that a 2 gets the message below, which lists the accepted words,
    // and not a range error.
    const Parsed<uint32_t> number = integer_parameter(parameter, UINT32_MAX);
    if (number.error) return {false, number.error};
    // Tested after rounding: 1.5 has become 2 here and is refused.
    if (number.value > 1)
        return {false, Error{kIllegalParameterValue, parameter.text + " (ON, OFF, 1 or 0)"}};
    return {number.value == 1, std::nullopt};
}

// Character data and strings are matched by the same rule. The mode 0 returned with an error is
// only a filler, so look at error first.
Parsed<jb_mode> function_parameter(const Parameter &parameter) {
    if (parameter.type != DataType::character && parameter.type != DataType::string)
        return {0, wrong_type(parameter)};
    for (const FunctionName &f : kFunctions)
        if (mnemonic_matches(f.name, parameter.text)) return {f.mode, std::nullopt};
    return {0, Error{kIllegalParameterValue, parameter.text + " (CURR, VOLT, POW, RES or VINV)"}};
}

// The bound check keeps an unknown mode from reading past the table; it answers CURR.
const char *function_name(jb_mode mode) {
    return mode < kFunctionShortNames.size() ? kFunctionShortNames[mode] : "CURR";
}

}  // namespace jb::scpi

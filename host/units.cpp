// Parsing and printing of values in milli-units, exact decimal arithmetic.
#include "units.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>

namespace jb::host {
namespace {

struct QuantityInfo {
    const char *article_name;  // for "'12V' is a voltage"
    const char *symbol;
    const char *examples;
    std::array<const char *, 4> spellings;  // of the base unit; null-terminated list
};

constexpr std::array<QuantityInfo, 7> kQuantities = {{
    {"a current", "A", "1.5A or 250mA", {"A", "a", nullptr, nullptr}},
    {"a voltage", "V", "12V or 500mV", {"V", "v", nullptr, nullptr}},
    {"a power", "W", "10W or 500mW", {"W", "w", nullptr, nullptr}},
    {"a resistance", "Ω", "4.7ohm, 470mohm or 1.2kohm", {"ohm", "Ohm", "OHM", "Ω"}},
    {"a time", "s", "0.5s, 500ms, 2min or 1h", {"s", nullptr, nullptr, nullptr}},
    {"a charge", "Ah", "2.5Ah or 500mAh", {"Ah", "ah", nullptr, nullptr}},
    {"an energy", "Wh", "12Wh or 500mWh", {"Wh", "wh", nullptr, nullptr}},
}};

const QuantityInfo &info(Quantity q) {
    return kQuantities[static_cast<std::size_t>(q)];
}

// How a refusal writes the unit. SCPI's error strings are ASCII, and there
// MOHM is the megohm: its resistance is in OHM, with no milli example.
struct UnitText {
    std::string symbol, examples, smallest;
};
UnitText unit_text_of(Quantity q, Notation notation) {
    if (notation == Notation::scpi && q == Quantity::resistance)
        return {"OHM", "4.7OHM, 0.47OHM or 1.2KOHM", "0.001 OHM"};
    return {info(q).symbol, info(q).examples, std::string("1 m") + info(q).symbol};
}

// A unit is the milli-units of one of it, as multiplier x 10^exponent, so
// that micro (10^-3 milli-units) stays exact and the multiplier stays small.
struct Unit {
    Quantity quantity;
    uint64_t multiplier;  // 1, 6 or 36
    int exponent;
};

struct Prefix {
    std::string_view text;
    int exponent;
};
constexpr std::array<Prefix, 3> kToolPrefixes = {{{"", 3}, {"m", 0}, {"k", 6}}};
constexpr std::array<Prefix, 4> kScpiPrefixes = {{{"", 3}, {"M", 0}, {"K", 6}, {"U", -3}}};
constexpr std::array<const char *, 5> kScpiSymbols = {"A", "V", "W", "OHM", "S"};

// Which quantity a unit text belongs to, whatever the quantity asked for,
// so that "12V" given as a current can be named as a voltage.
std::optional<Unit> find_tool_unit(std::string_view unit) {
    if (unit == "min") return Unit{Quantity::time, 6, 4};
    if (unit == "h") return Unit{Quantity::time, 36, 5};
    for (std::size_t q = 0; q < kQuantities.size(); ++q) {
        for (const char *spelling : kQuantities[q].spellings) {
            if (spelling == nullptr || !unit.ends_with(spelling)) continue;
            const std::string_view prefix = unit.substr(0, unit.size() - std::string_view(spelling).size());
            for (const Prefix &p : kToolPrefixes)
                if (prefix == p.text) return Unit{static_cast<Quantity>(q), 1, p.exponent};
        }
    }
    return std::nullopt;
}

std::optional<Unit> find_scpi_unit(std::string_view unit) {
    std::string upper(unit);
    for (char &c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (upper == "MOHM") return Unit{Quantity::resistance, 1, 9};
    for (std::size_t q = 0; q < kScpiSymbols.size(); ++q) {
        const std::string_view symbol = kScpiSymbols[q];
        if (!std::string_view(upper).ends_with(symbol)) continue;
        const std::string_view prefix = std::string_view(upper).substr(0, upper.size() - symbol.size());
        for (const Prefix &p : kScpiPrefixes)
            if (prefix == p.text) return Unit{static_cast<Quantity>(q), 1, p.exponent};
    }
    return std::nullopt;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_space(char c) {
    return c == ' ' || c == '\t';
}

ParsedValue failure(ValueProblem problem, std::string message) {
    return {0, std::move(message), problem};
}

std::string quoted(std::string_view text) {
    return "'" + excerpt(text) + "'";
}

enum class Fit { ok, too_large, too_fine };

// digits x multiplier x 10^exponent in milli-units, exactly, into 32 bits.
// Among at most 17 significant digits the product fits 64 bits; with more,
// a value below 2^32 would need a factor 10 in a number whose last digit is
// not 0, so it is finer than one milli-unit.
Fit scale_exactly(std::string_view digits, uint64_t multiplier, int64_t exponent, uint32_t &out) {
    while (!digits.empty() && digits.front() == '0') digits.remove_prefix(1);
    while (!digits.empty() && digits.back() == '0') {
        digits.remove_suffix(1);
        ++exponent;
    }
    out = 0;
    if (digits.empty()) return Fit::ok;
    const auto count = static_cast<int64_t>(digits.size());
    if (exponent + count - 1 >= 11) return Fit::too_large;  // at least 10^11
    if (count > 17) return Fit::too_fine;
    uint64_t value = 0;
    for (const char c : digits) value = value * 10 + static_cast<uint64_t>(c - '0');
    value *= multiplier;
    for (; exponent > 0; --exponent) {
        value *= 10;
        if (value > UINT32_MAX) return Fit::too_large;
    }
    if (exponent < 0) {
        if (exponent < -19) return Fit::too_fine;
        uint64_t divisor = 1;
        for (; exponent < 0; ++exponent) divisor *= 10;
        if (value % divisor != 0) return Fit::too_fine;
        value /= divisor;
    }
    if (value > UINT32_MAX) return Fit::too_large;
    out = static_cast<uint32_t>(value);
    return Fit::ok;
}

// An exponent as IEEE 488.2 writes it after the mantissa: white space, E or e,
// white space, a sign, digits. Moves pos past it when there is one; values
// beyond a few digits are held at a size that decides the result alone.
bool read_exponent(std::string_view text, std::size_t &pos, int64_t &exponent) {
    std::size_t at = pos;
    while (at < text.size() && is_space(text[at])) ++at;
    if (at >= text.size() || (text[at] != 'E' && text[at] != 'e')) return false;
    ++at;
    while (at < text.size() && is_space(text[at])) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    if (at >= text.size() || !is_digit(text[at])) return false;
    int64_t value = 0;
    for (; at < text.size() && is_digit(text[at]); ++at)
        value = std::min<int64_t>(value * 10 + (text[at] - '0'), 100000);
    exponent = negative ? -value : value;
    pos = at;
    return true;
}

}  // namespace

ParsedValue parse_milli(std::string_view text, Quantity quantity, Notation notation) {
    const bool scpi = notation == Notation::scpi;
    const QuantityInfo &wanted = info(quantity);
    const UnitText unit_name = unit_text_of(quantity, notation);
    const std::string article_name = wanted.article_name;
    const std::string takes = article_name.substr(article_name.find(' ') + 1) + " takes " + unit_name.symbol +
                              " (for example " + unit_name.examples + ")";
    if (text.empty()) return failure(ValueProblem::not_a_number, "empty value: " + takes);
    // "-0" is zero, not negative: the sign is dropped once the rest reads as 0.
    const bool minus = text.front() == '-';
    if (minus) {
        const std::string_view rest = text.substr(1);
        if (rest.empty() || rest.front() == '-')
            return failure(ValueProblem::not_a_number, quoted(text) + " is not a number: " + takes);
        ParsedValue magnitude = parse_milli(rest, quantity, notation);
        if (!magnitude.error.empty() || magnitude.milli != 0)
            return failure(ValueProblem::negative, quoted(text) + " is negative");
        return magnitude;
    }

    std::size_t pos = scpi && text.front() == '+' ? 1 : 0;
    const std::size_t int_begin = pos;
    while (pos < text.size() && is_digit(text[pos])) ++pos;
    const std::string_view int_digits = text.substr(int_begin, pos - int_begin);
    std::string_view frac_digits;
    if (pos < text.size() && text[pos] == '.') {
        const std::size_t frac_begin = ++pos;
        while (pos < text.size() && is_digit(text[pos])) ++pos;
        frac_digits = text.substr(frac_begin, pos - frac_begin);
    }
    if (int_digits.empty() && frac_digits.empty())
        return failure(ValueProblem::not_a_number, quoted(text) + " is not a number: " + takes);
    int64_t exponent = 0;
    if (scpi) read_exponent(text, pos, exponent);

    std::string_view unit_text = text.substr(pos);
    if (scpi) {
        while (!unit_text.empty() && is_space(unit_text.front())) unit_text.remove_prefix(1);
        while (!unit_text.empty() && is_space(unit_text.back())) unit_text.remove_suffix(1);
    } else if (unit_text.starts_with(' ')) {
        unit_text.remove_prefix(1);
    }
    Unit unit{quantity, 1, 3};
    if (!unit_text.empty() || (!scpi && pos < text.size())) {
        const std::optional<Unit> found = scpi ? find_scpi_unit(unit_text) : find_tool_unit(unit_text);
        if (!found)
            return failure(ValueProblem::unknown_unit,
                           quoted(text) + ": unknown unit " + quoted(unit_text) + ", " + takes);
        if (found->quantity != quantity)
            return failure(ValueProblem::wrong_quantity,
                           quoted(text) + " is " + info(found->quantity).article_name + ", " + takes);
        unit = *found;
    }

    std::string digits;
    digits.reserve(int_digits.size() + frac_digits.size());
    digits.append(int_digits).append(frac_digits);
    uint32_t milli = 0;
    switch (scale_exactly(digits, unit.multiplier,
                          exponent + unit.exponent - static_cast<int64_t>(frac_digits.size()), milli)) {
    case Fit::too_large:
        return failure(ValueProblem::too_large, quoted(text) + " is too large (the most is " +
                                                    format_milli(UINT32_MAX) + " " + unit_name.symbol + ")");
    case Fit::too_fine:
        return failure(ValueProblem::too_fine, quoted(text) + " is finer than " + unit_name.smallest);
    case Fit::ok: break;
    }
    return {milli, {}, ValueProblem::none};
}

Quantity quantity_of(jb_mode mode) {
    switch (mode) {
    case JB_MODE_CURRENT: return Quantity::current;
    case JB_MODE_POWER: return Quantity::power;
    case JB_MODE_RESISTANCE: return Quantity::resistance;
    default: return Quantity::voltage;
    }
}

std::optional<jb_mode> mode_from_name(std::string_view name) {
    for (jb_mode mode = JB_MODE_CURRENT; mode <= JB_MODE_VOLTAGE_INVERTED; ++mode)
        if (name == jb_mode_name(mode)) return mode;
    return std::nullopt;
}

const char *unit_symbol(Quantity quantity) {
    return info(quantity).symbol;
}

std::string mode_value_text(jb_mode mode, uint32_t value) {
    return format_milli(value) + " " + unit_symbol(quantity_of(mode));
}

std::string target_refusal(const jb_capabilities &caps, jb_mode mode, uint32_t value) {
    char refusal[JB_VALIDATION_TEXT_SIZE];
    if (jb_validate_target(&caps, mode, value, refusal, sizeof refusal) == 0) return {};
    const uint32_t limit = jb_capability_limit_for_mode(&caps, mode);
    // Not a limit exceeded (for the modes but current, a zero limit is one the
    // device did not report): the library's text as it is.
    if (value <= limit || (mode != JB_MODE_CURRENT && limit == 0)) return refusal;
    return std::string(jb_mode_name(mode)) + " target " + mode_value_text(mode, value) +
           " exceeds device limit " + mode_value_text(mode, limit);
}

std::string format_milli(uint64_t milli) {
    // Every report's every value comes through here: digits without printf.
    char text[32];
    char *end = std::to_chars(text, text + sizeof text, milli / 1000).ptr;
    const auto fraction = static_cast<unsigned>(milli % 1000);
    *end++ = '.';
    *end++ = static_cast<char>('0' + fraction / 100);
    *end++ = static_cast<char>('0' + fraction / 10 % 10);
    *end++ = static_cast<char>('0' + fraction % 10);
    return std::string(text, static_cast<std::size_t>(end - text));
}

std::string excerpt(std::string_view text) {
    constexpr std::size_t kWhole = 40, kKept = 32;
    if (text.size() <= kWhole) return std::string(text);
    std::size_t kept = kKept;
    // Back to the first byte of the character the cut would split.
    while (kept > 0 && (static_cast<unsigned char>(text[kept]) & 0xC0) == 0x80) --kept;
    return std::string(text.substr(0, kept)) + "…";
}

}  // namespace jb::host

// Parsing and printing of values in milli-units, exact decimal arithmetic.
#include "units.h"

#include <array>
#include <cstdio>

namespace jb::cli {
namespace {

// find_unit visits all four spelling slots and skips null ones, so a row may fill every slot, as
// resistance does.
struct QuantityInfo {
    const char *article_name;  // for "'12V' is a voltage"
    const char *symbol;
    const char *examples;
    std::array<const char *, 4> spellings;  // of the base unit; null-terminated list
};

// Indexed by the numeric value of Quantity, and find_unit casts the index back. The rows must
// therefore keep the order of that enum.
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

struct Prefix {
    std::string_view text;
    uint64_t milli_per_unit;
};
// Scales to milli-units: 1 A is 1000, 1 mA is 1 and 1 kA is 1000000. They apply to every quantity
// in the table.
constexpr std::array<Prefix, 3> kPrefixes = {{{"", 1000}, {"m", 1}, {"k", 1000000}}};

struct Unit {
    Quantity quantity;
    uint64_t milli_per_unit;
};

// Which quantity a unit text belongs to, whatever the quantity asked for,
// so that "12V" given as a current can be named as a voltage.
std::optional<Unit> find_unit(std::string_view unit) {
    // These two units of time are not a prefix on "s", so they carry their own factors in
    // milliseconds.
    if (unit == "min") return Unit{Quantity::time, 60000};
    if (unit == "h") return Unit{Quantity::time, 3600000};
    for (std::size_t q = 0; q < kQuantities.size(); ++q) {
        for (const char *spelling : kQuantities[q].spellings) {
            // Matches the end of the text and requires what is left to be exactly a known prefix.
            // "mAh" ends in "Ah", leaving "m", so it is a charge with factor 1; "xV" leaves "x"
            // and matches nothing.
            if (spelling == nullptr || !unit.ends_with(spelling)) continue;
            const std::string_view prefix = unit.substr(0, unit.size() - std::string_view(spelling).size());
            for (const Prefix &p : kPrefixes)
                if (prefix == p.text) return Unit{static_cast<Quantity>(q), p.milli_per_unit};
        }
    }
    return std::nullopt;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// A non-empty error is what marks a failure, so the message must never be empty; the 0 beside it
// carries no meaning.
ParsedValue failure(std::string message) {
    return {0, std::move(message)};
}

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.append(1, '\'').append(text).append(1, '\'');
    return out;
}

}  // namespace

// Reads an optional sign, digits, an optional point with more digits, and a unit. It then works in
// 64-bit integers, so nothing is rounded: a value that is not a whole number of milli-units is
// refused. Without a unit the base unit is meant, so "2" as a current gives 2000.
ParsedValue parse_milli(std::string_view text, Quantity quantity) {
    const QuantityInfo &wanted = info(quantity);
    const std::string article_name = wanted.article_name;
    // Cuts the article off the name: "a current" becomes "current takes A (for example 1.5A or
    // 250mA)".
    const std::string takes = article_name.substr(article_name.find(' ') + 1) + " takes " + wanted.symbol +
                              " (for example " + wanted.examples + ")";
    if (text.empty()) return failure("empty value: " + takes);
    // "-0" is zero, not negative: the sign is dropped once the rest reads as 0.
    const bool minus = text.front() == '-';
    if (minus) {
        const std::string_view rest = text.substr(1);
        // Refusing a second minus keeps the recursion below to one level.
        if (rest.empty() || rest.front() == '-') return failure(quoted(text) + " is not a number: " + takes);
        ParsedValue magnitude = parse_milli(rest, quantity);
        // Only a rest that parses to exactly 0 passes. One that fails to parse is reported as
        // negative too, so "-0.0001A" gets that message and not the one about fineness.
        if (!magnitude.error.empty() || magnitude.milli != 0) return failure(quoted(text) + " is negative");
        return magnitude;
    }

    std::size_t pos = 0;
    const std::size_t int_begin = pos;
    while (pos < text.size() && is_digit(text[pos])) ++pos;
    std::string_view int_digits = text.substr(int_begin, pos - int_begin);
    std::string_view frac_digits;
    if (pos < text.size() && text[pos] == '.') {
        const std::size_t frac_begin = ++pos;
        while (pos < text.size() && is_digit(text[pos])) ++pos;
        frac_digits = text.substr(frac_begin, pos - frac_begin);
    }
    // Digits on one side of the point are enough: ".5" and "5." both pass, but "." alone does not.
    if (int_digits.empty() && frac_digits.empty())
        return failure(quoted(text) + " is not a number: " + takes);

    std::string_view unit_text = text.substr(pos);
    // One space may stand before the unit. With two, the second stays in the unit text and makes
    // it unknown.
    if (unit_text.starts_with(' ')) unit_text.remove_prefix(1);
    uint64_t milli_per_unit = 1000;
    // The second test catches a lone trailing space: "12 " leaves an empty unit text but is still
    // refused as an unknown unit.
    if (!unit_text.empty() || pos < text.size()) {
        const std::optional<Unit> unit = find_unit(unit_text);
        if (!unit) return failure(quoted(text) + ": unknown unit " + quoted(unit_text) + ", " + takes);
        if (unit->quantity != quantity)
            return failure(quoted(text) + " is " + info(unit->quantity).article_name + ", " + takes);
        milli_per_unit = unit->milli_per_unit;
    }

    const std::string too_large =
        quoted(text) + " is too large (the most is " + format_milli(UINT32_MAX) + " " + wanted.symbol + ")";
    while (int_digits.size() > 1 && int_digits.front() == '0') int_digits.remove_prefix(1);
    while (!frac_digits.empty() && frac_digits.back() == '0') frac_digits.remove_suffix(1);
    // Ten digits exceed 32 bits already once scaled by at least 1, and every
    // fraction of eight digits or more is finer than the smallest unit.
    if (int_digits.size() > 10) return failure(too_large);
    const std::string finer = quoted(text) + " is finer than 1 m" + wanted.symbol;
    // Seven digits can still be exact for hours: 0.0000025h is 25 * 3600000 / 10000000 = 9 ms. The
    // cap also keeps the products below within 64 bits.
    if (frac_digits.size() > 7) return failure(finer);

    uint64_t whole = 0;
    for (const char c : int_digits) whole = whole * 10 + static_cast<uint64_t>(c - '0');
    uint64_t fraction = 0, denominator = 1;
    for (const char c : frac_digits) {
        fraction = fraction * 10 + static_cast<uint64_t>(c - '0');
        denominator *= 10;
    }
    // The remainder shows whether the fraction lands on a whole milli-unit. "0.0005A" has 5 * 1000
    // % 10000 = 5000 and is refused, while "1.2kohm" has 2 * 1000000 % 10 = 0 and gives 1000000 +
    // 200000 = 1200000.
    if (fraction * milli_per_unit % denominator != 0) return failure(finer);
    const uint64_t milli = whole * milli_per_unit + fraction * milli_per_unit / denominator;
    // Checked only after the parts are added, since a fraction can carry the sum over the limit:
    // 4294967.295 fits, 4294967.296 does not.
    if (milli > UINT32_MAX) return failure(too_large);
    return {static_cast<uint32_t>(milli), {}};
}

// The default takes in the inverted voltage mode, whose targets are volts as well.
Quantity quantity_of(jb_mode mode) {
    switch (mode) {
    case JB_MODE_CURRENT: return Quantity::current;
    case JB_MODE_POWER: return Quantity::power;
    case JB_MODE_RESISTANCE: return Quantity::resistance;
    default: return Quantity::voltage;
    }
}

// Tries each mode in turn against jb_mode_name, the function remember_target writes names with, so
// stored names read back. The match is exact, case included.
std::optional<jb_mode> mode_from_name(std::string_view name) {
    for (jb_mode mode = JB_MODE_CURRENT; mode <= JB_MODE_VOLTAGE_INVERTED; ++mode)
        if (name == jb_mode_name(mode)) return mode;
    return std::nullopt;
}

const char *unit_symbol(Quantity quantity) {
    return info(quantity).symbol;
}

// Empty means the target is allowed. A value above a known limit is reworded with units: 6000
// against a current limit of 5000 ends in "target 6.000 A exceeds device limit 5.000 A".
std::string target_refusal(const jb_capabilities &caps, jb_mode mode, uint32_t value) {
    char refusal[JB_VALIDATION_TEXT_SIZE];
    if (jb_validate_target(&caps, mode, value, refusal, sizeof refusal) == 0) return {};
    const uint32_t limit = jb_capability_limit_for_mode(&caps, mode);
    // Not a limit exceeded (for the modes but current, a zero limit is one the
    // device did not report): the library's text as it is.
    if (value <= limit || (mode != JB_MODE_CURRENT && limit == 0)) return refusal;
    const std::string unit = std::string(" ") + unit_symbol(quantity_of(mode));
    return std::string(jb_mode_name(mode)) + " target " + format_milli(value) + unit +
           " exceeds device limit " + format_milli(limit) + unit;
}

// The remainder is padded to three digits, so 5 gives "0.005" and not "0.5". Even the largest
// 64-bit value needs only 22 bytes with its terminator, so the buffer is large enough.
std::string format_milli(uint64_t milli) {
    char text[32];
    std::snprintf(text, sizeof text, "%llu.%03llu", static_cast<unsigned long long>(milli / 1000),
                  static_cast<unsigned long long>(milli % 1000));
    return text;
}

}  // namespace jb::cli

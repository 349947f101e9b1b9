// The tool's value parser: exact decimal conversion to milli-units, units
// that must match the quantity, and the refusals people will meet.
#include "units.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "report_format.h"
#include "row_schedule.h"

namespace {

using jb::host::format_milli;
using jb::host::parse_milli;
using jb::host::Quantity;

// One row of the accepted values. The name becomes part of the test's own name, so it must be
// unique in the table and use just letters, digits and underscores.
struct GoodValue {
    const char *name;
    const char *text;
    Quantity quantity;
    uint32_t milli;
};

class ParseGood : public ::testing::TestWithParam<GoodValue> {};

TEST_P(ParseGood, ConvertsExactly) {
    const GoodValue &c = GetParam();
    const jb::host::ParsedValue parsed = parse_milli(c.text, c.quantity);
    EXPECT_EQ(parsed.error, "");
    EXPECT_EQ(parsed.milli, c.milli);
}

// Two rows reach the largest uint32_t, 4294967295, once as 4294967.295 A and once as 4294967295
// mA. Minutes and hours scale by more than a power of ten: 1.5min is 90 s and so 90000 ms, and
// 0.0001h is 0.36 s and so 360 ms, which would be lost if the hours were rounded to three decimals
// first.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseGood,
    ::testing::Values(GoodValue{"bare_number_is_amps", "1.5", Quantity::current, 1500},
                      GoodValue{"amps", "1.5A", Quantity::current, 1500},
                      GoodValue{"lower_case_symbol", "2a", Quantity::current, 2000},
                      GoodValue{"milliamps", "250mA", Quantity::current, 250},
                      GoodValue{"one_space_before_unit", "1.5 A", Quantity::current, 1500},
                      GoodValue{"no_integer_digits", ".5A", Quantity::current, 500},
                      GoodValue{"no_fraction_digits", "2.", Quantity::current, 2000},
                      GoodValue{"leading_zeros", "007A", Quantity::current, 7000},
                      GoodValue{"trailing_zeros_past_milli", "1.500000", Quantity::current, 1500},
                      GoodValue{"zero", "0", Quantity::current, 0},
                      GoodValue{"largest_in_units", "4294967.295", Quantity::current, 4294967295u},
                      GoodValue{"largest_in_milli", "4294967295mA", Quantity::current, 4294967295u},
                      GoodValue{"volts", "12V", Quantity::voltage, 12000},
                      GoodValue{"millivolts", "500mv", Quantity::voltage, 500},
                      GoodValue{"watts", "10W", Quantity::power, 10000},
                      GoodValue{"milliwatts", "500mW", Quantity::power, 500},
                      GoodValue{"ohms", "4.7ohm", Quantity::resistance, 4700},
                      GoodValue{"ohm_sign", "4.7Ω", Quantity::resistance, 4700},
                      GoodValue{"kilohms", "1.2kohm", Quantity::resistance, 1200000},
                      GoodValue{"milliohm_sign", "470mΩ", Quantity::resistance, 470},
                      GoodValue{"bare_seconds", "0.5", Quantity::time, 500},
                      GoodValue{"milliseconds", "500ms", Quantity::time, 500},
                      GoodValue{"minutes", "1.5min", Quantity::time, 90000},
                      GoodValue{"hours", "2h", Quantity::time, 7200000},
                      GoodValue{"hour_fraction_exact_in_ms", "0.0001h", Quantity::time, 360},
                      GoodValue{"minus_zero_is_zero", "-0", Quantity::current, 0},
                      GoodValue{"minus_zero_with_unit", "-0.000mA", Quantity::current, 0}),
    [](const auto &p) { return std::string(p.param.name); });

struct BadValue {
    const char *name;
    const char *text;
    Quantity quantity;
    const char *message;  // the whole text a user reads
};

class ParseBad : public ::testing::TestWithParam<BadValue> {};

TEST_P(ParseBad, RefusesWithAMessage) {
    const BadValue &c = GetParam();
    EXPECT_EQ(parse_milli(c.text, c.quantity).error, c.message);
}

// The unit is applied before the value is judged: 4295kohm is 4295000000 mΩ, which is past
// 4294967295 although its digits are few, and 0.0000001h is 0.36 ms, which is refused rather than
// rounded to 0. 4294967.296 A is one milliamp more than the largest accepted row. In '1 ' the
// space counts as the one allowed before a unit, so the unknown unit is the empty text.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseBad,
    ::testing::Values(
        BadValue{"empty", "", Quantity::current, "empty value: current takes A (for example 1.5A or 250mA)"},
        BadValue{"not_a_number", "abc", Quantity::current,
                 "'abc' is not a number: current takes A (for example 1.5A or 250mA)"},
        BadValue{"only_a_point", ".", Quantity::voltage,
                 "'.' is not a number: voltage takes V (for example 12V or 500mV)"},
        BadValue{"negative", "-1A", Quantity::current, "'-1A' is negative"},
        BadValue{"negative_milli", "-0.001", Quantity::current, "'-0.001' is negative"},
        BadValue{"two_minus_signs", "--0", Quantity::current,
                 "'--0' is not a number: current takes A (for example 1.5A or 250mA)"},
        BadValue{"lone_minus", "-", Quantity::current,
                 "'-' is not a number: current takes A (for example 1.5A or 250mA)"},
        BadValue{"voltage_as_current", "12V", Quantity::current,
                 "'12V' is a voltage, current takes A (for example 1.5A or 250mA)"},
        BadValue{"current_as_voltage", "250mA", Quantity::voltage,
                 "'250mA' is a current, voltage takes V (for example 12V or 500mV)"},
        BadValue{"time_as_current", "5h", Quantity::current,
                 "'5h' is a time, current takes A (for example 1.5A or 250mA)"},
        BadValue{"unknown_unit", "1.5X", Quantity::current,
                 "'1.5X': unknown unit 'X', current takes A (for example 1.5A or 250mA)"},
        BadValue{"mega_is_no_prefix", "1MA", Quantity::current,
                 "'1MA': unknown unit 'MA', current takes A (for example 1.5A or 250mA)"},
        BadValue{"second_point", "1.5.2", Quantity::current,
                 "'1.5.2': unknown unit '.2', current takes A (for example 1.5A or 250mA)"},
        BadValue{"trailing_space", "1 ", Quantity::current,
                 "'1 ': unknown unit '', current takes A (for example 1.5A or 250mA)"},
        BadValue{"sub_milli_amps", "0.0015", Quantity::current, "'0.0015' is finer than 1 mA"},
        BadValue{"fraction_of_a_milliamp", "0.5mA", Quantity::current, "'0.5mA' is finer than 1 mA"},
        BadValue{"seventh_decimal", "1.0000001", Quantity::voltage, "'1.0000001' is finer than 1 mV"},
        BadValue{"many_decimals", "1.000000000000001", Quantity::resistance,
                 "'1.000000000000001' is finer than 1 mΩ"},
        BadValue{"sub_milli_hours", "0.0000001h", Quantity::time, "'0.0000001h' is finer than 1 ms"},
        BadValue{"one_past_32_bits", "4294967.296", Quantity::current,
                 "'4294967.296' is too large (the most is 4294967.295 A)"},
        BadValue{"kilo_past_32_bits", "4295kohm", Quantity::resistance,
                 "'4295kohm' is too large (the most is 4294967.295 Ω)"},
        BadValue{"many_digits", "99999999999", Quantity::power,
                 "'99999999999' is too large (the most is 4294967.295 W)"}),
    [](const auto &p) { return std::string(p.param.name); });

// The same values as SCPI writes them: sign, exponent, white space before
// the suffix and suffixes in any letter case, where M is milli.
struct ScpiValue {
    const char *name;
    const char *text;
    Quantity quantity;
    // Refused rows expect 0 here, so a refusal must not hand back a partly converted number.
    uint32_t milli;
    jb::host::ValueProblem problem;
};

class ScpiNotation : public ::testing::TestWithParam<ScpiValue> {};

// The third argument selects the SCPI rules. Under the default ones, used by the tables above, 1MA
// is an unknown unit and not 1 mA. Problem and text have to agree: the text is empty exactly when
// the problem is none.
TEST_P(ScpiNotation, ConvertsExactlyOrNamesTheProblem) {
    const ScpiValue &c = GetParam();
    const jb::host::ParsedValue parsed = parse_milli(c.text, c.quantity, jb::host::Notation::scpi);
    EXPECT_EQ(parsed.problem, c.problem) << parsed.error;
    EXPECT_EQ(parsed.error.empty(), c.problem == jb::host::ValueProblem::none);
    EXPECT_EQ(parsed.milli, c.milli);
}

using P = jb::host::ValueProblem;
// Exponent and suffix combine before the value is judged: 1.5E3MW is 1500 mW and fits, while
// 1.5E-4 is 0.15 mA and too fine. 250000UA is exactly 250 mA, but 1500UA is 1.5 mA and refused. M
// means milli except before OHM, so 1MOHM is 1000000000 mΩ. The eight-digit exponents must end in
// a refusal, not an overflow, and 0E99999 is still 0. In 1E no digits follow the letter, so it is
// read as a unit.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScpiNotation,
    ::testing::Values(ScpiValue{"plain", "1.5", Quantity::current, 1500, P::none},
                      ScpiValue{"plus_sign", "+1.5", Quantity::current, 1500, P::none},
                      ScpiValue{"exponent", "1.5E-4", Quantity::current, 0, P::too_fine},
                      ScpiValue{"exponent_to_milli", "15E-3", Quantity::current, 15, P::none},
                      ScpiValue{"lower_case_exponent", "2.5e1", Quantity::voltage, 25000, P::none},
                      ScpiValue{"exponent_plus", "1E+1", Quantity::voltage, 10000, P::none},
                      ScpiValue{"spaces_around_e", "1 E 1", Quantity::voltage, 10000, P::none},
                      ScpiValue{"upper_case_milliamps", "1500MA", Quantity::current, 1500, P::none},
                      ScpiValue{"space_before_suffix", "1500 mA", Quantity::current, 1500, P::none},
                      ScpiValue{"spaces_before_suffix", "12  V", Quantity::voltage, 12000, P::none},
                      ScpiValue{"microamps_exact", "250000UA", Quantity::current, 250, P::none},
                      ScpiValue{"microamps_too_fine", "1500UA", Quantity::current, 0, P::too_fine},
                      ScpiValue{"kilohms", "1.2KOHM", Quantity::resistance, 1200000, P::none},
                      ScpiValue{"ohms_lower", "4.7ohm", Quantity::resistance, 4700, P::none},
                      ScpiValue{"megohm_is_mega", "1MOHM", Quantity::resistance, 1000000000, P::none},
                      ScpiValue{"exponent_with_suffix", "1.5E3MW", Quantity::power, 1500, P::none},
                      ScpiValue{"huge_exponent", "1E99999999", Quantity::power, 0, P::too_large},
                      ScpiValue{"tiny_exponent", "1E-99999999", Quantity::power, 0, P::too_fine},
                      ScpiValue{"zero_with_huge_exponent", "0E99999", Quantity::power, 0, P::none},
                      ScpiValue{"many_digits_exact", "1.50000000000000000000000000", Quantity::current, 1500,
                                P::none},
                      ScpiValue{"many_significant_digits", "1.000000000000000000001", Quantity::current, 0,
                                P::too_fine},
                      ScpiValue{"negative", "-1", Quantity::current, 0, P::negative},
                      ScpiValue{"minus_zero", "-0.0E5", Quantity::current, 0, P::none},
                      ScpiValue{"voltage_as_current", "12V", Quantity::current, 0, P::wrong_quantity},
                      ScpiValue{"unknown_suffix", "1.5X", Quantity::current, 0, P::unknown_unit},
                      ScpiValue{"dangling_exponent", "1E", Quantity::current, 0, P::unknown_unit},
                      ScpiValue{"no_digits", "+.", Quantity::current, 0, P::not_a_number},
                      ScpiValue{"past_32_bits", "4294967.296", Quantity::current, 0, P::too_large}),
    [](const auto &p) { return std::string(p.param.name); });

// Names match letter for letter, capitals included. Anything else gives an empty optional and not
// a default mode, so a caller has to test the result before using it.
TEST(ModeFromName, KnowsTheLibrarysNamesOnly) {
    EXPECT_EQ(jb::host::mode_from_name("current"), JB_MODE_CURRENT);
    EXPECT_EQ(jb::host::mode_from_name("voltage_inverted"), JB_MODE_VOLTAGE_INVERTED);
    EXPECT_EQ(jb::host::mode_from_name("resistance"), JB_MODE_RESISTANCE);
    EXPECT_EQ(jb::host::mode_from_name("Current"), std::nullopt);
    EXPECT_EQ(jb::host::mode_from_name("unknown"), std::nullopt);
}

// The number is split into whole units and a remainder padded to three digits: 11975 gives 11 and
// 975, 10 gives 0 and 010. Without the padding 10 would read as 0.10, ten times too much.
TEST(FormatMilli, PrintsThreeExactDecimals) {
    EXPECT_EQ(format_milli(0), "0.000");
    EXPECT_EQ(format_milli(1), "0.001");
    EXPECT_EQ(format_milli(11975), "11.975");
    EXPECT_EQ(format_milli(4294967295u), "4294967.295");
    EXPECT_EQ(format_milli(10), "0.010");
    EXPECT_EQ(format_milli(1000), "1.000");
    // The argument has to stay 64 bits wide: cut to 32 bits, this value would print as
    // 4294967.295.
    EXPECT_EQ(format_milli(UINT64_MAX), "18446744073709551.615");
}

// A text of 40 bytes is kept whole; one of 41 is cut to 32 bytes and gets an ellipsis. The cut may
// come earlier to spare a character: after 31 letters Ω would fill bytes 32 and 33, so it goes and
// 31 bytes remain, while after 30 letters it ends at byte 32 and stays.
TEST(Excerpt, KeepsShortTextsWholeAndCutsLongOnesAtACharacter) {
    const std::string forty(40, 'a');
    const struct {
        std::string text, expected;
    } cases[] = {
        {"", ""},
        {forty, forty},
        {forty + "b", std::string(32, 'a') + "…"},
        {std::string(100000, '7'), std::string(32, '7') + "…"},
        // "Ω" (two bytes) across the cut at 32 bytes is left out whole.
        {std::string(31, 'a') + "Ω" + forty, std::string(31, 'a') + "…"},
        {std::string(30, 'a') + "Ω" + forty, std::string(30, 'a') + "Ω…"},
    };
    for (const auto &c : cases) EXPECT_EQ(jb::host::excerpt(c.text), c.expected) << c.text.size();
    EXPECT_EQ(jb::host::parse_milli(std::string(1000, '7'), jb::host::Quantity::current).error,
              "'" + std::string(32, '7') + "…' is too large (the most is 4294967.295 A)");
}

TEST(TargetRefusal, NamesTheModesUnitAndStaysEmptyWithinTheLimits) {
    jb_capabilities caps{};
    caps.current_limit_1_ma = 5000;
    caps.current_limit_2_ma = 10000;
    caps.voltage_limit_1_mv = 30000;
    caps.voltage_limit_2_mv = 60000;
    caps.power_limit_mw = 150000;
    // This limit is in whole ohms while the target is in milliohms, so it has to be scaled before
    // the two are compared: 1000 Ω is 1000000 mΩ, less than the 1200000 asked for below.
    caps.resistance_limit_ohm = 1000;
    // A target equal to the limit is accepted, and the limit that counts is the second one: 10000
    // mA is twice the first.
    EXPECT_EQ(jb::host::target_refusal(caps, JB_MODE_CURRENT, 10000), "");
    EXPECT_EQ(jb::host::target_refusal(caps, JB_MODE_RESISTANCE, 1200000),
              "resistance target 1200.000 Ω exceeds device limit 1000.000 Ω");
    EXPECT_EQ(jb::host::target_refusal(caps, JB_MODE_VOLTAGE_INVERTED, 60001),
              "voltage_inverted target 60.001 V exceeds device limit 60.000 V");
    // What is not a limit exceeded keeps the library's text.
    caps.power_limit_mw = 0;
    // A power limit of 0 reads as not known, rather than as a limit that even 1 mW exceeds, hence
    // the different text.
    EXPECT_EQ(jb::host::target_refusal(caps, JB_MODE_POWER, 1), "unknown limit for mode power");
}

// Members come out in the order of the calls, after the type. 4294967295 must appear as
// 4294967.295, more digits than a 32-bit float can hold, while add_fixed takes a double and rounds
// it to the given decimals, here to 0.278. The byte \xff cannot occur in UTF-8 and is replaced by
// the three bytes of U+FFFD.
TEST(JsonObject, WritesMilliUnitsWithThreeDecimalsFromTheInteger) {
    const std::string text = jb::host::JsonObject("report")
                                 .add_milli("current_a", 277)
                                 .add_milli("voltage_v", 4294967295u)
                                 .add_fixed("charge_mah", 0.27783106999999996, 3)
                                 .add_int("aux", 26)
                                 .add_bool("remote", false)
                                 .add_text("status", "a \"quoted\" \xff line")
                                 .text();
    EXPECT_EQ(text,
              "{\"type\":\"report\",\"current_a\":0.277,\"voltage_v\":4294967.295,\"charge_mah\":0.278,"
              "\"aux\":26,\"remote\":false,\"status\":\"a \\\"quoted\\\" \xef\xbf\xbd line\"}");
    // An object made without a type starts empty, and append takes over the other object's members
    // side by side instead of nesting it.
    EXPECT_EQ(jb::host::JsonObject().append(jb::host::JsonObject().add_int("a", 1)).add_int("b", 2).text(),
              "{\"a\":1,\"b\":2}");
}

TEST(JsonObject, EscapesTextAsNlohmannDoes) {
    // Each side of the plain-text shortcut: what it lets through as it is,
    // and what still needs escaping or replacing.
    const std::vector<std::string> texts = {"",     "plain 0-9 ~/", "a\"b", "back\\slash", "tab\tnew\n",
                                            "\x01", "\x1f",          "\x7f", "\xc3\xa9t\xc3\xa9", "cut \xc3",
                                            std::string("nul\0in", 6)};
    for (const std::string &text : texts) {
        // The library itself supplies the expected form: no indentation, non-ASCII characters left
        // as they are, invalid UTF-8 replaced. The replace handler is needed because dump throws
        // by default on a text that ends in a lone \xc3.
        const std::string quoted =
            nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        // The text serves as key and as value, so the escaping is checked in both places.
        EXPECT_EQ(jb::host::JsonObject().add_text(text, text).text(), "{" + quoted + ":" + quoted + "}")
            << testing::PrintToString(text);
    }
}

// due takes the time as an argument, so the test plays through five seconds without waiting. Rows
// belong at 0, 1000, 2000 ms and so on after the first call. A poll at 960 is near enough to count
// for 1000 and one at 900 is not; at 1060 that row has already been given.
TEST(RowSchedule, FirstRowAtOnceThenOnAGridOfTheInterval) {
    using namespace std::chrono_literals;
    jb::host::RowSchedule rows(1000);
    const auto t0 = jb::host::RowSchedule::Clock::now();
    EXPECT_TRUE(rows.due(t0));
    EXPECT_FALSE(rows.due(t0 + 100ms));
    EXPECT_FALSE(rows.due(t0 + 900ms));
    EXPECT_TRUE(rows.due(t0 + 960ms)) << "half a poll early counts";
    EXPECT_FALSE(rows.due(t0 + 1060ms));
    EXPECT_TRUE(rows.due(t0 + 2010ms)) << "the grid, not the last row, sets the next";
    // The rows for 3000 and 4000 were missed, and this one call stands for them too. The next is
    // due at 6000, so 5100 gets none.
    EXPECT_TRUE(rows.due(t0 + 5000ms)) << "a stall skips rows rather than bunching them";
    EXPECT_FALSE(rows.due(t0 + 5100ms));
    // Polled at the interval itself, every report is a row.
    jb::host::RowSchedule every(50);
    // k % 3 adds 0, 1 or 2 ms of jitter, so the polls come 51 or 48 ms apart: 102 is followed by
    // 150. A poll slightly less than one interval after the last must still count, or rows would
    // go missing.
    for (int k = 0; k < 10; ++k)
        EXPECT_TRUE(every.due(t0 + k * 50ms + std::chrono::milliseconds(k % 3))) << k;
}

}  // namespace

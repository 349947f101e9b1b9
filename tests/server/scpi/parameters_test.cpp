// Program data to values (levels, booleans, integers, function names) and
// the *IDN? fields from the information lines.
#include "parameters.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "identity.h"

namespace {

using jb::host::Quantity;
using jb::scpi::DataType;
using jb::scpi::Level;
using jb::scpi::Parameter;

// The last field carries the value of non-decimal data, such as 16 for #H10. Decimal data is
// judged by its text, so it stays 0 here.
Parameter decimal(const char *text) {
    return {DataType::decimal, text, 0};
}
Parameter character(const char *text) {
    return {DataType::character, text, 0};
}

// Where an error is expected, kind and milli are placeholders that the test does not compare.
struct LevelCase {
    const char *name;
    Parameter parameter;
    Quantity quantity;
    Level::Kind kind;
    // Thousandths of the quantity's base unit, such as mA or mV; 0 where a word like MAX was
    // given.
    uint32_t milli;
    int error;  // 0: accepted
};

class Levels : public ::testing::TestWithParam<LevelCase> {};

TEST_P(Levels, ReadAsTheUnitRuleSays) {
    const LevelCase &c = GetParam();
    const auto parsed = jb::scpi::level_parameter(c.parameter, c.quantity);
    // A missing error counts as code 0, which lets one comparison cover both accepted and refused
    // data. The detail is printed if the codes differ.
    EXPECT_EQ(parsed.error ? parsed.error->code : 0, c.error) << (parsed.error ? parsed.error->detail : "");
    if (c.error == 0) {
        EXPECT_EQ(parsed.value.kind, c.kind);
        EXPECT_EQ(parsed.value.milli, c.milli);
    }
}

using K = Level::Kind;
// Values are scaled to thousandths: 1.2KOHM is 1200 ohms and so 1200000. 0.0005 A would be half a
// milliampere and is refused rather than rounded, and 1E10 A would be 1E13 mA, far beyond the
// 4294967295 that 32 bits hold. A suffix that does not fit the quantity gives -131 whether it
// belongs to another quantity or is unknown.
INSTANTIATE_TEST_SUITE_P(
    Cases, Levels,
    ::testing::Values(
        LevelCase{"amps", decimal("1.5"), Quantity::current, K::value, 1500, 0},
        LevelCase{"milliamps_upper_case", decimal("1500MA"), Quantity::current, K::value, 1500, 0},
        LevelCase{"exponent_and_unit", decimal("1.5E0 A"), Quantity::current, K::value, 1500, 0},
        LevelCase{"millivolts", decimal("500 mV"), Quantity::voltage, K::value, 500, 0},
        LevelCase{"kilohms", decimal("1.2KOHM"), Quantity::resistance, K::value, 1200000, 0},
        LevelCase{"maximum_short", character("MAX"), Quantity::current, K::maximum, 0, 0},
        LevelCase{"minimum_long_lower", character("minimum"), Quantity::power, K::minimum, 0, 0},
        LevelCase{"default", character("DEF"), Quantity::voltage, K::preset, 0, 0},
        LevelCase{"other_word", character("HIGH"), Quantity::current, K::value, 0, -224},
        LevelCase{"unit_of_another_quantity", decimal("12V"), Quantity::current, K::value, 0, -131},
        LevelCase{"unknown_suffix", decimal("1.5 XYZ"), Quantity::current, K::value, 0, -131},
        LevelCase{"finer_than_milli", decimal("0.0005"), Quantity::current, K::value, 0, -222},
        LevelCase{"negative", decimal("-1"), Quantity::current, K::value, 0, -222},
        LevelCase{"beyond_32_bits", decimal("1E10"), Quantity::current, K::value, 0, -222},
        LevelCase{"not_a_number", decimal("+"), Quantity::current, K::value, 0, -120},
        LevelCase{"string", {DataType::string, "1.5", 0}, Quantity::current, K::value, 0, -158},
        LevelCase{"hex", {DataType::non_decimal, "#H10", 16}, Quantity::current, K::value, 0, -104}),
    [](const auto &p) { return std::string(p.param.name); });

TEST(Booleans, AcceptOnOffOneZeroAndNothingElse) {
    EXPECT_TRUE(jb::scpi::boolean_parameter(character("on")).value);
    EXPECT_FALSE(jb::scpi::boolean_parameter(character("OFF")).value);
    EXPECT_TRUE(jb::scpi::boolean_parameter(decimal("1")).value);
    EXPECT_FALSE(jb::scpi::boolean_parameter(decimal("0")).value);
    // A refused parameter could carry false as well, so the check on the value above does not
    // prove that 0 was accepted. This one does.
    EXPECT_FALSE(jb::scpi::boolean_parameter(decimal("0")).error);
    EXPECT_EQ(jb::scpi::boolean_parameter(decimal("2")).error->code, -224) << "not rounded to ON";
    EXPECT_EQ(jb::scpi::boolean_parameter(character("YES")).error->code, -224);
    // The number itself would be valid; the suffix is what is refused, with a code of its own.
    EXPECT_EQ(jb::scpi::boolean_parameter(decimal("1A")).error->code, -138);
}

TEST(Integers, RoundDecimalsAndTakeHexWithinTheRange) {
    EXPECT_EQ(jb::scpi::integer_parameter(decimal("32"), 255).value, 32u);
    // Integers are rounded, unlike levels, which refuse what they cannot hold exactly: 31.5
    // becomes 32.
    EXPECT_EQ(jb::scpi::integer_parameter(decimal("31.5"), 255).value, 32u);
    EXPECT_EQ(jb::scpi::integer_parameter(decimal("3.2E1"), 255).value, 32u);
    // The highest allowed value is part of the range, so 255 passes and 256 below does not.
    EXPECT_EQ(jb::scpi::integer_parameter({DataType::non_decimal, "#HFF", 255}, 255).value, 255u);
    EXPECT_EQ(jb::scpi::integer_parameter(decimal("256"), 255).error->code, -222);
    EXPECT_EQ(jb::scpi::integer_parameter(decimal("-1"), 255).error->code, -222);
    // A suffix and a word have different codes here, -138 and -148, and both differ from the -222
    // of a number out of range.
    EXPECT_EQ(jb::scpi::integer_parameter(decimal("16 MA"), 255).error->code, -138);
    EXPECT_EQ(jb::scpi::integer_parameter(character("MAX"), 255).error->code, -148);
}

TEST(Functions, KnowTheFiveModesInBothForms) {
    EXPECT_EQ(jb::scpi::function_parameter(character("CURR")).value, JB_MODE_CURRENT);
    EXPECT_EQ(jb::scpi::function_parameter(character("voltage")).value, JB_MODE_VOLTAGE);
    EXPECT_EQ(jb::scpi::function_parameter(character("POW")).value, JB_MODE_POWER);
    EXPECT_EQ(jb::scpi::function_parameter(character("RESistance")).value, JB_MODE_RESISTANCE);
    EXPECT_EQ(jb::scpi::function_parameter(character("VINV")).value, JB_MODE_VOLTAGE_INVERTED);
    // A mode may also come as a quoted string, which level parameters refuse with -158.
    EXPECT_EQ(jb::scpi::function_parameter({DataType::string, "VOLT", 0}).value, JB_MODE_VOLTAGE);
    // An unknown word is a bad value, -224, while a number is the wrong type of data, -128.
    EXPECT_EQ(jb::scpi::function_parameter(character("CC")).error->code, -224);
    EXPECT_EQ(jb::scpi::function_parameter(decimal("1")).error->code, -128);
    EXPECT_STREQ(jb::scpi::function_name(JB_MODE_VOLTAGE_INVERTED), "VINV");
}

// Builds capabilities that hold nothing but the two information lines.
jb_capabilities caps_with(const char *line_1, const char *line_2) {
    // The zeroed struct matters to the copies below: strncpy adds no terminator to a text that
    // fills its length, and the last byte, which is never written, serves as one.
    jb_capabilities caps{};
    std::strncpy(caps.info_line_1, line_1, sizeof caps.info_line_1 - 1);
    std::strncpy(caps.info_line_2, line_2, sizeof caps.info_line_2 - 1);
    return caps;
}

TEST(Identification, TakesModelSerialAndFirmwareFromTheInformationLines) {
    // The model is the first word of the first line. Serial and firmware are the words after "sn"
    // and "fw", wherever those stand.
    const jb_capabilities usual = caps_with("JB-150 electronic load", "fw 1.4.2 sn 000417");
    EXPECT_EQ(jb::scpi::identification(&usual), "Joulebrake,JB-150,000417,1.4.2");
    // The serial is in the first line this time and the markers are in capitals, so neither the
    // line nor the case may matter.
    const jb_capabilities swapped = caps_with("JB-60 SN 77", "FW 2.0");
    EXPECT_EQ(jb::scpi::identification(&swapped), "Joulebrake,JB-60,77,2.0");
    // A field that cannot be found becomes 0, which keeps the reply at four fields.
    const jb_capabilities bare = caps_with("", "");
    EXPECT_EQ(jb::scpi::identification(&bare), "Joulebrake,0,0,0");
    // Commas part the fields and semicolons part the replies, so neither may come through from the
    // device. "a,b;c" with the byte 01 turns into "a_b_c_", and the blank after it ends the model.
    // Quotes are kept.
    const jb_capabilities hostile = caps_with("a,b;c\x01 x", "sn 1,2 fw \"q\"");
    EXPECT_EQ(jb::scpi::identification(&hostile), "Joulebrake,a_b_c_,1_2,\"q\"");
    // Without capabilities the reply is the same as for empty lines, so the query has an answer
    // even then.
    EXPECT_EQ(jb::scpi::identification(nullptr), "Joulebrake,0,0,0");
}

}  // namespace

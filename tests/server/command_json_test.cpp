// Command bodies as the network front-ends receive them: accepted ones
// become the request the controller gets, refused ones say why.
#include "command_json.h"

#include <gtest/gtest.h>

namespace jb::serve {
namespace {

// One accepted body and each field of the request it must give. Fields that the kind does not use
// are expected to be zero or false, so a value stored in the wrong place is noticed.
struct Accepted {
    const char *name;
    const char *body;
    jb_command_kind kind;
    jb_mode mode;
    // In thousandths of the mode's unit: mA, mV, mW or milliohm.
    uint32_t value;
    bool remote;
    uint16_t series;
};

class AcceptedBody : public ::testing::TestWithParam<Accepted> {};

TEST_P(AcceptedBody, BecomesTheRequest) {
    const Accepted &c = GetParam();
    const ParsedCommand parsed = command_from_text(c.body);
    // Fatal, because the request is worth comparing only when the body was accepted.
    ASSERT_EQ(parsed.error, "");
    EXPECT_EQ(parsed.request.kind, c.kind);
    EXPECT_EQ(parsed.request.mode, c.mode);
    EXPECT_EQ(parsed.request.value, c.value);
    EXPECT_EQ(parsed.request.remote, c.remote);
    EXPECT_EQ(parsed.request.series_resistance, c.series);
}

// A bare number is already in milli-units, while a string is in the base unit unless it has a
// prefix: 1500 stays 1500, "1.5" as power becomes 1500 and "250mA" becomes 250. 4294967295 is the
// largest value that 32 bits hold. The series resistance goes to its own 16-bit field and leaves
// value at 0. The function at the end names each test after its case, so the names must be unique
// and contain only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Bodies, AcceptedBody,
    ::testing::Values(Accepted{"MilliUnits", R"({"kind":"load_on","mode":"current","value":1500})",
                               JB_CMD_LOAD_ON, JB_MODE_CURRENT, 1500, false, 0},
                      Accepted{"StringWithUnit", R"({"kind":"set_target","mode":"voltage","value":"11.5V"})",
                               JB_CMD_SET_TARGET, JB_MODE_VOLTAGE, 11500, false, 0},
                      Accepted{"Prefix", R"({"kind":"load_on","mode":"current","value":"250mA"})",
                               JB_CMD_LOAD_ON, JB_MODE_CURRENT, 250, false, 0},
                      Accepted{"BareStringIsBaseUnit", R"({"kind":"load_on","mode":"power","value":"1.5"})",
                               JB_CMD_LOAD_ON, JB_MODE_POWER, 1500, false, 0},
                      Accepted{"Resistance", R"({"kind":"load_on","mode":"resistance","value":"4.7ohm"})",
                               JB_CMD_LOAD_ON, JB_MODE_RESISTANCE, 4700, false, 0},
                      Accepted{"Largest", R"({"kind":"load_on","mode":"power","value":4294967295})",
                               JB_CMD_LOAD_ON, JB_MODE_POWER, 4294967295u, false, 0},
                      Accepted{"Safe", R"({"kind":"safe"})", JB_CMD_SAFE, 0, 0, false, 0},
                      Accepted{"LoadOff", R"({"kind":"load_off"})", JB_CMD_LOAD_OFF, 0, 0, false, 0},
                      Accepted{"RemoteOn", R"({"kind":"set_remote","remote":true})", JB_CMD_SET_REMOTE, 0, 0,
                               true, 0},
                      Accepted{"Series", R"({"kind":"set_series_resistance","value":65535})",
                               JB_CMD_SET_SERIES_RESISTANCE, 0, 0, false, 65535}),
    [](const auto &param_info) { return param_info.param.name; });

// One refused body and the part of the message that explains it. Only that part is compared, so
// the words around it may change.
struct Refused {
    const char *name;
    const char *body;
    const char *message_part;
};

// A class of its own, since a parameterized fixture is tied to one parameter type.
class RefusedBody : public ::testing::TestWithParam<Refused> {};

TEST_P(RefusedBody, SaysWhy) {
    const Refused &c = GetParam();
    const ParsedCommand parsed = command_from_text(c.body);
    // An accepted body fails here too: its error is empty, and the expected part is not found in
    // it.
    EXPECT_NE(parsed.error.find(c.message_part), std::string::npos) << parsed.error;
}

// The limits are tried just past their edge: 4294967296 for 32 bits and 65536 for the series
// resistance. The number 1.5 is refused as a fraction of a milli-unit, although the string "1.5"
// would be 1500; "0.0015A" is 1.5 mA and so too fine. A repeated key is an error instead of the
// last one winning, which could turn a harmless get_report into a load_on. Fields that don't
// belong to the kind are refused, not ignored. The malformed body is 8 characters long, so the
// parser stops at column 9.
INSTANTIATE_TEST_SUITE_P(
    Bodies, RefusedBody,
    ::testing::Values(
        Refused{"Malformed", R"({"kind":)", "malformed JSON: parse error at line 1, column 9"},
        Refused{"KindTwice", R"({"kind":"get_report","kind":"load_on","mode":"current","value":1})",
                "duplicate key \"kind\""},
        Refused{"NumberBeyondADouble", R"({"kind":"load_on","mode":"current","value":1e400})",
                "unreadable JSON: number overflow parsing '1e400'"},
        Refused{"NegativeBeyondADouble", R"({"kind":"load_on","mode":"current","value":-1e400})",
                "unreadable JSON: number overflow parsing '-1e400'"},
        Refused{"NotAnObject", R"([1,2])", "must be a JSON object"},
        Refused{"NoKind", R"({"mode":"current"})", "missing field \"kind\""},
        Refused{"UnknownKind", R"({"kind":"explode"})", "unknown kind \"explode\""},
        Refused{"KindNone", R"({"kind":"none"})", "unknown kind \"none\""},
        Refused{"UnknownField", R"({"kind":"safe","force":true})", "unknown field \"force\""},
        Refused{"NoMode", R"({"kind":"load_on","value":1})", "missing field \"mode\""},
        Refused{"UnknownMode", R"({"kind":"load_on","mode":"amps","value":1})", "unknown mode \"amps\""},
        Refused{"NoValue", R"({"kind":"set_target","mode":"current"})", "missing field \"value\""},
        Refused{"Negative", R"({"kind":"load_on","mode":"current","value":-5})", "never negative"},
        Refused{"Fraction", R"({"kind":"load_on","mode":"current","value":1.5})",
                "whole count of milli-units"},
        Refused{"Beyond32Bits", R"({"kind":"load_on","mode":"power","value":4294967296})", "whole count"},
        Refused{"WrongUnit", R"({"kind":"load_on","mode":"current","value":"12V"})", "'12V' is a voltage"},
        Refused{"TooFine", R"({"kind":"load_on","mode":"current","value":"0.0015A"})", "finer than 1 mA"},
        Refused{"ValueOfWrongType", R"({"kind":"load_on","mode":"current","value":true})", "value:"},
        Refused{"RemoteMissing", R"({"kind":"set_remote"})", "missing field \"remote\""},
        Refused{"RemoteNotBool", R"({"kind":"set_remote","remote":"on"})", "missing field \"remote\""},
        Refused{"SeriesTooLarge", R"({"kind":"set_series_resistance","value":65536})", "0 to 65535"},
        Refused{"ModeOnSafe", R"({"kind":"safe","mode":"current"})", "\"mode\" does not belong to safe"},
        Refused{"ValueOnLoadOff", R"({"kind":"load_off","value":1})",
                "\"value\" does not belong to load_off"}),
    [](const auto &param_info) { return param_info.param.name; });

// Here the kind and mode come as arguments and only the value is text, read by the same rule as a
// JSON string: "1.5" in current mode is 1500 mA.
TEST(TargetCommand, ReadsPlainTextInTheModesUnit) {
    const ParsedCommand ok = target_command(JB_CMD_LOAD_ON, JB_MODE_CURRENT, "1.5");
    EXPECT_EQ(ok.error, "");
    EXPECT_EQ(ok.request.value, 1500u);
    // Compared in full, because the message also has to name the unit the mode takes and give
    // examples of it.
    EXPECT_EQ(target_command(JB_CMD_LOAD_ON, JB_MODE_VOLTAGE, "1A").error,
              "'1A' is a current, voltage takes V (for example 12V or 500mV)");
}

}  // namespace
}  // namespace jb::serve

/*
 * Checks the library's value functions, which turn codes and numbers into text, limits or
 * verdicts, with no port or device involved. The larger groups are table driven: a case struct
 * holds inputs and expected results, a TEST_P body runs one case, and the instantiation lists the
 * rows and names each test after its row. Capability records come from one builder and feed both
 * the limit lookups and the validation built on such limits. The tests share only constants, so
 * they can run in any order.
 */
#include "joulebrake/values.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>

namespace {

// One row: `size` is the buffer size the function is told, not the real one, and `text` is the
// expected result after any cut. The expected return value is derived from `text`, so a row cannot
// contradict itself.
struct StatusCase {
    const char *name;
    uint8_t status;
    std::size_t size;
    const char *text;
};

class StatusString : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusString, WritesNamedBitsCutToBuffer) {
    const StatusCase &c = GetParam();
    char buf[80];
    // The fill leaves no zero byte behind, so even an expected empty text proves that the function
    // wrote the terminator itself.
    std::memset(buf, '#', sizeof buf);
    // The count is of characters written after the cut, unlike snprintf, which returns the length
    // it needed: READY in 5 bytes gives READ and 4.
    EXPECT_EQ(jb_status_string(c.status, buf, c.size), std::strlen(c.text));
    EXPECT_STREQ(buf, c.text);
}

// The sizes sit on the edges. All four names with three separators take 16+1+16+1+14+1+8 = 57
// characters, so 58 bytes hold them and 57 lose the last letter. A cut may fall inside a name: 20
// bytes keep 19 characters, which is the first name, the separator and VO. READY stands for status
// 0 only; a status with just unnamed bits gives an empty text.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatusString,
    ::testing::Values(StatusCase{"ready", 0x00, 64, "READY"}, StatusCase{"ready_cut", 0x00, 5, "READ"},
                      StatusCase{"ready_one_byte", 0x00, 1, ""}, StatusCase{"overheat", 0x08, 64, "OVERHEAT"},
                      StatusCase{"two_bits", 0x0C, 64, "POWER_OVERLOAD|OVERHEAT"},
                      StatusCase{"all_bits", 0x0F, 58,
                                 "CURRENT_OVERLOAD|VOLTAGE_OVERLOAD|POWER_OVERLOAD|OVERHEAT"},
                      StatusCase{"all_bits_cut_by_one", 0x0F, 57,
                                 "CURRENT_OVERLOAD|VOLTAGE_OVERLOAD|POWER_OVERLOAD|OVERHEA"},
                      StatusCase{"unnamed_bits_only", 0x10, 64, ""},
                      StatusCase{"unnamed_bits_ignored", 0x11, 64, "CURRENT_OVERLOAD"},
                      StatusCase{"cut_inside_second_token", 0x03, 20, "CURRENT_OVERLOAD|VO"},
                      StatusCase{"cut_at_separator", 0x03, 17, "CURRENT_OVERLOAD"}),
    [](const auto &p) { return std::string(p.param.name); });

// Both ways of having no room are tried: a null pointer with a nonzero size, and a real buffer
// with size 0, where not even a terminator may be written.
TEST(StatusString, NullOrEmptyBufferIsLeftAlone) {
    char buf[4] = "abc";
    EXPECT_EQ(jb_status_string(0x01, nullptr, 10), 0u);
    EXPECT_EQ(jb_status_string(0x01, buf, 0), 0u);
    EXPECT_STREQ(buf, "abc");
}

TEST(ModeName, NamesEveryModeAndUnknownOutside) {
    EXPECT_STREQ(jb_mode_name(JB_MODE_CURRENT), "current");
    EXPECT_STREQ(jb_mode_name(JB_MODE_VOLTAGE), "voltage");
    EXPECT_STREQ(jb_mode_name(JB_MODE_POWER), "power");
    EXPECT_STREQ(jb_mode_name(JB_MODE_RESISTANCE), "resistance");
    EXPECT_STREQ(jb_mode_name(JB_MODE_VOLTAGE_INVERTED), "voltage_inverted");
    // 5 is the nearest value past the named modes and UINT32_MAX the farthest, so a lookup without
    // an upper bound would fail here.
    EXPECT_STREQ(jb_mode_name(5), "unknown");
    EXPECT_STREQ(jb_mode_name(UINT32_MAX), "unknown");
}

TEST(ReportPower, TruncatesAndNeverOverflows) {
    // Milliamps times millivolts are microwatts, so the result is divided by 1000 and its fraction
    // dropped: 1 * 999 gives 0, not 1. The largest product tried, 4294836225, fits unsigned 32-bit
    // arithmetic but not signed, which is why the expected value is written with unsigned
    // constants; it comes to 4294836 mW.
    jb_report r{};
    r.current_ma = 1;
    r.voltage_mv = 999;
    EXPECT_EQ(jb_report_power_mw(&r), 0u);
    r.current_ma = 65535;
    r.voltage_mv = 65535;
    EXPECT_EQ(jb_report_power_mw(&r), 65535u * 65535u / 1000u);
    r.current_ma = 2500;
    r.voltage_mv = 12000;
    EXPECT_EQ(jb_report_power_mw(&r), 30000u);
    EXPECT_EQ(jb_report_power_mw(nullptr), 0u);
}

// Fields not named here stay zero. The arguments share one type, so a swapped pair still compiles;
// note that resistance is in whole ohms while the others are in milli-units.
jb_capabilities caps_with(uint32_t i1, uint32_t i2, uint32_t v1, uint32_t v2, uint32_t p, uint32_t r) {
    jb_capabilities caps{};
    caps.current_limit_1_ma = i1;
    caps.current_limit_2_ma = i2;
    caps.voltage_limit_1_mv = v1;
    caps.voltage_limit_2_mv = v2;
    caps.power_limit_mw = p;
    caps.resistance_limit_ohm = r;
    return caps;
}

// Current and voltage take the larger of their two limits. Here the larger one comes first; the
// validation table has it second, so a rule that just took a fixed position would fail one of
// them. Resistance is converted from ohms to milliohms, 2 to 2000, to match the unit of targets.
TEST(CapabilityLimit, TakesTheRuleOfEachMode) {
    const jb_capabilities caps = caps_with(5000, 3000, 60000, 30000, 150000, 2);
    EXPECT_EQ(jb_capability_limit_for_mode(&caps, JB_MODE_CURRENT), 5000u);
    EXPECT_EQ(jb_capability_limit_for_mode(&caps, JB_MODE_VOLTAGE), 60000u);
    EXPECT_EQ(jb_capability_limit_for_mode(&caps, JB_MODE_POWER), 150000u);
    EXPECT_EQ(jb_capability_limit_for_mode(&caps, JB_MODE_RESISTANCE), 2000u);
    EXPECT_EQ(jb_capability_limit_for_mode(&caps, JB_MODE_VOLTAGE_INVERTED), 30000u)
        << "voltage_inverted uses the second voltage limit even when the first is larger";
    // 0 answers both an unknown mode and missing capabilities, so the number alone does not tell
    // these from a limit that is really zero.
    EXPECT_EQ(jb_capability_limit_for_mode(&caps, 5), 0u);
    EXPECT_EQ(jb_capability_limit_for_mode(nullptr, JB_MODE_CURRENT), 0u);
}

TEST(CapabilityLimit, ResistanceBeyondThirtyTwoBitsSaturates) {
    const jb_capabilities caps = caps_with(0, 0, 0, 0, 0, 4294968);  // x1000 would wrap to 704
    EXPECT_EQ(jb_capability_limit_for_mode(&caps, JB_MODE_RESISTANCE), UINT32_MAX);
    // The last whole ohm value that still fits: 4294967 * 1000 is 295 below UINT32_MAX, so it must
    // come back exact and not saturated.
    const jb_capabilities edge = caps_with(0, 0, 0, 0, 0, 4294967);
    EXPECT_EQ(jb_capability_limit_for_mode(&edge, JB_MODE_RESISTANCE), 4294967000u);
}

// One validation row. `value` is in the milli-unit of the mode, `result` is 0 or -1, and an
// accepted target has an empty message and JB_ERR_NONE.
struct ValidateCase {
    const char *name;
    jb_capabilities caps;
    jb_mode mode;
    uint32_t value;
    int result;
    const char *message;
    jb_error_kind kind;
};

class ValidateTarget : public ::testing::TestWithParam<ValidateCase> {};

TEST_P(ValidateTarget, AcceptsWithinLimitsAndExplainsRefusals) {
    const ValidateCase &c = GetParam();
    // Starting from a nonempty text shows that an accepted target clears the message instead of
    // leaving an earlier one standing.
    char msg[160] = "stale";
    EXPECT_EQ(jb_validate_target(&c.caps, c.mode, c.value, msg, sizeof msg), c.result);
    EXPECT_STREQ(msg, c.message);
    EXPECT_EQ(jb_validate_target(&c.caps, c.mode, c.value, nullptr, 0), c.result)
        << "the result does not depend on the message buffer";
    // 99 lies outside the named kinds, so the comparison holds only if the call stores a kind on
    // acceptance as well as on refusal.
    jb_error_kind kind = 99;
    char with_kind[JB_VALIDATION_TEXT_SIZE] = "stale";
    EXPECT_EQ(jb_validate_target_with_kind(&c.caps, c.mode, c.value, &kind, with_kind, sizeof with_kind),
              c.result);
    EXPECT_EQ(kind, c.kind) << jb_error_kind_name(kind);
    EXPECT_STREQ(with_kind, c.message);
}

// Only the second current limit is set, so accepting 5000 also shows that the first is not the one
// always used.
const jb_capabilities kCurrent5000 = caps_with(0, 5000, 0, 0, 0, 0);
const jb_capabilities kNoLimits = caps_with(0, 0, 0, 0, 0, 0);
const jb_capabilities kFull = caps_with(5000, 10000, 30000, 60000, 150000, 1000);

// Limits are inclusive, hence the pairs at and just above one: 1000 ohms admit 1000000 and refuse
// 1000001. A zero limit depends on the mode: for current it is a real limit that still admits 0,
// for voltage and power it means unknown and refuses the target, even 0 V. A mode outside the
// table is an argument error although its text speaks of a limit. Messages show milli-units with
// three decimals, 5001 as 5.001.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValidateTarget,
    ::testing::Values(
        ValidateCase{"current_at_limit", kCurrent5000, JB_MODE_CURRENT, 5000, 0, "", JB_ERR_NONE},
        ValidateCase{"current_above_limit", kCurrent5000, JB_MODE_CURRENT, 5001, -1,
                     "current target 5.001 exceeds device limit 5.000", JB_ERR_LIMIT},
        ValidateCase{"zero_current_limit_accepts_zero", kNoLimits, JB_MODE_CURRENT, 0, 0, "", JB_ERR_NONE},
        ValidateCase{"zero_current_limit_is_a_limit", kNoLimits, JB_MODE_CURRENT, 1, -1,
                     "current target 0.001 exceeds device limit 0.000", JB_ERR_LIMIT},
        ValidateCase{"zero_voltage_limit_is_unknown", kNoLimits, JB_MODE_VOLTAGE, 0, -1,
                     "unknown limit for mode voltage", JB_ERR_LIMIT},
        ValidateCase{"zero_power_limit_is_unknown", kNoLimits, JB_MODE_POWER, 1, -1,
                     "unknown limit for mode power", JB_ERR_LIMIT},
        ValidateCase{"mode_outside_table", kFull, 7, 0, -1, "unknown limit for mode unknown",
                     JB_ERR_ARGUMENT},
        ValidateCase{"resistance_in_milliohm", kFull, JB_MODE_RESISTANCE, 1000000, 0, "", JB_ERR_NONE},
        ValidateCase{"resistance_above", kFull, JB_MODE_RESISTANCE, 1000001, -1,
                     "resistance target 1000.001 exceeds device limit 1000.000", JB_ERR_LIMIT},
        ValidateCase{"inverted_uses_second_limit", caps_with(0, 0, 60000, 30000, 0, 0),
                     JB_MODE_VOLTAGE_INVERTED, 30001, -1,
                     "voltage_inverted target 30.001 exceeds device limit 30.000", JB_ERR_LIMIT},
        ValidateCase{"voltage_takes_larger_limit", kFull, JB_MODE_VOLTAGE, 60000, 0, "", JB_ERR_NONE}),
    [](const auto &p) { return std::string(p.param.name); });

TEST(ValidateTarget, WithoutCapabilitiesEverythingPasses) {
    char msg[160] = "stale";
    // 9 is no named mode: without capabilities there is nothing to check against, so even that
    // passes, with the largest value.
    for (jb_mode mode : {0u, 1u, 2u, 3u, 4u, 9u}) {
        EXPECT_EQ(jb_validate_target(nullptr, mode, UINT32_MAX, msg, sizeof msg), 0);
        EXPECT_STREQ(msg, "");
        jb_error_kind kind = JB_ERR_LIMIT;
        EXPECT_EQ(jb_validate_target_with_kind(nullptr, mode, UINT32_MAX, &kind, nullptr, 0), 0);
        EXPECT_EQ(kind, JB_ERR_NONE) << "an admitted target has no kind";
    }
}

TEST(ValidateTarget, MessageIsCutToTheBuffer) {
    // Seven characters and the terminator, so the cut falls exactly after the mode name.
    char msg[8];
    EXPECT_EQ(jb_validate_target(&kCurrent5000, JB_MODE_CURRENT, 5001, msg, sizeof msg), -1);
    EXPECT_STREQ(msg, "current");
}

// The published sizes hold the longest texts the functions write.
TEST(PublishedSizes, HoldTheLongestTexts) {
    char status[JB_STATUS_TEXT_SIZE];
    // A cut text would fill the buffer to exactly size - 1, so only a strictly smaller count
    // proves that nothing was lost.
    EXPECT_LT(jb_status_string(0xFF, status, sizeof status), sizeof status - 1) << "every named bit, uncut";
    // The longest mode name meets two ten-digit numbers. The limit is one below UINT32_MAX because
    // the largest target must still exceed it to produce the message.
    const jb_capabilities widest = caps_with(0, 0, 0, UINT32_MAX - 1, 0, 0);
    char msg[JB_VALIDATION_TEXT_SIZE];
    ASSERT_EQ(jb_validate_target(&widest, JB_MODE_VOLTAGE_INVERTED, UINT32_MAX, msg, sizeof msg), -1);
    EXPECT_STREQ(msg, "voltage_inverted target 4294967.295 exceeds device limit 4294967.294");
}

TEST(ErrorKindName, NamesEveryKindAndUnknownOutside) {
    // Indexed by value: a kind keeps its number and its name.
    const char *names[] = {"none",       "argument", "limit",     "timeout",    "io",
                           "protocol",   "busy",     "not_found", "permission", "not_connected",
                           "queue_full", "stopping", "state",     "resource"};
    // A kind inserted before the last one stops the build until it is named here; one appended
    // after it shows up below, where the next number must still be unknown.
    static_assert(std::size(names) == JB_ERR_RESOURCE + 1);
    for (uint32_t kind = 0; kind < std::size(names); ++kind)
        EXPECT_STREQ(jb_error_kind_name(kind), names[kind]);
    EXPECT_STREQ(jb_error_kind_name(JB_ERR_RESOURCE + 1), "unknown");
    EXPECT_STREQ(jb_error_kind_name(UINT32_MAX), "unknown");
}

// Compares the macros this test was compiled with against what the linked library reports, so a
// mismatched pair is noticed. The number gives minor and patch two digits each: 1.2.3 would be
// 10203.
TEST(Version, LibraryAgreesWithTheHeader) {
    const std::string header = std::to_string(JB_VERSION_MAJOR) + "." + std::to_string(JB_VERSION_MINOR) +
                               "." + std::to_string(JB_VERSION_PATCH);
    EXPECT_EQ(std::string(jb_version_string()), header);
    EXPECT_EQ(jb_version_number(),
              static_cast<uint32_t>(JB_VERSION_MAJOR * 10000 + JB_VERSION_MINOR * 100 + JB_VERSION_PATCH));
}

}  // namespace

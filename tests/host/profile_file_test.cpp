// The tool's profile files: TOML read into the procedures layer's steps,
// each refusal naming the file, the line and the problem.
#include "profile_file.h"

#include <gtest/gtest.h>

#include <string>

#include "failure.h"
#include "sim_options.h"

namespace {

using jb::host::Failure;
using jb::host::parse_profile;
using jb::host::ProfileFile;

// The profile's description, checked against those limits.
void check(const ProfileFile &p) {
    // Throws a Failure if the profile goes beyond these capabilities, which allow 10 A, and
    // returns quietly otherwise.
    const jb_capabilities caps = jb::test::jb150_capabilities();
    jb::host::check_profile(p, jb::host::profile_description(p, 1.0), &caps);
}

// Returns the message of the refusal, after checking that it carries the usage exit status. No
// expected message starts with "(accepted)", so a mistake that gets through fails the caller's
// comparison.
std::string refusal(const std::string &text) {
    try {
        parse_profile(text, "p.toml");
    } catch (const Failure &f) {
        EXPECT_EQ(f.status(), jb::host::kExitUsage);
        return f.what();
    }
    return "(accepted)";
}

// Nested tables come out as one flat list, with a begin and an end step around the loop's own
// steps. Numbers are converted to the units of the procedures layer, so "2h" becomes 2 x 3600 x
// 1000 = 7200000 ms.
TEST(ProfileFile, StepsAndLoopsAreReadInOrderWithTheirLinesAndUnits) {
    const ProfileFile p = parse_profile(R"(name = "pulses"
[limits]
cutoff = "2.8V"
time = "2h"
charge = "3Ah"
energy = "11.1Wh"

[[step]]
rest = true
duration = "10min"

[[step]]
repeat = 3
  [[step.step]]
  current = 1.5
  charge = "500mAh"
  [[step.step]]
  power = "2W"
  energy = "2Wh"
  below = 3
  above = "4.1V"

[[step]]
resistance = "4.7ohm"
duration = 90
)",
                                        "p.toml");
    EXPECT_EQ(p.name, "pulses");
    EXPECT_EQ(p.cutoff_mv, 2800u);
    EXPECT_EQ(p.time_limit_ms, 7200000u);
    EXPECT_DOUBLE_EQ(p.charge_limit_mah, 3000);
    EXPECT_DOUBLE_EQ(p.energy_limit_wh, 11.1);
    // Rest, loop begin, the two steps inside, loop end and the last load make six. It is an ASSERT
    // because the references below index all of them.
    ASSERT_EQ(p.steps.size(), 6u);
    const jb_profile_step &rest = p.steps[0], &loop = p.steps[1], &pulse = p.steps[2], &power = p.steps[3],
                          &end = p.steps[4], &last = p.steps[5];
    EXPECT_EQ(rest.kind, JB_STEP_REST);
    EXPECT_EQ(rest.duration_ms, 600000u);
    // A rest has no target, so its line is that of its [[step]] header, the eighth of the text.
    EXPECT_EQ(rest.line, 8u);
    EXPECT_EQ(loop.kind, JB_STEP_LOOP_BEGIN);
    EXPECT_EQ(loop.repeat, 3u);
    EXPECT_EQ(pulse.kind, JB_STEP_LOAD);
    EXPECT_EQ(pulse.mode, JB_MODE_CURRENT);
    EXPECT_EQ(pulse.value, 1500u);  // a bare number in the base unit
    EXPECT_EQ(pulse.line, 15u);     // the line of its target
    EXPECT_DOUBLE_EQ(pulse.charge_mah, 500);
    EXPECT_EQ(power.mode, JB_MODE_POWER);
    EXPECT_EQ(power.value, 2000u);
    EXPECT_DOUBLE_EQ(power.energy_wh, 2);
    // A bare 3 is read in volts here, as the bare 1.5 above is in amperes, and the bare 90 below
    // is in seconds.
    EXPECT_EQ(power.voltage_below_mv, 3000u);
    EXPECT_EQ(power.voltage_above_mv, 4100u);
    EXPECT_EQ(end.kind, JB_STEP_LOOP_END);
    EXPECT_EQ(last.mode, JB_MODE_RESISTANCE);
    EXPECT_EQ(last.value, 4700u);
    EXPECT_EQ(last.duration_ms, 90000u);
}

TEST(ProfileFile, EachMistakeIsNamedWithItsLine) {
    const struct {
        const char *name;
        const char *text;
        const char *message;
    } cases[] = {
        {"TOML syntax", "[[step]]\ncurrent = \"1A\nduration = 1\n", "p.toml:2: "},
        {"a misspelt end", "[[step]]\ncurrent = \"1A\"\nduraton = \"1s\"\n",
         "p.toml:3: unknown key 'duraton' in a step"},
        {"two modes", "[[step]]\ncurrent = \"1A\"\npower = \"1W\"\nduration = 1\n",
         "p.toml:1: a step has one of current, power, resistance, voltage, voltage_inverted, rest or repeat, "
         "not "
         "several"},
        {"no mode", "[[step]]\nduration = 1\n",
         "p.toml:1: a step needs one of current, power, resistance, voltage, voltage_inverted, rest or "
         "repeat"},
        {"a unit of another quantity", "\n[[step]]\ncurrent = \"12V\"\nduration = 1\n",
         "p.toml:3: current: "},
        {"finer than a milli-unit", "[[step]]\ncurrent = \"0.0005A\"\nduration = 1\n", "p.toml:2: current: "},
        {"rest false", "[[step]]\nrest = false\nduration = 1\n", "p.toml:2: rest: true, or leave it out"},
        {"a charge in another unit", "[[step]]\ncurrent = 1\ncharge = \"500mA\"\n",
         "p.toml:3: charge: '500mA' is a current, charge takes Ah (for example 2.5Ah or 500mAh)"},
        {"a loop that never runs", "[[step]]\nrepeat = 0\n[[step.step]]\nrest = true\nduration = 1\n",
         "p.toml:2: repeat: a whole number from 1 to 1000000"},
        {"a loop without steps", "[[step]]\nrepeat = 2\n", "p.toml:1: a loop needs its own [[step]] tables"},
        {"an end on a loop", "[[step]]\nrepeat = 2\nduration = 1\n[[step.step]]\nrest = true\nduration = 1\n",
         "p.toml:3: unknown key 'duration' in a loop"},
        {"an unknown limit", "[limits]\ncurrent = 1\n[[step]]\nrest = true\nduration = 1\n",
         "p.toml:2: unknown key 'current' in [limits]"},
        {"no steps", "name = \"empty\"\n", "p.toml: no [[step]] tables: a profile needs steps"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = refusal(c.text);
        // Only the start is compared. Messages that end in ": " here fix the file, the line and
        // sometimes the key, and leave the rest of the wording open.
        EXPECT_EQ(got.rfind(c.message, 0), 0u) << got;
    }
}

TEST(ProfileFile, TargetBeyondTheDevicesLimitsIsRefusedWithItsLine) {
    const ProfileFile p = parse_profile(R"([[step]]
current = "1A"
duration = "1s"

[[step]]
repeat = 2
  [[step.step]]
  rest = true
  duration = "1s"
  [[step.step]]
  current = "12A"
  duration = "1s"
)",
                                        "pulses.toml");
    try {
        check(p);
        ADD_FAILURE() << "accepted";
    } catch (const Failure &f) {
        EXPECT_STREQ(f.what(), "pulses.toml:11: current target 12.000 exceeds device limit 10.000");
    }
}

TEST(ProfileFile, ShippedPulseProfileIsValid) {
    const ProfileFile p = jb::host::read_profile_file(JB_PROFILES_DIR "/hppc.toml");
    EXPECT_FALSE(p.name.empty());
    EXPECT_EQ(p.cutoff_mv, 2800u);
    // Guards the access to steps[1] below, and asks for more than a rest and an empty loop.
    ASSERT_GT(p.steps.size(), 3u);
    EXPECT_EQ(p.steps[1].kind, JB_STEP_LOOP_BEGIN);
    // The shape and the cutoff are pinned, so a change to the shipped profile has to be made here
    // as well.
    EXPECT_EQ(p.steps[1].repeat, 9u);
    EXPECT_NO_THROW(check(p));
}

}  // namespace

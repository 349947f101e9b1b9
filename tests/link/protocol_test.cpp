// The device commands against the simulator: bytes on the wire, frame
// decoding, text replies and their failures.
#include <chrono>
#include <string>

#include "joulebrake/values.h"
#include "link_fixture.h"
#include "link_internal.h"

namespace {

using jb::sim::Fault;
using jb::test::LinkTest;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Converts character by character and adds no terminating null or line end, so a reply line must
// carry its own "\r\n". The cases that test a missing line end rely on this.
Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Builds a fault that answers one command with canned bytes. The count of 1 uses it up on the
// first match, so a repeat of the same command gets the simulator's own answer. The delay travels
// in the gap field.
Fault reply(int command, Bytes bytes, std::chrono::milliseconds delay = 0ms) {
    return Fault{.kind = Fault::Kind::reply, .command = command, .count = 1, .gap = delay, .bytes = std::move(bytes)};
}

// Copies only the time points out of the log, in arrival order, so that a test can measure the
// pause between two attempts.
std::vector<std::chrono::steady_clock::time_point> arrival_times(const jb::sim::Simulator &sim) {
    std::vector<std::chrono::steady_clock::time_point> times;
    for (const auto &r : sim.received_log()) times.push_back(r.at);
    return times;
}

struct WireCase {
    const char *name;
    jb_mode mode;
    uint32_t value;
    // The complete expected traffic, command byte first, then the value with its high byte first.
    Bytes wire;
};

class SetTarget : public LinkTest, public ::testing::WithParamInterface<WireCase> {};

TEST_P(SetTarget, SendsModeCodeAndBigEndianValue) {
    jb_report report;
    ASSERT_EQ(jb_set(dev_, GetParam().mode, GetParam().value, &report), 0) << jb_last_error(dev_);
    // The whole log is compared, so a stray byte before or after the command fails the case as
    // well.
    EXPECT_EQ(sim_.received(), GetParam().wire);
}

// Current and voltage modes carry two value bytes, resistance and power three. For example 5000 is
// 0x1388 and goes out as 0x13, 0x88, while 1000 as a resistance is padded to 0x00, 0x03, 0xE8. The
// two maxima, 65535 and 16777215, are the largest values that fit each width.
INSTANTIATE_TEST_SUITE_P(Wire, SetTarget,
                         ::testing::Values(WireCase{"current_250", JB_MODE_CURRENT, 250, {0xC0, 0x00, 0xFA}},
                                           WireCase{"current_0", JB_MODE_CURRENT, 0, {0xC0, 0x00, 0x00}},
                                           WireCase{"current_max", JB_MODE_CURRENT, 65535, {0xC0, 0xFF, 0xFF}},
                                           WireCase{"voltage", JB_MODE_VOLTAGE, 5000, {0xC1, 0x13, 0x88}},
                                           WireCase{"inverted", JB_MODE_VOLTAGE_INVERTED, 12000, {0xC4, 0x2E, 0xE0}},
                                           WireCase{"resistance", JB_MODE_RESISTANCE, 1000, {0xE3, 0x00, 0x03, 0xE8}},
                                           WireCase{"power_max", JB_MODE_POWER, 16777215, {0xE2, 0xFF, 0xFF, 0xFF}}),
                         [](const auto &p) { return std::string(p.param.name); });

struct RefusalCase {
    const char *name;
    jb_mode mode;
    uint32_t value;
    const char *text;
    jb_error_kind kind;
};

class SetRefusal : public LinkTest, public ::testing::WithParamInterface<RefusalCase> {};

// A refused target must leave three things untouched: the wire, the caller's record and the device
// handle, which still has to serve the next command.
TEST_P(SetRefusal, SendsNothingAndSaysWhy) {
    jb_report report{};
    // A recognisable value planted before the call; finding it afterwards shows that the failed
    // call did not write to the record.
    report.current_ma = 4242;
    EXPECT_EQ(jb_set(dev_, GetParam().mode, GetParam().value, &report), -1);
    EXPECT_STREQ(jb_last_error(dev_), GetParam().text);
    EXPECT_EQ(jb_last_error_kind(dev_), GetParam().kind);
    EXPECT_EQ(report.current_ma, 4242) << "the record is written only on success";
    // This good query also acts as a marker. Bytes arrive in order, so once its answer is back,
    // anything the refused call had sent would stand before 0x00 in the log. Checking for an empty
    // log instead could pass merely because the bytes were still on their way.
    ASSERT_EQ(jb_get_report(dev_, &report), 0);
    EXPECT_EQ(sim_.received(), Bytes{0x00}) << "only the report query reached the device";
}

// The range cases sit exactly one past the limit or further: 65536 needs 17 bits and 16777216
// needs 25. Mode 5 is tried with value 0, which is in range for any width, so only the mode can be
// the cause of that refusal.
INSTANTIATE_TEST_SUITE_P(
    Wire, SetRefusal,
    ::testing::Values(RefusalCase{"current_17_bits", JB_MODE_CURRENT, 65536,
                                  "current target out of 16-bit range", JB_ERR_LIMIT},
                      RefusalCase{"inverted_17_bits", JB_MODE_VOLTAGE_INVERTED, 70000,
                                  "voltage_inverted target out of 16-bit range", JB_ERR_LIMIT},
                      RefusalCase{"power_25_bits", JB_MODE_POWER, 16777216,
                                  "power target out of 24-bit range", JB_ERR_LIMIT},
                      RefusalCase{"mode_5", 5, 0, "unsupported mode", JB_ERR_ARGUMENT},
                      RefusalCase{"mode_max", UINT32_MAX, 1, "unsupported mode", JB_ERR_ARGUMENT}),
    [](const auto &p) { return std::string(p.param.name); });

// Seven calls share one log, and the eleven bytes are compared as a single stream, which checks
// the order and that no call adds padding. A query is a single byte; the setters append their
// value.
TEST_F(LinkTest, OtherCommandsSendTheirBytes) {
    jb_report report;
    uint16_t series = 0;
    jb_capabilities caps;
    ASSERT_EQ(jb_set_remote(dev_, true, &report), 0);
    ASSERT_EQ(jb_set_remote(dev_, false, &report), 0);
    ASSERT_EQ(jb_set_series_resistance(dev_, 0x1234, &report), 0);
    ASSERT_EQ(jb_get_series_resistance(dev_, &series), 0);
    ASSERT_EQ(jb_get_report(dev_, &report), 0);
    ASSERT_EQ(jb_query_capabilities(dev_, &caps), 0);
    ASSERT_EQ(jb_identify(dev_), 0);
    EXPECT_EQ(sim_.received(), (Bytes{0xBD, 0x01, 0xBD, 0x00, 0xDC, 0x12, 0x34, 0x1C, 0x00, 0x1E, 0x1F}));
    // The value set three calls earlier is read back through the simulator, so the two commands
    // must agree on byte order: swapped bytes would give 0x3412.
    EXPECT_EQ(series, 0x1234);
}

TEST_F(LinkTest, FrameDecodesEveryField) {
    // Each field gets a different value, so a mix-up of offsets shows. Bytes 0 and 1 make 0x01F4 =
    // 500, bytes 2 and 3 make 0x3039 = 12345, then follow aux, remote and status. The remote byte
    // is 2 rather than 1 to show that it is not compared with 1.
    sim_.add_fault(reply(0x00, {0x01, 0xF4, 0x30, 0x39, 0x07, 0x02, 0x05}));
    jb_report report;
    ASSERT_EQ(jb_get_report(dev_, &report), 0);
    EXPECT_EQ(report.current_ma, 500);
    EXPECT_EQ(report.voltage_mv, 12345);
    EXPECT_EQ(report.aux, 7);
    EXPECT_TRUE(report.remote) << "any non-zero byte 5 is on";
    EXPECT_EQ(report.status, 5);
}

TEST_F(LinkTest, FrameArrivingInPiecesIsAssembled) {
    jb_report report;
    // A non-zero target gives the frame something to get wrong: 1234 is 0x04D2, two different
    // bytes, so a lost or shifted byte changes the decoded current.
    ASSERT_EQ(jb_set(dev_, JB_MODE_CURRENT, 1234, &report), 0);
    // With 60 ms between bytes the reader cannot get the frame in one piece and has to collect it
    // over several reads. The same fault with a gap of 450 ms is expected to time out in
    // ReplyFailure.
    sim_.add_fault({.kind = Fault::Kind::slow_bytes, .command = 0x00, .count = 1, .gap = 60ms});
    ASSERT_EQ(jb_get_report(dev_, &report), 0) << jb_last_error(dev_);
    EXPECT_EQ(report.current_ma, 1234);
    EXPECT_EQ(report.voltage_mv, sim_.state().voltage_mv);
}

struct TimeoutCase {
    const char *name;
    Fault fault;
    const char *text;
    jb_error_kind kind;
};

class ReplyFailure : public LinkTest, public ::testing::WithParamInterface<TimeoutCase> {};

// Every case must end in the same way for the caller: -1, the text and kind of the case, and a
// record that still holds the 777 planted here.
TEST_P(ReplyFailure, FrameCommandsReportIt) {
    sim_.add_fault(GetParam().fault);
    jb_report report{};
    report.voltage_mv = 777;
    EXPECT_EQ(jb_get_report(dev_, &report), -1);
    EXPECT_STREQ(jb_last_error(dev_), GetParam().text);
    EXPECT_EQ(jb_last_error_kind(dev_), GetParam().kind);
    EXPECT_EQ(report.voltage_mv, 777);
}

// Silence, four bytes of a seven-byte frame, and bytes that come too slowly all give the same text
// and kind. A caller cannot tell a partial frame from no answer, and no part of one is handed
// over.
INSTANTIATE_TEST_SUITE_P(
    Faults, ReplyFailure,
    ::testing::Values(TimeoutCase{"no_reply",
                                  {.kind = Fault::Kind::no_reply, .command = 0x00, .count = 1},
                                  "read timed out",
                                  JB_ERR_TIMEOUT},
                      TimeoutCase{"cut_short",
                                  {.kind = Fault::Kind::cut_short, .command = 0x00, .count = 1, .length = 4},
                                  "read timed out",
                                  JB_ERR_TIMEOUT},
                      TimeoutCase{
                          "bytes_slower_than_timeout",
                          {.kind = Fault::Kind::slow_bytes, .command = 0x00, .count = 1, .gap = 450ms},
                          "read timed out",
                          JB_ERR_TIMEOUT}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(LinkTest, LateBytesOfAnAbandonedExchangeDoNotMisalignTheNextFrame) {
    // Seven bytes, a full frame's length, so they would decode without complaint if they were
    // taken for the next answer.
    const Bytes stale = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x11};
    // The 450 ms delay outlasts the read, so the first query fails and its answer comes
    // afterwards. The fault is then used up, and the second query gets a real frame.
    sim_.add_fault(reply(0x00, stale, 450ms));
    jb_report report;
    ASSERT_EQ(jb_get_report(dev_, &report), -1);
    EXPECT_STREQ(jb_last_error(dev_), "read timed out");
    EXPECT_EQ(jb_last_error_kind(dev_), JB_ERR_TIMEOUT);
    // Without this wait the second query could run before the stale bytes arrive, and the test
    // would pass without meeting them.
    ASSERT_TRUE(sim_.wait_for_sent(stale.size(), 5s)) << "the late reply has reached the port";
    ASSERT_EQ(jb_get_report(dev_, &report), 0);
    // Read as a frame, the stale bytes would give a current of 0xAABB and, from 0xFF in byte 5,
    // remote switched on. The checks below rule out both.
    EXPECT_NE(report.current_ma, 0xAABB);
    EXPECT_EQ(report.voltage_mv, sim_.state().voltage_mv);
    EXPECT_FALSE(report.remote);
}

TEST_F(LinkTest, IdentifyAcceptsTheLineWithCarriageReturn) {
    // The first carriage return stands inside the word, so dropping only the one before the line
    // feed would not be enough.
    sim_.add_fault(reply(0x1F, text("Joule\rbrake\r\n")));
    EXPECT_EQ(jb_identify(dev_), 0);
    EXPECT_EQ(sim_.received(), Bytes{0x1F});
}

TEST_F(LinkTest, IdentifyRetriesAfterAPauseAndAcceptsTheSecondAnswer) {
    sim_.add_fault({.kind = Fault::Kind::no_reply, .command = 0x1F, .count = 1});
    ASSERT_EQ(jb_identify(dev_), 0) << jb_last_error(dev_);
    const auto times = arrival_times(sim_);
    ASSERT_EQ(sim_.received(), (Bytes{0x1F, 0x1F}));
    // The two waits add up to 450 ms; the limit of 440 leaves 10 ms for timing slack between the
    // log and the clock.
    EXPECT_GE(times[1] - times[0], 440ms) << "0.3 s timeout, then a 150 ms pause";
}

TEST_F(LinkTest, IdentifyRetriesThreeTimesThenFails) {
    // No count is given here, so the fault stays in force for all three attempts.
    sim_.add_fault({.kind = Fault::Kind::no_reply, .command = 0x1F});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(jb_identify(dev_), -1);
    EXPECT_STREQ(jb_last_error(dev_), "device did not identify as Joulebrake");
    EXPECT_EQ(jb_last_error_kind(dev_), JB_ERR_PROTOCOL) << "not the timeout of the last attempt";
    EXPECT_EQ(sim_.received(), (Bytes{0x1F, 0x1F, 0x1F}));
    // Three rounds of timeout and pause, at least 1320 ms in total. Without the last pause it
    // would be about 1200 ms and fail.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 3 * 440ms) << "the third attempt is followed by a pause";
}

TEST_F(LinkTest, IdentifyRefusesAnythingButTheExactWord) {
    for (const char *line : {"joulebrake\r\n", "Joulebrake \r\n", "Joulebrake2\r\n", "JOULEBRAKE\n"}) {
        // A fault without a count does not wear out, so the one from the previous line has to go
        // before the next is added.
        sim_.clear_faults();
        sim_.add_fault({.kind = Fault::Kind::reply, .command = 0x1F, .bytes = text(line)});
        EXPECT_EQ(jb_identify(dev_), -1) << line;
        EXPECT_STREQ(jb_last_error(dev_), "device did not identify as Joulebrake");
        EXPECT_EQ(jb_last_error_kind(dev_), JB_ERR_PROTOCOL) << line;
    }
}

class Capabilities : public LinkTest {
protected:
    // Static because the constructor calls it to build the argument for LinkTest, before any part
    // of this object exists.
    static jb::sim::Options with_lines(std::string one, std::string two) {
        jb::sim::Options o;
        o.info.info_line_1 = std::move(one);
        o.info.info_line_2 = std::move(two);
        return o;
    }
    Capabilities() : LinkTest(with_lines(std::string(30, 'a'), "b\rc")) {}
};

TEST_F(Capabilities, ReadsBothLinesAndSevenNumbers) {
    jb_capabilities caps;
    ASSERT_EQ(jb_query_capabilities(dev_, &caps), 0) << jb_last_error(dev_);
    // A default record serves as the expectation, since the fixture changes only the two text
    // lines and leaves the numbers at their defaults.
    const jb::sim::DeviceInfo expected;
    EXPECT_EQ(std::string(caps.info_line_1), std::string(30, 'a')) << "30 characters fit a 32-byte line";
    EXPECT_STREQ(caps.info_line_2, "bc") << "CR is dropped wherever it occurs";
    EXPECT_EQ(caps.current_limit_1_ma, expected.current_limit_1_ma);
    EXPECT_EQ(caps.current_limit_2_ma, expected.current_limit_2_ma);
    EXPECT_EQ(caps.voltage_limit_1_mv, expected.voltage_limit_1_mv);
    EXPECT_EQ(caps.voltage_limit_2_mv, expected.voltage_limit_2_mv);
    EXPECT_EQ(caps.power_limit_mw, expected.power_limit_mw);
    EXPECT_EQ(caps.resistance_limit_ohm, expected.resistance_limit_ohm);
    EXPECT_EQ(caps.aux_value, expected.aux_value);
}

TEST_F(Capabilities, NonNumericLineLeavesLinesAndZeros) {
    sim_.add_fault({.kind = Fault::Kind::bad_number, .command = 0x1E, .count = 1});
    jb_capabilities caps;
    // Set to non-zero so that the zero expected below proves that the failed call cleared it.
    caps.current_limit_1_ma = 1;
    ASSERT_EQ(jb_query_capabilities(dev_, &caps), -1);
    EXPECT_STREQ(jb_last_error(dev_), "invalid numeric response: '12.5V'");
    EXPECT_EQ(jb_last_error_kind(dev_), JB_ERR_PROTOCOL);
    // The text lines come before the numbers in the reply, so they are already stored when the
    // number fails to convert, and they are kept.
    EXPECT_EQ(std::string(caps.info_line_1), std::string(30, 'a'));
    EXPECT_STREQ(caps.info_line_2, "bc");
    EXPECT_EQ(caps.current_limit_1_ma, 0u) << "no number is set without the others";
    EXPECT_EQ(caps.current_limit_2_ma, 0u);
    EXPECT_EQ(caps.aux_value, 0u);
}

TEST_F(Capabilities, LineOf31CharactersIsTooLongAndLeftoversAreFlushedNextTime) {
    // One character more than the 30 that fit. The reader gives up on the first line, which leaves
    // "rest" and "1" unread behind it.
    sim_.add_fault(reply(0x1E, text(std::string(31, 'z') + "\r\nrest\r\n1\r\n")));
    jb_capabilities caps;
    ASSERT_EQ(jb_query_capabilities(dev_, &caps), -1);
    EXPECT_STREQ(jb_last_error(dev_), "response line too long");
    EXPECT_EQ(jb_last_error_kind(dev_), JB_ERR_PROTOCOL);
    ASSERT_TRUE(sim_.wait_for_sent(40, 5s));
    ASSERT_EQ(jb_query_capabilities(dev_, &caps), 0) << jb_last_error(dev_);
    // Had the leftovers survived, this line would hold part of the old reply instead of the thirty
    // letters.
    EXPECT_EQ(std::string(caps.info_line_1), std::string(30, 'a'));
}

TEST_F(Capabilities, TimeoutKeepsTheCharactersThatArrived) {
    // There is no line end, so the reader keeps waiting until it times out.
    sim_.add_fault(reply(0x1E, text("partial")));
    jb_capabilities caps;
    ASSERT_EQ(jb_query_capabilities(dev_, &caps), -1);
    EXPECT_STREQ(jb_last_error(dev_), "read line timed out");
    EXPECT_EQ(jb_last_error_kind(dev_), JB_ERR_TIMEOUT);
    EXPECT_STREQ(caps.info_line_1, "partial");
}

struct SeriesCase {
    const char *name;
    std::string line;
    int result;
    uint16_t value;
    std::string text;
    jb_error_kind kind;
};

class SeriesQuery : public LinkTest, public ::testing::WithParamInterface<SeriesCase> {};

TEST_P(SeriesQuery, ConvertsTheLineWithinSixteenBits) {
    sim_.add_fault(reply(0x1C, text(GetParam().line)));
    // A start value that no case expects as a result, so an unwanted write is noticed.
    uint16_t value = 4321;
    EXPECT_EQ(jb_get_series_resistance(dev_, &value), GetParam().result);
    if (GetParam().result == 0) {
        EXPECT_EQ(value, GetParam().value);
    } else {
        EXPECT_EQ(value, 4321) << "written only on success";
        EXPECT_EQ(jb_last_error(dev_), GetParam().text);
        EXPECT_EQ(jb_last_error_kind(dev_), GetParam().kind);
    }
}

// The limits are met from both sides. 65535 is accepted, while 65536 converts but does not fit. A
// line of 62 characters is read whole and then refused as a number; one of 63 is refused for its
// length. "12" would be valid, but without a line end it is never taken as complete.
INSTANTIATE_TEST_SUITE_P(
    Lines, SeriesQuery,
    ::testing::Values(SeriesCase{"max", "65535\r\n", 0, 65535, "", JB_ERR_NONE},
                      SeriesCase{"above_16_bits", "65536\r\n", -1, 0, "series resistance out of range: 65536",
                                 JB_ERR_PROTOCOL},
                      SeriesCase{"empty", "\r\n", -1, 0, "invalid numeric response: ''", JB_ERR_PROTOCOL},
                      SeriesCase{"62_characters", std::string(62, '1') + "\n", -1, 0,
                                 "invalid numeric response: '" + std::string(62, '1') + "'", JB_ERR_PROTOCOL},
                      SeriesCase{"63_characters", std::string(63, '1') + "\n", -1, 0,
                                 "response line too long", JB_ERR_PROTOCOL},
                      SeriesCase{"no_line_end", "12", -1, 0, "read line timed out", JB_ERR_TIMEOUT}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(LinkTest, NullArgumentsFailWithoutText) {
    jb_report report;
    uint16_t series;
    jb_capabilities caps;
    // Plants a known error first. The null calls must leave it as it is, so a caller who passes
    // null has only the return value to go by.
    jb_set_error(dev_, JB_ERR_IO, "previous");
    EXPECT_EQ(jb_get_report(dev_, nullptr), -1);
    EXPECT_EQ(jb_get_report(nullptr, &report), -1);
    EXPECT_EQ(jb_set(dev_, 0, 0, nullptr), -1);
    EXPECT_EQ(jb_set_remote(dev_, true, nullptr), -1);
    EXPECT_EQ(jb_set_series_resistance(dev_, 1, nullptr), -1);
    EXPECT_EQ(jb_get_series_resistance(dev_, nullptr), -1);
    EXPECT_EQ(jb_get_series_resistance(nullptr, &series), -1);
    EXPECT_EQ(jb_query_capabilities(dev_, nullptr), -1);
    EXPECT_EQ(jb_query_capabilities(nullptr, &caps), -1);
    EXPECT_EQ(jb_identify(nullptr), -1);
    EXPECT_STREQ(jb_last_error(dev_), "previous");
    EXPECT_EQ(jb_last_error_kind(dev_), JB_ERR_IO) << "the kind stays with its text";
    EXPECT_TRUE(sim_.received().empty());
}

}  // namespace

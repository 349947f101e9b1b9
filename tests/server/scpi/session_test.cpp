// The instrument behind one session, on a controller driving the
// simulator: the bytes each command puts on the wire, the responses, the
// error queue after each kind of bad input, and failures of the device.
#include "session.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "controller_fixture.h"
#include "wire.h"

namespace {

using jb::scpi::Instrument;
using jb::scpi::Session;
using jb::sim::Fault;
using jb::test::Bytes;
using jb::test::kSafeSequence;
using namespace std::chrono_literals;

// Runs SCPI lines through a Session on an Instrument that drives the simulated load. A failed
// command shows only as an empty response; its error waits in the queue until SYST:ERR? fetches
// it, so tests pair ask() with next_error(). What reached the load is read from sim_.received().
class ScpiSession : public jb::test::ControllerTest {
protected:
    // No polls: the wire holds the commands' bytes alone.
    void SetUp() override {
        config_.poll_interval_ms = 60000;
        start();
        // The connection has to stand before the session opens, since open_session() then clears
        // the bytes received so far and the tests compare the wire exactly.
        await_connected();
        open_session({});
    }
    void TearDown() override {
        // instrument_ is null until open_session() has run, and TearDown() is also called when
        // SetUp() failed early.
        if (instrument_) instrument_->begin_stop();
    }

    // Replaces the instrument and its session, so a test can call it again to get other settings.
    // The old session goes first because it was built on a reference to the old instrument, which
    // the next assignment destroys. Clearing the simulator last leaves only the test's own bytes
    // to compare.
    void open_session(Instrument::Settings settings) {
        session_.reset();
        instrument_ = std::make_unique<Instrument>(controller_, settings);
        session_ = std::make_unique<Session>(*instrument_);
        sim_.clear_received();
    }

    std::string ask(const std::string &line) { return session_->execute(line); }
    // Reading removes the oldest error, so repeated calls walk through the queue in order and end
    // at 0,"No error".
    std::string next_error() { return ask("SYST:ERR?"); }

    std::unique_ptr<Instrument> instrument_;
    // Declared after instrument_ so that it is destroyed before the instrument it refers to.
    std::unique_ptr<Session> session_;
};

TEST_F(ScpiSession, IdentifiesFromTheInformationLines) {
    EXPECT_EQ(ask("*IDN?"), "Joulebrake,JB-150,000417,1.4.2");
    EXPECT_TRUE(sim_.received().empty()) << "answered from the controller's snapshot";
}

// `wire` holds the bytes of all the lines together, in order and complete: one extra or missing
// byte fails the row.
struct WireCase {
    const char *name;
    const char *lines;  // separated by '\n', run in turn
    Bytes wire;
    const char *responses;  // of the last line
};

class ScpiWire : public ScpiSession, public ::testing::WithParamInterface<WireCase> {};

TEST_P(ScpiWire, PutsTheseBytesOnTheWire) {
    const WireCase &c = GetParam();
    std::string response;
    const std::string lines = c.lines;
    // `<=` lets an empty text still run as one line. find() returns npos on the last line, which
    // min() turns into the size; `begin` then becomes size + 1 and ends the loop. For "A\nB" the
    // pairs of begin and end are 0,1 and 2,3, then begin is 4.
    for (std::size_t begin = 0; begin <= lines.size();) {
        const std::size_t end = std::min(lines.find('\n', begin), lines.size());
        response = ask(lines.substr(begin, end - begin));
        begin = end + 1;
    }
    EXPECT_EQ(response, c.responses);
    EXPECT_EQ(sim_.received(), c.wire);
    // Without this check a row that expects no bytes, such as "CURR 1.5" with the input off, would
    // also pass if the command had been refused.
    EXPECT_EQ(next_error(), "0,\"No error\"");
}

// Levels travel as thousandths of the unit, high byte first: 1.5 A is 1500, sent as 05 DC after
// C0, and 12 V is 12000, sent as 2E E0. Power and resistance take three bytes, so 10 W is 00 27
// 10. Changing to RES while on sends 0F 42 40, which is 1000000 or 1000 ohm, the largest
// resistance and so the smallest draw. Each MEAS query adds one 00 byte, while FETC adds none.
INSTANTIATE_TEST_SUITE_P(
    Commands, ScpiWire,
    ::testing::Values(
        WireCase{"level_while_off_sends_nothing", "CURR 1.5", {}, ""},
        WireCase{"input_on_applies_current", "CURR 1.5;INP ON", {0xC0, 0x05, 0xDC}, ""},
        WireCase{"milliamps_with_long_headers",
                 "SOURce:CURRent:LEVel:IMMediate 250mA\nINPut:STATe 1",
                 {0xC0, 0x00, 0xFA},
                 ""},
        WireCase{"voltage", "FUNC VOLT;VOLT 12;INP ON", {0xC1, 0x2E, 0xE0}, ""},
        WireCase{"power", "FUNC POW;POW 10 W;INP ON", {0xE2, 0x00, 0x27, 0x10}, ""},
        WireCase{"resistance", "FUNC RES;RES 4.7;INP ON", {0xE3, 0x00, 0x12, 0x5C}, ""},
        WireCase{
            "inverted_voltage_takes_the_voltage_level", "FUNC VINV;VOLT 12;INP ON", {0xC4, 0x2E, 0xE0}, ""},
        WireCase{"level_while_on_is_sent", "CURR 1;INP ON;CURR 2", {0xC0, 0x03, 0xE8, 0xC0, 0x07, 0xD0}, ""},
        WireCase{"other_level_while_on_is_kept", "CURR 1;INP ON;VOLT 5;VOLT?", {0xC0, 0x03, 0xE8}, "5.000"},
        WireCase{"input_off", "CURR 1;INP ON;INP OFF;INP?", {0xC0, 0x03, 0xE8, 0xC0, 0x00, 0x00}, "0"},
        WireCase{"function_change_while_on_draws_least",
                 "CURR 1;INP ON;FUNC RES",
                 {0xC0, 0x03, 0xE8, 0xE3, 0x0F, 0x42, 0x40},
                 ""},
        WireCase{"maximum", "CURR MAX;INP ON;CURR?", {0xC0, 0x27, 0x10}, "10.000"},
        WireCase{"remote_on_and_off", "SYST:REM;LOC", {0xBD, 0x01, 0xBD, 0x00}, ""},
        WireCase{"reset_is_the_safe_state",
                 "CURR 1;INP ON\n*RST;FUNC?;CURR?",
                 {0xC0, 0x03, 0xE8, 0xC0, 0x00, 0x00, 0xBD, 0x00},
                 "CURR;0.000"},
        WireCase{"measure_reads_a_report",
                 "CURR 1.5;INP ON\nMEAS:CURR?;MEAS:VOLT?;MEAS:POW?",
                 {0xC0, 0x05, 0xDC, 0x00, 0x00, 0x00},
                 "1.500;11.850;17.775"},
        WireCase{"fetch_reads_nothing",
                 "CURR 1.5;INP ON\nFETC:CURR?;FETC:VOLT?;FETC:POW?;:STAT:QUES?",
                 {0xC0, 0x05, 0xDC},
                 "1.500;11.850;17.775;0"},
        WireCase{"queries_read_nothing",
                 "INP?;FUNC?;CURR?;VOLT?;POW?;RES?;*OPC?",
                 {},
                 "0;CURR;0.000;60.000;0.000;1000.000;1"},
        WireCase{"limits",
                 "CURR? MAX;CURR? MIN;VOLT? MAX;POW? MAX;RES? MAX;CURR? DEF;VOLT? DEF",
                 {},
                 "10.000;0.000;60.000;150.000;1000.000;0.000;60.000"},
        WireCase{"function_follows_the_load",
                 "FUNC VOLT;VOLT 12;INP ON;FUNC?;VOLT?",
                 {0xC1, 0x2E, 0xE0},
                 "VOLT;12.000"}),
    [](const auto &p) { return std::string(p.param.name); });

struct BadCase {
    const char *name;
    const char *line;
    const char *error;  // the first error string
};

class ScpiRefusal : public ScpiSession, public ::testing::WithParamInterface<BadCase> {};

// The second SYST:ERR? proves that the line queued exactly one error. The load is connected here,
// so an empty wire means that the instrument held the command back. In "CURR 10.5;INP ON" it also
// shows that the rest of the line was dropped after the first error.
TEST_P(ScpiRefusal, QueuesTheErrorAndLeavesTheLoadAlone) {
    EXPECT_EQ(ask(GetParam().line), "");
    EXPECT_EQ(next_error(), GetParam().error);
    EXPECT_EQ(next_error(), "0,\"No error\"");
    EXPECT_TRUE(sim_.received().empty());
}

// The errors are compared whole, so rewording a message means changing its row. The resistance
// ceiling 4294967.295 OHM is the largest 32-bit number of milliohms, and 470MOHM, read as 470
// million ohm, is far above it. In the last row each of the three bytes before *RST is quoted as a
// question mark, and the reset behind them must not run.
INSTANTIATE_TEST_SUITE_P(
    Inputs, ScpiRefusal,
    ::testing::Values(
        BadCase{"undefined_header", "CURRE 1", "-113,\"Undefined header;CURRE\""},
        BadCase{"query_only", "MEAS:VOLT", "-113,\"Undefined header;MEAS:VOLT\""},
        BadCase{"beyond_the_limit", "CURR 10.5",
                "-222,\"Data out of range;current target 10.500 exceeds device limit 10.000\""},
        BadCase{"beyond_the_limit_stops_the_line", "CURR 10.5;INP ON",
                "-222,\"Data out of range;current target 10.500 exceeds device limit 10.000\""},
        BadCase{"finer_than_milli", "CURR 0.0005", "-222,\"Data out of range;'0.0005' is finer than 1 mA\""},
        BadCase{"unit_of_another_quantity", "CURR 12V",
                "-131,\"Invalid suffix;'12V' is a voltage, current takes A (for example 1.5A or 250mA)\""},
        // The resistance's unit as SCPI writes it, where MOHM is the megohm:
        // neither the ohm sign nor "470mohm" as an example of a milliohm.
        BadCase{"resistance_unit_unknown", "RES 4.7X",
                "-131,\"Invalid suffix;'4.7X': unknown unit 'X', resistance takes OHM (for example 4.7OHM, "
                "0.47OHM or 1.2KOHM)\""},
        BadCase{"resistance_finer_than_milli", "RES 0.0001",
                "-222,\"Data out of range;'0.0001' is finer than 0.001 OHM\""},
        BadCase{"resistance_in_megohm_too_large", "RES 470MOHM",
                "-222,\"Data out of range;'470MOHM' is too large (the most is 4294967.295 OHM)\""},
        BadCase{"unknown_function", "FUNC CC",
                "-224,\"Illegal parameter value;CC (CURR, VOLT, POW, RES or VINV)\""},
        BadCase{"input_two", "INP 2", "-224,\"Illegal parameter value;2 (ON, OFF, 1 or 0)\""},
        BadCase{"missing_parameter", "CURR", "-109,\"Missing parameter\""},
        BadCase{"extra_parameter", "CURR 1,2", "-108,\"Parameter not allowed\""},
        BadCase{"parameter_to_a_query", "MEAS:VOLT? 5", "-108,\"Parameter not allowed\""},
        BadCase{"string_as_level", "CURR \"1\"", "-158,\"String data not allowed\""},
        BadCase{"syntax", "CURR 1;:", "-102,\"Syntax error;at the end of the line\""},
        BadCase{"fetch_before_any_report", "FETC:VOLT?",
                "-230,\"Data corrupt or stale;no report received yet\""},
        BadCase{"event_enable_range", "*ESE 256", "-222,\"Data out of range;256 (the most is 255)\""},
        BadCase{"binary_garbage", "\x8F\x01\xFE*RST", "-101,\"Invalid character;at '?\??*RST'\""}),
    [](const auto &p) { return std::string(p.param.name); });

// The queue holds 16 entries. The first 15 errors stay as they were and the last place turns into
// -350, so the other 25 of the 40 leave no trace of their own. Asking for the count removes
// nothing.
TEST_F(ScpiSession, ErrorQueueOverflowsIntoMinus350) {
    for (int i = 0; i < 40; ++i) ask("NOPE");
    EXPECT_EQ(ask("SYST:ERR:COUN?"), "16");
    for (int i = 0; i < 15; ++i) EXPECT_EQ(next_error(), "-113,\"Undefined header;NOPE\"");
    EXPECT_EQ(next_error(), "-350,\"Queue overflow\"");
    EXPECT_EQ(ask("SYST:ERR:COUN?"), "0");
}

TEST_F(ScpiSession, StatusRegistersFollowTheErrors) {
    EXPECT_EQ(ask("*ESR?;*STB?"), "0;0");
    ask("NOPE");
    // 68 is 4 for the waiting error plus 64 for the summary bit.
    EXPECT_EQ(ask("*STB?"), "68") << "error available, and its summary";
    // *ESE 32 lets the command error that NOPE already recorded through to the status byte, which
    // adds 32: 64 + 32 + 4 = 100.
    EXPECT_EQ(ask("*ESE 32;*ESE?;*STB?"), "32;100") << "command error enabled into the event summary";
    EXPECT_EQ(ask("*ESR?;*ESR?"), "32;0") << "reading clears it";
    // 11 A is above the 10 A limit, which counts as an execution error, 16. *OPC adds 1, so the
    // register reads 17.
    ask("CURR 11");
    ask("*OPC");
    EXPECT_EQ(ask("*ESR?"), "17") << "execution error and operation complete";
    // Reading *ESR? left the error queue alone, so the errors of NOPE and CURR 11 are still
    // waiting until *CLS drops them.
    ask("*CLS");
    EXPECT_EQ(ask("SYST:ERR:COUN?;*STB?"), "0;0");
    EXPECT_EQ(ask("SYST:VERS?"), "1999.0");
}

TEST_F(ScpiSession, ALineTooLongCountsAsInputBufferOverrun) {
    // The session is only told that a line was dropped and never gets its text, so the error is
    // all that can come of it.
    session_->line_too_long();
    EXPECT_EQ(next_error(), "-363,\"Input buffer overrun;a line longer than 4096 bytes was dropped\"");
}

TEST_F(ScpiSession, FailedExchangeGivesTheLibrarysText) {
    // CURR 1 sends nothing while the input is off, so the single fault strikes the C0 command of
    // INP ON. *OPC? would have answered 1, and the empty response shows that it was not reached.
    sim_.add_fault({.kind = Fault::Kind::no_reply, .command = 0xC0, .count = 1});
    EXPECT_EQ(ask("CURR 1;INP ON;*OPC?"), "") << "the failure ends the line";
    EXPECT_EQ(next_error(), "201,\"Load did not answer;set target failed: read timed out\"");
}

// Goes through two stages: first a command that meets the dead link itself, then commands given
// once the controller knows that the link is down. The error codes differ between the two.
TEST_F(ScpiSession, LostLinkIsRefusedWithoutQueueing) {
    ask("CURR 1;INP ON");
    sim_.hang_up();
    EXPECT_EQ(ask("MEAS:CURR?"), "");
    const std::string failed = next_error();
    // A read error or a timeout, as the hang-up reaches the port: the device's code and the library's text.
    EXPECT_TRUE(failed.rfind("202,\"Serial port error;report failed: ", 0) == 0 ||
                failed.rfind("201,\"Load did not answer;report failed: ", 0) == 0)
        << failed;
    // From here on the snapshot says disconnected. FETC and STAT:QUES? must then refuse instead of
    // answering from an earlier report, and INP OFF must be refused at once.
    await([](const jb_controller_snapshot &s) { return !s.connected; });
    EXPECT_EQ(ask("FETC:CURR?"), "");
    EXPECT_EQ(next_error(), "-230,\"Data corrupt or stale;the load is not connected\"");
    EXPECT_EQ(ask("STAT:QUES?"), "");
    EXPECT_EQ(next_error(), "-230,\"Data corrupt or stale;the load is not connected\"");
    ask("INP OFF");
    const std::string error = next_error();
    EXPECT_EQ(error.rfind("210,\"Load not connected;", 0), 0u) << error;
    EXPECT_EQ(snapshot().pending_commands, 0u) << "nothing waits to run after a reconnection";
}

TEST_F(ScpiSession, AnOutcomeThatTakesTooLongIsReportedAsMayStillRun) {
    // The timeout is handed over when the instrument is built, so the one from SetUp() has to be
    // replaced. The fault is added afterwards and meets SYST:REM, the first command to send BD.
    open_session({.command_timeout = 100ms, .admit = {}, .wait = {}, .stop = {}});
    // One gap of 60 ms still fits into the 100 ms timeout, but two do not. The outcome is late
    // rather than lost, hence an error that says the command may still run.
    sim_.add_fault({.kind = Fault::Kind::slow_bytes, .command = 0xBD, .count = 1, .gap = 60ms});
    ask("SYST:REM");
    EXPECT_EQ(next_error(),
              "213,\"Command outcome not received;none within 100 ms; the command is queued and may "
              "still run\"");
}

// Stands apart from the fixture, which waits for a connection. This controller starts without
// error although its port does not exist, and the 60 s reconnect delay keeps further attempts out
// of the test.
TEST(ScpiBeforeTheFirstConnection, NothingThatNeedsTheLimitsIsGuessed) {
    jb_controller_config config;
    jb_controller_config_init(&config);
    config.port_path = "/nonexistent/joulebrake";
    config.reconnect_delay_ms = 60000;
    jb_controller *controller = nullptr;
    ASSERT_EQ(jb_controller_start(&controller, &config), 0);
    {
        // The inner block destroys the session and the instrument before jb_controller_stop() ends
        // the controller that they use.
        Instrument instrument(controller, {});
        Session session(instrument);
        EXPECT_EQ(session.execute("*IDN?"), "Joulebrake,0,0,0");
        // Each line depends on the device limits: a maximum, a range check, or a level not set
        // yet, as VOLT? would answer with the limit. Reading the error inside the loop empties the
        // queue for the next line.
        for (const char *line : {"FUNC VOLT;INP ON", "VOLT?", "CURR MAX", "CURR 1"}) {
            EXPECT_EQ(session.execute(line), "") << line;
            EXPECT_EQ(session.execute("SYST:ERR?"),
                      "210,\"Load not connected;the load's limits are not known yet\"")
                << line;
        }
        // Remote control needs no limits, so this refusal comes from the missing connection. Only
        // the start of the message is compared, because its detail differs from the one above.
        EXPECT_EQ(session.execute("SYST:REM"), "");
        const std::string error = session.execute("SYST:ERR?");
        EXPECT_EQ(error.rfind("210,\"Load not connected;", 0), 0u) << error;
        jb_controller_snapshot s{};
        jb_controller_get_snapshot(controller, &s);
        EXPECT_EQ(s.last_queued_id, 0u) << "nothing was queued";
    }
    jb_controller_stop(controller);
}

}  // namespace

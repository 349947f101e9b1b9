// One connected load through the app layer: what reaches the device byte by
// byte, the cache after each operation, and the failure texts.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "joulebrake/app.h"
#include "simulator.h"

namespace {

using jb::sim::Fault;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Drives the app layer against a simulated load and checks three things after each call: the bytes
// the simulator received, the cached state, and the last error text and kind. The fixture opens an
// app on the simulator's port and discards the opening traffic, so a test sees just the bytes of
// its own calls. Failures are provoked by queueing a fault for a command byte before making the
// call. Out-parameters are often preset to marker values to show whether a failed call wrote to
// them.
Fault no_reply(int command) { return {.kind = Fault::Kind::no_reply, .command = command, .count = 1}; }

// Builds a full capabilities answer in which just the first current limit varies. The 0 after it
// stands for the second one, so the larger of the two, which validation uses, is the value passed
// in.
std::string capabilities_reply(uint32_t current_limit) {
    return "JB-150\r\nfw\r\n" + std::to_string(current_limit) + "\r\n0\r\n30000\r\n60000\r\n150000\r\n1000\r\n7\r\n";
}

class AppTest : public ::testing::Test {
protected:
    explicit AppTest(jb::sim::Options options = {}) : sim_(std::move(options)) {}
    // Opening already sends identification and capabilities requests. Without the clear, those
    // bytes would lead each received() comparison.
    void SetUp() override {
        ASSERT_EQ(jb_app_open(&app_, sim_.path().c_str(), 0), 0);
        sim_.clear_received();
    }
    // Also runs when the assertion in SetUp fails. app_ is then still null, which jb_app_close has
    // to accept.
    void TearDown() override { jb_app_close(app_); }

    // Takes a snapshot, so a test can keep one from before a call and compare it with a later one.
    // EXPECT is used because ASSERT cannot return from a non-void function.
    jb_app_state state() const {
        jb_app_state s;
        EXPECT_EQ(jb_app_get_state(app_, &s), 0);
        return s;
    }

    jb::sim::Simulator sim_;
    jb_app *app_ = nullptr;
    jb_report report_{};
};

// The expected values come from a default DeviceInfo because the fixture starts the simulator with
// default options. Opening fetches capabilities but no report, hence the empty report and target
// flags.
TEST_F(AppTest, NewAppHoldsCapabilitiesAndNothingElse) {
    const jb_app_state s = state();
    EXPECT_STREQ(jb_app_last_error(app_), "");
    EXPECT_EQ(jb_app_last_error_kind(app_), JB_ERR_NONE);
    EXPECT_TRUE(s.has_capabilities);
    EXPECT_STREQ(s.capabilities.info_line_1, jb::sim::DeviceInfo{}.info_line_1.c_str());
    EXPECT_EQ(s.capabilities.current_limit_2_ma, jb::sim::DeviceInfo{}.current_limit_2_ma);
    EXPECT_FALSE(s.has_report);
    EXPECT_FALSE(s.has_target);
    EXPECT_FALSE(s.has_restorable_target);
}

TEST(AppOpen, SendsOnlyIdentificationAndCapabilities) {
    jb::sim::Simulator sim;
    jb_app *app = nullptr;
    ASSERT_EQ(jb_app_open(&app, sim.path().c_str(), 0), 0);
    EXPECT_EQ(sim.received(), (Bytes{0x1F, 0x1E}));
    jb_app_close(app);
    EXPECT_EQ(sim.received(), (Bytes{0x1F, 0x1E})) << "closing sends nothing";
}

// One way for opening to fail. wire lists all bytes the attempt may send, so it also fixes how far
// opening got and how often it retried; it is empty when the port itself cannot be opened.
struct OpenFailure {
    const char *name;
    std::vector<Fault> faults;
    std::string path_suffix;  // appended to the simulator's path to make it missing
    std::string text;
    jb_error_kind kind;
    Bytes wire;
};

class AppOpenFailure : public ::testing::TestWithParam<OpenFailure> {};

// Runs the same failure through both error-reporting entry points, then opens the port normally.
// That last open would fail if either failed attempt still held the port.
TEST_P(AppOpenFailure, SaysWhyAndReleasesEverything) {
    jb::sim::Simulator sim;
    for (const Fault &f : GetParam().faults) sim.add_fault(f);
    const std::string path = sim.path() + GetParam().path_suffix;
    // A non-null start value proves that a failed open sets the slot to null rather than leaving
    // it alone.
    jb_app *app = reinterpret_cast<jb_app *>(0x1);
    char error[JB_ERROR_TEXT_SIZE] = "untouched";
    jb_error_kind kind = JB_ERR_NONE;
    EXPECT_EQ(jb_app_open_with_reason(&app, path.c_str(), 0, &kind, error, sizeof error), -1);
    EXPECT_EQ(app, nullptr);
    EXPECT_EQ(std::string(error), GetParam().text);
    EXPECT_EQ(kind, GetParam().kind) << jb_error_kind_name(kind);
    EXPECT_EQ(sim.received(), GetParam().wire);
    // The text-only entry point gives the same text for the same failure.
    sim.clear_faults();
    // Faults with a count of 1 were used up by the first attempt, so the list is queued afresh,
    // after clearing any that were still active.
    for (const Fault &f : GetParam().faults) sim.add_fault(f);
    char text_only[JB_ERROR_TEXT_SIZE] = "untouched";
    EXPECT_EQ(jb_app_open_with_error(&app, path.c_str(), 0, text_only, sizeof text_only), -1);
    EXPECT_EQ(std::string(text_only), GetParam().text);
    sim.clear_faults();
    ASSERT_EQ(jb_app_open(&app, sim.path().c_str(), 0), 0) << "the port was released";
    jb_app_close(app);
}

// The identification faults set no count and cover all three tries, visible as three 0x1F bytes.
// The capabilities faults have a count of 1 and still fail the open, so that request is not
// retried: a single 0x1E follows the 0x1F.
INSTANTIATE_TEST_SUITE_P(
    Steps, AppOpenFailure,
    ::testing::Values(
        OpenFailure{
            "missing_port", {}, "-missing", "open failed: No such file or directory", JB_ERR_NOT_FOUND, {}},
        OpenFailure{"never_identifies",
                    {{.kind = Fault::Kind::no_reply, .command = 0x1F}},
                    "",
                    "identify failed: device did not identify as Joulebrake",
                    JB_ERR_PROTOCOL,
                    {0x1F, 0x1F, 0x1F}},
        OpenFailure{"not_the_load",
                    {{.kind = Fault::Kind::wrong_identity, .command = 0x1F}},
                    "",
                    "identify failed: device did not identify as Joulebrake",
                    JB_ERR_PROTOCOL,
                    {0x1F, 0x1F, 0x1F}},
        OpenFailure{"bad_capabilities",
                    {{.kind = Fault::Kind::bad_number, .command = 0x1E, .count = 1}},
                    "",
                    "capabilities failed: invalid numeric response: '12.5V'",
                    JB_ERR_PROTOCOL,
                    {0x1F, 0x1E}},
        OpenFailure{"silent_capabilities",
                    {{.kind = Fault::Kind::no_reply, .command = 0x1E, .count = 1}},
                    "",
                    "capabilities failed: read line timed out",
                    JB_ERR_TIMEOUT,
                    {0x1F, 0x1E}},
        OpenFailure{"capabilities_cut_short",
                    {{.kind = Fault::Kind::cut_short, .command = 0x1E, .count = 1, .length = 30}},
                    "",
                    "capabilities failed: read line timed out",
                    JB_ERR_TIMEOUT,
                    {0x1F, 0x1E}}),
    [](const auto &p) { return std::string(p.param.name); });

// Separates two kinds of failure: a null path is rejected before the slot is touched, so the
// marker pointer survives, while a path that cannot be opened sets the slot to null. Asking a null
// app for its error gives a fixed text and kind.
TEST(AppOpen, NullArgumentsAndPlainOpenFailure) {
    jb_app *app = reinterpret_cast<jb_app *>(0x1);
    EXPECT_EQ(jb_app_open(nullptr, "/dev/null", 0), -1);
    EXPECT_EQ(jb_app_open(&app, nullptr, 0), -1);
    EXPECT_EQ(app, reinterpret_cast<jb_app *>(0x1)) << "a null path leaves the out-slot";
    EXPECT_EQ(jb_app_open(&app, "/nonexistent/port", 0), -1);
    EXPECT_EQ(app, nullptr);
    EXPECT_STREQ(jb_app_last_error(nullptr), "invalid app");
    EXPECT_EQ(jb_app_last_error_kind(nullptr), JB_ERR_ARGUMENT);
    jb_app_close(nullptr);
}

// The first handle stays open during the second attempt; the refusal must be told apart from a
// missing port by its own kind.
TEST(AppOpen, PortHeldByAnotherHandleIsInUse) {
    jb::sim::Simulator sim;
    jb_app *first = nullptr;
    ASSERT_EQ(jb_app_open(&first, sim.path().c_str(), 0), 0);
    jb_app *second = nullptr;
    char error[JB_ERROR_TEXT_SIZE] = "";
    jb_error_kind kind = JB_ERR_NONE;
    EXPECT_EQ(jb_app_open_with_reason(&second, sim.path().c_str(), 0, &kind, error, sizeof error), -1);
    EXPECT_STREQ(error, "port already in use");
    EXPECT_EQ(kind, JB_ERR_BUSY);
    jb_app_close(first);
}

// Current targets travel as 0xC0 and two bytes, high byte first: 1500 is 0x05DC. The load-off is
// the same command with value 0, and it must not replace the restorable 1500, or the third command
// would send 0 again.
TEST_F(AppTest, SetLoadOffAndRestoreSendTheTargetAgain) {
    ASSERT_EQ(jb_app_set_target(app_, JB_MODE_CURRENT, 1500, &report_), 0) << jb_app_last_error(app_);
    ASSERT_EQ(jb_app_load_off(app_, &report_), 0);
    jb_app_state s = state();
    EXPECT_EQ(s.target_mode, JB_MODE_CURRENT);
    EXPECT_EQ(s.target_value, 0u) << "a load-off reads as current 0";
    EXPECT_EQ(s.restorable_value, 1500u);
    ASSERT_EQ(jb_app_restore_target(app_, &report_), 0) << jb_app_last_error(app_);
    EXPECT_EQ(sim_.received(), (Bytes{0xC0, 0x05, 0xDC, 0xC0, 0x00, 0x00, 0xC0, 0x05, 0xDC}));
    s = state();
    EXPECT_TRUE(s.has_target);
    EXPECT_EQ(s.target_value, 1500u);
    EXPECT_TRUE(s.has_restorable_target);
    EXPECT_EQ(s.restorable_mode, JB_MODE_CURRENT);
    EXPECT_EQ(s.restorable_value, 1500u);
    EXPECT_TRUE(s.has_report);
    EXPECT_EQ(s.last_report.current_ma, report_.current_ma) << "the cache holds the reply handed out";
    EXPECT_EQ(sim_.state().target, 1500u);
}

// The restorable target keeps its own mode as well as its value: after 20000 in power mode and
// then 0 in voltage mode, a restore would go back to power, not to voltage.
TEST_F(AppTest, ZeroTargetIsRecordedButNotRestorable) {
    ASSERT_EQ(jb_app_set_target(app_, JB_MODE_POWER, 20000, &report_), 0);
    ASSERT_EQ(jb_app_set_target(app_, JB_MODE_VOLTAGE, 0, &report_), 0);
    const jb_app_state s = state();
    EXPECT_EQ(s.target_mode, JB_MODE_VOLTAGE);
    EXPECT_EQ(s.target_value, 0u);
    EXPECT_EQ(s.restorable_mode, JB_MODE_POWER);
    EXPECT_EQ(s.restorable_value, 20000u);
}

// Covers both sides of the boundary: 10001 is refused and 10000 accepted. Mode 9 lies outside the
// five known modes, so it is an argument error and its name reads "unknown". Refusals made here
// carry no operation label, unlike failures in the exchange.
TEST_F(AppTest, TargetBeyondCachedLimitIsRefusedWithoutSending) {
    EXPECT_EQ(jb_app_load_on(app_, JB_MODE_CURRENT, 10001, &report_), -1);
    EXPECT_STREQ(jb_app_last_error(app_), "current target 10.001 exceeds device limit 10.000");
    EXPECT_EQ(jb_app_last_error_kind(app_), JB_ERR_LIMIT);
    EXPECT_EQ(jb_app_set_target(app_, 9, 1, &report_), -1);
    EXPECT_STREQ(jb_app_last_error(app_), "unknown limit for mode unknown");
    EXPECT_EQ(jb_app_last_error_kind(app_), JB_ERR_ARGUMENT);
    EXPECT_TRUE(sim_.received().empty());
    EXPECT_FALSE(state().has_target);
    ASSERT_EQ(jb_app_load_on(app_, JB_MODE_CURRENT, 10000, &report_), 0) << "the limit itself is allowed";
}

class WideLimitApp : public AppTest {
protected:
    // Static because it runs to produce the base constructor's argument, before the fixture object
    // exists. Raising one of the two current limits is enough, since validation takes the larger.
    static jb::sim::Options wide() {
        jb::sim::Options o;
        o.info.current_limit_2_ma = 100000;
        return o;
    }
    WideLimitApp() : AppTest(wide()) {}
};

// 70000 passes the cached limit of 100000 but does not fit the two value bytes, whose maximum is
// 65535. The refusal therefore comes from the layer below, gets the "set target failed" label, and
// still happens before a byte is sent.
TEST_F(WideLimitApp, TargetWithinLimitsButBeyondTheWireFailsInTheExchange) {
    EXPECT_EQ(jb_app_set_target(app_, JB_MODE_CURRENT, 70000, &report_), -1);
    EXPECT_STREQ(jb_app_last_error(app_), "set target failed: current target out of 16-bit range");
    EXPECT_EQ(jb_app_last_error_kind(app_), JB_ERR_LIMIT) << "the device layer's kind";
    EXPECT_TRUE(sim_.received().empty());
}

// Opening leaves no restorable target, so this is an error of state and not of the argument or the
// device.
TEST_F(AppTest, RestoreWithoutTargetSendsNothing) {
    EXPECT_EQ(jb_app_restore_target(app_, &report_), -1);
    EXPECT_STREQ(jb_app_last_error(app_), "no restorable target in current process state");
    EXPECT_EQ(jb_app_last_error_kind(app_), JB_ERR_STATE);
    EXPECT_TRUE(sim_.received().empty());
}

// A restore is validated against the limits cached now, not those in force when the target was
// set: 3000 was accepted earlier but exceeds the refreshed 2000. The refusal keeps the stored
// target, so a later restore can still use it.
TEST_F(AppTest, RestoreAfterTheLimitWasLoweredIsRefusedAndKept) {
    ASSERT_EQ(jb_app_set_target(app_, JB_MODE_CURRENT, 3000, &report_), 0);
    // The answer to the next capabilities request is replaced by the lowered limits. The lambda
    // holds the text in one variable because begin and end must come from the same string.
    sim_.add_fault({.kind = Fault::Kind::reply, .command = 0x1E, .count = 1,
                    .bytes = [] { auto t = capabilities_reply(2000); return Bytes(t.begin(), t.end()); }()});
    jb_capabilities caps;
    ASSERT_EQ(jb_app_refresh_capabilities(app_, &caps), 0) << jb_app_last_error(app_);
    EXPECT_EQ(caps.current_limit_1_ma, 2000u);
    sim_.clear_received();
    EXPECT_EQ(jb_app_restore_target(app_, &report_), -1);
    EXPECT_STREQ(jb_app_last_error(app_), "current target 3.000 exceeds device limit 2.000");
    EXPECT_EQ(jb_app_last_error_kind(app_), JB_ERR_LIMIT);
    EXPECT_TRUE(sim_.received().empty());
    const jb_app_state s = state();
    EXPECT_TRUE(s.has_restorable_target);
    EXPECT_EQ(s.restorable_value, 3000u);
}

// The received bytes prove the order: current 0 first, then remote off (0xBD, 0x00). Remote is
// switched on beforehand so that its release is a real change, and the earlier 800 must stay
// restorable.
TEST_F(AppTest, SafeSwitchesTheLoadOffBeforeReleasingRemote) {
    ASSERT_EQ(jb_app_set_remote(app_, true, &report_), 0);
    ASSERT_EQ(jb_app_set_target(app_, JB_MODE_CURRENT, 800, &report_), 0);
    sim_.clear_received();
    ASSERT_EQ(jb_app_safe(app_, &report_), 0) << jb_app_last_error(app_);
    EXPECT_EQ(sim_.received(), (Bytes{0xC0, 0x00, 0x00, 0xBD, 0x00}));
    EXPECT_FALSE(report_.remote) << "the reply handed out is that of the remote command";
    EXPECT_FALSE(sim_.state().remote);
    EXPECT_EQ(sim_.state().current_ma, 0u);
    const jb_app_state s = state();
    EXPECT_EQ(s.target_value, 0u);
    EXPECT_EQ(s.restorable_value, 800u);
}

// Only the second step is left unanswered, so the load-off has already succeeded when the call
// fails. The cache must then show the 0 that the device accepted, not the 800 from before, even
// though the call as a whole returns -1.
TEST_F(AppTest, SafeWhoseRemoteStepFailsKeepsTheLoadOffRecorded) {
    ASSERT_EQ(jb_app_set_target(app_, JB_MODE_CURRENT, 800, &report_), 0);
    sim_.add_fault(no_reply(0xBD));
    jb_report out{};
    out.voltage_mv = 999;
    EXPECT_EQ(jb_app_safe(app_, &out), -1);
    EXPECT_STREQ(jb_app_last_error(app_), "safe failed while disabling remote: read timed out");
    EXPECT_EQ(jb_app_last_error_kind(app_), JB_ERR_TIMEOUT);
    EXPECT_EQ(out.voltage_mv, 999) << "the out-pointer is not written";
    const jb_app_state s = state();
    EXPECT_TRUE(s.has_target);
    EXPECT_EQ(s.target_mode, JB_MODE_CURRENT);
    EXPECT_EQ(s.target_value, 0u);
}

// An operation paired with the command byte whose reply is withheld. text joins the label of the
// failing operation to the device layer's own message.
struct FailureCase {
    const char *name;
    int command;
    std::function<int(jb_app *, jb_report *)> run;
    const char *text;
    jb_error_kind kind;
};

// WithParamInterface adds just the parameter. TestWithParam would bring in a second testing::Test
// base next to the one inherited through AppTest.
class AppExchangeFailure : public AppTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(AppExchangeFailure, LabelsTheDeviceText) {
    // Gives the restore case something to send and fills the cache, so that the comparison at the
    // end has real values to protect.
    ASSERT_EQ(jb_app_set_target(app_, JB_MODE_CURRENT, 100, &report_), 0);
    const jb_app_state before = state();
    sim_.add_fault(no_reply(GetParam().command));
    jb_report out{};
    // A marker in the caller's report: it must survive, since a failed exchange has no reply to
    // hand out.
    out.aux = 0x5A;
    EXPECT_EQ(GetParam().run(app_, &out), -1);
    EXPECT_STREQ(jb_app_last_error(app_), GetParam().text);
    EXPECT_EQ(jb_app_last_error_kind(app_), GetParam().kind);
    EXPECT_EQ(out.aux, 0x5A);
    const jb_app_state after = state();
    EXPECT_EQ(after.target_value, before.target_value) << "a failure leaves the cache as it was";
    EXPECT_EQ(after.last_report.current_ma, before.last_report.current_ma);
}

// Several operations share 0xC0, so the label tells them apart. The safe case withholds that reply
// and thus fails at its first step with the load-off label, and restore reports itself as a set
// target. The set-target case asks for 200, which differs from the cached 100, so a cache updated
// too early would be noticed. Commands answered in text lines time out with "read line" instead of
// "read".
INSTANTIATE_TEST_SUITE_P(
    Operations, AppExchangeFailure,
    ::testing::Values(
        FailureCase{"report", 0x00, [](jb_app *a, jb_report *r) { return jb_app_get_report(a, r); },
                    "report failed: read timed out", JB_ERR_TIMEOUT},
        FailureCase{"set_target", 0xC0,
                    [](jb_app *a, jb_report *r) { return jb_app_set_target(a, 0, 200, r); },
                    "set target failed: read timed out", JB_ERR_TIMEOUT},
        FailureCase{"load_off", 0xC0, [](jb_app *a, jb_report *r) { return jb_app_load_off(a, r); },
                    "load-off failed: read timed out", JB_ERR_TIMEOUT},
        FailureCase{"safe_load_off_step", 0xC0, [](jb_app *a, jb_report *r) { return jb_app_safe(a, r); },
                    "load-off failed: read timed out", JB_ERR_TIMEOUT},
        FailureCase{"restore", 0xC0, [](jb_app *a, jb_report *r) { return jb_app_restore_target(a, r); },
                    "set target failed: read timed out", JB_ERR_TIMEOUT},
        FailureCase{"remote_on", 0xBD, [](jb_app *a, jb_report *r) { return jb_app_set_remote(a, true, r); },
                    "remote on failed: read timed out", JB_ERR_TIMEOUT},
        FailureCase{"remote_off", 0xBD,
                    [](jb_app *a, jb_report *r) { return jb_app_set_remote(a, false, r); },
                    "remote off failed: read timed out", JB_ERR_TIMEOUT},
        FailureCase{"set_series", 0xDC,
                    [](jb_app *a, jb_report *r) { return jb_app_set_series_resistance(a, 5, r); },
                    "set-series failed: read timed out", JB_ERR_TIMEOUT},
        FailureCase{"get_series", 0x1C,
                    [](jb_app *a, jb_report *) {
                        // This operation returns a number rather than a report, so the case
                        // supplies its own slot and ignores the report pointer.
                        uint16_t v = 0;
                        return jb_app_get_series_resistance(a, &v);
                    },
                    "get-series failed: read line timed out", JB_ERR_TIMEOUT},
        FailureCase{"capabilities", 0x1E,
                    [](jb_app *a, jb_report *) { return jb_app_refresh_capabilities(a, nullptr); },
                    "capabilities failed: read line timed out", JB_ERR_TIMEOUT}),
    [](const auto &p) { return std::string(p.param.name); });

// The fault covers one request, so the second refresh succeeds. The old error text and kind remain
// after it, which means a caller must judge a call by its return value and read the error only
// after a -1.
TEST_F(AppTest, FailedRefreshKeepsTheCapabilitiesAndNullOutIsAllowed) {
    sim_.add_fault(no_reply(0x1E));
    EXPECT_EQ(jb_app_refresh_capabilities(app_, nullptr), -1);
    jb_app_state s = state();
    EXPECT_TRUE(s.has_capabilities);
    EXPECT_EQ(s.capabilities.power_limit_mw, jb::sim::DeviceInfo{}.power_limit_mw);
    ASSERT_EQ(jb_app_refresh_capabilities(app_, nullptr), 0);
    EXPECT_STREQ(jb_app_last_error(app_), "capabilities failed: read line timed out")
        << "a success does not clear the text";
    EXPECT_EQ(jb_app_last_error_kind(app_), JB_ERR_TIMEOUT) << "nor its kind";
}

// The first snapshot is taken after the write, so the comparison isolates the read, which must
// leave the cached report and target flags alone. The marker 77 then shows that a failed read does
// not touch the output.
TEST_F(AppTest, SeriesResistanceRoundTripLeavesTheCacheAlone) {
    ASSERT_EQ(jb_app_set_series_resistance(app_, 321, &report_), 0);
    const jb_app_state before = state();
    uint16_t value = 0;
    ASSERT_EQ(jb_app_get_series_resistance(app_, &value), 0);
    EXPECT_EQ(value, 321);
    const jb_app_state after = state();
    EXPECT_EQ(after.has_report, before.has_report);
    EXPECT_EQ(after.has_target, before.has_target);
    sim_.add_fault(no_reply(0x1C));
    value = 77;
    EXPECT_EQ(jb_app_get_series_resistance(app_, &value), -1);
    EXPECT_EQ(value, 77);
}

// A real timeout comes first so that there is an error to preserve; with an empty text, an
// overwritten or cleared one could go unnoticed. The received bytes are cleared after it, because
// that report request did reach the device.
TEST_F(AppTest, NullArgumentsSendNothingAndKeepTheText) {
    sim_.add_fault(no_reply(0x00));
    ASSERT_EQ(jb_app_get_report(app_, &report_), -1);
    const std::string previous = jb_app_last_error(app_);
    const jb_error_kind previous_kind = jb_app_last_error_kind(app_);
    sim_.clear_received();
    EXPECT_EQ(jb_app_get_report(app_, nullptr), -1);
    EXPECT_EQ(jb_app_set_target(app_, 0, 1, nullptr), -1);
    EXPECT_EQ(jb_app_load_on(app_, 0, 1, nullptr), -1);
    EXPECT_EQ(jb_app_load_off(app_, nullptr), -1);
    EXPECT_EQ(jb_app_restore_target(app_, nullptr), -1);
    EXPECT_EQ(jb_app_safe(app_, nullptr), -1);
    EXPECT_EQ(jb_app_set_remote(app_, true, nullptr), -1);
    EXPECT_EQ(jb_app_get_series_resistance(app_, nullptr), -1);
    EXPECT_EQ(jb_app_set_series_resistance(app_, 1, nullptr), -1);
    EXPECT_EQ(jb_app_get_state(app_, nullptr), -1);
    EXPECT_EQ(jb_app_get_report(nullptr, &report_), -1);
    EXPECT_EQ(jb_app_refresh_capabilities(nullptr, nullptr), -1);
    EXPECT_EQ(jb_app_get_state(nullptr, nullptr), -1);
    // Compares with a copy taken as std::string, since the pointer returned earlier might refer to
    // storage that later calls rewrite.
    EXPECT_EQ(jb_app_last_error(app_), previous);
    EXPECT_EQ(jb_app_last_error_kind(app_), previous_kind);
    EXPECT_EQ(previous_kind, JB_ERR_TIMEOUT);
    EXPECT_TRUE(sim_.received().empty());
}

}  // namespace

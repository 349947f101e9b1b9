// The controller against a device that misbehaves in one way at a time: one
// named case per fault. Each case checks what the controller publishes while
// the fault lasts (state, counters, texts), that it recovers by itself once
// the fault is over, that no published report holds values the device did
// not send, and that stopping does not hang.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "controller_fixture.h"
#include "reliability_support.h"

namespace {

using jb::sim::Fault;
using jb::test::Recorder;
using jb::test::Watchdog;
using Kind = Fault::Kind;
using Snapshot = jb_controller_snapshot;
using namespace std::chrono_literals;

// A source voltage no other number in the exchange has, so that a frame
// made of anything else would not pass for a report.
constexpr uint32_t kOpenCircuitMv = 12345;
constexpr uint32_t kLoadOnMa = 1500;

constexpr uint8_t kReport = 0x00, kCapabilities = 0x1E, kIdentify = 0x1F, kRemote = 0xBD,
                  kTargetCurrent = 0xC0;

enum class When { before_start, after_first_poll };
enum class Action { none, queue_set_remote, queue_load_on, hang_up, hang_up_then_replug };

// A published failure text with the kind beside it.
struct Failure {
    const char *text = "";
    jb_error_kind kind = JB_ERR_NONE;
};

// What the controller publishes once the fault has shown: the first
// publication whose counters reach these values is compared field by field.
struct Published {
    jb_connection_state state = JB_CONN_CONNECTED;
    uint64_t failed_connects = 0;
    uint64_t polls_failed = 0;
    uint64_t disconnects = 0;
    uint64_t commands_failed = 0;
    Failure error = {};          // last_error, last_error_kind
    Failure command_error = {};  // last_command_error, last_command_error_kind
};

struct FaultCase {
    const char *name;
    When when = When::before_start;
    std::vector<Fault> faults = {};
    Action action = Action::none;
    Published shown = {};
    // last_error and its kind of the drop, when another text follows it: one of these.
    std::vector<Failure> drop_errors = {};
    bool recovers = true;
    int32_t poll_interval_ms = 50;
    int32_t reconnect_delay_ms = 250;
    std::vector<uint8_t> wire_starts = {};  // the first command bytes the device received
};

void PrintTo(const FaultCase &c, std::ostream *os) {
    *os << c.name;
}

Fault fault(Kind kind, uint8_t command, int count = 1) {
    return {.kind = kind, .command = command, .count = count};
}
Fault timed(Kind kind, uint8_t command, std::chrono::milliseconds gap, int count = 1) {
    return {.kind = kind, .command = command, .count = count, .gap = gap};
}
Fault sized(Kind kind, uint8_t command, std::size_t length, int count = 1) {
    return {.kind = kind, .command = command, .count = count, .length = length};
}

constexpr Failure kIdentifyFailed = {"connect failed: identify failed: device did not identify as Joulebrake",
                                     JB_ERR_PROTOCOL};
constexpr Failure kNoPort = {"connect failed: open failed: No such file or directory", JB_ERR_NOT_FOUND};
constexpr Failure kReportTimedOut = {"report failed: read timed out", JB_ERR_TIMEOUT};
constexpr Failure kRemoteTimedOut = {"remote on failed: read timed out", JB_ERR_TIMEOUT};
// The cable pulled between two exchanges fails the next poll's flush; pulled
// during one, its read or write.
const std::vector<Failure> kHangUpTexts = {{"report failed: tcflush failed: Input/output error", JB_ERR_IO},
                                           {"report failed: write failed: Input/output error", JB_ERR_IO},
                                           {"report failed: read failed: Input/output error", JB_ERR_IO},
                                           kReportTimedOut};
constexpr jb_connection_state kWaiting = JB_CONN_RECONNECT_WAIT;

// Commands triggered at the start run first thing after the connection, so
// a long poll interval keeps a poll from taking a fault meant for the probe.
// Pauses meant to exceed the 0.3 s timeout exceed it by 0.2 s or more, and
// every text stays published for 0.25 s or more, so that a busy machine
// changes no outcome.
const std::vector<FaultCase> kCases = {
    {.name = "no_reply_to_poll",
     .when = When::after_first_poll,
     .faults = {fault(Kind::no_reply, kReport)},
     .shown = {.state = kWaiting, .polls_failed = 1, .disconnects = 1, .error = kReportTimedOut}},
    {.name = "no_reply_to_command",
     .faults = {fault(Kind::no_reply, kRemote)},
     .action = Action::queue_set_remote,
     .shown = {.commands_failed = 1, .error = kRemoteTimedOut, .command_error = kRemoteTimedOut},
     .poll_interval_ms = 600},
    {.name = "no_reply_to_command_and_probe",
     .faults = {fault(Kind::no_reply, kRemote), fault(Kind::no_reply, kReport)},
     .action = Action::queue_set_remote,
     .shown = {.state = kWaiting,
               .disconnects = 1,
               .commands_failed = 1,
               .error = kRemoteTimedOut,
               .command_error = kRemoteTimedOut},
     .poll_interval_ms = 600},
    {.name = "reply_cut_short_to_poll",
     .when = When::after_first_poll,
     .faults = {sized(Kind::cut_short, kReport, 3)},
     .shown = {.state = kWaiting, .polls_failed = 1, .disconnects = 1, .error = kReportTimedOut}},
    {.name = "reply_cut_short_to_capabilities",
     .faults = {sized(Kind::cut_short, kCapabilities, 30)},
     .shown = {.state = kWaiting,
               .failed_connects = 1,
               .error = {"connect failed: capabilities failed: read line timed out", JB_ERR_TIMEOUT}}},
    {.name = "slow_bytes_below_timeout",
     .faults = {timed(Kind::slow_bytes, kIdentify, 100ms), timed(Kind::slow_bytes, kTargetCurrent, 100ms),
                timed(Kind::slow_bytes, kReport, 100ms, 2)},
     .action = Action::queue_load_on},
    // The reconnection waits until the last slow byte is out (7 x 0.5 s).
    {.name = "slow_bytes_above_timeout",
     .when = When::after_first_poll,
     .faults = {timed(Kind::slow_bytes, kReport, 500ms)},
     .shown = {.state = kWaiting, .polls_failed = 1, .disconnects = 1, .error = kReportTimedOut},
     .reconnect_delay_ms = 3800},
    // The probe reads the late frame; the next exchange discards its own.
    {.name = "late_reply_to_command",
     .faults = {timed(Kind::late_reply, kRemote, 600ms)},
     .action = Action::queue_set_remote,
     .shown = {.commands_failed = 1, .error = kRemoteTimedOut, .command_error = kRemoteTimedOut},
     .poll_interval_ms = 600},
    // Reconnecting after the late frame is in: the open discards it.
    {.name = "late_reply_to_poll",
     .when = When::after_first_poll,
     .faults = {timed(Kind::late_reply, kReport, 600ms)},
     .shown = {.state = kWaiting, .polls_failed = 1, .disconnects = 1, .error = kReportTimedOut},
     .reconnect_delay_ms = 700},
    // Fewer than 7 bytes: a garbage frame of 7 could not be told from a report.
    {.name = "garbage_to_poll",
     .when = When::after_first_poll,
     .faults = {sized(Kind::garbage, kReport, 5)},
     .shown = {.state = kWaiting, .polls_failed = 1, .disconnects = 1, .error = kReportTimedOut}},
    {.name = "garbage_to_identify",
     .faults = {sized(Kind::garbage, kIdentify, 40, 3)},
     .shown = {.state = kWaiting, .failed_connects = 1, .error = kIdentifyFailed}},
    {.name = "overlong_identify_line",
     .faults = {sized(Kind::overlong_line, kIdentify, 200, 3)},
     .shown = {.state = kWaiting, .failed_connects = 1, .error = kIdentifyFailed},
     .wire_starts = {kIdentify, kIdentify, kIdentify, kIdentify, kCapabilities}},
    {.name = "overlong_capabilities_line",
     .faults = {sized(Kind::overlong_line, kCapabilities, 40)},
     .shown = {.state = kWaiting,
               .failed_connects = 1,
               .error = {"connect failed: capabilities failed: response line too long", JB_ERR_PROTOCOL}}},
    {.name = "non_numeric_capabilities",
     .faults = {fault(Kind::bad_number, kCapabilities)},
     .shown = {.state = kWaiting,
               .failed_connects = 1,
               .error = {"connect failed: capabilities failed: invalid numeric response: '12.5V'",
                         JB_ERR_PROTOCOL}}},
    {.name = "identifies_on_third_attempt",
     .faults = {fault(Kind::no_reply, kIdentify), fault(Kind::wrong_identity, kIdentify)},
     .wire_starts = {kIdentify, kIdentify, kIdentify, kCapabilities}},
    {.name = "hang_up_then_replug",
     .when = When::after_first_poll,
     .action = Action::hang_up_then_replug,
     .shown =
         {.state = kWaiting, .failed_connects = 1, .polls_failed = 1, .disconnects = 1, .error = kNoPort},
     .drop_errors = kHangUpTexts},
    {.name = "hang_up_for_good",
     .when = When::after_first_poll,
     .action = Action::hang_up,
     .shown =
         {.state = kWaiting, .failed_connects = 1, .polls_failed = 1, .disconnects = 1, .error = kNoPort},
     .drop_errors = kHangUpTexts,
     .recovers = false},
};

uint64_t failed_connects(const Snapshot &s) {
    return s.connect_attempts - s.disconnects - (s.connected ? 1 : 0);
}

bool is_command(Action a) {
    return a == Action::queue_set_remote || a == Action::queue_load_on;
}

bool expects_no_failure(const Published &p) {
    return p.failed_connects == 0 && p.polls_failed == 0 && p.disconnects == 0 && p.commands_failed == 0;
}

// The counters of the expected publication have been reached.
bool shown(const FaultCase &c, const Snapshot &s) {
    const Published &p = c.shown;
    if (failed_connects(s) < p.failed_connects || s.polls_failed < p.polls_failed ||
        s.disconnects < p.disconnects || s.commands_failed < p.commands_failed)
        return false;
    if (is_command(c.action) && s.last_completed_id < 1) return false;
    // A fault that must cause no failure has shown once its replies are through.
    if (expects_no_failure(p) && s.polls_ok < 3) return false;
    return true;
}

class FaultMatrix : public jb::test::ControllerTest, public ::testing::WithParamInterface<FaultCase> {
protected:
    FaultMatrix() : ControllerTest(sim_options()) {}

    static jb::sim::Options sim_options() {
        jb::sim::Options o;
        o.source.open_circuit_mv = kOpenCircuitMv;
        return o;
    }

    void act(Action action) {
        switch (action) {
        case Action::queue_set_remote:
            ASSERT_EQ(jb_controller_queue_set_remote(controller_, true, nullptr), 0);
            break;
        case Action::queue_load_on:
            ASSERT_EQ(jb_controller_queue_load_on(controller_, JB_MODE_CURRENT, kLoadOnMa, nullptr), 0);
            break;
        case Action::hang_up:
        case Action::hang_up_then_replug: sim_.hang_up(); break;
        case Action::none: break;
        }
    }
};

TEST_P(FaultMatrix, PublishesTheFaultRecoversAndStops) {
    const FaultCase &c = GetParam();
    const Watchdog watchdog(45s, c.name);
    config_.poll_interval_ms = c.poll_interval_ms;
    config_.reconnect_delay_ms = c.reconnect_delay_ms;

    if (c.when == When::before_start)
        for (const Fault &f : c.faults) sim_.add_fault(f);
    start();
    Recorder recorder(controller_);
    if (c.when == When::after_first_poll) {
        await([](const Snapshot &s) { return s.polls_ok >= 1; });
        for (const Fault &f : c.faults) sim_.add_fault(f);
    }
    act(c.action);

    const Snapshot at_fault = await([&](const Snapshot &s) { return shown(c, s); }, 20s);
    ASSERT_TRUE(shown(c, at_fault));
    if (c.action == Action::hang_up_then_replug) sim_.replug();

    Snapshot end;
    if (c.recovers) {
        end = await(
            [&](const Snapshot &s) {
                return s.connected && s.polls_ok >= at_fault.polls_ok + 3 && s.last_error[0] == '\0';
            },
            20s);
        EXPECT_TRUE(end.connected) << "recovered by itself";
        EXPECT_STREQ(end.last_error, "");
        EXPECT_EQ(end.last_error_kind, JB_ERR_NONE) << "cleared with its text";
        EXPECT_EQ(end.polls_failed, c.shown.polls_failed) << "no failure after the fault";
        EXPECT_EQ(end.disconnects, c.shown.disconnects);
        EXPECT_EQ(end.commands_failed, c.shown.commands_failed);
        if (is_command(c.action)) {
            EXPECT_STREQ(end.last_command_error, c.shown.command_error.text)
                << "kept until a command succeeds";
            EXPECT_EQ(end.last_command_error_kind, c.shown.command_error.kind);
            EXPECT_EQ(end.commands_ok + end.commands_failed, 1u);
        }
    } else {
        end = await([&](const Snapshot &s) { return failed_connects(s) >= failed_connects(at_fault) + 2; },
                    20s);
        EXPECT_FALSE(end.connected);
        EXPECT_STREQ(end.last_error, c.shown.error.text) << "every attempt says why";
        EXPECT_EQ(end.last_error_kind, c.shown.error.kind);
        EXPECT_EQ(end.disconnects, c.shown.disconnects);
        EXPECT_EQ(end.polls_failed, c.shown.polls_failed);
    }

    recorder.stop();
    const auto stop_began = std::chrono::steady_clock::now();
    stop();
    const auto stop_took = std::chrono::steady_clock::now() - stop_began;
    EXPECT_LT(stop_took, 3s) << "stop waits for one operation at most";
    if (!c.wire_starts.empty()) {
        const std::vector<uint8_t> wire = sim_.received();
        ASSERT_GE(wire.size(), c.wire_starts.size());
        EXPECT_EQ(std::vector<uint8_t>(wire.begin(), wire.begin() + static_cast<long>(c.wire_starts.size())),
                  c.wire_starts);
    }

    const std::vector<Snapshot> &history = recorder.snapshots();
    ASSERT_FALSE(history.empty());
    const Snapshot *first_shown = nullptr;
    const Snapshot *first_drop = nullptr;
    for (std::size_t k = 0; k < history.size(); ++k) {
        const Snapshot &s = history[k];
        EXPECT_EQ(jb::test::snapshot_inconsistency(s, 32), "") << "publication " << s.update_seq;
        if (k > 0) {
            const Snapshot &before = history[k - 1];
            EXPECT_GT(s.update_seq, before.update_seq);
            EXPECT_GE(s.connect_attempts, before.connect_attempts);
            EXPECT_GE(s.polls_ok, before.polls_ok);
            EXPECT_GE(s.polls_failed, before.polls_failed);
            EXPECT_GE(s.disconnects, before.disconnects);
        }
        if (s.app_state.has_report) {
            EXPECT_TRUE(
                jb::test::device_could_have_sent(s.app_state.last_report, sim_options().source, {kLoadOnMa}))
                << "publication " << s.update_seq
                << " shows a report the device never sent: " << jb::test::describe(s.app_state.last_report);
        }
        if (first_shown == nullptr && shown(c, s)) first_shown = &s;
        if (first_drop == nullptr && s.disconnects >= 1) first_drop = &s;
    }

    if (c.recovers && c.action != Action::hang_up_then_replug) {
        std::string why;  // what the failed attempts said, for a count that is off
        for (const Snapshot &s : history)
            if (s.state == JB_CONN_RECONNECT_WAIT && why.find(s.last_error) == std::string::npos)
                why += std::string(" '") + s.last_error + "'";
        EXPECT_EQ(failed_connects(end), c.shown.failed_connects) << "the attempts said" << why;
    }

    // The recorder and the wait above watch independently: the earlier copy
    // is the one closest to the publication of the fault.
    if (first_shown == nullptr || at_fault.update_seq < first_shown->update_seq) first_shown = &at_fault;
    const Published &p = c.shown;
    EXPECT_EQ(first_shown->state, p.state) << jb_controller_connection_state_name(first_shown->state);
    EXPECT_EQ(failed_connects(*first_shown), p.failed_connects);
    EXPECT_EQ(first_shown->polls_failed, p.polls_failed);
    EXPECT_EQ(first_shown->disconnects, p.disconnects);
    EXPECT_EQ(first_shown->commands_failed, p.commands_failed);
    EXPECT_STREQ(first_shown->last_error, p.error.text);
    EXPECT_EQ(first_shown->last_error_kind, p.error.kind) << jb_error_kind_name(first_shown->last_error_kind);
    EXPECT_STREQ(first_shown->last_command_error, p.command_error.text);
    EXPECT_EQ(first_shown->last_command_error_kind, p.command_error.kind)
        << jb_error_kind_name(first_shown->last_command_error_kind);
    if (is_command(c.action)) {
        EXPECT_EQ(first_shown->last_completed_id, 1u);
        EXPECT_EQ(first_shown->last_command_result, p.commands_failed != 0 ? -1 : 0);
    }
    // One line per case for the record of what each fault publishes.
    std::printf(
        "%s: %s failed_connects=%llu polls_failed=%llu disconnects=%llu commands_failed=%llu "
        "last_error='%s' last_command_error='%s'%s%s%s; then %s, connect_attempts=%llu, "
        "polls_ok=%llu; stop %lld ms\n",
        c.name, jb_controller_connection_state_name(first_shown->state),
        static_cast<unsigned long long>(failed_connects(*first_shown)),
        static_cast<unsigned long long>(first_shown->polls_failed),
        static_cast<unsigned long long>(first_shown->disconnects),
        static_cast<unsigned long long>(first_shown->commands_failed), first_shown->last_error,
        first_shown->last_command_error, first_drop != nullptr ? "; drop: '" : "",
        first_drop != nullptr ? first_drop->last_error : "", first_drop != nullptr ? "'" : "",
        end.connected ? "connected" : "still down", static_cast<unsigned long long>(end.connect_attempts),
        static_cast<unsigned long long>(end.polls_ok),
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(stop_took).count()));
    if (!c.drop_errors.empty()) {
        ASSERT_NE(first_drop, nullptr);
        const auto drop = std::find_if(c.drop_errors.begin(), c.drop_errors.end(), [&](const Failure &f) {
            return std::strcmp(f.text, first_drop->last_error) == 0;
        });
        ASSERT_NE(drop, c.drop_errors.end()) << first_drop->last_error;
        EXPECT_EQ(first_drop->last_error_kind, drop->kind) << first_drop->last_error;
        EXPECT_EQ(first_drop->state, JB_CONN_RECONNECT_WAIT);
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrix, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FaultCase> &param) {
                             return std::string(param.param.name);
                         });

}  // namespace

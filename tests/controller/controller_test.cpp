// The background controller against the simulator: the snapshot, admission,
// the worker's connection, command and poll branches, waiting and stopping.
#include <algorithm>
#include <filesystem>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "controller_fixture.h"
#include "controller_internal.h"
#include "wire.h"

namespace {

using jb::sim::Fault;
using jb::test::ControllerTest;
using jb::test::Bytes;
using jb::test::ends_with;
using jb::test::kSafeSequence;
using Snapshot = jb_controller_snapshot;
using namespace std::chrono_literals;

// The command is the opcode byte as it appears on the wire: the tests pass 0xBD for remote, 0xC0
// for a current target and 0x00 for the report query.
Fault no_reply(int command, int count = 1) { return {.kind = Fault::Kind::no_reply, .command = command, .count = count}; }

TEST(ControllerConfig, InitFillsTheDefaults) {
    jb_controller_config config;
    // The pattern fill exposes a field that the init call leaves untouched. On zeroed memory the
    // null path and the zero outcome capacity would pass by luck.
    std::memset(&config, 0xA5, sizeof config);
    jb_controller_config_init(&config);
    EXPECT_EQ(config.port_path, nullptr);
    EXPECT_EQ(config.open_delay_ms, 2200);
    EXPECT_EQ(config.poll_interval_ms, 500);
    EXPECT_EQ(config.reconnect_delay_ms, 2000);
    EXPECT_EQ(config.queue_capacity, 32u);
    EXPECT_EQ(config.outcome_capacity, 0u) << "twice the queue";
    EXPECT_TRUE(config.safe_on_stop);
    // Null must be tolerated; returning without a crash is the whole check.
    jb_controller_config_init(nullptr);
}

TEST(ControllerStart, RefusesMissingArguments) {
    jb_controller_config config;
    jb_controller_config_init(&config);
    // A marker address that is never dereferenced. A refused start must leave the caller's handle
    // alone, so the same value is expected after the calls below.
    jb_controller *c = reinterpret_cast<jb_controller *>(0x1);
    EXPECT_EQ(jb_controller_start(nullptr, &config), -1);
    EXPECT_EQ(jb_controller_start(&c, nullptr), -1);
    // The init call leaves port_path null, so this is the refusal for an absent path; the empty
    // string is a separate case below.
    EXPECT_EQ(jb_controller_start(&c, &config), -1);
    config.port_path = "";
    EXPECT_EQ(jb_controller_start(&c, &config), -1);
    EXPECT_EQ(c, reinterpret_cast<jb_controller *>(0x1));
    jb_controller_stop(nullptr);
}

TEST(ControllerNames, CoverTheTablesAndUnknown) {
    // The array position is the numeric value passed in, so reordering either the enum or the name
    // table breaks the match. Value 4, the first one past the end, must give the fallback name and
    // not read beyond the table.
    const char *states[] = {"stopped", "connecting", "connected", "reconnect_wait"};
    for (uint32_t i = 0; i < 4; ++i) EXPECT_STREQ(jb_controller_connection_state_name(i), states[i]);
    EXPECT_STREQ(jb_controller_connection_state_name(4), "unknown");
    const char *kinds[] = {"none",           "set_target", "load_on",
                           "load_off",       "restore_target", "safe",
                           "set_remote",     "set_series_resistance", "refresh_capabilities",
                           "get_series_resistance", "get_report"};
    for (uint32_t i = 0; i < 11; ++i) EXPECT_STREQ(jb_controller_command_kind_name(i), kinds[i]);
    EXPECT_STREQ(jb_controller_command_kind_name(11), "unknown");
    const char *statuses[] = {"queued", "done", "dropped"};
    for (uint32_t i = 0; i < 3; ++i) EXPECT_STREQ(jb_controller_command_status_name(i), statuses[i]);
    EXPECT_STREQ(jb_controller_command_status_name(3), "unknown");
}

TEST(ControllerTime, NegativeIntervalsNeverWrapBelowZero) {
    EXPECT_EQ(jb_deadline_after(1000, 500), 1500u);
    EXPECT_EQ(jb_deadline_after(1000, -400), 600u);
    // The plain sum is about minus 2.1 billion, which an unsigned 64-bit time would turn into a
    // huge future value. The result is clamped to 0 instead, while 1000 - 400 above stays an
    // ordinary 600.
    EXPECT_EQ(jb_deadline_after(1000, INT32_MIN), 0u) << "due at once, not in 584 million years";
    // The sum is 2147483652, just beyond a signed 32-bit integer, so the addition has to be done
    // in a wider type.
    EXPECT_EQ(jb_deadline_after(5, INT32_MAX), 5u + INT32_MAX);
}

TEST_F(ControllerTest, InitialSnapshotReadsConnecting) {
    config_.port_path = "/nonexistent/joulebrake";
    // With an unopenable path and a minute between attempts, the worker has very little to
    // publish, and the checks below hold whether or not it has already run.
    config_.reconnect_delay_ms = 60000;
    start();
    const Snapshot s = snapshot();
    EXPECT_TRUE(s.running);
    EXPECT_FALSE(s.connected);
    EXPECT_STREQ(s.port_path, "/nonexistent/joulebrake");
    EXPECT_FALSE(s.has_app_state);
    // The worker thread races with this snapshot. Only a count of zero proves that it has
    // published nothing yet, so the exact starting values are checked in that case alone.
    if (s.update_seq == 0) {  // before the worker's first publication
        EXPECT_EQ(s.state, JB_CONN_CONNECTING);
        EXPECT_EQ(s.connect_attempts, 0u);
        EXPECT_STREQ(s.last_error, "");
        EXPECT_EQ(s.last_error_kind, JB_ERR_NONE);
        EXPECT_EQ(s.last_command_kind, JB_CMD_NONE);
    }
}

TEST_F(ControllerTest, LongPathIsOpenedInFullAndShownCut) {
    // The path has 305 characters, 5 for the directory and 300 for the name. The snapshot shows
    // the first 255, while the open must get all of them. A cut path would have a name of only 250
    // characters, short enough to fail with a different error than the one expected below.
    const std::string long_path = "/tmp/" + std::string(300, 'p');
    config_.port_path = long_path.c_str();
    start();
    const Snapshot s = await([](const Snapshot &x) { return x.connect_attempts >= 1; });
    EXPECT_EQ(std::string(s.port_path), long_path.substr(0, 255));
    EXPECT_STREQ(s.last_error, "connect failed: open failed: File name too long")
        << "the worker opened the whole path";
    EXPECT_EQ(s.last_error_kind, JB_ERR_IO);
}

TEST_F(ControllerTest, ConnectsWithTwoPublicationsAndCopiesTheAppState) {
    // A minute between polls keeps the first poll's publication out of the exact count of two.
    config_.poll_interval_ms = 60000;
    start();
    const Snapshot s = await_connected();
    EXPECT_EQ(s.state, JB_CONN_CONNECTED);
    EXPECT_EQ(s.update_seq, 2u) << "connecting, then connected";
    EXPECT_EQ(s.connect_attempts, 1u);
    EXPECT_STREQ(s.last_error, "");
    ASSERT_TRUE(s.has_app_state);
    EXPECT_TRUE(s.app_state.has_capabilities);
    EXPECT_EQ(s.app_state.capabilities.current_limit_2_ma, jb::sim::DeviceInfo{}.current_limit_2_ma);
    // 0x1F is the identify query and 0x1E the capabilities query; connecting sends these two and
    // nothing else.
    EXPECT_EQ(sim_.received(), (Bytes{0x1F, 0x1E}));
}

TEST_F(ControllerTest, PollsOnItsTimerAndPublishesEachReport) {
    start();
    // Three polls show that the timer is set again after each one; a single report could also come
    // from a one-time read after connecting.
    const Snapshot s = await([](const Snapshot &x) { return x.polls_ok >= 3; });
    EXPECT_TRUE(s.connected);
    EXPECT_EQ(s.polls_failed, 0u);
    EXPECT_TRUE(s.app_state.has_report);
    EXPECT_EQ(s.app_state.last_report.voltage_mv, sim_.state().voltage_mv);
}

TEST_F(ControllerTest, PortThatNeverOpensIsRetriedAndSaysWhy) {
    config_.port_path = "/nonexistent/ttyJB";
    start();
    const Snapshot s = await([](const Snapshot &x) { return x.connect_attempts >= 3; });
    EXPECT_FALSE(s.connected);
    // A link that never opened cannot be dropped, so failed attempts count as attempts and not as
    // disconnects.
    EXPECT_EQ(s.disconnects, 0u);
    // The snapshot may catch the worker pausing between attempts or at the start of the next one,
    // and both are correct here.
    EXPECT_TRUE(s.state == JB_CONN_RECONNECT_WAIT || s.state == JB_CONN_CONNECTING);
    EXPECT_STREQ(s.last_error, "connect failed: open failed: No such file or directory");
    EXPECT_EQ(s.last_error_kind, JB_ERR_NOT_FOUND);
    // connect_attempts rises when an attempt ends, not when it starts. After three failures the
    // count is 6 while waiting and 7 once the fourth attempt is announced. This is why a wait for
    // connect_attempts >= 1 already sees the first attempt's error text.
    EXPECT_EQ(s.update_seq, 2 * s.connect_attempts + (s.state == JB_CONN_CONNECTING ? 1 : 0))
        << "every attempt publishes twice";
}

TEST_F(ControllerTest, DeviceThatIsNotTheLoadIsNamedInTheError) {
    sim_.add_fault({.kind = Fault::Kind::wrong_identity, .command = 0x1F});
    start();
    const Snapshot s = await([](const Snapshot &x) { return x.connect_attempts >= 1; });
    EXPECT_STREQ(s.last_error, "connect failed: identify failed: device did not identify as Joulebrake");
    EXPECT_EQ(s.last_error_kind, JB_ERR_PROTOCOL);
    // The three queries are tries within the first connection attempt, which is counted once.
    EXPECT_EQ(sim_.received(), (Bytes{0x1F, 0x1F, 0x1F})) << "no capabilities query after a failed identify";
}

TEST_F(ControllerTest, CommandRunsAndIsRecorded) {
    start();
    await_connected();
    uint64_t id = 0;
    ASSERT_EQ(jb_controller_queue_load_on(controller_, JB_MODE_CURRENT, 250, &id), 0);
    // Ids start at 1, which leaves 0 free to mean that nothing has been queued or completed.
    EXPECT_EQ(id, 1u);
    const Snapshot s = await_completed(id);
    EXPECT_EQ(s.last_command_result, 0);
    EXPECT_EQ(s.last_command_kind, JB_CMD_LOAD_ON);
    EXPECT_EQ(s.commands_ok, 1u);
    EXPECT_EQ(s.pending_commands, 0u);
    EXPECT_STREQ(s.last_command_error, "");
    EXPECT_TRUE(s.app_state.has_target);
    EXPECT_EQ(s.app_state.target_value, 250u);
    // 250 mA is 0x00FA, sent high byte first after the opcode. The search looks anywhere in the
    // traffic because polls may surround the command.
    EXPECT_TRUE(jb::test::contains(sim_.received(), {0xC0, 0x00, 0xFA}));
}

TEST_F(ControllerTest, FailedCommandWithAnsweringProbeStaysConnected) {
    // Without timer polls, the only report that can arrive is the one the probe reads after the
    // failure.
    config_.poll_interval_ms = 60000;
    start();
    const Snapshot connected = await_connected();
    sim_.add_fault(no_reply(0xBD));
    uint64_t id = 0;
    ASSERT_EQ(jb_controller_queue_set_remote(controller_, true, &id), 0);
    // Completion alone is not enough to wait for: the failure is published before the probe has
    // run, and a snapshot taken in between could still lack the report. With the connection at
    // count 2, the admission makes 3, the failure 4 and the probe 5.
    const Snapshot s = await([&](const Snapshot &x) { return x.last_completed_id >= id && x.update_seq >= connected.update_seq + 3; });
    EXPECT_TRUE(s.connected);
    EXPECT_EQ(s.last_command_result, -1);
    EXPECT_EQ(s.last_command_kind, JB_CMD_SET_REMOTE);
    EXPECT_STREQ(s.last_command_error, "remote on failed: read timed out");
    EXPECT_STREQ(s.last_error, "remote on failed: read timed out") << "kept until a later success";
    EXPECT_EQ(s.last_command_error_kind, JB_ERR_TIMEOUT);
    EXPECT_EQ(s.last_error_kind, JB_ERR_TIMEOUT);
    EXPECT_EQ(s.commands_failed, 1u);
    EXPECT_EQ(s.polls_ok, 0u) << "the probe is not a poll";
    EXPECT_EQ(s.update_seq, connected.update_seq + 3) << "admission, failure record, probe";
    EXPECT_TRUE(s.app_state.has_report) << "the probe refreshed the app state";
}

TEST_F(ControllerTest, FailedCommandWithSilentProbeDropsTheLinkWithTheCommandText) {
    config_.poll_interval_ms = 60000;
    // The long delay holds the worker in its reconnect wait, so no new attempt can replace the
    // state or the error text before they are checked.
    config_.reconnect_delay_ms = 60000;
    start();
    await_connected();
    sim_.add_fault(no_reply(0xC0));
    // Two faults are needed. The first silences the command itself, the second the report query
    // that the worker sends to find out whether the device still answers. With only the first, the
    // link would stay up as in the test above.
    sim_.add_fault(no_reply(0x00));
    uint64_t id = 0;
    ASSERT_EQ(jb_controller_queue_set_target(controller_, JB_MODE_CURRENT, 100, &id), 0);
    const Snapshot s = await([](const Snapshot &x) { return x.disconnects >= 1; });
    EXPECT_FALSE(s.connected);
    EXPECT_EQ(s.state, JB_CONN_RECONNECT_WAIT);
    // The text stays that of the command that started the trouble, not of the probe that confirmed
    // it, and the probe does not count as a failed poll either.
    EXPECT_STREQ(s.last_error, "set target failed: read timed out");
    EXPECT_EQ(s.last_error_kind, JB_ERR_TIMEOUT);
    EXPECT_EQ(s.polls_failed, 0u);
    EXPECT_EQ(s.commands_failed, 1u);
    EXPECT_TRUE(s.has_app_state) << "the last known state stays after a drop";
}

TEST_F(ControllerTest, UnsupportedKindIsConsumedAndFailed) {
    config_.poll_interval_ms = 60000;
    start();
    await_connected();
    uint64_t id = 0;
    jb_command_request unsupported{};
    unsupported.kind = 42;
    // Admission is called directly with a kind that has no queue function of its own, and it
    // accepts it. The worker must then complete the entry as failed: if it skipped it silently,
    // the wait for this id would never be met and the entry would stay pending.
    ASSERT_EQ(jb_controller_admit(controller_, unsupported, 0, &id, nullptr, nullptr, 0), 0);
    const Snapshot s = await_completed(id);
    EXPECT_EQ(s.last_command_result, -1);
    EXPECT_EQ(s.last_command_kind, 42u);
    EXPECT_STREQ(s.last_command_error, "unsupported command kind");
    EXPECT_EQ(s.last_command_error_kind, JB_ERR_ARGUMENT);
    EXPECT_TRUE(s.connected);
    EXPECT_EQ(s.pending_commands, 0u);
}

TEST_F(ControllerTest, HangUpDropsThePollAndReplugReconnectsAtTheSamePath) {
    start();
    // One good poll first, so that the hang-up hits a working link and not a connection attempt.
    await([](const Snapshot &x) { return x.polls_ok >= 1; });
    sim_.hang_up();
    Snapshot s = await([](const Snapshot &x) { return x.disconnects >= 1; });
    EXPECT_EQ(s.polls_failed, 1u);
    EXPECT_FALSE(s.connected);
    EXPECT_NE(std::string(s.last_error).find("report failed: "), std::string::npos) << s.last_error;
    // A hang-up may surface as a failed read or write or as a reply that does not come, depending
    // on where the worker is at that moment. Only the prefix of the text is therefore fixed, and
    // two kinds are accepted.
    EXPECT_TRUE(s.last_error_kind == JB_ERR_IO || s.last_error_kind == JB_ERR_TIMEOUT)
        << jb_error_kind_name(s.last_error_kind) << " for " << s.last_error;
    const uint64_t attempts = s.connect_attempts;
    sim_.replug();
    // The counters run on across a reconnection. Asking for connected as well matters, because a
    // second poll could already have succeeded before the hang-up.
    s = await([](const Snapshot &x) { return x.connected && x.polls_ok >= 2; });
    EXPECT_GT(s.connect_attempts, attempts);
    // Only the loss of a working link counts, so this stays at one however many attempts the
    // reconnection took. The success also clears the error text and its kind.
    EXPECT_EQ(s.disconnects, 1u);
    EXPECT_STREQ(s.last_error, "");
    EXPECT_EQ(s.last_error_kind, JB_ERR_NONE);
}

TEST_F(ControllerTest, AdmissionGivesIdsAndPublishesOnlyAdmissions) {
    config_.port_path = "/nonexistent/ttyJB";
    // After the first failed attempt the worker stays silent for a minute, so each step of
    // update_seq below comes from an admission.
    config_.reconnect_delay_ms = 60000;
    start();
    Snapshot s = await([](const Snapshot &x) { return x.connect_attempts == 1; });
    uint64_t id = 0;
    ASSERT_EQ(jb_controller_queue_load_off(controller_, &id), 0);
    EXPECT_EQ(id, 1u);
    // The id pointer is optional; the command still takes number 2, as last_queued_id shows.
    ASSERT_EQ(jb_controller_queue_safe(controller_, nullptr), 0);
    const Snapshot after = snapshot();
    EXPECT_EQ(after.update_seq, s.update_seq + 2);
    EXPECT_EQ(after.last_queued_id, 2u);
    EXPECT_EQ(after.pending_commands, 2u);
    EXPECT_EQ(after.last_completed_id, 0u) << "nothing runs while disconnected";
}

TEST_F(ControllerTest, FullRingRefusesBeforeValidating) {
    config_.port_path = "/nonexistent/ttyJB";
    config_.reconnect_delay_ms = 60000;
    config_.queue_capacity = 2;
    start();
    await([](const Snapshot &x) { return x.connect_attempts == 1; });  // then quiet for a minute
    ASSERT_EQ(jb_controller_queue_set_remote(controller_, true, nullptr), 0);
    ASSERT_EQ(jb_controller_queue_set_series_resistance(controller_, 65535, nullptr), 0);
    const uint64_t seq = snapshot().update_seq;
    uint64_t id = 77;
    // The ring already holds its two commands, so this one is turned away before its own content
    // is examined. The error must name the queue, and the caller's id must keep its 77.
    EXPECT_EQ(jb_controller_queue_restore_target(controller_, &id), -1);
    EXPECT_EQ(id, 77u);
    const Snapshot s = snapshot();
    EXPECT_STREQ(s.last_error, "command queue is full");
    EXPECT_EQ(s.last_error_kind, JB_ERR_QUEUE_FULL);
    // The refusal's text is stored without raising the count, so a thread waiting for updates is
    // not woken by it; the refused caller has to read a snapshot.
    EXPECT_EQ(s.update_seq, seq) << "a refusal is not published";
    EXPECT_EQ(s.pending_commands, 2u);
}

TEST_F(ControllerTest, RingOfOneTakesTheNextCommandOnceTheWorkerTookTheFirst) {
    config_.queue_capacity = 1;
    config_.poll_interval_ms = 60000;
    start();
    await_connected();
    for (int i = 0; i < 20; ++i) {
        uint64_t id = 0;
        // The condition itself queues the command and is tried again while the only slot is taken.
        // It must turn true on the first admission, since another call would queue a second
        // command.
        ASSERT_TRUE(jb::test::wait_for(controller_, [&](const Snapshot &) {
            return jb_controller_queue_get_series_resistance(controller_, &id) == 0;
        }));
        const Snapshot s = await_completed(id);
        EXPECT_EQ(s.last_command_result, 0);
        // Refused tries use up no id: the first round gives 1 and the last gives 20, however often
        // the ring was full in between.
        EXPECT_EQ(s.last_queued_id, static_cast<uint64_t>(i + 1));
    }
}

TEST_F(ControllerTest, TargetsAreValidatedAgainstTheLastKnownLimits) {
    // No poll and no reconnection comes between a refusal and the copy that reads its text.
    config_.poll_interval_ms = 60000;
    config_.reconnect_delay_ms = 60000;
    start();
    await_connected();
    using Refusal = std::pair<std::string, jb_error_kind>;
    // Sends the same target through both entry points, which must agree. The snapshot is taken
    // between the two calls, so the text it returns belongs to the first refusal. An accepted
    // value leaves two commands in the queue.
    const auto refused = [&](jb_mode mode, uint32_t value) {
        const int set = jb_controller_queue_set_target(controller_, mode, value, nullptr);
        const Snapshot after_set = snapshot();
        const int on = jb_controller_queue_load_on(controller_, mode, value, nullptr);
        EXPECT_EQ(set, on);
        return set == -1 ? Refusal(after_set.last_error, after_set.last_error_kind)
                         : Refusal("admitted", JB_ERR_NONE);
    };
    // Values are in milliamperes and the text is in amperes, so 10001 reads 10.001. The limit is
    // inclusive: 10000 is admitted further down.
    const Refusal beyond("current target 10.001 exceeds device limit 10.000", JB_ERR_LIMIT);
    EXPECT_EQ(refused(JB_MODE_CURRENT, 10001), beyond);
    EXPECT_EQ(refused(7, 1), Refusal("unknown limit for mode unknown", JB_ERR_ARGUMENT));
    EXPECT_EQ(refused(JB_MODE_CURRENT, 10000), Refusal("admitted", JB_ERR_NONE));
    sim_.hang_up();
    // With polls a minute apart the worker would not notice the hang-up for a long time, so a
    // command gives it something to fail on.
    ASSERT_EQ(jb_controller_queue_get_series_resistance(controller_, nullptr), 0);  // fails, and so does its probe
    await([](const Snapshot &x) { return !x.connected; });
    EXPECT_EQ(refused(JB_MODE_CURRENT, 10001), beyond) << "limits are kept after a drop";
}

TEST_F(ControllerTest, BeforeAnyConnectionEveryTargetIsAdmitted) {
    config_.port_path = "/nonexistent/ttyJB";
    start();
    // Until a device has reported its limits there is nothing to check against. An unknown mode
    // passes here, although mode 7 is refused above once limits are known, and so does a current
    // of 1000 A.
    EXPECT_EQ(jb_controller_queue_set_target(controller_, 9, UINT32_MAX, nullptr), 0);
    EXPECT_EQ(jb_controller_queue_load_on(controller_, JB_MODE_CURRENT, 1000000, nullptr), 0);
}

TEST_F(ControllerTest, StoppingControllerRefusesCommands) {
    // A worker idle in a long wait writes nothing that could replace the refusal's text.
    config_.poll_interval_ms = 60000;
    start();
    await_connected();
    {
        std::lock_guard lock(controller_->mutex);
        // Setting the flag by hand holds the moment between the stop request and the worker's
        // exit. Nothing notifies the worker, so it sleeps on and the refusal can be read from a
        // controller that still exists.
        controller_->stop_requested = true;  // what jb_controller_stop does first
    }
    EXPECT_EQ(jb_controller_queue_load_off(controller_, nullptr), -1);
    EXPECT_STREQ(snapshot().last_error, "controller is stopping or not running");
    EXPECT_EQ(snapshot().last_error_kind, JB_ERR_STOPPING);
}

TEST_F(ControllerTest, CommandsQueuedWhileDisconnectedRunInOrderBeforeAnyPoll) {
    // The device is gone before the start, so the first attempt fails and the commands below pile
    // up in the queue.
    sim_.hang_up();
    start();
    await([](const Snapshot &x) { return x.connect_attempts >= 1; });
    ASSERT_EQ(jb_controller_queue_set_remote(controller_, true, nullptr), 0);
    ASSERT_EQ(jb_controller_queue_set_target(controller_, JB_MODE_CURRENT, 300, nullptr), 0);
    uint64_t last = 0;
    ASSERT_EQ(jb_controller_queue_set_series_resistance(controller_, 0x0102, &last), 0);
    EXPECT_EQ(snapshot().pending_commands, 3u);
    sim_.replug();
    // Commands run in queue order, so once the last id is complete the two before it are as well.
    const Snapshot s = await_completed(last);
    EXPECT_EQ(s.commands_ok, 3u);
    const Bytes wire = sim_.received();
    // Identify and capabilities come first, then remote on, 300 mA as 0x012C, and the resistance
    // 0x0102. A report query 0x00 between them would mean that a poll had overtaken the queue.
    const Bytes expected = {0x1F, 0x1E, 0xBD, 0x01, 0xC0, 0x01, 0x2C, 0xDC, 0x01, 0x02};
    // The size check keeps the iterator range below inside the buffer. Only the beginning is
    // compared, because polls may follow.
    ASSERT_GE(wire.size(), expected.size());
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + static_cast<long>(expected.size())), expected);
}

TEST_F(ControllerTest, SeriesResistanceReadIsKeptAcrossDrops) {
    start();
    await_connected();
    uint64_t id = 0;
    ASSERT_EQ(jb_controller_queue_set_series_resistance(controller_, 470, nullptr), 0);
    // Queued after the set, so it reads back the 470 just written; its completion also implies
    // that of the set, whose id is not kept.
    ASSERT_EQ(jb_controller_queue_get_series_resistance(controller_, &id), 0);
    Snapshot s = await_completed(id);
    EXPECT_TRUE(s.has_series_resistance);
    EXPECT_EQ(s.series_resistance, 470);
    sim_.hang_up();
    // The reading is the last known value, not a property of the live link, so the drop must not
    // clear it.
    s = await([](const Snapshot &x) { return !x.connected; });
    EXPECT_TRUE(s.has_series_resistance);
    EXPECT_EQ(s.series_resistance, 470);
}

TEST_F(ControllerTest, WaitReturnsAtOnceForAnyOtherCount) {
    config_.port_path = "/nonexistent/ttyJB";
    config_.reconnect_delay_ms = 60000;
    start();
    const Snapshot s = await([](const Snapshot &x) { return x.connect_attempts == 1; });
    uint64_t current = 0;
    // The wait compares for a different count, not a higher one: a count five ahead of the current
    // one also returns at once.
    EXPECT_EQ(jb_controller_wait_for_update(controller_, s.update_seq + 5, 1000, &current), 0);
    EXPECT_EQ(current, s.update_seq);
    // A negative timeout waits without limit. It returns here because 0 differs from the present
    // count.
    EXPECT_EQ(jb_controller_wait_for_update(controller_, 0, -1, &current), 0);
    current = 12345;
    // The count matches and the timeout is zero, so this is a pure check that reports 1 for no
    // change.
    EXPECT_EQ(jb_controller_wait_for_update(controller_, s.update_seq, 0, &current), 1);
    EXPECT_EQ(current, 12345u) << "written only with result 0";
    EXPECT_EQ(jb_controller_wait_for_update(nullptr, 0, 0, nullptr), -1);
    EXPECT_EQ(jb_controller_get_snapshot(controller_, nullptr), -1);
    Snapshot untouched{};
    untouched.update_seq = 99;
    EXPECT_EQ(jb_controller_get_snapshot(nullptr, &untouched), -1);
    EXPECT_EQ(untouched.update_seq, 99u);
}

TEST_F(ControllerTest, EveryWaitingThreadIsWokenByOnePublication) {
    config_.port_path = "/nonexistent/ttyJB";
    config_.reconnect_delay_ms = 60000;
    start();
    const Snapshot s = await([](const Snapshot &x) { return x.connect_attempts == 1; });
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 8; ++i)
        waiters.emplace_back([&] {
            uint64_t current = 0;
            // The waiters all pass the count read before the command is queued. One that arrives
            // after the publication sees a different count and returns at once, so no start signal
            // is needed. The exact step of one relies on the worker being silent during its
            // reconnect delay.
            if (jb_controller_wait_for_update(controller_, s.update_seq, -1, &current) == 0 &&
                current == s.update_seq + 1)
                ++woken;
        });
    ASSERT_EQ(jb_controller_queue_load_off(controller_, nullptr), 0);
    for (auto &t : waiters) t.join();
    EXPECT_EQ(woken.load(), 8);
}

TEST_F(ControllerTest, StopSendsTheSafeCommandToAnOpenDevice) {
    start();
    await_connected();
    uint64_t id = 0;
    ASSERT_EQ(jb_controller_queue_load_on(controller_, JB_MODE_CURRENT, 500, &id), 0);
    // The load must be on before the stop; otherwise a current of zero afterwards would prove
    // nothing.
    await_completed(id);
    stop();
    // Polls may have put any number of report queries before it, so only the end of the traffic is
    // compared.
    EXPECT_TRUE(ends_with(sim_.received(), kSafeSequence));
    EXPECT_EQ(sim_.state().current_ma, 0u);
    EXPECT_FALSE(sim_.state().remote);
}

TEST_F(ControllerTest, StopWithoutSafeOnStopSendsNothing) {
    config_.safe_on_stop = false;
    config_.poll_interval_ms = 60000;
    start();
    await_connected();
    // Drops the connection's own queries, so that whatever is recorded from here on was sent by
    // the stop. The long poll interval keeps a report query from slipping in.
    sim_.clear_received();
    stop();
    EXPECT_TRUE(sim_.received().empty());

}

TEST_F(ControllerTest, StopDuringADeviceOperationWaitsForItThenMakesSafe) {
    config_.poll_interval_ms = 60000;
    start();
    await_connected();
    // A count of one limits the slowness to the first 0xBD, so the 0xBD in the closing sequence is
    // not slowed.
    sim_.add_fault({.kind = Fault::Kind::slow_bytes, .command = 0xBD, .count = 1, .gap = 100ms});
    ASSERT_EQ(jb_controller_queue_set_remote(controller_, true, nullptr), 0);
    // The four bytes are 0x1F and 0x1E from the connection, then 0xBD 0x01. From here on the
    // worker is busy with the device, and the next command can only wait in the queue.
    ASSERT_TRUE(sim_.wait_for_received(4, 5s)) << "the command reached the device";
    uint64_t queued_after = 0;
    ASSERT_EQ(jb_controller_queue_load_on(controller_, JB_MODE_CURRENT, 900, &queued_after), 0);
    stop();
    const Bytes wire = sim_.received();
    // After 0xBD 0x01 come a current of zero and remote off. Had the queued load-on run, its 900
    // mA would show as 0xC0 0x03 0x84 in between.
    EXPECT_TRUE(ends_with(wire, {0xBD, 0x01, 0xC0, 0x00, 0x00, 0xBD, 0x00}))
        << "the remote command finished, the queued load-on never ran, then safe";
}

TEST_F(ControllerTest, StopDuringTheOpenDelayEndsThePauseAndSendsNothing) {
    config_.open_delay_ms = 10000;
    start();
    // The simulator keeps one descriptor of the pty open itself; a second
    // one in this process is the worker's.
    const auto port_open = [&] {
        // Links under /proc/self/fd point to the real device, so the simulator's path is resolved
        // first to make the two comparable.
        const auto pty = std::filesystem::canonical(path_);
        int open_files = 0;
        for (const auto &fd : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code error;
            // A descriptor may be closed by another thread during the listing. The error-code form
            // then gives an empty path, which does not match, where the other form would throw.
            if (std::filesystem::read_symlink(fd.path(), error) == pty) ++open_files;
        }
        return open_files >= 2;
    };
    // Used only as a repeated check with a time limit. The snapshot is ignored, because opening
    // the port publishes nothing that marks the start of the pause.
    ASSERT_TRUE(jb::test::wait_for(controller_, [&](const Snapshot &) { return port_open(); }))
        << "the worker opened the port and pauses";
    const auto before = std::chrono::steady_clock::now();
    stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s) << "not the ten-second pause";
    EXPECT_TRUE(sim_.received().empty()) << "no identification, no safe command to an unidentified device";
}

TEST_F(ControllerTest, StopDuringATimedWaitReturnsPromptly) {
    config_.port_path = "/nonexistent/ttyJB";
    config_.reconnect_delay_ms = 600000;
    start();
    // The count rises when the attempt ends, so the worker is now in, or about to enter, its
    // reconnect delay.
    await([](const Snapshot &x) { return x.connect_attempts == 1; });
    const auto before = std::chrono::steady_clock::now();
    stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s) << "not the ten-minute reconnect delay";
}

TEST_F(ControllerTest, GetReportReadsOneFreshFrameIntoItsOutcome) {
    config_.poll_interval_ms = 60000;
    start();
    await_connected();
    ASSERT_EQ(jb_controller_queue_load_on(controller_, JB_MODE_CURRENT, 1500, nullptr), 0);
    // The baseline is taken once the load-on has finished, so that a report read on its behalf
    // cannot be mistaken for the one requested below.
    const uint64_t reports_before = await([](const Snapshot &x) { return x.commands_ok == 1; }).report_seq;
    sim_.clear_received();
    jb_command_request request{};
    request.kind = JB_CMD_GET_REPORT;
    uint64_t id = 0;
    ASSERT_EQ(jb_controller_queue(controller_, &request, &id, nullptr, nullptr, 0), 0);
    jb_command_outcome outcome{};
    ASSERT_EQ(jb_controller_wait_command(controller_, id, 5000, &outcome), 0);
    EXPECT_EQ(outcome.status, JB_COMMAND_DONE);
    EXPECT_EQ(outcome.result, 0);
    ASSERT_TRUE(outcome.has_report);
    // 1.5 A through 0.1 ohm drops 150 mV, which gives the 12000 - 150 = 11850 mV expected next. A
    // frame read before the load came on would show neither value.
    EXPECT_EQ(outcome.report.current_ma, 1500);
    EXPECT_EQ(outcome.report.voltage_mv, 11850) << "12 V behind 100 milliohm at 1.5 A";
    EXPECT_EQ(sim_.received(), Bytes{0x00}) << "one report query and nothing else";
    EXPECT_EQ(snapshot().report_seq, reports_before + 1);
    EXPECT_EQ(snapshot().app_state.target_value, 1500u) << "the target stays as it was";
}

}  // namespace

// Each command's own outcome, and the one queue entry point that hands a
// refusal to its caller, with several threads on one controller.
#include <atomic>
#include <mutex>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "controller_fixture.h"
#include "controller_internal.h"

namespace {

using jb::sim::Fault;
using jb::test::ControllerTest;
using Snapshot = jb_controller_snapshot;
using Outcome = jb_command_outcome;
using namespace std::chrono_literals;

// Every field starts at zero, so a kind that needs more than a mode and a value, such as the
// remote flag or the series resistance, gets it set on the returned copy.
jb_command_request request(jb_command_kind kind, jb_mode mode = 0, uint32_t value = 0) {
    jb_command_request r{};
    r.kind = kind;
    r.mode = mode;
    r.value = value;
    return r;
}

// What one call of jb_controller_queue handed back. The text is copied into a string so it
// outlives the buffer the call wrote to.
struct Refusal {
    int result = 0;
    jb_error_kind kind = JB_ERR_NONE;
    std::string text;
};

// Passes a full-size text buffer and gathers what comes back. The buffer starts as "untouched", so
// a call that writes no text can be told from one that writes an empty text. The id may be left
// null when the caller has no use for it.
Refusal queue(jb_controller *c, const jb_command_request &r, uint64_t *id = nullptr) {
    Refusal out;
    char text[JB_ERROR_TEXT_SIZE] = "untouched";
    out.result = jb_controller_queue(c, &r, id, &out.kind, text, sizeof text);
    out.text = text;
    return out;
}

TEST_F(ControllerTest, EachThreadReceivesItsOwnCommandsOutcome) {
    config_.poll_interval_ms = 1;  // the worker polls between the commands
    // A thread waits for its command before it queues the next, so four threads normally take up
    // at most four of these eight places. The retry loop below covers a full queue.
    config_.queue_capacity = 8;
    // A thread descheduled for long on a busy machine must still find its
    // outcome: every command of the test stays in the ring.
    config_.outcome_capacity = 1024;
    start();
    await_connected();
    // The series resistance commands of thread 0 go unanswered: their outcomes carry the failure.
    sim_.add_fault({.kind = Fault::Kind::no_reply, .command = 0xDC, .count = 3});
    constexpr int kThreads = 4;
    // Four threads with 45 commands make 180 in all, far below the 1024 outcomes kept. Changing
    // this number also changes how many commands fail, see the failing case below.
    constexpr int kCommands = 45;
    std::mutex mutex;
    std::vector<std::string> mismatches;
    // Threads only collect their mismatches here, under the mutex; the one check of the list comes
    // after the join.
    const auto mismatch = [&](int t, int i, const std::string &what) {
        std::lock_guard lock(mutex);
        mismatches.push_back("thread " + std::to_string(t) + " command " + std::to_string(i) + ": " + what);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it, and then ends its life, while the
        // threads still run. The other captures are locals that live until the join.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCommands; ++i) {
                // Each command's reply tells it apart: a distinct current, the remote
                // flag it asked for, a series resistance read, or its own failure.
                const uint32_t value = static_cast<uint32_t>(1000 * (t + 1) + i);
                // Thread 2 at i = 6 asks for 3006 mA. As i stays below 45, the ranges of two
                // threads never meet, so an outcome delivered to the wrong thread shows up as a
                // wrong current.
                jb_command_request r = request(JB_CMD_SET_TARGET, JB_MODE_CURRENT, value);
                if (i % 3 == 1) {
                    r = request(JB_CMD_SET_REMOTE);
                    // i is 1, 4, 7 and so on here, so the flag alternates from one remote command
                    // of a thread to its next, and neighbouring threads ask for opposite values at
                    // the same i.
                    r.remote = (i + t) % 2 == 0;
                } else if (i % 3 == 2) {
                    r = request(JB_CMD_GET_SERIES_RESISTANCE);
                }
                // True for thread 0 at i = 5, 20 and 35. All three leave 2 when divided by 3, so
                // the write takes the place of a resistance read, and three of them use up the
                // fault's count of 3 exactly.
                const bool failing = t == 0 && i % 15 == 5;
                if (failing) {
                    r = request(JB_CMD_SET_SERIES_RESISTANCE);
                    r.series_resistance = 7;
                }
                uint64_t id = 0;
                while (queue(controller_, r, &id).result != 0) std::this_thread::yield();  // the ring may be full
                Outcome o{};
                // Any result but 0 means there is no outcome in o to compare, so it is noted and
                // the checks are skipped.
                if (const int waited = jb_controller_wait_command(controller_, id, 20000, &o); waited != 0) {
                    mismatch(t, i, "wait gave " + std::to_string(waited));
                    continue;
                }
                // The status is DONE for a failing command too: it says that the command ran,
                // while the result says how it ended.
                bool ok = o.id == id && o.kind == r.kind && o.status == JB_COMMAND_DONE;
                if (failing) {
                    ok = ok && o.result == -1 && o.error_kind == JB_ERR_TIMEOUT && !o.has_report &&
                         std::strcmp(o.error, "set-series failed: read timed out") == 0;
                } else {
                    ok = ok && o.result == 0 && o.error_kind == JB_ERR_NONE && o.error[0] == '\0';
                    // The report in the outcome must be the one this command caused. The latest
                    // report of the controller could already belong to another thread's command or
                    // to a poll.
                    if (r.kind == JB_CMD_SET_TARGET) ok = ok && o.has_report && o.report.current_ma == value;
                    if (r.kind == JB_CMD_SET_REMOTE) ok = ok && o.has_report && o.report.remote == r.remote;
                    if (r.kind == JB_CMD_GET_SERIES_RESISTANCE) ok = ok && o.has_series_resistance && !o.has_report;
                }
                if (!ok)
                    mismatch(t, i, "kind " + std::to_string(o.kind) + " result " + std::to_string(o.result) +
                                       " error '" + o.error + "' current " + std::to_string(o.report.current_ma) +
                                       " remote " + std::to_string(o.report.remote));
                if (i % 9 == 8) {
                    // Now and then every thread lets the queue run dry, and the worker polls.
                    const uint64_t polls = snapshot().polls_ok;
                    jb::test::wait_for(controller_, [&](const Snapshot &x) { return x.polls_ok > polls; });
                }
            }
        });
    }
    // After the join nothing else touches the list, so it is read without the mutex.
    for (auto &t : threads) t.join();
    EXPECT_TRUE(mismatches.empty()) << ::testing::PrintToString(mismatches);
    const Snapshot s = snapshot();
    // 4 times 45 gives 180: each accepted command is counted once, as a success or a failure, and
    // tries refused by a full queue must not add to the sum.
    EXPECT_EQ(s.commands_ok + s.commands_failed, static_cast<uint64_t>(kThreads * kCommands));
    EXPECT_EQ(s.commands_failed, 3u);
    EXPECT_GT(s.polls_ok, 0u) << "polls ran in between";
}

TEST_F(ControllerTest, OutcomeOfAFailedCommandCarriesItsTextAndKind) {
    config_.poll_interval_ms = 60000;
    start();
    await_connected();
    sim_.add_fault({.kind = Fault::Kind::no_reply, .command = 0xBD, .count = 1});
    uint64_t remote = 0;
    uint64_t series = 0;
    // Both commands are queued before either wait, so the read is already lined up behind the one
    // that fails. The fault swallows a single reply, which leaves the read to succeed.
    ASSERT_EQ(jb_controller_queue_set_remote(controller_, true, &remote), 0);
    ASSERT_EQ(jb_controller_queue_get_series_resistance(controller_, &series), 0);
    Outcome o{};
    ASSERT_EQ(jb_controller_wait_command(controller_, remote, 10000, &o), 0);
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.error_kind, JB_ERR_TIMEOUT);
    EXPECT_STREQ(o.error, "remote on failed: read timed out");
    EXPECT_FALSE(o.has_report);
    ASSERT_EQ(jb_controller_wait_command(controller_, series, 10000, &o), 0);
    EXPECT_EQ(o.result, 0) << "a later command's success does not touch the earlier outcome";
    EXPECT_TRUE(o.has_series_resistance);
    // With a timeout of 0 this is a plain lookup. The same outcome was already read above and a
    // later one has arrived since, so neither reading it nor a newer command may remove it.
    ASSERT_EQ(jb_controller_wait_command(controller_, remote, 0, &o), 0);
    EXPECT_STREQ(o.error, "remote on failed: read timed out") << "still kept";
}

// The wait's return values: 0 for an outcome, 1 when the time runs out with the command still
// pending, -1 for an id never issued or a null argument, and -2 for an id whose outcome has been
// pushed out of the ring.
TEST_F(ControllerTest, WaitingForAnOutcomeTellsTimeoutUnknownAndForgottenApart) {
    config_.port_path = "/nonexistent/ttyJB";  // nothing runs: every command stays queued
    config_.queue_capacity = 2;
    config_.outcome_capacity = 3;
    start();
    Outcome o{};
    EXPECT_EQ(jb_controller_wait_command(controller_, 1, 0, &o), -1) << "never issued";
    EXPECT_EQ(jb_controller_wait_command(controller_, 0, 0, &o), -1);
    EXPECT_EQ(jb_controller_wait_command(nullptr, 1, 0, &o), -1);
    uint64_t id = 0;
    ASSERT_EQ(jb_controller_queue_load_off(controller_, &id), 0);
    EXPECT_EQ(jb_controller_wait_command(controller_, id, 50, &o), 1) << "queued, not run";
    // The id is valid and pending here, so the -1 can only come from the missing place for the
    // outcome.
    EXPECT_EQ(jb_controller_wait_command(controller_, id, 0, nullptr), -1);
    stop();  // drops it
    config_.port_path = path_.c_str();
    // With no capacity given, the ring's size follows from the queue: a queue of 1 keeps 2
    // outcomes. The changed settings take effect with the start below, which is why the controller
    // is stopped first.
    config_.outcome_capacity = 0;
    config_.queue_capacity = 1;
    config_.poll_interval_ms = 60000;
    start();
    await_connected();
    uint64_t first = 0;
    ASSERT_EQ(jb_controller_queue_get_series_resistance(controller_, &first), 0);
    ASSERT_EQ(jb_controller_wait_command(controller_, first, 10000, &o), 0);
    for (int i = 0; i < 2; ++i) {  // the ring keeps twice the queue: two later commands push it out
        uint64_t later = 0;
        ASSERT_EQ(jb_controller_queue_get_series_resistance(controller_, &later), 0);
        // Waiting before the next command is queued is needed here, as the queue has a single
        // place.
        ASSERT_EQ(jb_controller_wait_command(controller_, later, 10000, &o), 0);
    }
    EXPECT_EQ(jb_controller_wait_command(controller_, first, 0, &o), -2);
}

TEST_F(ControllerTest, CommandsPendingAtTheStopAreDroppedAndTheirWaitersWoken) {
    config_.port_path = "/nonexistent/ttyJB";
    config_.reconnect_delay_ms = 60000;  // after the first attempt nothing is published
    start();
    await([](const Snapshot &x) { return x.connect_attempts == 1; });
    uint64_t id = 0;
    ASSERT_EQ(jb_controller_queue_load_on(controller_, JB_MODE_CURRENT, 100, &id), 0);
    Outcome seen{};
    // 99 is not a value the wait returns, so it would show that the waiter never stored its
    // result.
    std::atomic<int> result{99};
    std::atomic<bool> update_woken{false};
    // Taken once the first attempt is counted. With the next attempt a minute away, the update the
    // watcher waits for has to come from the stop.
    const uint64_t seq = snapshot().update_seq;
    // A timeout of -1 sets no limit, so only the stop can end this wait; if the wake-up were lost,
    // the join below would hang.
    std::thread waiter([&] { result = jb_controller_wait_command(controller_, id, -1, &seen); });
    std::thread watcher([&] {
        jb_controller_wait_for_update(controller_, seq, -1, nullptr);
        update_woken = true;
    });
    // Both threads are inside their waits before the stop.
    EXPECT_TRUE(jb::test::wait_for(controller_, [&](const Snapshot &) {
        std::lock_guard lock(controller_->mutex);
        // Stopping before the count reaches 2 could let a thread call into a controller that is
        // already stopped, and its wake-up would not be tested.
        return controller_->waiters == 2;
    }));
    stop();
    waiter.join();
    watcher.join();
    // Being dropped is an outcome as well, so the wait itself succeeds; the status, the result and
    // the error kind tell that the command never ran.
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(seen.status, JB_COMMAND_DROPPED);
    EXPECT_EQ(seen.result, -1);
    EXPECT_EQ(seen.error_kind, JB_ERR_STOPPING);
    EXPECT_STREQ(seen.error, "dropped: controller stopped");
    EXPECT_TRUE(update_woken.load());
}

TEST_F(ControllerTest, RefusalReachesItsCallerIntactWhileTheWorkerIsBusy) {
    config_.poll_interval_ms = 1;
    start();
    await_connected();
    std::atomic<bool> done{false};
    std::vector<std::thread> busy;
    for (int t = 0; t < 3; ++t)
        busy.emplace_back([&] {
            while (!done) {
                uint64_t id = 0;
                // A full queue is no error here: the thread goes round again and looks at the done
                // flag.
                if (jb_controller_queue_get_series_resistance(controller_, &id) == 0) {
                    Outcome o;
                    jb_controller_wait_command(controller_, id, 10000, &o);
                }
            }
        });
    struct Case {
        const char *name;
        jb_command_request request;
        jb_error_kind kind;
        const char *text;
    };
    // The first case is 1 mA above the limit of 10000 mA, and its text gives both in amperes with
    // three decimals, 10.001 and 10.000.
    const Case cases[] = {
        {"beyond the limit", request(JB_CMD_LOAD_ON, JB_MODE_CURRENT, 10001), JB_ERR_LIMIT,
         "current target 10.001 exceeds device limit 10.000"},
        {"unknown mode", request(JB_CMD_SET_TARGET, 7, 1), JB_ERR_ARGUMENT, "unknown limit for mode unknown"},
        {"unknown kind", request(42), JB_ERR_ARGUMENT, "unknown command kind"},
        {"no kind", request(JB_CMD_NONE), JB_ERR_ARGUMENT, "unknown command kind"},
    };
    for (int round = 0; round < 50; ++round) {
        for (const Case &c : cases) {
            // 77 is a marker: a refused command has no id, so the caller's variable must keep its
            // value.
            uint64_t id = 77;
            const Refusal r = queue(controller_, c.request, &id);
            // These checks have to stay EXPECT. An ASSERT would return from the test with the busy
            // threads still joinable, and destroying such a thread ends the process.
            EXPECT_EQ(r.result, -1) << c.name;
            EXPECT_EQ(r.kind, c.kind) << c.name;
            EXPECT_EQ(r.text, c.text) << c.name;
            EXPECT_EQ(id, 77u) << c.name;
        }
    }
    done = true;
    for (auto &t : busy) t.join();
    // Eight bytes hold seven characters and the terminator, so "current target 10.001 ..." is cut
    // after "current".
    char small[8] = "";
    jb_error_kind kind = JB_ERR_NONE;
    const jb_command_request beyond = request(JB_CMD_LOAD_ON, JB_MODE_CURRENT, 10001);
    EXPECT_EQ(jb_controller_queue(controller_, &beyond, nullptr, &kind, small, sizeof small), -1);
    EXPECT_STREQ(small, "current") << "cut to the buffer";
    EXPECT_EQ(jb_controller_queue(controller_, nullptr, nullptr, &kind, small, sizeof small), -1);
}

TEST_F(ControllerTest, EntryPointRefusesWhenFullOrStoppingWithTheKind) {
    config_.port_path = "/nonexistent/ttyJB";
    config_.queue_capacity = 1;
    start();
    // With no port to open, this command stays in the queue and fills its only place, so the next
    // one finds it full.
    ASSERT_EQ(queue(controller_, request(JB_CMD_SAFE)).result, 0);
    Refusal r = queue(controller_, request(JB_CMD_SAFE));
    EXPECT_EQ(r.kind, JB_ERR_QUEUE_FULL);
    EXPECT_EQ(r.text, "command queue is full");
    {
        std::lock_guard lock(controller_->mutex);
        // Set by hand under the lock, so that the controller is still there to be asked. The first
        // command may still fill the queue, yet the refusal must name the stop: stopping goes
        // before full.
        controller_->stop_requested = true;  // what jb_controller_stop does first
    }
    r = queue(controller_, request(JB_CMD_SAFE));
    EXPECT_EQ(r.kind, JB_ERR_STOPPING);
    EXPECT_EQ(r.text, "controller is stopping or not running");
}

TEST_F(ControllerTest, ReportsAreCountedWithTheirHostTime) {
    config_.poll_interval_ms = 20;
    start();
    const Snapshot first = await([](const Snapshot &x) { return x.report_seq >= 1; });
    const Snapshot later = await([&](const Snapshot &x) { return x.report_seq >= first.report_seq + 3; });
    EXPECT_GT(later.report_time_us, first.report_time_us);
    // At least as many, not equally many, because replies to commands raise the report count
    // without being polls.
    EXPECT_GE(later.report_seq, later.polls_ok) << "every poll is a report";
    uint64_t id = 0;
    ASSERT_EQ(jb_controller_queue_set_remote(controller_, true, &id), 0);
    const Snapshot after = await_completed(id);
    EXPECT_GT(after.report_seq, later.report_seq) << "a command's reply frame is a report too";
}

}  // namespace

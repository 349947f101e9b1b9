// Signals delivered to the worker thread every millisecond, with a handler
// installed without SA_RESTART, so that every blocking call of the worker
// (the open pause, reads, writes, the identify pause, timed waits) is
// interrupted again and again. The program's signals must neither cause a
// failure the device did not cause nor hide one that it did.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "controller_fixture.h"
#include "controller_internal.h"
#include "joulebrake/link.h"
#include "reliability_support.h"

namespace {

using jb::sim::Fault;
using jb::test::Watchdog;
using Snapshot = jb_controller_snapshot;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::atomic<long> g_handled{0};
static_assert(std::atomic<long>::is_always_lock_free);

extern "C" void count_signal(int) {
    g_handled.fetch_add(1, std::memory_order_relaxed);
}

class SignalTest : public jb::test::ControllerTest {
protected:
    void SetUp() override {
        struct sigaction action {};
        action.sa_handler = count_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: interrupted calls fail with EINTR
        ASSERT_EQ(sigaction(SIGUSR1, &action, &previous_), 0);
    }
    void TearDown() override {
        stop_signals();
        sigaction(SIGUSR1, &previous_, nullptr);
    }

    // Starts sending SIGUSR1 to the worker thread every millisecond.
    void start_signals() {
        const pthread_t worker = controller_->thread.native_handle();
        signaller_ = std::thread([this, worker] {
            while (!signals_done_) {
                pthread_kill(worker, SIGUSR1);
                ++sent_;
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    // Must come before the worker ends: a signal to a finished thread is undefined.
    void stop_signals() {
        signals_done_ = true;
        if (signaller_.joinable()) signaller_.join();
    }

    struct sigaction previous_ {};
    std::thread signaller_;
    std::atomic<bool> signals_done_{false};
    std::atomic<long> sent_{0};
};

TEST_F(SignalTest, SignalsCauseNoFailureWhileConnectingPollingAndRunningCommands) {
    const Watchdog watchdog(60s, "the signal test");
    config_.open_delay_ms = 400;  // a pause to interrupt
    config_.poll_interval_ms = 20;
    // One silent identify: its 0.3 s timeout and the 150 ms retry pause pass under signals too.
    sim_.add_fault({.kind = Fault::Kind::no_reply, .command = 0x1F, .count = 1});
    g_handled = 0;
    const auto began = Clock::now();
    start();
    start_signals();

    const Snapshot connected = await_connected();
    EXPECT_GE(Clock::now() - began, 400ms + 300ms + 150ms) << "the pauses and the timeout ran in full";
    uint64_t last = 0;
    int admitted = 0;
    // At least 2 s of commands and polls, and on until the worker has taken
    // 500 signals: a busy machine runs the signaller less often.
    const auto until = Clock::now() + 2s, latest = Clock::now() + 40s;
    while ((Clock::now() < until || g_handled.load() <= 500) && Clock::now() < latest) {
        ASSERT_EQ(jb_controller_queue_load_on(controller_, JB_MODE_CURRENT, 1000, &last), 0);
        ASSERT_EQ(jb_controller_queue_set_remote(controller_, true, nullptr), 0);
        ASSERT_EQ(jb_controller_queue_get_series_resistance(controller_, nullptr), 0);
        ASSERT_EQ(jb_controller_queue_refresh_capabilities(controller_, nullptr), 0);
        ASSERT_EQ(jb_controller_queue_load_off(controller_, &last), 0);
        admitted += 5;
        await_completed(last);
        std::this_thread::sleep_for(30ms);  // polls in between
    }
    const Snapshot s = await_completed(last);
    stop_signals();

    EXPECT_EQ(s.connect_attempts, 1u);
    EXPECT_EQ(s.disconnects, 0u);
    EXPECT_EQ(s.polls_failed, 0u);
    EXPECT_EQ(s.commands_failed, 0u);
    EXPECT_EQ(s.commands_ok, static_cast<uint64_t>(admitted));
    EXPECT_GT(s.polls_ok, connected.polls_ok);
    EXPECT_STREQ(s.last_error, "");
    EXPECT_STREQ(s.last_command_error, "");
    EXPECT_GT(g_handled.load(), 500) << "the worker was interrupted, " << sent_.load() << " signals sent";
    stop();
}

TEST_F(SignalTest, SilentDeviceStillTimesOutUnderSignals) {
    const Watchdog watchdog(60s, "the signal timeout test");
    config_.poll_interval_ms = 20;
    start();
    await([](const Snapshot &x) { return x.polls_ok >= 1; });
    start_signals();
    sim_.add_fault({.kind = Fault::Kind::no_reply, .command = 0x00, .count = 1});
    const auto began = Clock::now();
    const Snapshot s = await([](const Snapshot &x) { return x.polls_failed >= 1; }, 10s);
    EXPECT_LT(Clock::now() - began, 2s) << "0.3 s of silence is a timeout, signals or not";
    EXPECT_EQ(s.polls_failed, 1u);
    EXPECT_STREQ(s.last_error, "report failed: read timed out");
    EXPECT_EQ(s.last_error_kind, JB_ERR_TIMEOUT);
    const Snapshot back = await([&](const Snapshot &x) { return x.connected && x.polls_ok > s.polls_ok; });
    EXPECT_TRUE(back.connected);
    stop_signals();
    const auto stop_began = Clock::now();
    stop();
    EXPECT_LT(Clock::now() - stop_began, 3s);
}

// The regression at the bottom layer: a read interrupted again and again
// keeps counting its 0.3 s of silence instead of starting it afresh.
TEST(SignalsOnTheLink, SilentReadsStillTimeOut) {
    const Watchdog watchdog(60s, "the link signal test");
    struct sigaction action {
    }, previous{};
    action.sa_handler = count_signal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    jb::sim::Simulator sim;
    jb_device *device = nullptr;
    ASSERT_EQ(jb_open(&device, sim.path().c_str(), 0), 0);
    std::atomic<bool> done{false};
    const pthread_t self = pthread_self();
    std::thread signaller([&] {
        while (!done) {
            pthread_kill(self, SIGUSR1);
            std::this_thread::sleep_for(1ms);
        }
    });

    g_handled = 0;
    jb_report report;
    // Silent reads again until they have taken 100 signals: a busy machine
    // runs the signaller less often than every millisecond.
    for (int round = 0; round < 40 && g_handled.load() <= 100; ++round) {
        SCOPED_TRACE(round);
        sim.add_fault({.kind = Fault::Kind::no_reply, .command = -1, .count = 2});
        auto began = Clock::now();
        EXPECT_EQ(jb_get_report(device, &report), -1);
        EXPECT_STREQ(jb_last_error(device), "read timed out");
        EXPECT_EQ(jb_last_error_kind(device), JB_ERR_TIMEOUT);
        EXPECT_LT(Clock::now() - began, 3s) << "a frame read times out after 0.3 s, not never";
        began = Clock::now();
        uint16_t series = 0;
        EXPECT_EQ(jb_get_series_resistance(device, &series), -1);
        EXPECT_STREQ(jb_last_error(device), "read line timed out");
        EXPECT_EQ(jb_last_error_kind(device), JB_ERR_TIMEOUT);
        EXPECT_LT(Clock::now() - began, 3s) << "a line read times out after 0.3 s, not never";
    }
    EXPECT_GT(g_handled.load(), 100) << "the reads were interrupted";
    EXPECT_EQ(jb_get_report(device, &report), 0) << "and a device that answers is read as before";

    done = true;
    signaller.join();
    jb_close(device);
    sigaction(SIGUSR1, &previous, nullptr);
}

}  // namespace

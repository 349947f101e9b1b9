// The controller's event descriptor in a caller's own poll: readable on each
// publication until acknowledged, never without one, coalescing, beside the
// caller's own stop descriptor, and at the controller's stop.
#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "controller_fixture.h"
#include "poll_fds.h"
#include "wait_until.h"

namespace {

using jb::test::ControllerTest;
using jb::test::poll_fds;
using jb::test::readable;
using jb::test::StopFd;
using Snapshot = jb_controller_snapshot;
using namespace std::chrono_literals;

TEST_F(ControllerTest, EventDescriptorWakesOncePerReportAtThePollRate) {
    config_.poll_interval_ms = 100;
    start();
    await_connected();
    const int fd = jb_controller_event_fd(controller_);
    ASSERT_GE(fd, 0);
    uint64_t seen = 0;
    // Clears the wakes left by the connection and takes the count from which each report must
    // advance by exactly one.
    ASSERT_EQ(jb_controller_event_ack(controller_, &seen), 0);
    const uint64_t reports_before = snapshot().report_seq;
    const auto began = std::chrono::steady_clock::now();
    constexpr int kReports = 10;
    for (int k = 1; k <= kReports; ++k) {
        ASSERT_TRUE(readable(fd, 5s)) << "no wake for report " << k;
        uint64_t current = 0;
        ASSERT_EQ(jb_controller_event_ack(controller_, &current), 0);
        EXPECT_EQ(current, seen + 1) << "one publication, one poll, one wake";
        seen = current;
        EXPECT_EQ(snapshot().report_seq, reports_before + static_cast<uint64_t>(k));
    }
    // Ten reports 100 ms apart: the wakes follow the controller's timer, not a faster one.
    EXPECT_GE(std::chrono::steady_clock::now() - began, (kReports - 1) * 90ms);
}

TEST_F(ControllerTest, EventDescriptorIsNotReadableWithoutAChange) {
    EXPECT_EQ(jb_controller_event_fd(nullptr), -1);
    EXPECT_EQ(jb_controller_event_ack(nullptr, nullptr), -1);
    config_.poll_interval_ms = 60000;
    start();
    const int fd = jb_controller_event_fd(controller_);
    await_connected();
    // Publications made before anyone polled are not lost; the descriptor stays readable until the
    // first acknowledgement.
    EXPECT_TRUE(readable(fd)) << "connecting and connected were published";
    uint64_t current = 0;
    ASSERT_EQ(jb_controller_event_ack(controller_, &current), 0);
    EXPECT_EQ(current, snapshot().update_seq);
    EXPECT_EQ(jb_controller_event_fd(controller_), fd) << "the same descriptor for the controller's life";
    EXPECT_FALSE(readable(fd, 300ms)) << "nothing was published";
    EXPECT_EQ(jb_controller_event_ack(controller_, nullptr), 0)
        << "acknowledging with nothing new is harmless";
    uint64_t id = 0;
    ASSERT_EQ(jb_controller_queue_load_off(controller_, &id), 0);
    ASSERT_TRUE(readable(fd, 5s)) << "the admission is a publication";
    // After the wake a command's outcome is looked at without waiting.
    ASSERT_TRUE(jb::test::wait_until([&] {
        // Acknowledge first, then look. In the opposite order, an outcome published between the
        // look and the acknowledgement would have its wake cleared, and the loop would sleep
        // although the command was done.
        jb_controller_event_ack(controller_, nullptr);
        jb_command_outcome outcome{};
        if (jb_controller_wait_command(controller_, id, 0, &outcome) == 0) return true;
        // The result is not needed: the wait only spaces out the rounds, and its one-second limit
        // leads to another look even without a wake.
        readable(fd, 1s);
        return false;
    }));
}

TEST_F(ControllerTest, ManyPublicationsBetweenAcknowledgementsMakeItReadableOnce) {
    config_.poll_interval_ms = 60000;
    start();
    await_connected();
    const int fd = jb_controller_event_fd(controller_);
    uint64_t before = 0;
    ASSERT_EQ(jb_controller_event_ack(controller_, &before), 0);
    uint64_t id = 0;
    for (int k = 0; k < 5; ++k) ASSERT_EQ(jb_controller_queue_set_remote(controller_, true, &id), 0);
    jb_command_outcome outcome{};
    // Commands finish in order, so waiting for the last id means that all five outcomes have been
    // published.
    ASSERT_EQ(jb_controller_wait_command(controller_, id, 5000, &outcome), 0);
    EXPECT_TRUE(readable(fd));
    uint64_t current = 0;
    ASSERT_EQ(jb_controller_event_ack(controller_, &current), 0);
    EXPECT_GE(current, before + 10) << "five admissions and five outcomes";
    // The descriptor carries a state and not a number of events, so a caller must not expect one
    // wake per publication; the count returned by the acknowledgement tells how far things moved.
    EXPECT_FALSE(readable(fd)) << "one acknowledgement clears them all";
}

TEST_F(ControllerTest, CallersOwnStopDescriptorEndsItsPollAtOnce) {
    config_.poll_interval_ms = 60000;
    start();
    await_connected();
    const int fd = jb_controller_event_fd(controller_);
    ASSERT_EQ(jb_controller_event_ack(controller_, nullptr), 0);
    const StopFd stop;
    std::atomic<bool> ended{false};
    std::atomic<int> updates{0};
    std::thread loop([&] {
        for (;;) {
            // A negative timeout waits without limit, so only one of the two descriptors can end
            // this call.
            const std::vector<short> revents = poll_fds({fd, stop.fd()}, -1ms);
            // The stop is tested first, so it wins when both are ready and a steady flow of
            // updates cannot delay it.
            if ((revents[1] & POLLIN) != 0) break;
            // Without the acknowledgement the descriptor would stay readable and the loop would
            // spin.
            if ((revents[0] & POLLIN) != 0 && jb_controller_event_ack(controller_, nullptr) == 0) ++updates;
        }
        ended = true;
    });
    ASSERT_EQ(jb_controller_queue_set_remote(controller_, true, nullptr), 0);
    // Proves that the loop is running and handling updates before the stop is signalled, so the
    // time measured below is not thread start-up.
    ASSERT_TRUE(jb::test::wait_until([&] { return updates > 0; }, 5s)) << "the loop sees updates";
    const auto signalled = std::chrono::steady_clock::now();
    stop.signal();
    const bool in_time = jb::test::wait_until([&] { return ended.load(); }, 5s);
    EXPECT_TRUE(in_time) << "the caller's stop ended the poll";
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 1s)
        << "at once, not at the next poll in a minute";
    loop.join();
}

TEST_F(ControllerTest, StopWakesAThreadPollingTheDescriptorThenClosesIt) {
    config_.poll_interval_ms = 60000;
    start();
    await_connected();
    const int fd = jb_controller_event_fd(controller_);
    // With nothing left to read, the poller can be woken only by the stop.
    ASSERT_EQ(jb_controller_event_ack(controller_, nullptr), 0);
    std::atomic<short> woken_by{0};
    std::thread poller([&] { woken_by = poll_fds({fd}, 30s)[0]; });
    stop();
    poller.join();
    // The thread may reach its poll only after the stop has closed the descriptor. The poll then
    // reports POLLNVAL at once, so either flag is accepted; no flag at all would mean that the 30
    // seconds ran out.
    EXPECT_NE(woken_by.load() & (POLLIN | POLLNVAL), 0) << "readable before it was closed";
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the stop closed it";
}

}  // namespace

// Many threads on one controller at once: threads queueing commands of every
// kind, threads copying snapshots, threads waiting for updates, while the
// device is unplugged and plugged in again. Bounded in time; clean under
// ThreadSanitizer (the tsan preset runs it).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "controller_fixture.h"
#include "reliability_support.h"

namespace {

using jb::test::Watchdog;
using Snapshot = jb_controller_snapshot;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kCapacity = 32;
constexpr std::size_t kAdmitters = 4;
constexpr int kCopiers = 2;
constexpr int kWaiters = 2;

// Keeps the first thing a thread found wrong; threads report at the end.
class Findings {
public:
    void add(const std::string &what) {
        std::lock_guard lock(mutex_);
        ++count_;
        if (first_.empty()) first_ = what;
    }
    int count() const {
        std::lock_guard lock(mutex_);
        return count_;
    }
    std::string first() const {
        std::lock_guard lock(mutex_);
        return first_;
    }

private:
    mutable std::mutex mutex_;
    int count_ = 0;
    std::string first_;
};

// One command of a kind chosen at random, with a target within the
// simulator's limits (10 A, 60 V, 150 W, 1000 ohm), so only a full ring refuses it.
int queue_random(jb_controller *c, std::mt19937 &rng, uint64_t *id) {
    const auto pick = [&](uint32_t low, uint32_t high) {
        return std::uniform_int_distribution<uint32_t>(low, high)(rng);
    };
    switch (pick(0, 9)) {
    case 0: return jb_controller_queue_set_target(c, JB_MODE_CURRENT, pick(0, 10000), id);
    case 1: {
        const jb_mode mode = pick(1, 4);
        const uint32_t limit = mode == JB_MODE_POWER ? 150000 : mode == JB_MODE_RESISTANCE ? 1000000 : 60000;
        return jb_controller_queue_set_target(c, mode, pick(1, limit), id);
    }
    case 2: return jb_controller_queue_load_on(c, JB_MODE_CURRENT, pick(1, 10000), id);
    case 3: return jb_controller_queue_load_off(c, id);
    case 4: return jb_controller_queue_restore_target(c, id);
    case 5: return jb_controller_queue_safe(c, id);
    case 6: return jb_controller_queue_set_remote(c, pick(0, 1) == 1, id);
    case 7: return jb_controller_queue_set_series_resistance(c, static_cast<uint16_t>(pick(0, 65535)), id);
    case 8: return jb_controller_queue_refresh_capabilities(c, id);
    default: return jb_controller_queue_get_series_resistance(c, id);
    }
}

// What every copy must satisfy besides the plain consistency checks.
std::string accounting_error(const Snapshot &s) {
    if (s.commands_ok + s.commands_failed != s.last_completed_id)
        return "commands_ok + commands_failed differs from the commands completed";
    // At most one command is taken from the ring and not yet completed.
    const uint64_t outstanding = s.last_queued_id - s.last_completed_id;
    if (s.pending_commands > outstanding || outstanding > s.pending_commands + 1)
        return "pending_commands disagrees with the ids";
    return jb::test::snapshot_inconsistency(s, kCapacity);
}

class StressTest : public jb::test::ControllerTest {
protected:
    StressTest() {
        config_.poll_interval_ms = 5;
        config_.reconnect_delay_ms = 20;
        config_.queue_capacity = kCapacity;
    }

    // Admitters, copiers and waiters until `until`; the ids each admitter got.
    std::vector<std::vector<uint64_t>> hammer(Clock::time_point until) {
        std::vector<std::vector<uint64_t>> ids(kAdmitters);
        std::vector<std::thread> threads;
        for (std::size_t t = 0; t < ids.size(); ++t)
            threads.emplace_back([this, t, until, &ids] {
                std::mt19937 rng(1000u + static_cast<unsigned>(t));
                while (Clock::now() < until) {
                    uint64_t id = 0;
                    if (queue_random(controller_, rng, &id) != 0) {
                        ++refusals_;
                        // The ring is full: wait for the worker to take a command.
                        jb_controller_snapshot s;
                        jb_controller_get_snapshot(controller_, &s);
                        jb_controller_wait_for_update(controller_, s.update_seq, 5, nullptr);
                        continue;
                    }
                    if (!ids[t].empty() && id <= ids[t].back())
                        findings_.add("ids not increasing in one thread");
                    ids[t].push_back(id);
                }
            });
        for (int t = 0; t < kCopiers; ++t)
            threads.emplace_back([this, until] {
                Snapshot before{};
                while (Clock::now() < until) {
                    Snapshot s;
                    if (jb_controller_get_snapshot(controller_, &s) != 0) findings_.add("copy refused");
                    const std::string wrong = accounting_error(s);
                    if (!wrong.empty()) findings_.add(wrong);
                    if (s.last_completed_id < before.last_completed_id)
                        findings_.add("last_completed_id went back");
                    if (s.update_seq < before.update_seq) findings_.add("update_seq went back");
                    if (s.last_queued_id < before.last_queued_id) findings_.add("last_queued_id went back");
                    if (s.disconnects < before.disconnects || s.connect_attempts < before.connect_attempts)
                        findings_.add("a counter went back");
                    before = s;
                    ++copies_;
                    std::this_thread::sleep_for(20us);  // busy, not a spin that starves a small machine
                }
            });
        for (int t = 0; t < kWaiters; ++t)
            threads.emplace_back([this, until] {
                uint64_t seen = 0;
                while (Clock::now() < until) {
                    uint64_t current = 0;
                    const int result = jb_controller_wait_for_update(controller_, seen, 50, &current);
                    if (result == 1) continue;
                    if (result != 0 || current <= seen) {
                        findings_.add("a wait returned without a newer update");
                        continue;
                    }
                    seen = current;
                    ++wakeups_;
                }
            });
        for (std::thread &t : threads) t.join();
        return ids;
    }

    // Unplugs and replugs the device until `until`, leaving it plugged in.
    std::thread flapping(Clock::time_point until, std::atomic<int> &replugs) {
        return std::thread([this, until, &replugs] {
            while (Clock::now() < until) {
                std::this_thread::sleep_for(350ms);
                sim_.hang_up();
                std::this_thread::sleep_for(150ms);
                sim_.replug();
                ++replugs;
            }
        });
    }

    Findings findings_;
    std::atomic<uint64_t> refusals_{0};
    std::atomic<uint64_t> copies_{0};
    std::atomic<uint64_t> wakeups_{0};
};

TEST_F(StressTest, EveryAdmittedCommandRunsOnceAcrossReplugs) {
    const Watchdog watchdog(90s, "the stress test");
    start();
    await_connected();
    const auto until = Clock::now() + 3s;
    std::atomic<int> replugs{0};
    std::thread device = flapping(until, replugs);
    const std::vector<std::vector<uint64_t>> ids = hammer(until);
    device.join();

    EXPECT_EQ(findings_.count(), 0) << "first: " << findings_.first();
    EXPECT_GE(replugs.load(), 3);
    EXPECT_GT(copies_.load(), 0u);
    EXPECT_GT(wakeups_.load(), 0u);

    std::vector<uint64_t> all;
    for (const auto &mine : ids) all.insert(all.end(), mine.begin(), mine.end());
    std::sort(all.begin(), all.end());
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "ids are unique";
    EXPECT_EQ(all.front(), 1u);
    EXPECT_EQ(all.back(), all.size()) << "ids 1..n without a gap";

    // Commands stay queued across drops and run after the reconnection.
    const uint64_t admitted = all.size();
    const Snapshot s = await([&](const Snapshot &x) { return x.last_completed_id == admitted; }, 60s);
    EXPECT_EQ(s.last_queued_id, admitted);
    EXPECT_EQ(s.last_completed_id, admitted);
    EXPECT_EQ(s.commands_ok + s.commands_failed, admitted) << "each admitted command ran exactly once";
    EXPECT_EQ(s.pending_commands, 0u);
    EXPECT_GE(s.disconnects, 1u) << "the replugs were seen";
    EXPECT_EQ(accounting_error(s), "");

    const auto stop_began = Clock::now();
    stop();
    EXPECT_LT(Clock::now() - stop_began, 3s);
    std::printf("admitted %llu commands (%llu refusals), %d replugs, %llu copies, %llu wake-ups\n",
                static_cast<unsigned long long>(admitted), static_cast<unsigned long long>(refusals_.load()),
                replugs.load(), static_cast<unsigned long long>(copies_.load()),
                static_cast<unsigned long long>(wakeups_.load()));
}

TEST_F(StressTest, StopWithCommandsPendingWhileTheDeviceFlaps) {
    const Watchdog watchdog(60s, "the stop under stress");
    start();
    await_connected();
    const auto until = Clock::now() + 1500ms;
    std::atomic<int> replugs{0};
    std::thread device = flapping(until + 1s, replugs);
    hammer(until);
    // Fill the ring again: the worker is busy with it, or waits for the device.
    for (std::size_t k = 0; k < kCapacity; ++k) jb_controller_queue_safe(controller_, nullptr);
    const Snapshot before = snapshot();
    EXPECT_EQ(accounting_error(before), "");
    EXPECT_EQ(findings_.count(), 0) << "first: " << findings_.first();

    const auto stop_began = Clock::now();
    stop();  // no other call is under way: the contract of jb_controller_stop
    EXPECT_LT(Clock::now() - stop_began, 3s) << "queued commands are dropped, not run";
    device.join();
}

}  // namespace

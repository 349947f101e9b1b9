// A device that answers with arbitrary bytes, lengths and pauses, driven by a
// fixed seed per case: the controller, the app layer and the link must not
// crash, hang beyond their timeouts or leave an unterminated or overlong
// text. Run under AddressSanitizer and UndefinedBehaviorSanitizer by the asan
// preset.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "controller_fixture.h"
#include "joulebrake/app.h"
#include "joulebrake/link.h"
#include "reliability_support.h"

namespace {

using jb::sim::Fault;
using jb::test::Recorder;
using jb::test::Watchdog;
using Kind = Fault::Kind;
using Snapshot = jb_controller_snapshot;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The loops look at the clock only between rounds, so a test runs for 2 s plus whatever its last
// round takes. Three tests with three seeds make nine runs, at least 18 s in all.
constexpr auto kRunTime = 2s;
// One call may take a few read timeouts (identify: three attempts), plus a
// reply trickling in below the timeout; anything longer is a hang.
constexpr auto kCallLimit = 5s;

// Turns one seed into a sequence of faults, commands and pauses. All draws come from the same
// generator, so adding, removing or reordering a single pick() changes everything that follows it
// for that seed. The seed fixes the sequence but not how far a run gets, since the loops end by
// time.
class Chaos {
public:
    explicit Chaos(unsigned seed) : rng_(seed) {}

    // Both ends are included, hence the size - 1 wherever an index is drawn; low must not exceed
    // high.
    uint32_t pick(uint32_t low, uint32_t high) {
        return std::uniform_int_distribution<uint32_t>(low, high)(rng_);
    }

    // A misbehaviour of a random kind for a random command. Pauses are short
    // (the bytes keep coming) or beyond the 0.3 s timeout (they come late).
    Fault fault() {
        static constexpr int kCommands[] = {-1,   0x00, 0x1C, 0x1E, 0x1F, 0xBD,
                                            0xC0, 0xC1, 0xC4, 0xDC, 0xE2, 0xE3};
        // Repeated entries are weights: of twelve, reply has three, garbage two and the other
        // seven kinds one each. The app test needs both failed and successful calls, so changing
        // this mix can break its final checks.
        static constexpr Kind kKinds[] = {Kind::reply,         Kind::reply,      Kind::reply,
                                          Kind::cut_short,     Kind::slow_bytes, Kind::garbage,
                                          Kind::garbage,       Kind::no_reply,   Kind::late_reply,
                                          Kind::overlong_line, Kind::bad_number, Kind::wrong_identity};
        Fault f;
        f.kind = kKinds[pick(0, std::size(kKinds) - 1)];
        f.command = kCommands[pick(0, std::size(kCommands) - 1)];
        f.count = static_cast<int>(pick(1, 3));
        // Nothing between 20 and 320 ms is drawn, which keeps clear of the 300 ms timeout, where
        // scheduling would decide the outcome.
        f.gap = std::chrono::milliseconds(pick(0, 1) == 0 ? pick(0, 20) : pick(320, 450));
        // The second range contains the first, so lengths of 12 or less come up in slightly more
        // than half of the draws.
        f.length = pick(0, 1) == 0 ? pick(0, 12) : pick(0, 300);
        f.bytes = bytes();
        return f;
    }

    // Arbitrary bytes, often with the line ends and digits that the text
    // replies are made of.
    std::vector<uint8_t> bytes() {
        static constexpr uint8_t kFavourites[] = {'\n', '\r', '0', '7', '9', ' ', '-', 0x00, 0xFF};
        // The parentheses matter: they give a count of zero bytes, which the loop then overwrites.
        // The count may be 0, so an empty vector is a possible result.
        std::vector<uint8_t> out(pick(0, 1) == 0 ? pick(0, 9) : pick(0, 160));
        // One byte in three comes from the favourites, the rest from the full range. A line feed
        // thus has a chance of 1/27 + 2/768, about one in 25, against one in 256 for uniform
        // bytes.
        for (uint8_t &b : out)
            b = pick(0, 2) == 0 ? kFavourites[pick(0, std::size(kFavourites) - 1)]
                                : static_cast<uint8_t>(pick(0, 255));
        return out;
    }

    std::chrono::milliseconds pause() { return std::chrono::milliseconds(pick(0, 40)); }

private:
    std::mt19937 rng_;
};

// strnlen returns size itself when it finds no zero byte, so the comparison must be strict. With
// size 32, a text of 31 characters passes and 32 bytes without a zero fail, and nothing past the
// field is read.
bool terminated(const char *text, std::size_t size) {
    return strnlen(text, size) < size;
}

class HostileDevice : public jb::test::ControllerTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(HostileDevice, ControllerKeepsItsTextsBoundedAndRecovers) {
    // Declared first and so destroyed last, it also covers the recorder's join. Its 60 s exceed
    // the 2 s of faults, the two waits of 20 s and the 3 s for stopping, 45 s together, so a slow
    // recovery fails an expectation before the abort.
    const Watchdog watchdog(60s, "the hostile controller test");
    Chaos chaos(GetParam());
    config_.poll_interval_ms = 20;
    config_.reconnect_delay_ms = 30;
    start();
    Recorder recorder(controller_);
    const auto until = Clock::now() + kRunTime;
    while (Clock::now() < until) {
        sim_.add_fault(chaos.fault());
        // About one round in three queues a command. The results are ignored because a refusal,
        // from a full ring for example, is acceptable here; only the published snapshots are
        // judged.
        if (chaos.pick(0, 2) == 0) {
            uint64_t id = 0;
            switch (chaos.pick(0, 4)) {
            case 0:
                jb_controller_queue_load_on(controller_, JB_MODE_CURRENT, chaos.pick(0, 12000), &id);
                break;
            case 1: jb_controller_queue_set_remote(controller_, chaos.pick(0, 1) == 1, &id); break;
            case 2: jb_controller_queue_get_series_resistance(controller_, &id); break;
            case 3: jb_controller_queue_refresh_capabilities(controller_, &id); break;
            default: jb_controller_queue_safe(controller_, &id); break;
            }
        }
        std::this_thread::sleep_for(chaos.pause());
    }

    // The device is power-cycled into good behaviour: replies still queued
    // in it are gone, and the controller must find it again by itself.
    sim_.clear_faults();
    // The faults are cleared before this, or a leftover one could spoil the new connection.
    sim_.hang_up();
    sim_.replug();
    const Snapshot s = await([](const Snapshot &x) { return x.connected && x.last_error[0] == '\0'; }, 20s);
    EXPECT_TRUE(s.connected) << "last error: " << s.last_error;
    // One connected snapshot may predate the worker noticing the hang-up, so three further good
    // polls are required: from polls_ok 40, the wait is for 43.
    const Snapshot polled =
        await([&](const Snapshot &x) { return x.connected && x.polls_ok >= s.polls_ok + 3; }, 20s);
    EXPECT_GE(polled.polls_ok, s.polls_ok + 3);

    // The recorder also has to end first because snapshot_inconsistency reports any copy whose
    // running is false.
    recorder.stop();
    const auto stop_began = Clock::now();
    stop();
    EXPECT_LT(Clock::now() - stop_began, 3s);

    ASSERT_FALSE(recorder.snapshots().empty());
    // The 32 is the ceiling for pending_commands and must follow queue_capacity if that is raised.
    for (const Snapshot &x : recorder.snapshots())
        EXPECT_EQ(jb::test::snapshot_inconsistency(x, 32), "") << "publication " << x.update_seq;
}

TEST_P(HostileDevice, AppCallsEndWithinTheirTimeouts) {
    const Watchdog watchdog(60s, "the hostile app test");
    Chaos chaos(GetParam());
    jb_app *app = nullptr;
    // Opened before the first fault is added, so a failure here is not caused by the chaos.
    ASSERT_EQ(jb_app_open(&app, path_.c_str(), 0), 0);
    int calls = 0, failures = 0;
    const auto until = Clock::now() + kRunTime;
    while (Clock::now() < until) {
        sim_.add_fault(chaos.fault());
        jb_report report;
        uint16_t series = 0;
        const auto began = Clock::now();
        int result = 0;
        switch (chaos.pick(0, 9)) {
        case 0: result = jb_app_get_report(app, &report); break;
        // Mode 5 and targets up to 200000 go beyond what the stress test keeps to, such as 150000
        // for power.
        case 1: result = jb_app_set_target(app, chaos.pick(0, 5), chaos.pick(0, 200000), &report); break;
        case 2: result = jb_app_load_on(app, JB_MODE_CURRENT, chaos.pick(0, 12000), &report); break;
        case 3: result = jb_app_load_off(app, &report); break;
        case 4: result = jb_app_restore_target(app, &report); break;
        case 5: result = jb_app_safe(app, &report); break;
        case 6: result = jb_app_set_remote(app, chaos.pick(0, 1) == 1, &report); break;
        case 7: result = jb_app_get_series_resistance(app, &series); break;
        case 8:
            result = jb_app_set_series_resistance(app, static_cast<uint16_t>(chaos.pick(0, 65535)), &report);
            break;
        default: result = jb_app_refresh_capabilities(app, nullptr); break;
        }
        EXPECT_LT(Clock::now() - began, kCallLimit) << "call " << calls;
        // Either result is fine, as the faults are random; only a third value is wrong.
        EXPECT_TRUE(result == 0 || result == -1);
        ++calls;
        if (result != 0) ++failures;
        const char *error = jb_app_last_error(app);
        ASSERT_TRUE(terminated(error, 256)) << "call " << calls;
        jb_app_state state;
        ASSERT_EQ(jb_app_get_state(app, &state), 0);
        // Holds after failed calls too, so a failed refresh must not discard the capabilities
        // already known.
        EXPECT_TRUE(state.has_capabilities);
        // A line without a terminator counts as 32, so this one comparison catches both
        // unterminated and overlong lines.
        EXPECT_LE(strnlen(state.capabilities.info_line_1, 32), 30u);
        EXPECT_LE(strnlen(state.capabilities.info_line_2, 32), 30u);
        std::this_thread::sleep_for(chaos.pause());
    }
    jb_app_close(app);
    // Together these two checks show that the faults reached the calls without drowning all of
    // them.
    EXPECT_GT(failures, 0) << "the device did misbehave";
    EXPECT_LT(failures, calls) << "and sometimes answered well";
}

TEST_P(HostileDevice, LinkCallsEndWithinTheirTimeouts) {
    const Watchdog watchdog(60s, "the hostile link test");
    Chaos chaos(GetParam());
    jb_device *device = nullptr;
    ASSERT_EQ(jb_open(&device, path_.c_str(), 0), 0);
    int calls = 0;
    const auto until = Clock::now() + kRunTime;
    while (Clock::now() < until) {
        sim_.add_fault(chaos.fault());
        jb_report report;
        // Not initialised here, so the termination checks below depend on jb_query_capabilities
        // filling it even when it fails.
        jb_capabilities caps;
        uint16_t series = 0;
        const auto began = Clock::now();
        int result = 0;
        switch (chaos.pick(0, 6)) {
        case 0: result = jb_identify(device); break;
        case 1:
            result = jb_query_capabilities(device, &caps);
            // Zero-filled first, so the lines end within their fields even
            // when the reply broke off; a whole reply has lines of 30 at most.
            EXPECT_TRUE(terminated(caps.info_line_1, sizeof caps.info_line_1));
            EXPECT_TRUE(terminated(caps.info_line_2, sizeof caps.info_line_2));
            // The length limit applies only to a successful query; after a failure, termination is
            // all that is required.
            if (result == 0) {
                EXPECT_LE(std::strlen(caps.info_line_1), 30u);
                EXPECT_LE(std::strlen(caps.info_line_2), 30u);
            }
            break;
        case 2: result = jb_get_report(device, &report); break;
        case 3: result = jb_set(device, chaos.pick(0, 6), chaos.pick(0, 0x1FFFFFF), &report); break;
        case 4: result = jb_set_remote(device, chaos.pick(0, 1) == 1, &report); break;
        case 5:
            result = jb_set_series_resistance(device, static_cast<uint16_t>(chaos.pick(0, 65535)), &report);
            break;
        default: result = jb_get_series_resistance(device, &series); break;
        }
        EXPECT_LT(Clock::now() - began, kCallLimit) << "call " << calls;
        EXPECT_TRUE(result == 0 || result == -1);
        ++calls;
        ASSERT_TRUE(terminated(jb_last_error(device), 256)) << "call " << calls;
        std::this_thread::sleep_for(chaos.pause());
    }
    jb_close(device);
    EXPECT_GT(calls, 0);
}

INSTANTIATE_TEST_SUITE_P(Seeds, HostileDevice, ::testing::Values(1u, 2u, 3u),
                         [](const ::testing::TestParamInfo<unsigned> &seed) {
                             // Test names may hold only letters, digits and underscores; seed 2
                             // becomes seed_2, which can be used in a filter to repeat that case.
                             return "seed_" + std::to_string(seed.param);
                         });

}  // namespace

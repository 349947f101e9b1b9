// A controller on the simulator for the procedure tests: fast polling, a
// procedure run to its end, and the commands the simulator received.
#ifndef JOULEBRAKE_TESTS_PROCEDURES_PROCEDURE_FIXTURE_H
#define JOULEBRAKE_TESTS_PROCEDURES_PROCEDURE_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "controller_fixture.h"
#include "joulebrake/procedures.h"
#include "sim_options.h"
#include "wire.h"

namespace jb::test {

// The last commands that changed the load are load off, then remote off.
inline ::testing::AssertionResult ends_safe(const Bytes &bytes) {
    // Only the last two load commands count, and their order matters: load off while still under
    // remote control, then remote off.
    const std::vector<Bytes> commands = load_commands(bytes);
    if (commands.size() < 2)
        return ::testing::AssertionFailure() << "fewer than two load commands on the wire";
    const Bytes off{0xC0, 0x00, 0x00}, remote_off{0xBD, 0x00};
    if (commands[commands.size() - 2] == off && commands.back() == remote_off)
        return ::testing::AssertionSuccess();
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    failure << "the last load commands are";
    // Prints just the two commands that were judged, in hex. The cast to int is needed because a
    // uint8_t would be streamed as a character.
    for (std::size_t k = commands.size() - 2; k < commands.size(); ++k) {
        failure << " [";
        for (uint8_t b : commands[k]) failure << " " << std::hex << static_cast<int>(b);
        failure << " ]";
    }
    return failure;
}

class ProcedureTest : public ControllerTest {
protected:
    explicit ProcedureTest(sim::Options options = {}) : ControllerTest(with_link_path(std::move(options))) {
        // Set in the constructor, before connect() starts the controller. A test may still change
        // config_ until it calls start() or connect().
        config_.poll_interval_ms = 5;
    }
    // Runs before the base class is torn down, so the procedure is closed while its controller is
    // still there. Tests that start no procedure pass null here.
    ~ProcedureTest() override { jb_procedure_close(procedure_); }

    void connect() {
        start();
        await_connected();
    }

    // A description with its defaults and the given time scale. Tests change only what they are
    // about, so the other settings depend on jb_procedure_description_init().
    jb_procedure_description description(jb_procedure_kind kind, double time_scale = 1.0) const {
        jb_procedure_description d;
        jb_procedure_description_init(&d, kind);
        d.time_scale = time_scale;
        return d;
    }

    // Starts a procedure; false (with the refusal in a test failure) when refused.
    bool begin(const jb_procedure_description &d) {
        char error[JB_ERROR_TEXT_SIZE] = "";
        jb_error_kind kind = JB_ERR_NONE;
        // Overwrites procedure_ without closing it; a test that starts a second procedure must
        // call close_procedure() first.
        const int started = jb_procedure_start(&procedure_, controller_, &d, &kind, error, sizeof error);
        EXPECT_EQ(started, 0) << error;
        return started == 0;
    }

    // Waits until progress satisfies pred.
    template <typename Pred>
    bool progress_until(Pred pred, jb_procedure_progress *out = nullptr,
                        std::chrono::milliseconds limit = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        jb_procedure_progress g{};
        for (;;) {
            if (jb_procedure_get_progress(procedure_, &g) != 0) return false;
            // Asked before running is looked at, so the last state of an ended run can still
            // satisfy pred; finish() needs this, since it waits for the end itself.
            if (pred(g)) {
                if (out != nullptr) *out = g;
                return true;
            }
            if (!g.running || std::chrono::steady_clock::now() > deadline) return false;
            // Waits for something newer than what pred has just seen, for 50 ms at most, so that
            // the deadline is checked even when nothing is published.
            jb_procedure_wait(procedure_, g.update_seq, 50, nullptr);
        }
    }

    // Waits for the end (generously) and returns the result.
    jb_procedure_result finish(std::chrono::milliseconds limit = 60s) {
        // The second look at running() covers a run that ends just as the limit passes.
        EXPECT_TRUE(
            progress_until([](const jb_procedure_progress &g) { return !g.running; }, nullptr, limit) ||
            !running())
            << "the procedure did not end in time";
        jb_procedure_result r{};
        EXPECT_EQ(jb_procedure_get_result(procedure_, &r), 0);
        return r;
    }

    jb_procedure_result run(const jb_procedure_description &d, std::chrono::milliseconds limit = 60s) {
        // A refused start gives a zeroed result; begin() has already recorded the failure.
        if (!begin(d)) return {};
        return finish(limit);
    }

    // Closes the procedure, for a test that runs another one next.
    void close_procedure() {
        jb_procedure_close(procedure_);
        // Keeps the destructor from closing the same procedure twice.
        procedure_ = nullptr;
    }

    bool running() const {
        jb_procedure_progress g{};
        return jb_procedure_get_progress(procedure_, &g) == 0 && g.running;
    }

    // Takes the samples out of the ring in batches of 256 until one comes back empty. A second
    // call returns only what has been added since.
    std::vector<jb_procedure_sample> drain_all() const {
        std::vector<jb_procedure_sample> all;
        jb_procedure_sample batch[256];
        size_t n = 0;
        while (jb_procedure_drain(procedure_, batch, 256, &n) == 0 && n > 0)
            all.insert(all.end(), batch, batch + n);
        return all;
    }

    jb_procedure *procedure_ = nullptr;
};

}  // namespace jb::test

#endif  // JOULEBRAKE_TESTS_PROCEDURES_PROCEDURE_FIXTURE_H

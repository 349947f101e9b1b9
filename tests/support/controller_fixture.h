// A controller on the simulator with short intervals, and waiting for the
// snapshot to satisfy a condition. Shared by the controller and reliability tests.
#ifndef JOULEBRAKE_TESTS_SUPPORT_CONTROLLER_FIXTURE_H
#define JOULEBRAKE_TESTS_SUPPORT_CONTROLLER_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>

#include "joulebrake/controller.h"
#include "simulator.h"
#include "temp_dir.h"

namespace jb::test {

using namespace std::chrono_literals;

// Waits, publication by publication, until pred(snapshot) holds; the
// snapshot that satisfied it is left in *out. Some fields change without a
// publication, so waits are cut into short slices.
template <typename Pred>
bool wait_for(jb_controller *c, Pred pred, jb_controller_snapshot *out = nullptr,
              std::chrono::milliseconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    jb_controller_snapshot s;
    for (;;) {
        if (jb_controller_get_snapshot(c, &s) != 0) return false;
        if (pred(s)) {
            if (out != nullptr) *out = s;
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            if (out != nullptr) *out = s;
            return false;
        }
        jb_controller_wait_for_update(c, s.update_seq, 50, nullptr);
    }
}

// A link of its own for each simulator, in a directory of this process's
// that no other made: a name made of the process id could find the link
// that a killed run with the same id left, pointing at a live port, which
// the simulator rightly refuses to replace.
inline std::string unique_link_path() {
    static const TempDir directory;
    static int counter = 0;
    return directory.file("link-" + std::to_string(++counter));
}

class ControllerTest : public ::testing::Test {
protected:
    ControllerTest() : ControllerTest(options()) {}
    // A simulator with other settings; a stable link path is added when none is given.
    explicit ControllerTest(sim::Options sim_options) : sim_(with_link_path(std::move(sim_options))) {
        jb_controller_config_init(&config_);
        path_ = sim_.path();
        config_.port_path = path_.c_str();
        config_.open_delay_ms = 0;
        config_.poll_interval_ms = 50;
        config_.reconnect_delay_ms = 100;
    }
    ~ControllerTest() override { jb_controller_stop(controller_); }

    static sim::Options options() { return with_link_path({}); }
    static sim::Options with_link_path(sim::Options o) {
        if (o.link_path.empty()) o.link_path = unique_link_path();
        return o;
    }

    void start() { ASSERT_EQ(jb_controller_start(&controller_, &config_), 0); }
    void stop() {
        jb_controller_stop(controller_);
        controller_ = nullptr;
    }

    jb_controller_snapshot snapshot() const {
        jb_controller_snapshot s;
        EXPECT_EQ(jb_controller_get_snapshot(controller_, &s), 0);
        return s;
    }

    template <typename Pred>
    jb_controller_snapshot await(Pred pred, std::chrono::milliseconds limit = 15s) {
        jb_controller_snapshot s{};
        EXPECT_TRUE(wait_for(controller_, pred, &s, limit)) << "last state " << s.state << " error '"
                                                           << s.last_error << "'";
        return s;
    }

    jb_controller_snapshot await_connected() {
        return await([](const jb_controller_snapshot &s) { return s.connected; });
    }

    jb_controller_snapshot await_completed(uint64_t id) {
        return await([id](const jb_controller_snapshot &s) { return s.last_completed_id >= id; });
    }

    sim::Simulator sim_;
    std::string path_;
    jb_controller_config config_{};
    jb_controller *controller_ = nullptr;
};

}  // namespace jb::test

#endif

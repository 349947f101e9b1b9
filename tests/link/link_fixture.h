// A simulator on a real pseudo-terminal and a device handle open on it.
#ifndef JOULEBRAKE_TESTS_LINK_LINK_FIXTURE_H
#define JOULEBRAKE_TESTS_LINK_LINK_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "joulebrake/link.h"
#include "simulator.h"

namespace jb::test {

class LinkTest : public ::testing::Test {
protected:
    explicit LinkTest(sim::Options options = {}) : sim_(std::move(options)) {}

    void SetUp() override {
        ASSERT_EQ(jb_open(&dev_, sim_.path().c_str(), 0), 0);
        sim_.clear_received();
    }
    void TearDown() override { jb_close(dev_); }

    using Bytes = std::vector<uint8_t>;

    sim::Simulator sim_;
    jb_device *dev_ = nullptr;
};

}  // namespace jb::test

#endif

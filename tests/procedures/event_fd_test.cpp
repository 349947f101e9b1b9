// A procedure's event descriptor: readable for its samples and for its end,
// never without a publication, and quiet once it has ended.
#include "poll_fds.h"
#include "procedure_fixture.h"

namespace {

using jb::test::ProcedureTest;
using jb::test::readable;
using namespace std::chrono_literals;

TEST_F(ProcedureTest, ProgressDescriptorWakesForSamplesAndTheEndThenStaysQuiet) {
    EXPECT_EQ(jb_procedure_event_fd(nullptr), -1);
    EXPECT_EQ(jb_procedure_event_ack(nullptr, nullptr), -1);
    connect();
    jb_procedure_description d = description(JB_PROC_DISCHARGE);
    d.discharge.value = 1000;
    d.discharge.cutoff_mv = 5000;
    ASSERT_TRUE(begin(d));
    const int fd = jb_procedure_event_fd(procedure_);
    ASSERT_GE(fd, 0);
    EXPECT_NE(fd, jb_controller_event_fd(controller_));

    // Every wake shows a change; the samples arrive through it.
    uint64_t seen = 0;
    jb_procedure_progress g{};
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (g.samples < 5 && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(readable(fd, 5s)) << "no wake after " << g.samples << " samples";
        uint64_t current = 0;
        ASSERT_EQ(jb_procedure_event_ack(procedure_, &current), 0);
        EXPECT_NE(current, seen) << "a wake without a publication";
        seen = current;
        ASSERT_EQ(jb_procedure_get_progress(procedure_, &g), 0);
        EXPECT_GE(g.update_seq, current);
    }
    ASSERT_GE(g.samples, 5u);

    // The end is a publication of its own, found by the same loop.
    ASSERT_EQ(jb_procedure_cancel(procedure_), 0);
    while (g.running && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(readable(fd, 10s)) << "the end woke nobody";
        ASSERT_EQ(jb_procedure_event_ack(procedure_, nullptr), 0);
        ASSERT_EQ(jb_procedure_get_progress(procedure_, &g), 0);
    }
    EXPECT_FALSE(g.running);
    EXPECT_EQ(g.end_reason, JB_END_CANCELLED);
    EXPECT_FALSE(readable(fd, 300ms)) << "an ended procedure publishes nothing more";
}

}  // namespace

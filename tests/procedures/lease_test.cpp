// The controller's lease: while a procedure holds it, commands from anyone
// else are refused and never reach the wire, but the safe command, which
// ends the run as a cancel does.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "procedure_fixture.h"
#include "wait_until.h"

namespace {

using jb::test::Bytes;
using namespace std::chrono_literals;
using jb::test::ProcedureTest;

// What became of one queued command. On success result is 0, and kind and text say nothing.
struct Refusal {
    int result = 0;
    jb_error_kind kind = JB_ERR_NONE;
    std::string text;
};

// Queues one command under the given token; 0 stands for a caller without a lease. The tests use
// the series resistance because it changes neither the target nor remote control, so it cannot be
// mistaken on the wire for a command of the procedure.
Refusal queue(jb_controller *c, uint64_t lease, jb_command_kind kind) {
    jb_command_request request{};
    request.kind = kind;
    request.series_resistance = 5;
    Refusal r;
    char error[JB_ERROR_TEXT_SIZE] = "";
    uint64_t id = 0;
    r.result = jb_controller_queue_leased(c, lease, &request, &id, &r.kind, error, sizeof error);
    r.text = error;
    return r;
}

// Walks one lease through its states in order: held, broken by a safe command, released.
// jb_controller_lease_state() gives 0, 1 and -1 for these. Each step depends on the one before, so
// the order of the checks matters.
TEST_F(ProcedureTest, TheLeaseAdmitsItsHolderAloneAndSafeFromAnyoneBreaksIt) {
    connect();
    uint64_t lease = 0;
    char error[JB_ERROR_TEXT_SIZE] = "";
    jb_error_kind kind = JB_ERR_NONE;
    ASSERT_EQ(jb_controller_take_lease(controller_, "a test is running", &lease, &kind, error, sizeof error), 0);
    // A token is never 0 here, since 0 is how a caller without a lease presents itself.
    EXPECT_NE(lease, 0u);
    EXPECT_EQ(jb_controller_lease_state(controller_, lease), 0);

    uint64_t second = 0;
    EXPECT_EQ(jb_controller_take_lease(controller_, "another", &second, &kind, error, sizeof error), -1);
    EXPECT_EQ(kind, JB_ERR_BUSY);
    EXPECT_STREQ(error, "busy: a test is running");

    const Refusal other = queue(controller_, 0, JB_CMD_SET_SERIES_RESISTANCE);
    EXPECT_EQ(other.result, -1);
    EXPECT_EQ(other.kind, JB_ERR_BUSY);
    EXPECT_EQ(other.text, "busy: a test is running");
    EXPECT_EQ(queue(controller_, lease + 1, JB_CMD_SET_SERIES_RESISTANCE).result, -1) << "a wrong token";
    EXPECT_EQ(jb_controller_queue_set_remote(controller_, true, nullptr), -1) << "the nine operations too";
    EXPECT_EQ(queue(controller_, lease, JB_CMD_SET_SERIES_RESISTANCE).result, 0);

    uint64_t seq = 0;
    jb_controller_snapshot before;
    // Taken before the safe command, so that its update_seq is older than the change the command
    // makes.
    ASSERT_EQ(jb_controller_get_snapshot(controller_, &before), 0);
    EXPECT_EQ(queue(controller_, 0, JB_CMD_SAFE).result, 0) << "safe is always admitted";
    // With a timeout of 0 the call cannot wait for a later update; the change must already be
    // published when the queueing returns.
    EXPECT_EQ(jb_controller_wait_for_update(controller_, before.update_seq, 0, &seq), 0) << "and published";
    EXPECT_EQ(jb_controller_lease_state(controller_, lease), 1) << "broken";
    // After the break the holder is refused too, with a text of its own, so it can tell a broken
    // lease from one held by someone else.
    const Refusal after = queue(controller_, lease, JB_CMD_SET_SERIES_RESISTANCE);
    EXPECT_EQ(after.kind, JB_ERR_BUSY);
    EXPECT_EQ(after.text, "the lease was broken by a safe command");
    EXPECT_EQ(queue(controller_, lease, JB_CMD_SAFE).result, 0) << "the holder's own safe ending";
    // Breaking does not free the controller. Others stay locked out until the holder releases it,
    // which leaves the holder time to finish its own safe ending.
    EXPECT_EQ(queue(controller_, 0, JB_CMD_SET_SERIES_RESISTANCE).result, -1) << "broken is still held";

    EXPECT_EQ(jb_controller_release_lease(controller_, lease), 0);
    EXPECT_EQ(jb_controller_lease_state(controller_, lease), -1);
    // A token works for one release only; the second finds no lease of that number.
    EXPECT_EQ(jb_controller_release_lease(controller_, lease), -1);
    EXPECT_EQ(queue(controller_, 0, JB_CMD_SET_SERIES_RESISTANCE).result, 0);
    ASSERT_EQ(jb_controller_take_lease(controller_, "again", &second, &kind, error, sizeof error), 0);
    EXPECT_NE(second, lease) << "tokens are not reused";
    // The old token is refused even though a lease is held again, and the call has to cope with
    // null pointers for all its outputs.
    EXPECT_EQ(jb_controller_queue_leased(controller_, lease, nullptr, nullptr, nullptr, nullptr, 0), -1);
}

// A caller hammering the queue from another thread while a discharge runs:
// between the procedure's first command and its last nothing of the
// hammer's is on the wire; a safe command from elsewhere ends the run as
// cancelled, and nothing switches the load on after it.
TEST_F(ProcedureTest, NoCommandFromElsewhereReachesTheWireDuringARunButSafeEndsIt) {
    connect();
    std::atomic<bool> stop{false};
    std::atomic<int> admitted{0}, refused_busy{0}, admitted_after{0};
    std::atomic<bool> ended{false};
    std::thread hammer([&] {
        while (!stop) {
            const Refusal r = queue(controller_, 0, JB_CMD_SET_SERIES_RESISTANCE);
            // ended is set a little after the lease is released, so a command admitted in between
            // still counts under admitted. That counter is therefore not checked; only
            // admitted_after has a meaning.
            if (r.result == 0) (ended ? admitted_after : admitted)++;
            // Only refusals with the procedure's own text are counted, so a refusal for another
            // reason cannot pass for the lease at work.
            if (r.result != 0 && r.kind == JB_ERR_BUSY && r.text == "busy: a capacity test is running")
                refused_busy++;
            std::this_thread::yield();
        }
    });

    jb_procedure_description d = description(JB_PROC_DISCHARGE);
    d.discharge.value = 1000;
    d.discharge.cutoff_mv = 5000;  // never reached
    const bool began = begin(d);
    if (began) {
        EXPECT_TRUE(progress_until([](const jb_procedure_progress &g) { return g.samples > 5; }));
        EXPECT_EQ(jb_controller_queue_safe(controller_, nullptr), 0) << "safe from elsewhere";
    }
    const jb_procedure_result r = began ? finish() : jb_procedure_result{};
    // Set only after finish() has returned, so whatever the hammer counts from here on was
    // admitted after the run.
    ended = true;
    EXPECT_TRUE(jb::test::wait_until([&] { return admitted_after > 0; }, 30s))
        << "the hammer's commands are admitted again after the end";
    stop = true;
    hammer.join();
    ASSERT_TRUE(began);

    EXPECT_EQ(r.end_reason, JB_END_CANCELLED) << jb_end_reason_name(r.end_reason);
    EXPECT_STREQ(r.error, "") << "the record of a cancel";
    EXPECT_TRUE(r.load_safe);
    EXPECT_GT(refused_busy.load(), 0);

    // Read after the join, when the hammer can add nothing more. ends_safe() would not do here,
    // because commands of the hammer may follow the procedure's last one.
    const std::vector<Bytes> commands = jb::test::load_commands(sim_.received());
    const Bytes remote_on{0xBD, 0x01}, off{0xC0, 0x00, 0x00}, remote_off{0xBD, 0x00};
    // The size of the list stands for not found in first and external_safe; both are asserted
    // before use.
    std::size_t first = commands.size(), external_safe = commands.size(), last = 0;
    // The hammer may get commands through before the procedure takes its lease, so the run is
    // counted from its first remote on.
    for (std::size_t k = 0; k < commands.size(); ++k)
        if (commands[k] == remote_on) {
            first = k;
            break;
        }
    ASSERT_LT(first, commands.size()) << "the procedure's remote on";
    // Looks for each load off directly followed by remote off. The first pair is the safe command
    // from outside; last ends on the final pair, the end of the run. If there is just one pair, it
    // serves as both. With pairs at 4 and 6, external_safe is 4 and last is 7.
    for (std::size_t k = first; k + 1 < commands.size(); ++k)
        if (commands[k] == off && commands[k + 1] == remote_off) {
            if (external_safe == commands.size()) external_safe = k;
            last = k + 1;
        }
    ASSERT_LT(external_safe, commands.size()) << "the safe pair";
    for (std::size_t k = first; k <= last; ++k)
        EXPECT_NE(commands[k][0], 0xDC) << "a series command of the hammer at " << k << " during the run";
    // After the safe command the procedure may repeat the safe pair but must not turn remote on or
    // set a target other than 0. Such a command would switch on a load that somebody has just made
    // safe.
    for (std::size_t k = external_safe; k <= last; ++k) {
        EXPECT_NE(commands[k], remote_on) << "remote switched on after the safe command";
        EXPECT_FALSE(commands[k][0] == 0xC0 && commands[k] != off) << "a target after the safe command";
    }
}

}  // namespace

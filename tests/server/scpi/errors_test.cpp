// The error queue's order and overflow, the error string's form, and the
// status bit each class of error sets.
#include "errors.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using jb::scpi::Error;
using jb::scpi::ErrorQueue;
using jb::scpi::format_error;

// Errors leave in the order they came. Popping an empty queue is allowed and yields code 0, so a
// reader can go on until it sees "No error" without asking for the count first.
TEST(ErrorQueue, GivesOldestFirstThenNoError) {
    ErrorQueue queue;
    queue.push({-113, "FOO"});
    queue.push({-222, "too much"});
    EXPECT_EQ(queue.count(), 2u);
    EXPECT_EQ(format_error(queue.pop()), "-113,\"Undefined header;FOO\"");
    EXPECT_EQ(format_error(queue.pop()), "-222,\"Data out of range;too much\"");
    EXPECT_EQ(format_error(queue.pop()), "0,\"No error\"");
    EXPECT_EQ(queue.count(), 0u);
}

TEST(ErrorQueue, FullQueueEndsInOverflowAndKeepsTheOldest) {
    ErrorQueue queue;
    // Forty errors are more than the queue holds, and the running number as detail shows which of
    // them survived.
    for (int i = 0; i < 40; ++i) queue.push({-102, std::to_string(i)});
    ASSERT_EQ(queue.count(), ErrorQueue::kCapacity);
    EXPECT_EQ(queue.pop().detail, "0");
    // Entry 0 is gone already and the last slot holds the overflow mark, so the originals to check
    // run from 1 to kCapacity - 2.
    for (std::size_t i = 1; i + 1 < ErrorQueue::kCapacity; ++i)
        EXPECT_EQ(queue.pop().detail, std::to_string(i));
    EXPECT_EQ(queue.pop().code, -350);
    EXPECT_EQ(queue.count(), 0u);
}

// The boundary of the test above: the error that fills the last slot must stay itself, and the
// next one is what turns that slot into -350.
TEST(ErrorQueue, ExactlyFullIsNoOverflow) {
    ErrorQueue queue;
    for (std::size_t i = 0; i < ErrorQueue::kCapacity; ++i) queue.push({-102, {}});
    for (std::size_t i = 0; i < ErrorQueue::kCapacity; ++i) EXPECT_EQ(queue.pop().code, -102);
}

TEST(ErrorString, DoublesQuotesHidesUnprintableBytesAndStaysWithin255) {
    // The quote in the detail is doubled, while the bytes 01 and C3 become one question mark each.
    // The backslash between the expected question marks keeps the compiler from reading a
    // trigraph.
    EXPECT_EQ(format_error({-102, "at '\"x\x01\xC3'"}), "-102,\"Syntax error;at '\"\"x?\?'\"");
    const std::string long_text = format_error({-102, std::string(1000, '"')});
    // The code and its comma stand before the opening quote. The length from there, less the two
    // enclosing quotes, is what the limit of 255 applies to.
    const std::size_t opening = long_text.find('"');
    EXPECT_LE(long_text.size() - opening - 2, 255u);
    EXPECT_EQ(long_text.back(), '"');
    // Behind the 13 characters of "Syntax error;" there are just doubled quotes, so an odd
    // remainder would mean that the cut fell inside a pair.
    EXPECT_EQ((long_text.size() - opening - 2 - std::string("Syntax error;").size()) % 2, 0u)
        << "never half of a doubled quote";
    EXPECT_EQ(format_error({201, "set failed: read timed out"}),
              "201,\"Load did not answer;set failed: read timed out\"");
}

// The class follows from the hundreds of a negative code: -1xx, -2xx and -3xx have a bit each.
// Positive codes share the bit of -3xx, and code 0 sets none.
TEST(ErrorClasses, SetTheirEventStatusBits) {
    EXPECT_EQ(jb::scpi::event_status_bit(-113), 0x20) << "command error";
    EXPECT_EQ(jb::scpi::event_status_bit(-222), 0x10) << "execution error";
    EXPECT_EQ(jb::scpi::event_status_bit(-350), 0x08) << "device-dependent error";
    EXPECT_EQ(jb::scpi::event_status_bit(-363), 0x08);
    EXPECT_EQ(jb::scpi::event_status_bit(201), 0x08) << "this instrument's own errors are device-dependent";
    EXPECT_EQ(jb::scpi::event_status_bit(0), 0);
}

// Refusals that SCPI has a number for get the standard negative one; failures of the link or the
// device get positive numbers of this instrument.
TEST(ErrorKinds, MapToScpiNumbers) {
    EXPECT_EQ(jb::scpi::code_for_error_kind(JB_ERR_LIMIT), -222);
    EXPECT_EQ(jb::scpi::code_for_error_kind(JB_ERR_BUSY), -221);
    EXPECT_EQ(jb::scpi::code_for_error_kind(JB_ERR_ARGUMENT), -224);
    EXPECT_EQ(jb::scpi::code_for_error_kind(JB_ERR_TIMEOUT), 201);
    EXPECT_EQ(jb::scpi::code_for_error_kind(JB_ERR_IO), 202);
    EXPECT_EQ(jb::scpi::code_for_error_kind(JB_ERR_NOT_CONNECTED), 210);
    EXPECT_EQ(jb::scpi::code_for_error_kind(JB_ERR_RESOURCE), 220);
}

}  // namespace

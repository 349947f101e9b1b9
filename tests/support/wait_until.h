// Waiting for a condition with a generous deadline instead of a guessed sleep.
#ifndef JOULEBRAKE_TESTS_SUPPORT_WAIT_UNTIL_H
#define JOULEBRAKE_TESTS_SUPPORT_WAIT_UNTIL_H

#include <chrono>
#include <thread>

namespace jb::test {

template <typename Predicate>
bool wait_until(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace jb::test

#endif

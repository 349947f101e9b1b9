// How a command gives up: a message for stderr and the exit status that goes
// with it. Thrown, so that the destructors on the way out (the controller's
// above all, which leaves the load safe) run on every failure path.
#ifndef JOULEBRAKE_HOST_FAILURE_H
#define JOULEBRAKE_HOST_FAILURE_H

#include <stdexcept>
#include <string>

namespace jb::host {

inline constexpr int kExitFailure = 1;  // the device, the link or the host refused
inline constexpr int kExitUsage = 2;    // the command line itself is wrong

class Failure : public std::runtime_error {
public:
    Failure(int status, const std::string &message) : std::runtime_error(message), status_(status) {}
    int status() const noexcept { return status_; }

private:
    int status_;
};

[[noreturn]] inline void fail(const std::string &message) {
    throw Failure(kExitFailure, message);
}
[[noreturn]] inline void usage_fail(const std::string &message) {
    throw Failure(kExitUsage, message);
}

}  // namespace jb::host

#endif

// The controller session behind watch and discharge.
#include "session.h"

#include <algorithm>
#include <cstdio>

#include "failure.h"
#include "port_holders.h"

namespace jb::cli {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Long enough for any one exchange and its retries.
constexpr milliseconds kCommandAllowance{3000};
// After a lost link the controller tries again sooner than its default, so a
// replugged load is made safe quickly.
constexpr int32_t kReconnectDelayMs = 1000;

// Negative waits become 0 and anything above INT32_MAX is held there, so the narrowing cast cannot
// wrap. For example -5 ms gives 0, and 100 ms stays 100.
int32_t wait_ms(milliseconds timeout) {
    return static_cast<int32_t>(std::clamp<milliseconds::rep>(timeout.count(), 0, INT32_MAX));
}

}  // namespace

// The member strings are filled first because config_ gets pointers into them. Those pointers must
// stay valid while the controller runs, so port_ and the roots are not to be changed after this.
Session::Session(const CommonOptions &options, uint32_t poll_interval_ms, StopSignals &signals)
    : signals_(signals), port_(options.port), sysfs_root_(options.sysfs_root), dev_root_(options.dev_root) {
    jb_controller_config_init(&config_);
    config_.port_path = port_.c_str();  // a serial: name is looked for again at each attempt
    config_.sysfs_root = root_or_default(sysfs_root_);
    config_.dev_root = root_or_default(dev_root_);
    config_.open_delay_ms = options.open_delay_ms;
    // Capped before the cast, since the configuration field is signed: 4000000000 becomes
    // 2147483647 instead of a negative interval.
    config_.poll_interval_ms = static_cast<int32_t>(std::min<uint32_t>(poll_interval_ms, INT32_MAX));
    config_.reconnect_delay_ms = kReconnectDelayMs;
    config_.safe_on_stop = true;
    if (jb_controller_start(&controller_, &config_) != 0) fail("cannot start the controller for " + port_);
    // connect() and next() read snapshot_ before refreshing it, so they need a real copy with its
    // update_seq from the start.
    jb_controller_get_snapshot(controller_, &snapshot_);
}

// The body runs before the members are destroyed, so the strings the controller borrows still
// exist while it stops.
Session::~Session() {
    jb_controller_stop(controller_);
}

// Checks the copy already held before waiting, and looks at the connection before the signals, so
// a link that is up counts as success even if a stop signal is pending.
bool Session::connect() {
    // Short waits, so that Ctrl-C during a slow first attempt is seen promptly.
    for (;;) {
        if (snapshot_.connected) return true;
        if (signals_.received() != 0) return false;
        // An attempt has been made and there is still no link, so the command ends here with an
        // explanation. Waiting through a lost link is only for sessions that have been connected
        // once.
        if (snapshot_.connect_attempts > 0) {
            const std::string text = port_ + ": " + snapshot_.last_error;
            fail(explain_refusal(text, snapshot_.last_error_kind, port_));
        }
        next(milliseconds(100));
    }
}

// The wait compares against the update_seq of the copy held, so something published since that
// copy need not be waited for. Its result is ignored: after a timeout a fresh copy is taken all
// the same. The returned reference is to snapshot_, which the next refresh overwrites.
const jb_controller_snapshot &Session::next(milliseconds timeout) {
    jb_controller_wait_for_update(controller_, snapshot_.update_seq, wait_ms(timeout), nullptr);
    jb_controller_get_snapshot(controller_, &snapshot_);
    return snapshot_;
}

bool Session::first_report() {
    // The first report comes from a poll, so one poll interval is added to the allowance: at 500
    // ms the deadline is 3500 ms away.
    const auto deadline = Clock::now() + kCommandAllowance + milliseconds(config_.poll_interval_ms);
    while (!(snapshot_.has_app_state && snapshot_.app_state.has_report)) {
        if (signals_.received() != 0) return false;
        // A dropped link fails at once, without using up the rest of the deadline.
        if (!snapshot_.connected || Clock::now() > deadline)
            fail(port_ + ": no report from the load: " + last_failure());
        next(milliseconds(100));
    }
    return true;
}

// Queues the safe command, then waits for that command's id to complete. Only a completed command
// with result 0 yields safe. A refused queue, a failed command and a passed limit all yield
// not_confirmed.
Session::SafeOutcome Session::make_safe() {
    // Taken before queueing, so that a signal counted during the wait is told apart from the one
    // that led here.
    const unsigned stop_count = signals_.count();
    uint64_t id = 0;
    if (jb_controller_queue_safe(controller_, &id) != 0) return SafeOutcome::not_confirmed;
    milliseconds limit = kCommandAllowance;
    // The copy held may be older than the link's present state, and that state decides how long to
    // wait.
    jb_controller_get_snapshot(controller_, &snapshot_);
    if (!snapshot_.connected) {
        limit += reconnect_allowance();
        // The limit is rounded up to whole seconds, so the message never promises less than the
        // real wait: 9000 ms prints 9, 9001 ms prints 10.
        std::fprintf(stderr,
                     "joulebrake: %s: waiting up to %lld s for the load to come back to switch it off "
                     "(Ctrl-C again gives up)\n",
                     port_.c_str(), static_cast<long long>((limit.count() + 999) / 1000));
    }
    if (wait_for_completion(id, limit, stop_count)) {
        return snapshot_.last_command_result == 0 ? SafeOutcome::safe : SafeOutcome::not_confirmed;
    }
    return signals_.count() != stop_count ? SafeOutcome::gave_up : SafeOutcome::not_confirmed;
}

const char *load_state_text(Session::SafeOutcome outcome) {
    // not_confirmed leaves the switch for the last return, which therefore also answers for a
    // value outside the enum. The fallback is the warning, never the text for a safe load.
    switch (outcome) {
    case Session::SafeOutcome::safe: return "off, remote released";
    case Session::SafeOutcome::gave_up:
        return "NOT CONFIRMED OFF (gave up waiting): switch it off at its front panel";
    case Session::SafeOutcome::not_confirmed: break;
    }
    return "NOT CONFIRMED OFF: switch it off at its front panel";
}

std::string Session::unsafe_message(SafeOutcome outcome) const {
    return std::string("load ") + load_state_text(outcome) + " (" + last_failure() + ")";
}

// A failed command's own text comes first because it is closer to the cause than the link's latest
// error. The text is used only with a non-zero result.
std::string Session::last_failure() const {
    if (snapshot_.last_command_result != 0 && snapshot_.last_command_error[0] != '\0')
        return snapshot_.last_command_error;
    if (snapshot_.last_error[0] != '\0') return snapshot_.last_error;
    return "no answer from the load";
}

// Refreshes the copy first, so a command that has already run returns true even with no time left.
// Without a stop_count, signals do not end the wait.
bool Session::wait_for_completion(uint64_t id, milliseconds limit, std::optional<unsigned> stop_count) {
    const auto deadline = Clock::now() + limit;
    jb_controller_get_snapshot(controller_, &snapshot_);
    // Compares with less-than, so completion of a later command also ends the wait if this one's
    // id was never seen in a snapshot.
    while (snapshot_.last_completed_id < id) {
        if (stop_count && signals_.count() != *stop_count) return false;
        // The cast drops fractions, so less than 1 ms left counts as expired and the loop does not
        // spin on zero-length waits.
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        if (left <= milliseconds(0)) return false;
        // Short waits, so that the next stop signal is seen promptly.
        next(std::min(left, milliseconds(100)));
    }
    return true;
}

// Covers one pause before reconnecting, the delay after opening and one exchange. With an open
// delay of 2000 ms that is 1000 + 2000 + 3000 = 6000 ms, which make_safe adds to its own 3000.
milliseconds Session::reconnect_allowance() const {
    return milliseconds(config_.reconnect_delay_ms) + milliseconds(config_.open_delay_ms) + kCommandAllowance;
}

}  // namespace jb::cli

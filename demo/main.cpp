// joulebrake-demo: starts a controller on a port, waits for the connection,
// switches the load on at 250 mA, prints the outcome and the measurement,
// and shuts down safely.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "joulebrake/controller.h"

namespace {

constexpr const char *kHelp =
    "Connects to the electronic load on PORT (waiting up to five seconds), switches it on\n"
    "at 250 mA in constant-current mode, prints the outcome and the measurement, then\n"
    "switches the load off and releases remote control.\n"
    "Exit status: 0 the command ran, 1 no connection or the command refused, 2 usage.\n";

// Twenty checks, each followed by a 250 ms pause while there is no connection, give 20 * 250 =
// 5000 ms: the five seconds that the help text promises. Change the three together.
constexpr int kConnectionChecks = 20;
constexpr long kCheckIntervalMs = 250;
// Bounds one wait, not the whole command: wait_for_completion starts another wait when this one
// runs out.
constexpr int32_t kCompletionWaitMs = 2000;
constexpr long kFinishPauseMs = 400;
constexpr uint32_t kLoadOnCurrentMa = 250;

// Splits the time because tv_nsec must stay below one second: 1500 ms becomes 1 s and 500000000
// ns, 250 ms becomes 0 s and 250000000 ns.
void sleep_ms(long ms) {
    const timespec pause{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&pause, nullptr);  // an interrupted pause is not resumed
}

void print_progress(int check, const jb_controller_snapshot &s) {
    std::printf("[%02d] state=%s connected=%s pending=%zu error=%s\n", check,
                jb_controller_connection_state_name(s.state), s.connected ? "yes" : "no", s.pending_commands,
                s.last_error[0] != '\0' ? s.last_error : "-");
    // Flushed on each check so that progress shows at once even when stdout is a pipe or a file.
    std::fflush(stdout);
}

// For errors after a successful start: stops the controller and returns the exit status, so main
// can leave with a single return.
int fail(jb_controller *controller, const char *message) {
    std::fputs(message, stderr);
    jb_controller_stop(controller);
    return 1;
}

// Waits, without an overall limit, until the command has run; false when
// waiting or copying failed.
bool wait_for_completion(jb_controller *controller, uint64_t id, jb_controller_snapshot &s) {
    for (;;) {
        // Waits for a change from the snapshot in s, so the caller must pass one already filled.
        // Only a negative result is an error; a timeout goes on to a fresh snapshot and another
        // round.
        if (jb_controller_wait_for_update(controller, s.update_seq, kCompletionWaitMs, nullptr) < 0) {
            std::fputs("wait for update failed\n", stderr);
            return false;
        }
        if (jb_controller_get_snapshot(controller, &s) != 0) {
            std::fputs("snapshot failed\n", stderr);
            return false;
        }
        // Not a test for equality: a snapshot that already shows a later id must end the wait too.
        if (s.last_completed_id >= id) return true;
    }
}

}  // namespace

int main(int argc, char **argv) {
    // Must come before the check for unknown options, which would reject -h and --help for their
    // leading dash.
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf("usage: %s PORT\n%s", argv[0], kHelp);
        return 0;
    }
    // A port name never starts with '-': that is an option this program does not know.
    const char *unexpected = argc > 2 ? argv[2] : argc == 2 && argv[1][0] == '-' ? argv[1] : nullptr;
    if (argc < 2 || unexpected != nullptr) {
        if (unexpected != nullptr)
            std::fprintf(stderr, "%s: unexpected argument '%s'\n", argv[0], unexpected);
        std::fprintf(stderr, "usage: %s /dev/ttyACM0\n", argv[0]);
        return 2;
    }
    jb_controller_config config;
    // Fills in the defaults, so it has to precede the assignments below.
    jb_controller_config_init(&config);
    config.port_path = argv[1];
    config.poll_interval_ms = 500;
    config.reconnect_delay_ms = 1500;

    jb_controller *controller = nullptr;
    if (jb_controller_start(&controller, &config) != 0) {
        std::fputs("controller start failed\n", stderr);
        return 1;
    }

    // Filled by the first check of the loop; its last state is later the starting point for
    // wait_for_completion.
    jb_controller_snapshot s;
    bool connected = false;
    for (int check = 0; check < kConnectionChecks && !connected; ++check) {
        if (jb_controller_get_snapshot(controller, &s) != 0) return fail(controller, "snapshot failed\n");
        print_progress(check, s);
        connected = s.connected;
        if (!connected) sleep_ms(kCheckIntervalMs);
    }
    if (!connected) return fail(controller, "device did not connect in time\n");

    uint64_t id = 0;
    if (jb_controller_queue_load_on(controller, JB_MODE_CURRENT, kLoadOnCurrentMa, &id) != 0)
        return fail(controller, "queue load-on failed\n");
    std::printf("queued command id=%" PRIu64 "\n", id);
    std::fflush(stdout);

    if (wait_for_completion(controller, id, s)) {
        std::printf("command result=%d completed=%" PRIu64 " state=%s\n", s.last_command_result,
                    s.last_completed_id, jb_controller_connection_state_name(s.state));
        // The report is read only when both flags are set, since a command can complete with no
        // measurement to show.
        if (s.has_app_state && s.app_state.has_report) {
            const jb_report &r = s.app_state.last_report;
            std::printf("I=%.3f A V=%.3f V remote=%s status=%u\n", r.current_ma / 1000.0, r.voltage_mv / 1000.0,
                        r.remote ? "on" : "off", static_cast<unsigned>(r.status));
        }
        std::fflush(stdout);
    }

    // Queuing does not wait for the command to run, so the pause gives it time before the stop.
    jb_controller_queue_safe(controller, nullptr);
    sleep_ms(kFinishPauseMs);
    jb_controller_stop(controller);
    return 0;
}

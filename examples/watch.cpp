// watch: prints each new measurement of an electronic load until Ctrl-C.
//
//   watch PORT [OPEN_DELAY_MS]
//
// The C++ twin of watch.c: the same behaviour, with the controller owned by
// a std::unique_ptr whose deleter stops it (load off, then remote off).
#include <signal.h>

#include <charconv>
#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>

#include "joulebrake/controller.h"

namespace {

// The main loop waits at most this long, so it sees a stop request soon.
constexpr int32_t kWaitStepMs = 200;

volatile std::sig_atomic_t stop_requested = 0;

void request_stop(int) {
    stop_requested = 1;
}

// The handler only sets a flag, so any thread may take the signal: the
// library resumes the reads, writes and sleeps that a signal interrupts.
bool install_stop_handler() {
    struct sigaction action {};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGINT, &action, nullptr) == 0 && sigaction(SIGTERM, &action, nullptr) == 0;
}

std::optional<int32_t> parse_delay(std::string_view text) {
    int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value < 0) return std::nullopt;
    return value;
}

struct ControllerStop {
    void operator()(jb_controller *controller) const noexcept { jb_controller_stop(controller); }
};
using ControllerPtr = std::unique_ptr<jb_controller, ControllerStop>;

bool same_report(const jb_report &a, const jb_report &b) {
    return a.current_ma == b.current_ma && a.voltage_mv == b.voltage_mv && a.aux == b.aux &&
           a.remote == b.remote && a.status == b.status;
}

void print_measurement(const jb_controller_snapshot &s) {
    const jb_report &r = s.app_state.last_report;
    char status[64];
    jb_status_string(r.status, status, sizeof status);
    std::printf("poll %" PRIu64 ": I=%.3f A V=%.3f V P=%.3f W remote=%s status=%s\n", s.polls_ok,
                r.current_ma / 1000.0, r.voltage_mv / 1000.0, jb_report_power_mw(&r) / 1000.0,
                r.remote ? "on" : "off", status);
    std::fflush(stdout);
}

// Tells the user on stderr when the link comes up or goes down.
void print_connection(const jb_controller_snapshot &s, bool &was_connected) {
    if (s.connected && !was_connected)
        std::fprintf(stderr, "connected to %s\n", s.port_path);
    else if (!s.connected && was_connected)
        std::fprintf(stderr, "connection lost: %s\n", s.last_error);
    was_connected = s.connected;
}

}  // namespace

int main(int argc, char **argv) {
    jb_controller_config config;
    jb_controller_config_init(&config);
    const std::optional<int32_t> delay = argc == 3 ? parse_delay(argv[2]) : config.open_delay_ms;
    if (argc < 2 || argc > 3 || !delay) {
        std::fprintf(stderr, "usage: %s PORT [OPEN_DELAY_MS]\n", argv[0]);
        return 2;
    }
    config.port_path = argv[1];
    config.open_delay_ms = *delay;
    config.safe_on_stop = true;  // at stop: load off, then remote off

    if (!install_stop_handler()) {
        std::perror("sigaction");
        return 1;
    }
    jb_controller *started = nullptr;
    if (jb_controller_start(&started, &config) != 0) {
        std::fputs("controller start failed\n", stderr);
        return 1;
    }
    ControllerPtr controller(started);

    jb_controller_snapshot s;
    jb_controller_get_snapshot(controller.get(), &s);
    bool was_connected = false;
    uint64_t printed_polls = 0;
    std::optional<jb_report> printed_report;
    while (stop_requested == 0) {
        const int waited =
            jb_controller_wait_for_update(controller.get(), s.update_seq, kWaitStepMs, nullptr);
        if (waited < 0) break;
        if (waited == 1) continue;  // no change within the step: look at the flag again
        jb_controller_get_snapshot(controller.get(), &s);
        print_connection(s, was_connected);
        if (!s.has_app_state || !s.app_state.has_report) continue;
        if (printed_report && s.polls_ok == printed_polls &&
            same_report(*printed_report, s.app_state.last_report))
            continue;
        print_measurement(s);
        printed_polls = s.polls_ok;
        printed_report = s.app_state.last_report;
    }
    controller.reset();  // stops the controller: load off, then remote off
    std::fputs("stopped\n", stderr);
    return 0;
}

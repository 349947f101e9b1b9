/*
 * watch: prints each new measurement of an electronic load until Ctrl-C.
 *
 *   watch PORT [OPEN_DELAY_MS]
 *
 * A controller connects to the load on PORT (and reconnects after a drop);
 * every poll it completes prints one line. When the first connection fails,
 * the program prints the reason and ends with status 1. SIGINT or SIGTERM stops the
 * controller, which leaves the load off and remote control released.
 * OPEN_DELAY_MS is the pause after opening the port (default 2200, for
 * boards that reset when the port opens; 0 suits the simulator).
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <inttypes.h>
#include <signal.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "joulebrake/controller.h"

/* The main loop waits at most this long, so it sees a stop request soon. */
#define WAIT_STEP_MS 200

static volatile sig_atomic_t stop_requested = 0;

static void request_stop(int signal_number) {
    (void)signal_number;
    stop_requested = 1;
}

/* The handler only sets a flag, so any thread may take the signal: the
 * library resumes the reads, writes and sleeps that a signal interrupts. */
static int install_stop_handler(void) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGINT, &action, NULL) != 0 || sigaction(SIGTERM, &action, NULL) != 0) return -1;
    return 0;
}

static int parse_delay(const char *text, int32_t *delay_ms) {
    char *end = NULL;
    errno = 0;
    const long value = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 0 || value > INT32_MAX) return -1;
    *delay_ms = (int32_t)value;
    return 0;
}

static bool same_report(const jb_report *a, const jb_report *b) {
    return a->current_ma == b->current_ma && a->voltage_mv == b->voltage_mv && a->aux == b->aux &&
           a->remote == b->remote && a->status == b->status;
}

static void print_measurement(const jb_controller_snapshot *s) {
    const jb_report *r = &s->app_state.last_report;
    char status[64];
    jb_status_string(r->status, status, sizeof status);
    printf("poll %" PRIu64 ": I=%.3f A V=%.3f V P=%.3f W remote=%s status=%s\n", s->polls_ok,
           r->current_ma / 1000.0, r->voltage_mv / 1000.0, jb_report_power_mw(r) / 1000.0,
           r->remote ? "on" : "off", status);
    fflush(stdout);
}

/* Tells the user on stderr when the link comes up or goes down. */
static void print_connection(const jb_controller_snapshot *s, bool *was_connected) {
    if (s->connected && !*was_connected)
        fprintf(stderr, "connected to %s\n", s->port_path);
    else if (!s->connected && *was_connected)
        fprintf(stderr, "connection lost: %s\n", s->last_error);
    *was_connected = s->connected;
}

int main(int argc, char **argv) {
    jb_controller_config config;
    jb_controller_config_init(&config);
    if (argc < 2 || argc > 3 || (argc == 3 && parse_delay(argv[2], &config.open_delay_ms) != 0)) {
        fprintf(stderr, "usage: %s PORT [OPEN_DELAY_MS]\n", argv[0]);
        return 2;
    }
    config.port_path = argv[1];
    config.safe_on_stop = true; /* at stop: load off, then remote off */

    if (install_stop_handler() != 0) {
        perror("sigaction");
        return 1;
    }
    jb_controller *controller = NULL;
    if (jb_controller_start(&controller, &config) != 0) {
        fputs("controller start failed\n", stderr);
        return 1;
    }

    jb_controller_snapshot s;
    jb_controller_get_snapshot(controller, &s);
    /* The first attempt either connects or fails; a failure (a wrong port, no
     * permission, not the load) ends the program with its reason rather than
     * leaving it waiting in silence. Later drops are ridden out. */
    while (!stop_requested && s.connect_attempts == 0) {
        if (jb_controller_wait_for_update(controller, s.update_seq, WAIT_STEP_MS, NULL) < 0) break;
        jb_controller_get_snapshot(controller, &s);
    }
    if (!stop_requested && !s.connected) {
        fprintf(stderr, "%s: %s\n", config.port_path, s.last_error);
        jb_controller_stop(controller);
        return 1;
    }
    bool was_connected = false;
    bool has_printed = false;
    uint64_t printed_polls = 0;
    jb_report printed_report;
    memset(&printed_report, 0, sizeof printed_report);
    while (!stop_requested) {
        const int waited = jb_controller_wait_for_update(controller, s.update_seq, WAIT_STEP_MS, NULL);
        if (waited < 0) break;
        if (waited == 1) continue; /* no change within the step: look at the flag again */
        jb_controller_get_snapshot(controller, &s);
        print_connection(&s, &was_connected);
        if (!s.has_app_state || !s.app_state.has_report) continue;
        if (has_printed && s.polls_ok == printed_polls &&
            same_report(&s.app_state.last_report, &printed_report))
            continue;
        print_measurement(&s);
        has_printed = true;
        printed_polls = s.polls_ok;
        printed_report = s.app_state.last_report;
    }

    jb_controller_stop(controller);
    fputs("stopped\n", stderr);
    return 0;
}

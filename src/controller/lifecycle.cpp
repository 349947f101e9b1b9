// The controller's settings, starting and stopping, and the early wake of
// its reconnection.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>

#include "../common/text.h"
#include "controller_internal.h"

extern "C" {

void jb_controller_config_init(jb_controller_config *config) {
    if (config == nullptr) return;
    std::memset(config, 0, sizeof *config);
    config->open_delay_ms = kDefaultOpenDelayMs;
    config->poll_interval_ms = kDefaultPollIntervalMs;
    config->reconnect_delay_ms = kDefaultReconnectDelayMs;
    config->queue_capacity = kDefaultQueueCapacity;
    config->safe_on_stop = true;
}

int jb_controller_start(jb_controller **out, const jb_controller_config *config) {
    if (out == nullptr) return -1;
    if (config == nullptr || config->port_path == nullptr || config->port_path[0] == '\0') return -1;
    *out = nullptr;

    std::unique_ptr<jb_controller> c(new (std::nothrow) jb_controller);
    if (!c) return -1;
    c->config = *config;
    c->queue_capacity = config->queue_capacity != 0 ? config->queue_capacity : kDefaultQueueCapacity;
    const std::size_t asked = config->outcome_capacity != 0 ? config->outcome_capacity : 2 * c->queue_capacity;
    c->outcome_capacity = std::max(asked, c->queue_capacity + 1);
    c->queue.reset(new (std::nothrow) jb_command[c->queue_capacity]());
    c->outcomes.reset(new (std::nothrow) jb_command_outcome[c->outcome_capacity]());
    if (!c->queue || !c->outcomes || !c->events.open()) return -1;

    c->snapshot.running = true;
    c->snapshot.state = JB_CONN_CONNECTING;
    jb::detail::copy_text(c->snapshot.port_path, config->port_path);
    c->next_connect_ms = jb_now_ms();
    c->next_poll_ms = jb_deadline_after(jb_now_ms(), config->poll_interval_ms);

    try {
        c->thread = std::thread(jb_controller_thread_main, c.get());
    } catch (const std::system_error &) {
        return -1;
    }
    *out = c.release();
    return 0;
}

int jb_controller_reconnect_now(jb_controller *controller) {
    if (controller == nullptr) return -1;
    std::lock_guard lock(controller->mutex);
    if (controller->snapshot.state == JB_CONN_RECONNECT_WAIT) {
        controller->next_connect_ms = jb_now_ms();
        controller->cond.notify_all();
    } else if (controller->snapshot.state == JB_CONN_CONNECTING) {
        controller->connect_again = true;  // the port may have come after this attempt looked
    }
    return 0;
}

void jb_controller_stop(jb_controller *controller) {
    if (controller == nullptr) return;
    {
        std::lock_guard lock(controller->mutex);
        controller->stop_requested = true;
        controller->cond.notify_all();
    }
    // The worker finishes the device operation under way, drops the pending
    // commands, publishes the stopped state, makes an open device safe when
    // configured and closes it.
    controller->thread.join();
    {
        // Threads woken by the last publication leave their waits before the
        // record they wait on goes away.
        std::unique_lock lock(controller->mutex);
        controller->worker_ended = true;
        controller->cond.notify_all();
        controller->cond.wait(lock, [controller] { return controller->waiters == 0; });
    }
    delete controller;
}

}  // extern "C"

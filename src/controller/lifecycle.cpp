// Starting and stopping a controller.
#include <cstdio>
#include <memory>
#include <new>
#include <system_error>

#include "controller_internal.h"

namespace {
constexpr std::size_t kDefaultQueueCapacity = 32;
}

extern "C" {

int jb_controller_start(jb_controller **out, const jb_controller_config *config) {
    if (out == nullptr) return -1;
    if (config == nullptr || config->port_path == nullptr || config->port_path[0] == '\0') return -1;
    *out = nullptr;

    std::unique_ptr<jb_controller> c(new (std::nothrow) jb_controller);
    if (!c) return -1;
    c->config = *config;
    c->queue_capacity = config->queue_capacity != 0 ? config->queue_capacity : kDefaultQueueCapacity;
    c->queue.reset(new (std::nothrow) jb_command[c->queue_capacity]());
    if (!c->queue) return -1;

    c->snapshot.running = true;
    c->snapshot.state = JB_CONN_CONNECTING;
    std::snprintf(c->snapshot.port_path, sizeof c->snapshot.port_path, "%s", config->port_path);
    c->next_connect_ms = jb_now_ms();
    c->next_poll_ms = jb_deadline_after(jb_now_ms(), config->poll_interval_ms);

    try {
        c->thread = std::thread(jb_controller_thread_main, c.get());
    } catch (const std::system_error &) {
        return -1;
    }
    c->thread_started = true;
    *out = c.release();
    return 0;
}

void jb_controller_stop(jb_controller *controller) {
    if (controller == nullptr) return;
    {
        std::lock_guard lock(controller->mutex);
        controller->stop_requested = true;
        controller->cond.notify_all();
    }
    // The worker finishes the device operation under way, publishes the
    // stopped state, makes an open device safe when configured and closes it.
    if (controller->thread_started) controller->thread.join();
    delete controller;
}

}  // extern "C"

// The worker thread: connect, reconnect, run queued commands, poll reports.
// It holds the mutex while it decides and publishes, and releases it around
// every operation that talks to the device.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "controller_internal.h"

namespace {

using Lock = std::unique_lock<std::mutex>;

constexpr std::size_t kTextSize = 256;

void copy_text(char (&dest)[kTextSize], const char *text) { std::snprintf(dest, sizeof dest, "%s", text); }

// Waits until the deadline, a broadcast or a spurious wake-up: all three
// lead back to the stop check with every condition evaluated afresh.
void timed_wait(jb_controller *c, Lock &lock, uint64_t deadline, uint64_t now) {
    int64_t wait_ms = static_cast<int32_t>(static_cast<uint32_t>(deadline - now));
    if (wait_ms < 0) wait_ms = 0;
    const uint64_t wake_ms = jb_now_ms() + static_cast<uint64_t>(wait_ms);
    c->cond.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::milliseconds(wake_ms)));
}

// Drops the link; the text is copied before the app that may own it is closed.
void jb_disconnect_locked(jb_controller *c, Lock &lock, const char *text) {
    jb_app *app = c->app;
    c->app = nullptr;
    const bool was_connected = c->snapshot.connected;
    c->snapshot.connected = false;
    c->snapshot.state = c->stop_requested ? JB_CONN_STOPPED : JB_CONN_RECONNECT_WAIT;
    if (text != nullptr && text[0] != '\0') jb_snapshot_set_error_locked(c, "%s", text);
    if (was_connected) ++c->snapshot.disconnects;
    c->next_connect_ms = jb_deadline_after(jb_now_ms(), c->config.reconnect_delay_ms);
    jb_publish_locked(c);
    lock.unlock();
    jb_app_close(app);  // no safe command: the link is gone or unreliable
    lock.lock();
}

void stop_sequence(jb_controller *c, Lock &lock) {
    jb_app *app = c->app;
    c->app = nullptr;
    c->snapshot.running = false;
    c->snapshot.connected = false;
    c->snapshot.state = JB_CONN_STOPPED;
    jb_publish_locked(c);
    lock.unlock();
    if (app != nullptr) {
        jb_report scratch;
        if (c->config.safe_on_stop) jb_app_safe(app, &scratch);
        jb_app_close(app);
    }
}

// Every branch returns with the mutex held.
void connection_branch(jb_controller *c, Lock &lock) {
    const uint64_t now = jb_now_ms();
    if (now < c->next_connect_ms) {
        timed_wait(c, lock, c->next_connect_ms, now);
        return;
    }
    c->snapshot.state = JB_CONN_CONNECTING;
    c->snapshot.connected = false;
    jb_publish_locked(c);
    lock.unlock();

    char reason[kTextSize] = "";
    jb_app *app = nullptr;
    const int result = jb_app_open_with_error(&app, c->config.port_path, c->config.open_delay_ms, reason,
                                              sizeof reason);

    lock.lock();
    ++c->snapshot.connect_attempts;
    if (result != 0) {
        c->snapshot.connected = false;
        c->snapshot.state = JB_CONN_RECONNECT_WAIT;
        c->next_connect_ms = jb_deadline_after(jb_now_ms(), c->config.reconnect_delay_ms);
        if (reason[0] != '\0')
            jb_snapshot_set_error_locked(c, "connect failed: %s", reason);
        else
            jb_snapshot_set_error_locked(c, "connect failed");
    } else {
        c->app = app;
        c->snapshot.connected = true;
        c->snapshot.state = JB_CONN_CONNECTED;
        c->snapshot.last_error[0] = '\0';
        c->next_poll_ms = jb_deadline_after(jb_now_ms(), c->config.poll_interval_ms);
        jb_snapshot_sync_app_state_locked(c);
    }
    jb_publish_locked(c);
}

int run_command(jb_app *app, const jb_command &command, uint16_t &series_resistance) {
    jb_report scratch;
    switch (command.kind) {
    case JB_CMD_SET_TARGET: return jb_app_set_target(app, command.mode, command.value, &scratch);
    case JB_CMD_LOAD_ON: return jb_app_load_on(app, command.mode, command.value, &scratch);
    case JB_CMD_LOAD_OFF: return jb_app_load_off(app, &scratch);
    case JB_CMD_RESTORE_TARGET: return jb_app_restore_target(app, &scratch);
    case JB_CMD_SAFE: return jb_app_safe(app, &scratch);
    case JB_CMD_SET_REMOTE: return jb_app_set_remote(app, command.remote, &scratch);
    case JB_CMD_SET_SERIES_RESISTANCE: return jb_app_set_series_resistance(app, command.series_resistance, &scratch);
    case JB_CMD_REFRESH_CAPABILITIES: return jb_app_refresh_capabilities(app, nullptr);
    case JB_CMD_GET_SERIES_RESISTANCE: return jb_app_get_series_resistance(app, &series_resistance);
    default: return 1;  // no operation for this kind
    }
}

void command_branch(jb_controller *c, Lock &lock) {
    // Taking the command is not published; its outcome will be.
    const jb_command command = c->queue[c->queue_head];
    c->queue_head = (c->queue_head + 1) % c->queue_capacity;
    --c->queue_count;
    c->snapshot.pending_commands = c->queue_count;
    jb_app *app = c->app;  // only this thread changes it
    lock.unlock();

    uint16_t series_resistance = 0;
    const int result = run_command(app, command, series_resistance);
    char text[kTextSize] = "";
    if (result != 0) copy_text(text, result > 0 ? "unsupported command kind" : jb_app_last_error(app));

    lock.lock();
    jb_controller_snapshot &s = c->snapshot;
    s.last_completed_id = command.id;
    s.last_command_kind = command.kind;
    if (result == 0) {
        ++s.commands_ok;
        s.last_error[0] = '\0';
        s.last_command_result = 0;
        s.last_command_error[0] = '\0';
        if (command.kind == JB_CMD_GET_SERIES_RESISTANCE) {
            s.has_series_resistance = true;
            s.series_resistance = series_resistance;
        }
        c->next_poll_ms = jb_deadline_after(jb_now_ms(), c->config.poll_interval_ms);
        jb_snapshot_sync_app_state_locked(c);
        jb_publish_locked(c);
        return;
    }
    s.last_command_result = -1;
    copy_text(s.last_command_error, text);
    ++s.commands_failed;
    jb_snapshot_set_error_locked(c, "%s", text);
    jb_publish_locked(c);
    lock.unlock();

    // One report read tells a refused command from a dead link.
    jb_report scratch;
    const int probe = jb_app_get_report(app, &scratch);
    lock.lock();
    if (probe == 0) {
        jb_snapshot_sync_app_state_locked(c);
        jb_publish_locked(c);
    } else {
        jb_disconnect_locked(c, lock, text);
    }
}

void poll_branch(jb_controller *c, Lock &lock) {
    const uint64_t now = jb_now_ms();
    if (now < c->next_poll_ms) {
        timed_wait(c, lock, c->next_poll_ms, now);
        return;
    }
    jb_app *app = c->app;
    lock.unlock();
    jb_report scratch;
    const int result = jb_app_get_report(app, &scratch);
    lock.lock();
    if (result != 0) {
        ++c->snapshot.polls_failed;
        jb_disconnect_locked(c, lock, jb_app_last_error(app));
        return;
    }
    ++c->snapshot.polls_ok;
    c->snapshot.last_error[0] = '\0';
    c->next_poll_ms = jb_deadline_after(jb_now_ms(), c->config.poll_interval_ms);
    jb_snapshot_sync_app_state_locked(c);
    jb_publish_locked(c);
}

}  // namespace

void jb_controller_thread_main(jb_controller *c) {
    Lock lock(c->mutex);
    for (;;) {
        if (c->stop_requested) {
            stop_sequence(c, lock);
            return;
        }
        if (c->app == nullptr)
            connection_branch(c, lock);
        else if (c->queue_count != 0)
            command_branch(c, lock);
        else
            poll_branch(c, lock);
    }
}

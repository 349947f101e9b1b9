// The worker thread: connect, reconnect, run queued commands, poll reports.
// It holds the mutex while it decides and publishes, and releases it around
// every operation that talks to the device.
#include <chrono>
#include <mutex>

#include "../app/app_internal.h"
#include "../common/text.h"
#include "controller_internal.h"

namespace {

using Lock = std::unique_lock<std::mutex>;

std::chrono::steady_clock::time_point at_ms(uint64_t ms) {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms));
}

// Waits until the deadline, a broadcast or a spurious wake-up: all three
// lead back to the stop check with every condition evaluated afresh.
void timed_wait(jb_controller *c, Lock &lock, uint64_t deadline) { c->cond.wait_until(lock, at_ms(deadline)); }

// The pause after opening the port, cut short by a stop: the worker waits
// on the controller's condition instead of sleeping, with the mutex released
// around it as around every device operation.
bool wait_unless_stopped(void *context, int ms) {
    auto *c = static_cast<jb_controller *>(context);
    Lock lock(c->mutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    return !c->cond.wait_until(lock, deadline, [c] { return c->stop_requested; });
}

// Drops the link; the text is copied before the app that may own it is closed.
void jb_disconnect_locked(jb_controller *c, Lock &lock, jb_error_kind kind, const char *text) {
    AppPtr app = std::move(c->app);
    const bool was_connected = c->snapshot.connected;
    c->snapshot.connected = false;
    c->snapshot.state = c->stop_requested ? JB_CONN_STOPPED : JB_CONN_RECONNECT_WAIT;
    if (text != nullptr && text[0] != '\0') jb_snapshot_set_error_locked(c, kind, "%s", text);
    if (was_connected) ++c->snapshot.disconnects;
    c->next_connect_ms = jb_deadline_after(jb_now_ms(), c->config.reconnect_delay_ms);
    jb_publish_locked(c);
    lock.unlock();
    app.reset();  // no safe command: the link is gone or unreliable
    lock.lock();
}

void stop_sequence(jb_controller *c, Lock &lock) {
    AppPtr app = std::move(c->app);
    c->snapshot.running = false;
    c->snapshot.connected = false;
    c->snapshot.state = JB_CONN_STOPPED;
    jb_outcome_drop_pending_locked(c);
    jb_publish_locked(c);
    lock.unlock();
    if (app && c->config.safe_on_stop) {
        jb_report scratch;
        jb_app_safe(app.get(), &scratch);
    }
}

// Every branch returns with the mutex held.
void connection_branch(jb_controller *c, Lock &lock) {
    if (jb_now_ms() < c->next_connect_ms) {
        timed_wait(c, lock, c->next_connect_ms);
        return;
    }
    c->snapshot.state = JB_CONN_CONNECTING;
    c->snapshot.connected = false;
    c->connect_again = false;
    jb_publish_locked(c);
    lock.unlock();

    char reason[JB_ERROR_TEXT_SIZE] = "";
    jb_error_kind kind = JB_ERR_NONE;
    jb_app *opened = nullptr;
    const jb_open_pause pause{wait_unless_stopped, c};
    const int result =
        jb_app_open_paused(&opened, c->config.port_path, c->config.open_delay_ms, &pause,
                           c->config.sysfs_root, c->config.dev_root, &kind, reason, sizeof reason);
    AppPtr app(opened);

    lock.lock();
    if (result != 0 && c->stop_requested) return;  // an abandoned open is no failed attempt
    ++c->snapshot.connect_attempts;
    if (result != 0) {
        c->snapshot.connected = false;
        c->snapshot.state = JB_CONN_RECONNECT_WAIT;
        c->next_connect_ms =
            c->connect_again ? jb_now_ms() : jb_deadline_after(jb_now_ms(), c->config.reconnect_delay_ms);
        if (reason[0] != '\0')
            jb_snapshot_set_error_locked(c, kind, "connect failed: %s", reason);
        else
            jb_snapshot_set_error_locked(c, JB_ERR_RESOURCE, "connect failed");
    } else {
        c->app = std::move(app);
        c->snapshot.connected = true;
        c->snapshot.state = JB_CONN_CONNECTED;
        jb_snapshot_clear_error_locked(c);
        c->next_poll_ms = jb_deadline_after(jb_now_ms(), c->config.poll_interval_ms);
        jb_snapshot_sync_app_state_locked(c);
    }
    jb_publish_locked(c);
}

// Runs one command; its reply goes straight into the outcome. 1 for a kind
// without an operation.
int run_command(jb_app *app, const jb_command_request &request, jb_command_outcome &out) {
    out.has_report = true;  // every operation but two answers with a frame
    switch (request.kind) {
    case JB_CMD_SET_TARGET: return jb_app_set_target(app, request.mode, request.value, &out.report);
    case JB_CMD_LOAD_ON: return jb_app_load_on(app, request.mode, request.value, &out.report);
    case JB_CMD_LOAD_OFF: return jb_app_load_off(app, &out.report);
    case JB_CMD_RESTORE_TARGET: return jb_app_restore_target(app, &out.report);
    case JB_CMD_SAFE: return jb_app_safe(app, &out.report);
    case JB_CMD_SET_REMOTE: return jb_app_set_remote(app, request.remote, &out.report);
    case JB_CMD_SET_SERIES_RESISTANCE:
        return jb_app_set_series_resistance(app, request.series_resistance, &out.report);
    case JB_CMD_GET_REPORT: return jb_app_get_report(app, &out.report);
    default: break;
    }
    out.has_report = false;
    switch (request.kind) {
    case JB_CMD_REFRESH_CAPABILITIES: return jb_app_refresh_capabilities(app, nullptr);
    case JB_CMD_GET_SERIES_RESISTANCE:
        out.has_series_resistance = true;
        return jb_app_get_series_resistance(app, &out.series_resistance);
    default: return 1;
    }
}

void command_branch(jb_controller *c, Lock &lock) {
    // Taking the command is not published; its outcome will be.
    const jb_command command = c->queue[c->queue_head];
    c->queue_head = (c->queue_head + 1) % c->queue_capacity;
    --c->snapshot.pending_commands;
    jb_app *app = c->app.get();  // only this thread changes it
    lock.unlock();

    jb_command_outcome done{};
    done.id = command.id;
    done.kind = command.request.kind;
    done.status = JB_COMMAND_DONE;
    const int result = run_command(app, command.request, done);
    done.result = result == 0 ? 0 : -1;
    if (result != 0) {
        done.has_report = false;
        done.has_series_resistance = false;
        done.error_kind = jb_app_last_error_kind(app);
        if (result > 0) done.error_kind = JB_ERR_ARGUMENT;
        jb::detail::copy_text(done.error, result > 0 ? "unsupported command kind" : jb_app_last_error(app));
    }

    lock.lock();
    jb_outcome_slot_locked(c, command.id) = done;
    jb_controller_snapshot &s = c->snapshot;
    s.last_completed_id = command.id;
    s.last_command_kind = command.request.kind;
    s.last_command_result = done.result;
    s.last_command_error_kind = done.error_kind;
    jb::detail::copy_text(s.last_command_error, done.error);
    if (done.has_report) jb_snapshot_count_report_locked(c);
    if (result == 0) {
        ++s.commands_ok;
        jb_snapshot_clear_error_locked(c);
        if (done.has_series_resistance) {
            s.has_series_resistance = true;
            s.series_resistance = done.series_resistance;
        }
        c->next_poll_ms = jb_deadline_after(jb_now_ms(), c->config.poll_interval_ms);
        jb_snapshot_sync_app_state_locked(c);
        jb_publish_and_unlock(c, lock);
        lock.lock();
        return;
    }
    ++s.commands_failed;
    jb_snapshot_set_error_locked(c, done.error_kind, "%s", done.error);
    jb_publish_locked(c);
    lock.unlock();

    // One report read tells a refused command from a dead link.
    jb_report scratch;
    const int probe = jb_app_get_report(app, &scratch);
    lock.lock();
    if (probe == 0) {
        jb_snapshot_count_report_locked(c);
        jb_snapshot_sync_app_state_locked(c);
        jb_publish_locked(c);
    } else {
        jb_disconnect_locked(c, lock, done.error_kind, done.error);
    }
}

void poll_branch(jb_controller *c, Lock &lock) {
    if (jb_now_ms() < c->next_poll_ms) {
        timed_wait(c, lock, c->next_poll_ms);
        return;
    }
    jb_app *app = c->app.get();
    lock.unlock();
    jb_report scratch;
    const int result = jb_app_get_report(app, &scratch);
    lock.lock();
    if (result != 0) {
        ++c->snapshot.polls_failed;
        jb_disconnect_locked(c, lock, jb_app_last_error_kind(app), jb_app_last_error(app));
        return;
    }
    ++c->snapshot.polls_ok;
    jb_snapshot_count_report_locked(c);
    jb_snapshot_clear_error_locked(c);
    c->next_poll_ms = jb_deadline_after(jb_now_ms(), c->config.poll_interval_ms);
    jb_snapshot_sync_app_state_locked(c);
    jb_publish_and_unlock(c, lock);
    lock.lock();
}

}  // namespace

void jb_controller_thread_main(jb_controller *c) {
    Lock lock(c->mutex);
    for (;;) {
        if (c->stop_requested) {
            stop_sequence(c, lock);
            return;
        }
        if (!c->app)
            connection_branch(c, lock);
        else if (c->snapshot.pending_commands != 0)
            command_branch(c, lock);
        else
            poll_branch(c, lock);
    }
}

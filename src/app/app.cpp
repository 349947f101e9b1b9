// One connected load and its cache: capabilities, last report, target and
// the restorable target.
#include <cstdarg>
#include <memory>
#include <new>

#include "../common/text.h"
#include "app_internal.h"

// Wraps one device handle in a C-callable session that remembers what the device last answered.
// Opening resolves the port, identifies the device and reads its capabilities, so a handle given
// to the caller already has limits to check targets against. Most operations run one device
// exchange, then copy the reply frame to both the cache and the caller. Failed exchanges leave the
// cache as it was and put a text and a kind in the app, where they stay until the next failure,
// since success does not clear them.
struct jb_app {
    jb_device *device;
    jb_app_state app_state;
    char last_error[JB_ERROR_TEXT_SIZE];
    jb_error_kind last_error_kind;
};

namespace {

void jb_app_set_error(jb_app *app, jb_error_kind kind, const char *format, ...) __attribute__((format(printf, 3, 4)));
// Text and kind are set together, so the two getters describe the same failure. The text is
// bounded by the size of last_error.
void jb_app_set_error(jb_app *app, jb_error_kind kind, const char *format, ...) {
    if (app == nullptr) return;
    va_list args;
    va_start(args, format);
    jb::detail::vformat_text(app->last_error, sizeof app->last_error, format, args);
    va_end(args);
    app->last_error_kind = kind;
}

// A failed exchange reads as the operation's label and the device's text.
int exchange_failed(jb_app *app, const char *label) {
    // The reason is copied out of the device into the app, and the -1 lets callers return this
    // call directly.
    jb_app_set_error(app, jb_last_error_kind(app->device), "%s: %s", label, jb_last_error(app->device));
    return -1;
}

// Every exchange that returns a frame leaves it in the cache and the caller's record.
void store_report(jb_app *app, const jb_report &reply, jb_report *out) {
    app->app_state.has_report = true;
    app->app_state.last_report = reply;
    *out = reply;
}

// Called only after the device has accepted the target. A zero value updates the current target
// but leaves the restorable one alone: setting 1500 and then switching off gives target_value 0
// and restorable_value 1500, which a restore sends again.
void record_target(jb_app_state &state, jb_mode mode, uint32_t value) {
    state.has_target = true;
    state.target_mode = mode;
    state.target_value = value;
    if (value != 0) {
        state.has_restorable_target = true;
        state.restorable_mode = mode;
        state.restorable_value = value;
    }
}

// Goes through jb_app_close so that an open that fails halfway closes the device too, where a
// plain delete would free only the memory.
struct AppDeleter {
    void operator()(jb_app *app) const noexcept { jb_app_close(app); }
};

// The app is released when this fails, so the reason goes only to the caller.
int open_app(jb_app *app, const char *path, int pause_ms, const jb_open_pause *pause, jb_error_kind *kind,
             char *error, std::size_t error_size) {
    // This step writes its reason straight to the caller's buffers; the later ones go through the
    // app's own error fields first.
    if (jb_open_paused(&app->device, path, pause_ms, pause, kind, error, error_size) != 0) return -1;
    const auto fail = [&](const char *label) {
        exchange_failed(app, label);
        // The text lives inside the app, so it has to be handed out before the caller's unique_ptr
        // destroys it.
        jb::detail::hand_out_failure(app->last_error_kind, app->last_error, kind, error, error_size);
        return -1;
    };
    if (jb_identify(app->device) != 0) return fail("identify failed");
    jb_capabilities caps;
    if (jb_query_capabilities(app->device, &caps) != 0) return fail("capabilities failed");
    app->app_state.capabilities = caps;
    app->app_state.has_capabilities = true;
    return 0;
}

}  // namespace

// On success the caller owns *out and ends it with jb_app_close. Every failure after the argument
// check leaves *out null; a null out or path returns -1 without writing a reason.
int jb_app_open_paused(jb_app **out, const char *path, int pause_ms, const jb_open_pause *pause,
                       const char *sysfs_root, const char *dev_root, jb_error_kind *kind, char *error,
                       std::size_t error_size) {
    if (out == nullptr || path == nullptr) return -1;
    *out = nullptr;
    // Declared outside the if because path may point into it until the open below has finished.
    char found[JB_PORT_PATH_SIZE];
    if (const char *serial = jb_serial_in_name(path)) {
        if (jb_find_serial_port(sysfs_root, dev_root, serial, pause_ms, pause, found, sizeof found, kind,
                                error, error_size) != 0)
            return -1;
        path = found;
    }
    // The nothrow form turns a failed allocation into an error return, so no bad_alloc reaches the
    // C entry points that call this.
    std::unique_ptr<jb_app, AppDeleter> app(new (std::nothrow) jb_app{});
    if (!app) {
        jb::detail::hand_out_failure(JB_ERR_RESOURCE, "out of memory", kind, error, error_size);
        return -1;
    }
    if (open_app(app.get(), path, pause_ms, pause, kind, error, error_size) != 0) return -1;
    *out = app.release();
    return 0;
}

extern "C" {

int jb_app_open_with_reason(jb_app **out, const char *path, int pause_ms, jb_error_kind *kind, char *error,
                            std::size_t error_size) {
    return jb_app_open_paused(out, path, pause_ms, nullptr, nullptr, nullptr, kind, error, error_size);
}

int jb_app_open_with_error(jb_app **out, const char *path, int pause_ms, char *error, std::size_t error_size) {
    return jb_app_open_paused(out, path, pause_ms, nullptr, nullptr, nullptr, nullptr, error, error_size);
}

int jb_app_open(jb_app **out, const char *path, int pause_ms) {
    return jb_app_open_paused(out, path, pause_ms, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
}

void jb_app_close(jb_app *app) {
    // Null is accepted and does nothing. The device is closed first because its handle is stored
    // in the app.
    if (app == nullptr) return;
    jb_close(app->device);
    delete app;
}

const char *jb_app_last_error(const jb_app *app) {
    // The pointer refers to the app's own buffer: the next failure overwrites it and jb_app_close
    // ends its life.
    return app == nullptr ? "invalid app" : app->last_error;
}

jb_error_kind jb_app_last_error_kind(const jb_app *app) {
    if (app == nullptr) return JB_ERR_ARGUMENT;
    return app->last_error_kind;
}

// Reads into a local first, so a failed query keeps the old limits. Later targets are checked
// against the new ones; caps may be null when only the cache matters.
int jb_app_refresh_capabilities(jb_app *app, jb_capabilities *caps) {
    if (app == nullptr) return -1;
    jb_capabilities fresh;
    if (jb_query_capabilities(app->device, &fresh) != 0) return exchange_failed(app, "capabilities failed");
    app->app_state.capabilities = fresh;
    app->app_state.has_capabilities = true;
    if (caps != nullptr) *caps = fresh;
    return 0;
}

int jb_app_get_report(jb_app *app, jb_report *report) {
    if (app == nullptr || report == nullptr) return -1;
    jb_report reply;
    if (jb_get_report(app->device, &reply) != 0) return exchange_failed(app, "report failed");
    store_report(app, reply, report);
    return 0;
}

int jb_app_set_target(jb_app *app, jb_mode mode, uint32_t value, jb_report *report) {
    if (app == nullptr || report == nullptr) return -1;
    char message[JB_VALIDATION_TEXT_SIZE];
    const jb_capabilities *limits = app->app_state.has_capabilities ? &app->app_state.capabilities : nullptr;
    jb_error_kind kind = JB_ERR_NONE;
    // Checked before the exchange, so a rejected target sends nothing and changes neither the
    // cached report nor the recorded target.
    if (jb_validate_target_with_kind(limits, mode, value, &kind, message, sizeof message) != 0) {
        // The message goes through "%s" so that a percent sign in it is not read as a format.
        jb_app_set_error(app, kind, "%s", message[0] != '\0' ? message : "invalid target");
        return -1;
    }
    jb_report reply;
    if (jb_set(app->device, mode, value, &reply) != 0) return exchange_failed(app, "set target failed");
    store_report(app, reply, report);
    record_target(app->app_state, mode, value);
    return 0;
}

int jb_app_load_on(jb_app *app, jb_mode mode, uint32_t value, jb_report *report) {
    return jb_app_set_target(app, mode, value, report);
}

int jb_app_load_off(jb_app *app, jb_report *report) {
    if (app == nullptr || report == nullptr) return -1;
    jb_report reply;
    // Calls jb_set directly, not jb_app_set_target, so the check against cached limits cannot
    // refuse a load-off.
    if (jb_set(app->device, JB_MODE_CURRENT, 0, &reply) != 0) return exchange_failed(app, "load-off failed");
    store_report(app, reply, report);
    record_target(app->app_state, JB_MODE_CURRENT, 0);
    return 0;
}

int jb_app_restore_target(jb_app *app, jb_report *report) {
    if (app == nullptr || report == nullptr) return -1;
    if (!app->app_state.has_restorable_target) {
        jb_app_set_error(app, JB_ERR_STATE, "no restorable target in current process state");
        return -1;
    }
    // Validated again like a new target, so limits refreshed since it was recorded can refuse it.
    return jb_app_set_target(app, app->app_state.restorable_mode, app->app_state.restorable_value, report);
}

int jb_app_safe(jb_app *app, jb_report *report) {
    if (app == nullptr || report == nullptr) return -1;
    // Load off first: releasing remote control with the load still drawing
    // would hand a live load back to the front panel.
    jb_report reply;
    // A failure here stops before remote control is released, and the load-off error stays as the
    // app's last error. The caller's report is filled only when both steps succeed.
    if (jb_app_load_off(app, &reply) != 0) return -1;
    if (jb_set_remote(app->device, false, &reply) != 0)
        return exchange_failed(app, "safe failed while disabling remote");
    store_report(app, reply, report);
    return 0;
}

// Leaves the load's target alone, so switching remote off here does not switch the load off first
// as jb_app_safe does.
int jb_app_set_remote(jb_app *app, bool on, jb_report *report) {
    if (app == nullptr || report == nullptr) return -1;
    jb_report reply;
    if (jb_set_remote(app->device, on, &reply) != 0)
        return exchange_failed(app, on ? "remote on failed" : "remote off failed");
    store_report(app, reply, report);
    return 0;
}

// Asks the device each time; the value is not kept in the cache.
int jb_app_get_series_resistance(jb_app *app, uint16_t *value) {
    if (app == nullptr || value == nullptr) return -1;
    if (jb_get_series_resistance(app->device, value) != 0) return exchange_failed(app, "get-series failed");
    return 0;
}

int jb_app_set_series_resistance(jb_app *app, uint16_t value, jb_report *report) {
    if (app == nullptr || report == nullptr) return -1;
    jb_report reply;
    if (jb_set_series_resistance(app->device, value, &reply) != 0)
        return exchange_failed(app, "set-series failed");
    store_report(app, reply, report);
    return 0;
}

// Copies the cache without an exchange, so the report in it is only as recent as the last one
// stored.
int jb_app_get_state(const jb_app *app, jb_app_state *state) {
    if (app == nullptr || state == nullptr) return -1;
    *state = app->app_state;
    return 0;
}

}  // extern "C"

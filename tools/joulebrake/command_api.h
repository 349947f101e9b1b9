// The controller's one command entry point and per-command outcomes, for the
// tool and the server. While the library does not offer them yet, this file
// provides them on top of the per-kind queue calls and the shared snapshot,
// under the library's own names, so that callers switch by deleting the
// fallback below.
#ifndef JOULEBRAKE_TOOLS_COMMAND_API_H
#define JOULEBRAKE_TOOLS_COMMAND_API_H

#include "joulebrake/controller.h"

#if __has_include("joulebrake/common.h")
#define JB_HAS_COMMAND_API 1
#else
// From here to the closing #endif stands the fallback, compiled only when the library's common
// header is not found; otherwise these names would be defined twice.
#define JB_HAS_COMMAND_API 0

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>

#define JB_ERROR_TEXT_SIZE 256
#define JB_VALIDATION_TEXT_SIZE 160

typedef uint32_t jb_error_kind;
// The values run without gaps from 0 because the name table below is indexed by them; a new kind
// needs its name at the same position.
enum {
    JB_ERR_NONE = 0,
    JB_ERR_ARGUMENT,
    JB_ERR_LIMIT,
    JB_ERR_TIMEOUT,
    JB_ERR_IO,
    JB_ERR_PROTOCOL,
    JB_ERR_BUSY,
    JB_ERR_NOT_FOUND,
    JB_ERR_PERMISSION,
    JB_ERR_NOT_CONNECTED,
    JB_ERR_QUEUE_FULL,
    JB_ERR_STOPPING,
    JB_ERR_STATE,
    JB_ERR_RESOURCE
};

inline const char *jb_error_kind_name(jb_error_kind kind) {
    constexpr const char *names[] = {"none",      "argument",   "limit",         "timeout",    "io",
                                     "protocol",  "busy",       "not_found",     "permission", "not_connected",
                                     "queue_full", "stopping",  "state",         "resource"};
    // The kind is unsigned, so the upper bound alone keeps the index inside the table.
    return kind < sizeof names / sizeof names[0] ? names[kind] : "unknown";
}

// Which fields count depends on `kind`: mode and value for setting a target or switching on, one
// field each for remote and series resistance. The other kinds read none.
typedef struct jb_command_request {
    jb_command_kind kind;
    jb_mode mode;
    uint32_t value;
    bool remote;
    uint16_t series_resistance;
} jb_command_request;

typedef uint32_t jb_command_status;
// Starts at 1, so the status of a zeroed outcome is neither of the two. The fallback's wait
// reports only JB_COMMAND_DONE.
enum { JB_COMMAND_DONE = 1, JB_COMMAND_DROPPED = 2 };

// `error` is empty when `result` is 0. The report and the series resistance mean something only
// when their flag is set.
typedef struct jb_command_outcome {
    uint64_t id;
    jb_command_kind kind;
    jb_command_status status;
    int32_t result;
    jb_error_kind error_kind;
    char error[JB_ERROR_TEXT_SIZE];
    bool has_report;
    jb_report report;
    bool has_series_resistance;
    uint16_t series_resistance;
} jb_command_outcome;

// Hands the request to the queue call of its kind and returns 0, or -1 when refused. `kind` and
// `error` may be null and are written only on a refusal; a null controller or request returns
// before either is touched.
inline int jb_controller_queue(jb_controller *controller, const jb_command_request *request, uint64_t *id,
                               jb_error_kind *kind, char *error, size_t error_size) {
    if (controller == nullptr || request == nullptr) return -1;
    int rc = -1;
    switch (request->kind) {
    case JB_CMD_SET_TARGET: rc = jb_controller_queue_set_target(controller, request->mode, request->value, id); break;
    case JB_CMD_LOAD_ON: rc = jb_controller_queue_load_on(controller, request->mode, request->value, id); break;
    case JB_CMD_LOAD_OFF: rc = jb_controller_queue_load_off(controller, id); break;
    case JB_CMD_RESTORE_TARGET: rc = jb_controller_queue_restore_target(controller, id); break;
    case JB_CMD_SAFE: rc = jb_controller_queue_safe(controller, id); break;
    case JB_CMD_SET_REMOTE: rc = jb_controller_queue_set_remote(controller, request->remote, id); break;
    case JB_CMD_SET_SERIES_RESISTANCE:
        rc = jb_controller_queue_set_series_resistance(controller, request->series_resistance, id);
        break;
    case JB_CMD_REFRESH_CAPABILITIES: rc = jb_controller_queue_refresh_capabilities(controller, id); break;
    case JB_CMD_GET_SERIES_RESISTANCE: rc = jb_controller_queue_get_series_resistance(controller, id); break;
    default:
        if (kind != nullptr) *kind = JB_ERR_ARGUMENT;
        if (error != nullptr && error_size > 0) std::snprintf(error, error_size, "unknown command kind");
        return -1;
    }
    if (rc == 0) return 0;
    // The queue calls return just a number, so the reason for a refusal is taken from the
    // snapshot's last error.
    jb_controller_snapshot s;
    jb_controller_get_snapshot(controller, &s);
    const std::string_view text = s.last_error;
    // The kind is derived from the wording, first match first, so changing a message in the
    // library can change the kind. A text like "exceeds device limit 5.000" gives JB_ERR_LIMIT,
    // and one with none of the phrases JB_ERR_ARGUMENT.
    if (kind != nullptr)
        *kind = text.find("queue is full") != text.npos  ? JB_ERR_QUEUE_FULL
                : text.find("stopping") != text.npos     ? JB_ERR_STOPPING
                : text.find("limit") != text.npos        ? JB_ERR_LIMIT
                                                          : JB_ERR_ARGUMENT;
    if (error != nullptr && error_size > 0) std::snprintf(error, error_size, "%s", s.last_error);
    return -1;
}

// Returns 0 with the outcome, 1 on timeout, -1 for a missing controller or an id that was not
// queued, and -2 when a later command has already replaced the result. A null `outcome` just
// waits.
inline int jb_controller_wait_command(jb_controller *controller, uint64_t id, int32_t timeout_ms,
                                      jb_command_outcome *outcome) {
    jb_controller_snapshot s;
    if (controller == nullptr || jb_controller_get_snapshot(controller, &s) != 0) return -1;
    if (id == 0 || id > s.last_queued_id) return -1;
    // A fixed end time, so wakeups for other updates do not lengthen the wait. With a timeout of 0
    // a finished command still returns 0, since the loop is then not entered.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (s.last_completed_id < id) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return 1;
        // Waits from the sequence number of the snapshot just examined. The return value is not
        // needed: the loop rereads the snapshot and checks id and clock itself.
        jb_controller_wait_for_update(controller, s.update_seq, static_cast<int32_t>(left.count()), nullptr);
        jb_controller_get_snapshot(controller, &s);
    }
    // The snapshot describes one completed command, the latest. Waiting for 7 when 8 is already
    // done gives -2 instead of passing off 8's result as 7's.
    if (s.last_completed_id != id) return -2;
    if (outcome != nullptr) {
        *outcome = jb_command_outcome{};
        outcome->id = id;
        outcome->kind = s.last_command_kind;
        outcome->status = JB_COMMAND_DONE;
        outcome->result = s.last_command_result;
        // The snapshot gives a result number and a text but no kind, so every failure is reported
        // as JB_ERR_IO.
        outcome->error_kind = s.last_command_result == 0 ? JB_ERR_NONE : JB_ERR_IO;
        std::snprintf(outcome->error, sizeof outcome->error, "%s",
                      s.last_command_result == 0 ? "" : s.last_command_error);
        // The flag says that the app state holds a report, not that this command produced it.
        outcome->has_report = s.has_app_state && s.app_state.has_report;
        if (outcome->has_report) outcome->report = s.app_state.last_report;
        outcome->has_series_resistance = s.has_series_resistance;
        outcome->series_resistance = s.series_resistance;
    }
    return 0;
}

#endif

#endif

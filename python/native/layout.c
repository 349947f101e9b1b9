/*
 * Prints the size of every record the Python package mirrors, and the offset
 * and size of each of its fields, as one JSON object:
 *   {"jb_report": {"size": 8, "fields": {"current_ma": [0, 2], ...}}, ...}
 * The package compares its ctypes structures with this at import, so a
 * record that changes in the headers can never be read with a stale layout.
 */
#include <stddef.h>
#include <stdio.h>

#include "joulebrake/controller.h"

static int first_record = 1;
static int first_field = 1;

static void begin(const char *name, size_t size) {
    printf("%s\"%s\": {\"size\": %zu, \"fields\": {", first_record ? "{" : ", ", name, size);
    first_record = 0;
    first_field = 1;
}

static void field(const char *name, size_t offset, size_t size) {
    printf("%s\"%s\": [%zu, %zu]", first_field ? "" : ", ", name, offset, size);
    first_field = 0;
}

static void end(void) {
    printf("}}");
}

#define BEGIN(type) begin(#type, sizeof(type))
#define FIELD(type, member) field(#member, offsetof(type, member), sizeof(((type *)0)->member))

int main(void) {
    BEGIN(jb_report);
    FIELD(jb_report, current_ma);
    FIELD(jb_report, voltage_mv);
    FIELD(jb_report, aux);
    FIELD(jb_report, remote);
    FIELD(jb_report, status);
    end();

    BEGIN(jb_capabilities);
    FIELD(jb_capabilities, info_line_1);
    FIELD(jb_capabilities, info_line_2);
    FIELD(jb_capabilities, current_limit_1_ma);
    FIELD(jb_capabilities, current_limit_2_ma);
    FIELD(jb_capabilities, voltage_limit_1_mv);
    FIELD(jb_capabilities, voltage_limit_2_mv);
    FIELD(jb_capabilities, power_limit_mw);
    FIELD(jb_capabilities, resistance_limit_ohm);
    FIELD(jb_capabilities, aux_value);
    end();

    BEGIN(jb_app_state);
    FIELD(jb_app_state, has_capabilities);
    FIELD(jb_app_state, capabilities);
    FIELD(jb_app_state, has_report);
    FIELD(jb_app_state, last_report);
    FIELD(jb_app_state, has_target);
    FIELD(jb_app_state, target_mode);
    FIELD(jb_app_state, target_value);
    FIELD(jb_app_state, has_restorable_target);
    FIELD(jb_app_state, restorable_mode);
    FIELD(jb_app_state, restorable_value);
    end();

    BEGIN(jb_controller_config);
    FIELD(jb_controller_config, port_path);
    FIELD(jb_controller_config, open_delay_ms);
    FIELD(jb_controller_config, poll_interval_ms);
    FIELD(jb_controller_config, reconnect_delay_ms);
    FIELD(jb_controller_config, queue_capacity);
    FIELD(jb_controller_config, safe_on_stop);
    FIELD(jb_controller_config, outcome_capacity);
    end();

    BEGIN(jb_controller_snapshot);
    FIELD(jb_controller_snapshot, running);
    FIELD(jb_controller_snapshot, connected);
    FIELD(jb_controller_snapshot, state);
    FIELD(jb_controller_snapshot, update_seq);
    FIELD(jb_controller_snapshot, connect_attempts);
    FIELD(jb_controller_snapshot, disconnects);
    FIELD(jb_controller_snapshot, polls_ok);
    FIELD(jb_controller_snapshot, polls_failed);
    FIELD(jb_controller_snapshot, commands_ok);
    FIELD(jb_controller_snapshot, commands_failed);
    FIELD(jb_controller_snapshot, last_queued_id);
    FIELD(jb_controller_snapshot, last_completed_id);
    FIELD(jb_controller_snapshot, last_command_result);
    FIELD(jb_controller_snapshot, last_command_kind);
    FIELD(jb_controller_snapshot, pending_commands);
    FIELD(jb_controller_snapshot, port_path);
    FIELD(jb_controller_snapshot, last_error);
    FIELD(jb_controller_snapshot, last_command_error);
    FIELD(jb_controller_snapshot, has_app_state);
    FIELD(jb_controller_snapshot, app_state);
    FIELD(jb_controller_snapshot, has_series_resistance);
    FIELD(jb_controller_snapshot, series_resistance);
    FIELD(jb_controller_snapshot, last_error_kind);
    FIELD(jb_controller_snapshot, last_command_error_kind);
    FIELD(jb_controller_snapshot, report_seq);
    FIELD(jb_controller_snapshot, report_time_us);
    end();

    BEGIN(jb_command_request);
    FIELD(jb_command_request, kind);
    FIELD(jb_command_request, mode);
    FIELD(jb_command_request, value);
    FIELD(jb_command_request, remote);
    FIELD(jb_command_request, series_resistance);
    end();

    BEGIN(jb_command_outcome);
    FIELD(jb_command_outcome, id);
    FIELD(jb_command_outcome, kind);
    FIELD(jb_command_outcome, status);
    FIELD(jb_command_outcome, result);
    FIELD(jb_command_outcome, error_kind);
    FIELD(jb_command_outcome, error);
    FIELD(jb_command_outcome, has_report);
    FIELD(jb_command_outcome, report);
    FIELD(jb_command_outcome, has_series_resistance);
    FIELD(jb_command_outcome, series_resistance);
    end();

    printf("}\n");
    return 0;
}

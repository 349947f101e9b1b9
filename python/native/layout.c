/*
 * Prints the size of every record the Python package mirrors and the offset
 * and size of each of its fields, and the value of every enumeration member
 * and limit it mirrors, as one JSON object:
 *   {"records": {"jb_report": {"size": 8, "fields": {"current_ma": [0, 2], ...}}, ...},
 *    "constants": {"jb_mode": {"JB_MODE_CURRENT": 0, ...}, ..., "limits": {...}}}
 * The package compares its ctypes structures, enums and limits with this at
 * import, so a record or a value that changes in the headers can never be
 * used with a stale copy.
 */
#include <stddef.h>
#include <stdio.h>

#include "joulebrake/controller.h"
#include "joulebrake/ports.h"
#include "joulebrake/procedures.h"

/* Writes a JSON object to standard output piece by piece, with no tree in memory and nothing to go
   back and correct, so the order of calls is the order of the text. Record sizes and offsets come
   from sizeof and offsetof, which makes them true for the compiler and target that built this
   program; it has to be built for the same ABI as the library it describes. Three flags shared by
   the printing helpers decide where commas go. A record is a begin, its fields and an end, while a
   group is closed by the next group or, for the last one, by the code that opened it. */
static int first_record = 1;
/* Besides the comma, this flag decides whether group() has a previous group to close. It is
   cleared once and never set again, so constants() can be run only once per process. */
static int first_group = 1;
/* Shared by the fields of a record and the members of a group. Both begin() and group() set it
   again, so the first entry after either gets no leading comma. */
static int first_field = 1;

/* Opens two braces, one for the record and one for its fields, and leaves both open for field() to
   write into. From the second record on, the text starts with ", ", which relies on end() having
   closed the one before. The name is printed without JSON escaping, which is enough for a C
   identifier. */
static void begin(const char *name, size_t size) {
    printf("%s\"%s\": {\"size\": %zu, \"fields\": {", first_record ? "" : ", ", name, size);
    first_record = 0;
    first_field = 1;
}

/* Adds one name with its [offset, size] pair to the record opened last. The comma goes before an
   entry, not after it, so the caller need not know which field is the last. */
static void field(const char *name, size_t offset, size_t size) {
    printf("%s\"%s\": [%zu, %zu]", first_field ? "" : ", ", name, offset, size);
    first_field = 0;
}

/* Closes the fields object and then the record, the two braces begin() opened. It leaves the flags
   alone: the next begin() resets first_field itself. */
static void end(void) {
    printf("}}");
}

/* The type name is used twice, as text and as the operand of sizeof, so the printed name cannot
   drift from the type measured. The size includes trailing padding, which no field row shows. */
#define BEGIN(type) begin(#type, sizeof(type))
/* The null pointer is never followed: sizeof only looks at the type of its operand. For an array
   member the size is that of the whole array, for a pointer that of the pointer itself. A member
   renamed or removed in a header stops the build here, but a newly added one goes unnoticed until
   it gets a row of its own. */
#define FIELD(type, member) field(#member, offsetof(type, member), sizeof(((type *)0)->member))

/* A group of constants: an enumeration by its type's name, or the limits. */
static void group(const char *name) {
    /* Every group but the first starts by closing its predecessor, so there is no counterpart to
       end(). For the second group the text is }, "jb_mode": { and the brace it opens waits for the
       third. */
    printf("%s\"%s\": {", first_group ? "" : "}, ", name);
    first_group = 0;
    first_field = 1;
}

static void constant(const char *name, unsigned long long value) {
    printf("%s\"%s\": %llu", first_field ? "" : ", ", name, value);
    first_field = 0;
}

/* The # operator takes the argument before macro expansion and the cast takes it after, so a
   #define works like an enumerator: JB_DCIR_MAX_REPEATS prints its own name with the value 100.
   The cast matches %llu whatever the constant's type; a negative constant would come out as a huge
   positive number. */
#define CONSTANT(name) constant(#name, (unsigned long long)(name))

/* One block per record, each begun and ended before the next, since the helpers keep no stack of
   open records. A struct held inside another appears as a single row in the outer one, and its
   inner layout is given by its own block. */
static void records(void) {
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
    FIELD(jb_controller_config, sysfs_root);
    FIELD(jb_controller_config, dev_root);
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

    BEGIN(jb_discharge_description);
    FIELD(jb_discharge_description, mode);
    FIELD(jb_discharge_description, value);
    FIELD(jb_discharge_description, cutoff_mv);
    FIELD(jb_discharge_description, cutoff_hold_ms);
    FIELD(jb_discharge_description, time_limit_ms);
    FIELD(jb_discharge_description, charge_limit_mah);
    FIELD(jb_discharge_description, energy_limit_wh);
    end();

    BEGIN(jb_dcir_description);
    FIELD(jb_dcir_description, capacity_mah);
    FIELD(jb_dcir_description, low_current_ma);
    FIELD(jb_dcir_description, low_ms);
    FIELD(jb_dcir_description, high_current_ma);
    FIELD(jb_dcir_description, high_ms);
    FIELD(jb_dcir_description, repeats);
    FIELD(jb_dcir_description, rest_ms);
    end();

    BEGIN(jb_profile_step);
    FIELD(jb_profile_step, kind);
    FIELD(jb_profile_step, mode);
    FIELD(jb_profile_step, value);
    FIELD(jb_profile_step, repeat);
    FIELD(jb_profile_step, duration_ms);
    FIELD(jb_profile_step, voltage_below_mv);
    FIELD(jb_profile_step, voltage_above_mv);
    FIELD(jb_profile_step, charge_mah);
    FIELD(jb_profile_step, energy_wh);
    FIELD(jb_profile_step, line);
    end();

    /* steps is a pointer, so its row gives the pointer's size; the steps it points to are
       described by the jb_profile_step block above. */
    BEGIN(jb_profile_description);
    FIELD(jb_profile_description, steps);
    FIELD(jb_profile_description, step_count);
    FIELD(jb_profile_description, time_limit_ms);
    FIELD(jb_profile_description, charge_limit_mah);
    FIELD(jb_profile_description, energy_limit_wh);
    FIELD(jb_profile_description, cutoff_mv);
    end();

    BEGIN(jb_trip_description);
    FIELD(jb_trip_description, start_ma);
    FIELD(jb_trip_description, step_ma);
    FIELD(jb_trip_description, stop_ma);
    FIELD(jb_trip_description, dwell_ms);
    FIELD(jb_trip_description, trip_mv);
    end();

    BEGIN(jb_sweep_description);
    FIELD(jb_sweep_description, currents_ma);
    FIELD(jb_sweep_description, current_count);
    FIELD(jb_sweep_description, dwell_ms);
    end();

    /* The five descriptions at the end lie side by side, not in a union, so each has an offset of
       its own whichever kind is chosen. With 8-byte pointers and doubles aligned to 8, dcir starts
       at 80 and takes 28 bytes, and profile starts at 112, after 4 bytes of padding. */
    BEGIN(jb_procedure_description);
    FIELD(jb_procedure_description, kind);
    FIELD(jb_procedure_description, time_scale);
    FIELD(jb_procedure_description, sample_capacity);
    FIELD(jb_procedure_description, safe_timeout_ms);
    FIELD(jb_procedure_description, stopped_current_ma);
    FIELD(jb_procedure_description, stopped_reports);
    FIELD(jb_procedure_description, source_gone_mv);
    FIELD(jb_procedure_description, discharge);
    FIELD(jb_procedure_description, dcir);
    FIELD(jb_procedure_description, profile);
    FIELD(jb_procedure_description, trip);
    FIELD(jb_procedure_description, sweep);
    end();

    BEGIN(jb_procedure_progress);
    FIELD(jb_procedure_progress, kind);
    FIELD(jb_procedure_progress, running);
    FIELD(jb_procedure_progress, update_seq);
    FIELD(jb_procedure_progress, elapsed_ms);
    FIELD(jb_procedure_progress, step);
    FIELD(jb_procedure_progress, step_line);
    FIELD(jb_procedure_progress, phase);
    FIELD(jb_procedure_progress, step_elapsed_ms);
    FIELD(jb_procedure_progress, has_report);
    FIELD(jb_procedure_progress, report);
    FIELD(jb_procedure_progress, report_time_us);
    FIELD(jb_procedure_progress, charge_mah);
    FIELD(jb_procedure_progress, energy_wh);
    FIELD(jb_procedure_progress, samples);
    FIELD(jb_procedure_progress, samples_dropped);
    FIELD(jb_procedure_progress, end_reason);
    end();

    /* Shows why offsets are listed and not just sizes. Where doubles are aligned to 8, aux is the
       byte at 30, step starts at 32 and charge_mah at 40, so padding sits on both sides of step. */
    BEGIN(jb_procedure_sample);
    FIELD(jb_procedure_sample, time_us);
    FIELD(jb_procedure_sample, elapsed_ms);
    FIELD(jb_procedure_sample, current_ma);
    FIELD(jb_procedure_sample, voltage_mv);
    FIELD(jb_procedure_sample, power_mw);
    FIELD(jb_procedure_sample, status);
    FIELD(jb_procedure_sample, remote);
    FIELD(jb_procedure_sample, aux);
    FIELD(jb_procedure_sample, step);
    FIELD(jb_procedure_sample, charge_mah);
    FIELD(jb_procedure_sample, energy_wh);
    end();

    BEGIN(jb_dcir_reading);
    FIELD(jb_dcir_reading, low_current_ma);
    FIELD(jb_dcir_reading, low_voltage_mv);
    FIELD(jb_dcir_reading, high_current_ma);
    FIELD(jb_dcir_reading, high_voltage_mv);
    FIELD(jb_dcir_reading, resistance_mohm);
    end();

    BEGIN(jb_procedure_point);
    FIELD(jb_procedure_point, set_ma);
    FIELD(jb_procedure_point, current_ma);
    FIELD(jb_procedure_point, voltage_mv);
    FIELD(jb_procedure_point, min_voltage_mv);
    end();

    BEGIN(jb_step_run);
    FIELD(jb_step_run, step);
    FIELD(jb_step_run, line);
    FIELD(jb_step_run, iteration);
    /* This end is the struct member, not the function above: members have a name space of their
       own, and the macro only turns the word into text or uses it as a member name. */
    FIELD(jb_step_run, end);
    FIELD(jb_step_run, duration_ms);
    FIELD(jb_step_run, charge_mah);
    FIELD(jb_step_run, energy_wh);
    /* With 8-byte alignment this field ends at byte 44 while the record's size is 48. A further
       4-byte member would fit in that gap without changing the size, so only a row here would
       reveal it. */
    FIELD(jb_step_run, final_voltage_mv);
    end();

    BEGIN(jb_procedure_result);
    FIELD(jb_procedure_result, kind);
    FIELD(jb_procedure_result, end_reason);
    FIELD(jb_procedure_result, error_kind);
    FIELD(jb_procedure_result, error);
    FIELD(jb_procedure_result, load_safe);
    FIELD(jb_procedure_result, duration_ms);
    FIELD(jb_procedure_result, charge_mah);
    FIELD(jb_procedure_result, energy_wh);
    FIELD(jb_procedure_result, average_voltage_mv);
    FIELD(jb_procedure_result, has_final_report);
    FIELD(jb_procedure_result, final_report);
    FIELD(jb_procedure_result, samples);
    FIELD(jb_procedure_result, reading_count);
    FIELD(jb_procedure_result, resistance_mean_mohm);
    FIELD(jb_procedure_result, resistance_min_mohm);
    FIELD(jb_procedure_result, resistance_max_mohm);
    FIELD(jb_procedure_result, resistance_stddev_mohm);
    FIELD(jb_procedure_result, tripped);
    FIELD(jb_procedure_result, trip_current_ma);
    FIELD(jb_procedure_result, last_held_current_ma);
    FIELD(jb_procedure_result, point_count);
    FIELD(jb_procedure_result, output_resistance_mohm);
    FIELD(jb_procedure_result, regulation_percent);
    FIELD(jb_procedure_result, step_run_count);
    end();

    /* The text fields are arrays stored in the record, so their rows carry the full buffer sizes,
       128 or 256, and a changed JB_PORT_TEXT_SIZE or JB_PORT_PATH_SIZE shows up here although
       neither is listed among the limits. */
    BEGIN(jb_port_info);
    FIELD(jb_port_info, name);
    FIELD(jb_port_info, device_path);
    FIELD(jb_port_info, by_id_path);
    FIELD(jb_port_info, driver);
    FIELD(jb_port_info, usb);
    FIELD(jb_port_info, vendor_id);
    FIELD(jb_port_info, product_id);
    FIELD(jb_port_info, manufacturer);
    FIELD(jb_port_info, product);
    FIELD(jb_port_info, serial);
    FIELD(jb_port_info, location);
    FIELD(jb_port_info, accessible);
    FIELD(jb_port_info, access_error);
    FIELD(jb_port_info, group_id);
    end();
}

static void constants(void) {
    group("jb_error_kind");
    CONSTANT(JB_ERR_NONE);
    CONSTANT(JB_ERR_ARGUMENT);
    CONSTANT(JB_ERR_LIMIT);
    CONSTANT(JB_ERR_TIMEOUT);
    CONSTANT(JB_ERR_IO);
    CONSTANT(JB_ERR_PROTOCOL);
    CONSTANT(JB_ERR_BUSY);
    CONSTANT(JB_ERR_NOT_FOUND);
    CONSTANT(JB_ERR_PERMISSION);
    CONSTANT(JB_ERR_NOT_CONNECTED);
    CONSTANT(JB_ERR_QUEUE_FULL);
    CONSTANT(JB_ERR_STOPPING);
    CONSTANT(JB_ERR_STATE);
    CONSTANT(JB_ERR_RESOURCE);

    group("jb_mode");
    CONSTANT(JB_MODE_CURRENT);
    CONSTANT(JB_MODE_VOLTAGE);
    CONSTANT(JB_MODE_POWER);
    CONSTANT(JB_MODE_RESISTANCE);
    CONSTANT(JB_MODE_VOLTAGE_INVERTED);

    /* The status bits belong to an enumeration without a type name, so this key is a label chosen
       here. The values are single bits to be combined, 1, 2, 4 and 8, not a running count. */
    group("status");
    CONSTANT(JB_STATUS_CURRENT_OVERLOAD);
    CONSTANT(JB_STATUS_VOLTAGE_OVERLOAD);
    CONSTANT(JB_STATUS_POWER_OVERLOAD);
    CONSTANT(JB_STATUS_OVERHEAT);

    group("jb_connection_state");
    CONSTANT(JB_CONN_STOPPED);
    CONSTANT(JB_CONN_CONNECTING);
    CONSTANT(JB_CONN_CONNECTED);
    CONSTANT(JB_CONN_RECONNECT_WAIT);

    group("jb_command_kind");
    CONSTANT(JB_CMD_NONE);
    CONSTANT(JB_CMD_SET_TARGET);
    CONSTANT(JB_CMD_LOAD_ON);
    CONSTANT(JB_CMD_LOAD_OFF);
    CONSTANT(JB_CMD_RESTORE_TARGET);
    CONSTANT(JB_CMD_SAFE);
    CONSTANT(JB_CMD_SET_REMOTE);
    CONSTANT(JB_CMD_SET_SERIES_RESISTANCE);
    CONSTANT(JB_CMD_REFRESH_CAPABILITIES);
    CONSTANT(JB_CMD_GET_SERIES_RESISTANCE);
    CONSTANT(JB_CMD_GET_REPORT);

    group("jb_command_status");
    CONSTANT(JB_COMMAND_QUEUED);
    CONSTANT(JB_COMMAND_DONE);
    CONSTANT(JB_COMMAND_DROPPED);

    group("jb_procedure_kind");
    CONSTANT(JB_PROC_DISCHARGE);
    CONSTANT(JB_PROC_DCIR);
    CONSTANT(JB_PROC_PROFILE);
    CONSTANT(JB_PROC_TRIP_SEARCH);
    CONSTANT(JB_PROC_SWEEP);

    group("jb_end_reason");
    CONSTANT(JB_END_NONE);
    CONSTANT(JB_END_DONE);
    CONSTANT(JB_END_CUTOFF);
    CONSTANT(JB_END_TIME_LIMIT);
    CONSTANT(JB_END_CHARGE_LIMIT);
    CONSTANT(JB_END_ENERGY_LIMIT);
    CONSTANT(JB_END_LOAD_STOPPED);
    CONSTANT(JB_END_LOAD_PROTECTION);
    CONSTANT(JB_END_SOURCE_GONE);
    CONSTANT(JB_END_TRIPPED);
    CONSTANT(JB_END_NO_TRIP);
    CONSTANT(JB_END_CANCELLED);
    CONSTANT(JB_END_LINK_LOST);
    CONSTANT(JB_END_FAILED);

    group("jb_step_kind");
    CONSTANT(JB_STEP_LOAD);
    CONSTANT(JB_STEP_REST);
    CONSTANT(JB_STEP_LOOP_BEGIN);
    CONSTANT(JB_STEP_LOOP_END);

    group("jb_step_end");
    CONSTANT(JB_STEP_END_NONE);
    CONSTANT(JB_STEP_END_DURATION);
    CONSTANT(JB_STEP_END_VOLTAGE_BELOW);
    CONSTANT(JB_STEP_END_VOLTAGE_ABOVE);
    CONSTANT(JB_STEP_END_CHARGE);
    CONSTANT(JB_STEP_END_ENERGY);

    /* These are sizes and maximum counts, not members of one enumeration, gathered under a common
       label. */
    group("limits");
    CONSTANT(JB_ERROR_TEXT_SIZE);
    CONSTANT(JB_STATUS_TEXT_SIZE);
    CONSTANT(JB_DCIR_MAX_REPEATS);
    CONSTANT(JB_PROFILE_MAX_STEPS);
    CONSTANT(JB_PROFILE_MAX_DEPTH);
    CONSTANT(JB_SWEEP_MAX_POINTS);
    CONSTANT(JB_PROFILE_MAX_STEP_RUNS);
    /* Closes the limits group, which has no successor to do it. A group added after this line
       would close it a second time and break the JSON, so new groups go above. */
    printf("}");
}

/* Supplies the braces around the two halves. The first print opens the outer object and the
   records, the second closes the records and opens the constants, and the last closes the
   constants and the outer object. That balances only because records() and constants() each close
   everything they open. */
int main(void) {
    printf("{\"records\": {");
    records();
    printf("}, \"constants\": {");
    constants();
    printf("}}\n");
    return 0;
}

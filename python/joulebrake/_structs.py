"""ctypes mirrors of the C records, field for field as in include/joulebrake/.

_layout checks them against the compiled headers at import, so a record that
changes in C fails loudly here instead of being read with a stale layout.
"""
import ctypes

from ctypes import POINTER, c_bool, c_char, c_char_p, c_double, c_int, c_int32, c_int64, c_size_t, c_uint8, c_uint16, c_uint32, \
    c_uint64


class jb_report(ctypes.Structure):
    _fields_ = [
        ('current_ma', c_uint16),
        ('voltage_mv', c_uint16),
        ('aux', c_uint8),
        ('remote', c_bool),
        ('status', c_uint8),
    ]


class jb_capabilities(ctypes.Structure):
    _fields_ = [
        ('info_line_1', c_char * 32),
        ('info_line_2', c_char * 32),
        ('current_limit_1_ma', c_uint32),
        ('current_limit_2_ma', c_uint32),
        ('voltage_limit_1_mv', c_uint32),
        ('voltage_limit_2_mv', c_uint32),
        ('power_limit_mw', c_uint32),
        ('resistance_limit_ohm', c_uint32),
        ('aux_value', c_uint32),
    ]


class jb_app_state(ctypes.Structure):
    _fields_ = [
        ('has_capabilities', c_bool),
        ('capabilities', jb_capabilities),
        ('has_report', c_bool),
        ('last_report', jb_report),
        ('has_target', c_bool),
        ('target_mode', c_uint32),
        ('target_value', c_uint32),
        ('has_restorable_target', c_bool),
        ('restorable_mode', c_uint32),
        ('restorable_value', c_uint32),
    ]


class jb_controller_config(ctypes.Structure):
    _fields_ = [
        ('port_path', c_char_p),
        ('open_delay_ms', c_int32),
        ('poll_interval_ms', c_int32),
        ('reconnect_delay_ms', c_int32),
        ('queue_capacity', c_size_t),
        ('safe_on_stop', c_bool),
        ('outcome_capacity', c_size_t),
        ('sysfs_root', c_char_p),
        ('dev_root', c_char_p),
    ]


class jb_controller_snapshot(ctypes.Structure):
    _fields_ = [
        ('running', c_bool),
        ('connected', c_bool),
        ('state', c_uint32),
        ('update_seq', c_uint64),
        ('connect_attempts', c_uint64),
        ('disconnects', c_uint64),
        ('polls_ok', c_uint64),
        ('polls_failed', c_uint64),
        ('commands_ok', c_uint64),
        ('commands_failed', c_uint64),
        ('last_queued_id', c_uint64),
        ('last_completed_id', c_uint64),
        ('last_command_result', c_int32),
        ('last_command_kind', c_uint32),
        ('pending_commands', c_size_t),
        ('port_path', c_char * 256),
        ('last_error', c_char * 256),
        ('last_command_error', c_char * 256),
        ('has_app_state', c_bool),
        ('app_state', jb_app_state),
        ('has_series_resistance', c_bool),
        ('series_resistance', c_uint16),
        ('last_error_kind', c_uint32),
        ('last_command_error_kind', c_uint32),
        ('report_seq', c_uint64),
        ('report_time_us', c_uint64),
    ]


class jb_command_request(ctypes.Structure):
    _fields_ = [
        ('kind', c_uint32),
        ('mode', c_uint32),
        ('value', c_uint32),
        ('remote', c_bool),
        ('series_resistance', c_uint16),
    ]


class jb_command_outcome(ctypes.Structure):
    _fields_ = [
        ('id', c_uint64),
        ('kind', c_uint32),
        ('status', c_uint32),
        ('result', c_int32),
        ('error_kind', c_uint32),
        ('error', c_char * 256),
        ('has_report', c_bool),
        ('report', jb_report),
        ('has_series_resistance', c_bool),
        ('series_resistance', c_uint16),
    ]


# procedures.h


class jb_discharge_description(ctypes.Structure):
    _fields_ = [
        ('mode', c_uint32),
        ('value', c_uint32),
        ('cutoff_mv', c_uint32),
        ('cutoff_hold_ms', c_uint32),
        ('time_limit_ms', c_uint64),
        ('charge_limit_mah', c_double),
        ('energy_limit_wh', c_double),
    ]


class jb_dcir_description(ctypes.Structure):
    _fields_ = [
        ('capacity_mah', c_uint32),
        ('low_current_ma', c_uint32),
        ('low_ms', c_uint32),
        ('high_current_ma', c_uint32),
        ('high_ms', c_uint32),
        ('repeats', c_uint32),
        ('rest_ms', c_uint32),
    ]


class jb_profile_step(ctypes.Structure):
    _fields_ = [
        ('kind', c_uint32),
        ('mode', c_uint32),
        ('value', c_uint32),
        ('repeat', c_uint32),
        ('duration_ms', c_uint64),
        ('voltage_below_mv', c_uint32),
        ('voltage_above_mv', c_uint32),
        ('charge_mah', c_double),
        ('energy_wh', c_double),
        ('line', c_uint32),
    ]


class jb_profile_description(ctypes.Structure):
    _fields_ = [
        ('steps', POINTER(jb_profile_step)),
        ('step_count', c_size_t),
        ('time_limit_ms', c_uint64),
        ('charge_limit_mah', c_double),
        ('energy_limit_wh', c_double),
        ('cutoff_mv', c_uint32),
    ]


class jb_trip_description(ctypes.Structure):
    _fields_ = [
        ('start_ma', c_uint32),
        ('step_ma', c_uint32),
        ('stop_ma', c_uint32),
        ('dwell_ms', c_uint32),
        ('trip_mv', c_uint32),
    ]


class jb_sweep_description(ctypes.Structure):
    _fields_ = [
        ('currents_ma', POINTER(c_uint32)),
        ('current_count', c_size_t),
        ('dwell_ms', c_uint32),
    ]


class jb_procedure_description(ctypes.Structure):
    _fields_ = [
        ('kind', c_uint32),
        ('time_scale', c_double),
        ('sample_capacity', c_size_t),
        ('safe_timeout_ms', c_int32),
        ('stopped_current_ma', c_uint32),
        ('stopped_reports', c_uint32),
        ('source_gone_mv', c_uint32),
        ('discharge', jb_discharge_description),
        ('dcir', jb_dcir_description),
        ('profile', jb_profile_description),
        ('trip', jb_trip_description),
        ('sweep', jb_sweep_description),
    ]


class jb_procedure_progress(ctypes.Structure):
    _fields_ = [
        ('kind', c_uint32),
        ('running', c_bool),
        ('update_seq', c_uint64),
        ('elapsed_ms', c_uint64),
        ('step', c_uint32),
        ('step_line', c_uint32),
        ('phase', c_uint32),
        ('step_elapsed_ms', c_uint64),
        ('has_report', c_bool),
        ('report', jb_report),
        ('report_time_us', c_uint64),
        ('charge_mah', c_double),
        ('energy_wh', c_double),
        ('samples', c_uint64),
        ('samples_dropped', c_uint64),
        ('end_reason', c_uint32),
    ]


class jb_procedure_sample(ctypes.Structure):
    _fields_ = [
        ('time_us', c_uint64),
        ('elapsed_ms', c_uint64),
        ('current_ma', c_uint32),
        ('voltage_mv', c_uint32),
        ('power_mw', c_uint32),
        ('status', c_uint8),
        ('remote', c_bool),
        ('aux', c_uint8),
        ('step', c_uint32),
        ('charge_mah', c_double),
        ('energy_wh', c_double),
    ]


class jb_dcir_reading(ctypes.Structure):
    _fields_ = [
        ('low_current_ma', c_uint32),
        ('low_voltage_mv', c_uint32),
        ('high_current_ma', c_uint32),
        ('high_voltage_mv', c_uint32),
        ('resistance_mohm', c_double),
    ]


class jb_procedure_point(ctypes.Structure):
    _fields_ = [
        ('set_ma', c_uint32),
        ('current_ma', c_uint32),
        ('voltage_mv', c_uint32),
        ('min_voltage_mv', c_uint32),
    ]


class jb_step_run(ctypes.Structure):
    _fields_ = [
        ('step', c_uint32),
        ('line', c_uint32),
        ('iteration', c_uint32),
        ('end', c_uint32),
        ('duration_ms', c_uint64),
        ('charge_mah', c_double),
        ('energy_wh', c_double),
        ('final_voltage_mv', c_uint32),
    ]


class jb_procedure_result(ctypes.Structure):
    _fields_ = [
        ('kind', c_uint32),
        ('end_reason', c_uint32),
        ('error_kind', c_uint32),
        ('error', c_char * 256),
        ('load_safe', c_bool),
        ('duration_ms', c_uint64),
        ('charge_mah', c_double),
        ('energy_wh', c_double),
        ('average_voltage_mv', c_uint32),
        ('has_final_report', c_bool),
        ('final_report', jb_report),
        ('samples', c_uint64),
        ('reading_count', c_size_t),
        ('resistance_mean_mohm', c_double),
        ('resistance_min_mohm', c_double),
        ('resistance_max_mohm', c_double),
        ('resistance_stddev_mohm', c_double),
        ('tripped', c_bool),
        ('trip_current_ma', c_uint32),
        ('last_held_current_ma', c_uint32),
        ('point_count', c_size_t),
        ('output_resistance_mohm', c_double),
        ('regulation_percent', c_double),
        ('step_run_count', c_size_t),
    ]


PORT_PATH_SIZE = 256  # JB_PORT_PATH_SIZE
PORT_TEXT_SIZE = 128  # JB_PORT_TEXT_SIZE


class jb_port_info(ctypes.Structure):
    _fields_ = [
        ('name', c_char * PORT_TEXT_SIZE),
        ('device_path', c_char * PORT_PATH_SIZE),
        ('by_id_path', c_char * PORT_PATH_SIZE),
        ('driver', c_char * PORT_TEXT_SIZE),
        ('usb', c_bool),
        ('vendor_id', c_uint16),
        ('product_id', c_uint16),
        ('manufacturer', c_char * PORT_TEXT_SIZE),
        ('product', c_char * PORT_TEXT_SIZE),
        ('serial', c_char * PORT_TEXT_SIZE),
        ('location', c_char * PORT_TEXT_SIZE),
        ('accessible', c_bool),
        ('access_error', c_int),
        ('group_id', c_int64),
    ]


# Every mirrored record, by its C name.
RECORDS = {cls.__name__: cls for cls in (
    jb_report,
    jb_capabilities,
    jb_app_state,
    jb_controller_config,
    jb_controller_snapshot,
    jb_command_request,
    jb_command_outcome,
    jb_discharge_description,
    jb_dcir_description,
    jb_profile_step,
    jb_profile_description,
    jb_trip_description,
    jb_sweep_description,
    jb_procedure_description,
    jb_procedure_progress,
    jb_procedure_sample,
    jb_dcir_reading,
    jb_procedure_point,
    jb_step_run,
    jb_procedure_result,
    jb_port_info,
)}

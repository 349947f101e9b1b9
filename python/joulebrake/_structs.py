"""ctypes mirrors of the C records, field for field as in include/joulebrake/.

_layout checks them against the compiled headers at import, so a record that
changes in C fails loudly here instead of being read with a stale layout.
"""
import ctypes

from ctypes import c_bool, c_char, c_char_p, c_int32, c_size_t, c_uint8, c_uint16, c_uint32, c_uint64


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


# Every mirrored record, by its C name.
RECORDS = {cls.__name__: cls for cls in (
    jb_report,
    jb_capabilities,
    jb_app_state,
    jb_controller_config,
    jb_controller_snapshot,
    jb_command_request,
    jb_command_outcome,
)}

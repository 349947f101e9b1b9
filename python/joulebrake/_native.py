"""The C library, loaded with ctypes from the package's _native/ directory.

Every function is declared with its C prototype. ctypes releases the GIL for
the length of each call, so a thread that waits for the serial line or for
the controller never stops the other Python threads.
"""
import ctypes
import json
import os
from typing import Any
from ctypes import POINTER, c_bool, c_char_p, c_int, c_int32, c_size_t, c_uint8, c_uint16, c_uint32, \
    c_uint64, c_void_p

from . import _layout
from ._structs import (jb_app_state, jb_capabilities, jb_command_outcome, jb_command_request,
                       jb_controller_config, jb_controller_snapshot, jb_dcir_reading, jb_procedure_description,
                       jb_procedure_point, jb_procedure_progress, jb_procedure_result, jb_procedure_sample,
                       jb_port_info, jb_report, jb_step_run)

NATIVE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), '_native')
LIBRARY_PATH = os.path.join(NATIVE_DIR, 'libjoulebrake.so')
SIMULATOR_PATH = os.path.join(NATIVE_DIR, 'joulebrake-sim')
LAYOUT_PATH = os.path.join(NATIVE_DIR, 'layout.json')

ERROR_TEXT_SIZE = 256  # JB_ERROR_TEXT_SIZE
STATUS_TEXT_SIZE = 64  # JB_STATUS_TEXT_SIZE


def _load() -> ctypes.CDLL:
    if not os.path.exists(LIBRARY_PATH):
        # Most often python/joulebrake/ of the source tree, found first
        # because the script runs in python/ (or it is on sys.path).
        raise ImportError(
            'joulebrake was imported from {} which has no native library ({} is missing): this is the '
            'source tree, not an installed package. Install it (pip install --no-build-isolation ./python, '
            'or with -e for an editable install) and run from outside python/, so that the installed '
            'package is the one imported.'.format(os.path.dirname(NATIVE_DIR), LIBRARY_PATH),
            name='joulebrake', path=LIBRARY_PATH)
    return ctypes.CDLL(LIBRARY_PATH)


lib = _load()

# The probe's records, enums and limits; the records are checked here, the
# enums and limits once the package has defined them (__init__).
with open(LAYOUT_PATH, encoding='utf-8') as _f:
    LAYOUT = json.load(_f)
_layout.check(LAYOUT)

_handle = c_void_p
_kind = c_uint32


def _declare(name: str, restype: Any, *argtypes: Any) -> None:
    function = getattr(lib, name)
    function.restype = restype
    function.argtypes = list(argtypes)


for _name, _restype, _argtypes in (
    # common.h
    ('jb_error_kind_name', c_char_p, (_kind,)),
    ('jb_version_string', c_char_p, ()),
    # link.h
    ('jb_open_with_reason', c_int, (POINTER(_handle), c_char_p, c_int, POINTER(_kind), c_char_p, c_size_t)),
    ('jb_close', None, (_handle,)),
    ('jb_last_error', c_char_p, (_handle,)),
    ('jb_last_error_kind', _kind, (_handle,)),
    ('jb_identify', c_int, (_handle,)),
    ('jb_query_capabilities', c_int, (_handle, POINTER(jb_capabilities))),
    ('jb_get_report', c_int, (_handle, POINTER(jb_report))),
    ('jb_set', c_int, (_handle, c_uint32, c_uint32, POINTER(jb_report))),
    ('jb_set_remote', c_int, (_handle, c_bool, POINTER(jb_report))),
    ('jb_set_series_resistance', c_int, (_handle, c_uint16, POINTER(jb_report))),
    ('jb_get_series_resistance', c_int, (_handle, POINTER(c_uint16))),
    # ports.h
    ('jb_ports_list', c_int, (c_char_p, c_char_p, POINTER(jb_port_info), c_size_t, POINTER(c_size_t),
                              POINTER(_kind), c_char_p, c_size_t)),
    ('jb_ports_find_serial', c_int, (c_char_p, c_char_p, c_char_p, c_int32, c_char_p, c_size_t, POINTER(_kind),
                                     c_char_p, c_size_t)),
    # values.h
    ('jb_status_string', c_size_t, (c_uint8, c_char_p, c_size_t)),
    ('jb_mode_name', c_char_p, (c_uint32,)),
    ('jb_capability_limit_for_mode', c_uint32, (POINTER(jb_capabilities), c_uint32)),
    # app.h
    ('jb_app_open_with_reason', c_int, (POINTER(_handle), c_char_p, c_int, POINTER(_kind), c_char_p, c_size_t)),
    ('jb_app_close', None, (_handle,)),
    ('jb_app_last_error', c_char_p, (_handle,)),
    ('jb_app_last_error_kind', _kind, (_handle,)),
    ('jb_app_refresh_capabilities', c_int, (_handle, POINTER(jb_capabilities))),
    ('jb_app_get_report', c_int, (_handle, POINTER(jb_report))),
    ('jb_app_set_target', c_int, (_handle, c_uint32, c_uint32, POINTER(jb_report))),
    ('jb_app_load_on', c_int, (_handle, c_uint32, c_uint32, POINTER(jb_report))),
    ('jb_app_load_off', c_int, (_handle, POINTER(jb_report))),
    ('jb_app_restore_target', c_int, (_handle, POINTER(jb_report))),
    ('jb_app_safe', c_int, (_handle, POINTER(jb_report))),
    ('jb_app_set_remote', c_int, (_handle, c_bool, POINTER(jb_report))),
    ('jb_app_get_series_resistance', c_int, (_handle, POINTER(c_uint16))),
    ('jb_app_set_series_resistance', c_int, (_handle, c_uint16, POINTER(jb_report))),
    ('jb_app_get_state', c_int, (_handle, POINTER(jb_app_state))),
    # controller.h
    ('jb_controller_config_init', None, (POINTER(jb_controller_config),)),
    ('jb_controller_start', c_int, (POINTER(_handle), POINTER(jb_controller_config))),
    ('jb_controller_stop', None, (_handle,)),
    ('jb_controller_get_snapshot', c_int, (_handle, POINTER(jb_controller_snapshot))),
    ('jb_controller_wait_for_update', c_int, (_handle, c_uint64, c_int32, POINTER(c_uint64))),
    ('jb_controller_queue', c_int, (_handle, POINTER(jb_command_request), POINTER(c_uint64), POINTER(_kind),
                                    c_char_p, c_size_t)),
    ('jb_controller_wait_command', c_int, (_handle, c_uint64, c_int32, POINTER(jb_command_outcome))),
    ('jb_controller_event_fd', c_int, (_handle,)),
    ('jb_controller_event_ack', c_int, (_handle, POINTER(c_uint64))),
    # procedures.h
    ('jb_procedure_description_init', None, (POINTER(jb_procedure_description), _kind)),
    ('jb_procedure_check', c_int, (POINTER(jb_procedure_description), POINTER(jb_capabilities), POINTER(c_size_t),
                                   POINTER(_kind), c_char_p, c_size_t)),
    ('jb_procedure_start', c_int, (POINTER(_handle), _handle, POINTER(jb_procedure_description), POINTER(_kind),
                                   c_char_p, c_size_t)),
    ('jb_procedure_cancel', c_int, (_handle,)),
    ('jb_procedure_get_progress', c_int, (_handle, POINTER(jb_procedure_progress))),
    ('jb_procedure_wait', c_int, (_handle, c_uint64, c_int32, POINTER(c_uint64))),
    ('jb_procedure_drain', c_int, (_handle, POINTER(jb_procedure_sample), c_size_t, POINTER(c_size_t))),
    ('jb_procedure_get_result', c_int, (_handle, POINTER(jb_procedure_result))),
    ('jb_procedure_get_reading', c_int, (_handle, c_size_t, POINTER(jb_dcir_reading))),
    ('jb_procedure_get_point', c_int, (_handle, c_size_t, POINTER(jb_procedure_point))),
    ('jb_procedure_get_step_run', c_int, (_handle, c_size_t, POINTER(jb_step_run))),
    ('jb_procedure_close', None, (_handle,)),
    ('jb_procedure_event_fd', c_int, (_handle,)),
    ('jb_procedure_event_ack', c_int, (_handle, POINTER(c_uint64))),
    ('jb_procedure_kind_name', c_char_p, (_kind,)),
    ('jb_end_reason_name', c_char_p, (_kind,)),
    ('jb_end_reason_text', c_char_p, (_kind,)),
    ('jb_step_kind_name', c_char_p, (_kind,)),
    ('jb_step_end_name', c_char_p, (_kind,)),
):
    _declare(_name, _restype, *_argtypes)


def _controller_defaults() -> jb_controller_config:
    config = jb_controller_config()
    lib.jb_controller_config_init(ctypes.byref(config))
    return config


# The controller's defaults as the library gives them (jb_controller_config_init),
# for every Python signature that offers them: the open delay, the poll interval...
CONTROLLER_DEFAULTS = _controller_defaults()


def text(raw: bytes) -> str:
    """A C text as Python text; bytes that are not UTF-8 show as U+FFFD."""
    return raw.decode('utf-8', 'replace')


def version() -> str:
    """The C library's version, "MAJOR.MINOR.PATCH"."""
    return text(lib.jb_version_string())

"""joulebrake: drive a Joulebrake programmable DC electronic load from Python.

Three classes, one per layer of the C library underneath:

- :class:`Device`: the serial link, one blocking exchange at a time;
- :class:`App`: one connected load with its limits and targets, left safe
  (load off, then remote off) when its ``with`` block ends;
- :class:`Controller`: a background worker that connects, reconnects, polls
  and runs queued commands, shared freely between threads.

Quantities are integers in milli-units (mA, mV, mW, milliohm) as in C; the
records also give them in SI units (``report.current_a``). Every failure is a
:class:`Error` carrying the library's text and its kind. For tests without
hardware see :mod:`joulebrake.testing`; for pymeasure, :mod:`joulebrake.pymeasure`.
:func:`list_ports` finds the serial ports that may be loads, :func:`find_serial`
the port of a load by its serial number (or name it ``'serial:000417'``). The test
procedures (capacity, internal resistance, step profiles, supply tests) are
in :mod:`joulebrake.procedures`; asyncio programs use :mod:`joulebrake.aio`.
"""
import importlib as _importlib

from . import _layout, _native
from . import procedures
from . import signals
from .app import App
from .controller import Command, Controller
from .errors import (ArgumentError, DeviceTimeoutError, Error, ErrorKind, LimitError, NotConnectedError,
                     PortBusyError, PortIOError, PortIsADirectoryError, PortNotFoundError, PortPermissionError,
                     ProtocolError, QueueFullError, ResourceError, StateError, StoppingError)
from .link import Device
from .ports import Port, find_serial, list_ports
from .records import (AppState, Capabilities, CommandKind, CommandOutcome, CommandStatus, ConnectionState, Mode,
                      Report, Snapshot, Status)
from .signals import raise_on_sigterm

# The enums and limits above against the headers the library was built from.
_layout.check_constants(_native.LAYOUT, lambda name: _importlib.import_module('.' + name, __name__))

__version__ = _native.version()

__all__ = [
    'App', 'AppState', 'ArgumentError', 'Capabilities', 'Command', 'CommandKind', 'CommandOutcome',
    'CommandStatus', 'ConnectionState', 'Controller', 'Device', 'DeviceTimeoutError', 'Error', 'ErrorKind',
    'LimitError', 'Mode', 'NotConnectedError', 'Port', 'PortBusyError', 'PortIOError', 'PortIsADirectoryError',
    'PortNotFoundError', 'PortPermissionError', 'ProtocolError', 'QueueFullError', 'Report', 'ResourceError',
    'Snapshot', 'StateError', 'Status', 'StoppingError', 'find_serial', 'list_ports', 'procedures',
    'raise_on_sigterm', 'signals',
]
